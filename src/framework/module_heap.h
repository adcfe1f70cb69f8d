// ModuleHeap: the private heap every object, buffer and table of the library
// lives on. Created at process attach, destroyed (with everything still on it)
// at process detach.
#pragma once

#include <new>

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
    return static_cast<T*>(ModuleHeap::AllocateArray(count, sizeof(T)));
}

// Constructs a T on ModuleHeap; null when the allocation fails.
template <class T, class... Args>
[[nodiscard]] T* HeapNew(Args&&... args) {
    void* memory = ModuleHeap::Allocate(sizeof(T));
    if (!memory) return nullptr;
    return new (memory) T(static_cast<Args&&>(args)...);
}

template <class T>
void HeapDelete(T* object) {
    if (!object) return;
    object->~T();
    ModuleHeap::Free(object);
}

// Owns one ModuleHeap block and frees it on scope exit.
template <class T>
class HeapBlock {
public:
    HeapBlock() = default;
    explicit HeapBlock(T* block) : block_(block) {}
    ~HeapBlock() { ModuleHeap::Free(block_); }
    HeapBlock(const HeapBlock&) = delete;
    HeapBlock& operator=(const HeapBlock&) = delete;

    [[nodiscard]] bool Allocate(size_t count) {
        ModuleHeap::Free(block_);
        block_ = HeapAllocateArray<T>(count);
        return block_ != nullptr;
    }
    T* Get() const { return block_; }
    T* Detach() {
        T* block = block_;
        block_ = nullptr;
        return block;
    }
    T& operator[](size_t index) const { return block_[index]; }

private:
    T* block_ = nullptr;
};

}  // namespace qx
