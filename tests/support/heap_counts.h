// Live blocks of the heaps the library allocates from: the module's and, on
// Linux, the native layer's own. A leak of an operation may sit in either.
#pragma once

#if !defined(_WIN32)
#include <stddef.h>

#include "framework/module_heap.h"
#include "platform/posix/heap_testing.h"
#include "platform/posix/layer_heap.h"

namespace qxtest {

inline size_t LiveHeapBlocks() {
    return qx::posix::HeapLiveCounts(qx::ModuleHeap::Handle()).liveBlocks +
           qx::posix::HeapLiveCounts(qx::posix::LayerHeap()).liveBlocks;
}

}  // namespace qxtest
#endif
