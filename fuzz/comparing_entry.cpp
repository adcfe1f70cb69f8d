// The comparing copy of the engine (fuzz/CMakeLists.txt) is its own module:
// its own heap, attached as the library attaches its own, and its export
// under the name the build gives it.
#include "framework/module_heap.h"

extern "C" bool QxAttachComparingEngine();
extern "C" bool QxAttachComparingEngine() {
    return qx::ModuleHeap::Attach();
}
