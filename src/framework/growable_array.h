// A growable array of trivially copyable elements on ModuleHeap. Every
// operation that may allocate reports failure by its result; on failure the
// array is as it was.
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
    ~GrowableArray() { ModuleHeap::Free(items_); }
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
        ModuleHeap::Free(items_);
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

    // Frees the storage.
    void Reset() {
        ModuleHeap::Free(items_);
        items_ = nullptr;
        size_ = capacity_ = 0;
    }

private:
    size_t NextCapacity(size_t needed) const {
        size_t grown = capacity_ < 8 ? 8 : capacity_ + capacity_ / 2;
        return grown < needed ? needed : grown;
    }

    T* items_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace qx
