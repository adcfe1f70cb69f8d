// ModuleHeap: the private heap every object, buffer and table of the library
// lives on. Created at process attach, destroyed (with everything still on it)
// at process detach.
#pragma once

#include "platform/heap_objects.h"
#include "qx/base.h"

namespace qx {

class ModuleHeap {
public:
    // Process attach: false when the heap cannot be created (the load fails).
    static bool Attach();
    // Process detach: destroys the heap and every block still on it.
    static void Detach();
    static void* Handle();

    // Not zeroed; null on failure.
    [[nodiscard]] static void* Allocate(size_t bytes);
    // Room for count elements of elementSize bytes: the one place an
    // allocation's size is multiplied, so a count from a caller or a file can
    // never wrap it (null when it would, as when the heap refuses).
    [[nodiscard]] static void* AllocateArray(size_t count, size_t elementSize);
    // Null is harmless.
    static void Free(void* block);
};

template <class T>
[[nodiscard]] T* HeapAllocateArray(size_t count) {
    return AllocateArrayOn<ModuleHeap, T>(count);
}

// Constructs a T on ModuleHeap; null when the allocation fails.
template <class T, class... Args>
[[nodiscard]] T* HeapNew(Args&&... args) {
    return NewOn<ModuleHeap, T>(static_cast<Args&&>(args)...);
}

template <class T>
void HeapDelete(T* object) {
    DeleteFrom<ModuleHeap>(object);
}

// Owns one ModuleHeap block and frees it on scope exit.
template <class T>
using HeapBlock = OwnedBlock<ModuleHeap, T>;

}  // namespace qx
