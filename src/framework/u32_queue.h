// A FIFO queue of 32-bit values in a ring buffer on ModuleHeap (the free lists
// of sectors and entries). The first INLINE_VALUES live in the object itself:
// a small file's free lists, and the queues of a walk over its directory,
// take no heap block.
#pragma once

#include "framework/module_heap.h"

namespace qx {

class U32Queue {
public:
    U32Queue() = default;
    ~U32Queue() { FreeItems(); }
    U32Queue(const U32Queue&) = delete;
    U32Queue& operator=(const U32Queue&) = delete;

    size_t Size() const { return size_; }
    bool Empty() const { return size_ == 0; }

    // False (and unchanged) when memory runs out.
    [[nodiscard]] bool Push(uint32_t value) {
        if (size_ == capacity_ && !Grow()) return false;
        items_[(head_ + size_) % capacity_] = value;
        ++size_;
        return true;
    }

    // False when empty.
    bool Pop(uint32_t* value) {
        if (size_ == 0) return false;
        *value = items_[head_];
        head_ = (head_ + 1) % capacity_;
        --size_;
        return true;
    }

    uint32_t Front() const { return items_[head_]; }
    // The index-th value from the front.
    uint32_t At(size_t index) const { return items_[(head_ + index) % capacity_]; }

    void Clear() { head_ = size_ = 0; }

private:
    static constexpr size_t INLINE_VALUES = 16;

    void FreeItems() {
        if (items_ != inline_) ModuleHeap::Free(items_);
    }

    [[nodiscard]] bool Grow() {
        const size_t capacity = capacity_ * 2;
        if (capacity > SIZE_MAX / sizeof(uint32_t)) return false;
        uint32_t* grown = HeapAllocateArray<uint32_t>(capacity);
        if (!grown) return false;
        for (size_t i = 0; i < size_; ++i) grown[i] = items_[(head_ + i) % capacity_];
        FreeItems();
        items_ = grown;
        capacity_ = capacity;
        head_ = 0;
        return true;
    }

    uint32_t inline_[INLINE_VALUES];
    uint32_t* items_ = inline_;
    size_t capacity_ = INLINE_VALUES;
    size_t head_ = 0;
    size_t size_ = 0;
};

}  // namespace qx
