// A growable array of trivially copyable elements on ModuleHeap. Every
// operation that may allocate reports failure by its result; on failure the
// array is as it was. InlineArray keeps its first elements in the object
// itself, for the short lists an open or a single change makes (a path's
// ancestors, a small file's table sectors): those take no heap block.
#pragma once

#include <string.h>

#include <type_traits>

#include "framework/module_heap.h"

namespace qx {

template <class T>
class GrowableArray {
    static_assert(std::is_trivially_copyable<T>::value, "elements are moved with memcpy");

public:
    GrowableArray() = default;
    ~GrowableArray() { FreeItems(); }
    GrowableArray(const GrowableArray&) = delete;
    GrowableArray& operator=(const GrowableArray&) = delete;

    size_t Size() const { return size_; }
    bool Empty() const { return size_ == 0; }
    size_t Capacity() const { return capacity_; }
    T* Data() { return items_; }
    const T* Data() const { return items_; }
    T& operator[](size_t index) { return items_[index]; }
    const T& operator[](size_t index) const { return items_[index]; }
    T& Back() { return items_[size_ - 1]; }

    [[nodiscard]] bool Reserve(size_t capacity) {
        if (capacity <= capacity_) return true;
        T* grown = HeapAllocateArray<T>(capacity);
        if (!grown) return false;
        if (size_) memcpy(grown, items_, size_ * sizeof(T));
        FreeItems();
        items_ = grown;
        capacity_ = capacity;
        return true;
    }

    [[nodiscard]] bool Append(const T& item) {
        if (size_ == capacity_ && !Reserve(NextCapacity(size_ + 1))) return false;
        items_[size_++] = item;
        return true;
    }

    // New elements are value-initialised (zero for plain records).
    [[nodiscard]] bool Resize(size_t size) {
        if (size > capacity_ && !Reserve(size)) return false;
        for (size_t i = size_; i < size; ++i) items_[i] = T();
        size_ = size;
        return true;
    }

    void Truncate(size_t size) {
        if (size < size_) size_ = size;
    }
    void PopBack() {
        if (size_) --size_;
    }
    void Clear() { size_ = 0; }

    void RemoveAt(size_t index) {
        if (index >= size_) return;
        memmove(items_ + index, items_ + index + 1, (size_ - index - 1) * sizeof(T));
        --size_;
    }

    [[nodiscard]] bool InsertAt(size_t index, const T& item) {
        if (index > size_) return false;
        if (size_ == capacity_ && !Reserve(NextCapacity(size_ + 1))) return false;
        memmove(items_ + index + 1, items_ + index, (size_ - index) * sizeof(T));
        items_[index] = item;
        ++size_;
        return true;
    }

    // Frees the storage (an inline array keeps its own room).
    void Reset() {
        FreeItems();
        items_ = inline_;
        size_ = 0;
        capacity_ = inlineCapacity_;
    }

protected:
    // Room for `capacity` elements that the derived object holds.
    GrowableArray(T* room, size_t capacity)
        : items_(room), capacity_(capacity), inline_(room), inlineCapacity_(capacity) {}

private:
    void FreeItems() {
        if (items_ != inline_) ModuleHeap::Free(items_);
    }

    size_t NextCapacity(size_t needed) const {
        size_t grown = capacity_ < 8 ? 8 : capacity_ + capacity_ / 2;
        return grown < needed ? needed : grown;
    }

    T* items_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    T* inline_ = nullptr;
    size_t inlineCapacity_ = 0;
};

// A GrowableArray whose first INLINE_ITEMS elements need no heap block; it is
// one wherever a GrowableArray is taken.
template <class T, size_t INLINE_ITEMS>
class InlineArray : public GrowableArray<T> {
    static_assert(INLINE_ITEMS > 0, "an inline array has room of its own");

public:
    InlineArray() : GrowableArray<T>(reinterpret_cast<T*>(room_), INLINE_ITEMS) {}

private:
    alignas(T) unsigned char room_[INLINE_ITEMS * sizeof(T)];
};

}  // namespace qx
