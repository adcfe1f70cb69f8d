// Construction, destruction and block ownership on a heap: one implementation
// for every heap of the library (the module's, and the native layer's own on
// Linux). A heap is a type with static Allocate(bytes), AllocateArray(count,
// elementSize) and Free(block); each layer names these through aliases of its own.
#pragma once

#include <stddef.h>

#include <new>

namespace qx {

template <class Heap, class T>
[[nodiscard]] T* AllocateArrayOn(size_t count) {
    return static_cast<T*>(Heap::AllocateArray(count, sizeof(T)));
}

// Null when the allocation fails.
template <class Heap, class T, class... Args>
[[nodiscard]] T* NewOn(Args&&... args) {
    void* memory = Heap::Allocate(sizeof(T));
    if (!memory) return nullptr;
    return new (memory) T(static_cast<Args&&>(args)...);
}

template <class Heap, class T>
void DeleteFrom(T* object) {
    if (!object) return;
    object->~T();
    Heap::Free(object);
}

// Owns one block of the heap and frees it on scope exit.
template <class Heap, class T>
class OwnedBlock {
public:
    OwnedBlock() = default;
    explicit OwnedBlock(T* block) : block_(block) {}
    ~OwnedBlock() { Heap::Free(block_); }
    OwnedBlock(const OwnedBlock&) = delete;
    OwnedBlock& operator=(const OwnedBlock&) = delete;

    [[nodiscard]] bool Allocate(size_t count) {
        Heap::Free(block_);
        block_ = AllocateArrayOn<Heap, T>(count);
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
