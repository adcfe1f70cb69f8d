// The heap this layer's own records live on: open files, file nodes, handle
// slots, directory listings, path texts and the strings the Rtl conversions
// allocate. It stands where the process heap stands under the Windows native
// layer, below every module, so the layer never reaches up for a module's heap.
// Its blocks go through the same heap calls as the module's, so the heap's
// fault countdown reaches them and its live counts see them (heap_testing.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/heap_objects.h"

namespace qx::posix {

// Created on first use; null only when it cannot be created.
void* LayerHeap();
// Changes each time the layer heap is made anew, so a table that holds its
// blocks can tell that a teardown took them.
uint32_t LayerHeapGeneration();
// Library detach: frees the heap and every block still on it.
void DestroyLayerHeap();

// Not zeroed; null on failure.
[[nodiscard]] void* LayerAllocate(size_t bytes);
// Null also when count * elementSize does not fit a size_t.
[[nodiscard]] void* LayerAllocateArray(size_t count, size_t elementSize);
// Null is harmless.
void LayerFree(void* block);

// Makes room for `needed` elements in a block that holds `used` of them,
// growing to at least double; the block is unchanged on failure.
[[nodiscard]] bool LayerGrow(void** block, size_t* capacity, size_t needed, size_t used,
                             size_t elementSize);

// The layer heap as a heap type for the shared owners (heap_objects.h).
struct LayerHeapCalls {
    static void* Allocate(size_t bytes) { return LayerAllocate(bytes); }
    static void* AllocateArray(size_t count, size_t elementSize) {
        return LayerAllocateArray(count, elementSize);
    }
    static void Free(void* block) { LayerFree(block); }
};

// Owns one layer-heap block and frees it on scope exit.
template <class T>
using LayerBlock = OwnedBlock<LayerHeapCalls, T>;

template <class T>
[[nodiscard]] T* LayerAllocateArrayOf(size_t count) {
    return AllocateArrayOn<LayerHeapCalls, T>(count);
}

template <class T, class... Args>
[[nodiscard]] T* LayerNew(Args&&... args) {
    return NewOn<LayerHeapCalls, T>(static_cast<Args&&>(args)...);
}

template <class T>
void LayerDelete(T* object) {
    DeleteFrom<LayerHeapCalls>(object);
}

template <class T>
[[nodiscard]] bool LayerGrowArray(T** block, size_t* capacity, size_t needed, size_t used) {
    void* untyped = *block;
    if (!LayerGrow(&untyped, capacity, needed, used, sizeof(T))) return false;
    *block = static_cast<T*>(untyped);
    return true;
}

// A growable array of plain records on the layer heap: what the layer's
// directory listings need, and no more (the module's containers live above).
template <class T>
class LayerArray {
public:
    LayerArray() = default;
    ~LayerArray() { LayerFree(items_); }
    LayerArray(const LayerArray&) = delete;
    LayerArray& operator=(const LayerArray&) = delete;

    // New elements are value-initialised.
    [[nodiscard]] bool Resize(size_t size) {
        if (!LayerGrowArray(&items_, &capacity_, size, size_)) return false;
        for (size_t i = size_; i < size; ++i) items_[i] = T();
        size_ = size;
        return true;
    }
    [[nodiscard]] bool Append(const T& item) {
        if (!LayerGrowArray(&items_, &capacity_, size_ + 1, size_)) return false;
        items_[size_++] = item;
        return true;
    }
    void Clear() { size_ = 0; }
    size_t Size() const { return size_; }
    T* Data() const { return items_; }
    T& operator[](size_t index) const { return items_[index]; }

private:
    T* items_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace qx::posix
