// libqx.so's process attach and detach: an ELF constructor and destructor in
// place of the DLL entry point's notifications. (The static core that internal
// tests link attaches explicitly and has no such hooks.)
#include "framework/module_heap.h"
#include "platform/posix/layer_heap.h"
#include "platform/posix/registry_tree.h"

namespace {

__attribute__((constructor)) void ProcessAttach() {
    // dlopen cannot be failed from here; without a heap every creation
    // answers E_UNEXPECTED, which is how a host sees the failed attach.
    qx::ModuleHeap::Attach();
}

__attribute__((destructor)) void ProcessDetach() {
    // Mounted hives with changes are written back while their keys exist.
    qx::posix::CommitMountedHives();
    qx::ModuleHeap::Detach();
    // The native layer's records go with the library on this build, as its
    // descriptors' numbers would mean nothing to a library loaded again.
    qx::posix::DestroyLayerHeap();
}

}  // namespace
