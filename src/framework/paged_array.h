// An array whose elements never move once appended: elements live in pages of
// PAGE_ITEMS, and only the page table grows. Used where callers keep pointers
// to elements (directory entries, handle records) while the array grows.
#pragma once

#include "framework/growable_array.h"

namespace qx {

template <class T, size_t PAGE_ITEMS = 128>
class PagedArray {
    static_assert(std::is_trivially_copyable<T>::value, "elements are plain records");

public:
    PagedArray() = default;
    ~PagedArray() { Reset(); }
    PagedArray(const PagedArray&) = delete;
    PagedArray& operator=(const PagedArray&) = delete;

    size_t Size() const { return size_; }
    T& operator[](size_t index) { return pages_[index / PAGE_ITEMS][index % PAGE_ITEMS]; }
    const T& operator[](size_t index) const {
        return pages_[index / PAGE_ITEMS][index % PAGE_ITEMS];
    }

    // Appends a value-initialised element; null when memory runs out.
    [[nodiscard]] T* Append() {
        if (size_ == pages_.Size() * PAGE_ITEMS) {
            T* page = static_cast<T*>(ModuleHeap::Allocate(PAGE_ITEMS * sizeof(T)));
            if (!page) return nullptr;
            if (!pages_.Append(page)) {
                ModuleHeap::Free(page);
                return nullptr;
            }
        }
        T* item = &(*this)[size_++];
        *item = T();
        return item;
    }

    [[nodiscard]] bool Append(const T& value) {
        T* item = Append();
        if (!item) return false;
        *item = value;
        return true;
    }

    // Drops the last elements; their pages stay for reuse.
    void Truncate(size_t size) {
        if (size < size_) size_ = size;
    }

    void Reset() {
        for (size_t i = 0; i < pages_.Size(); ++i) ModuleHeap::Free(pages_[i]);
        pages_.Reset();
        size_ = 0;
    }

private:
    // A small array's page list takes no block of its own.
    InlineArray<T*, 4> pages_;
    size_t size_ = 0;
};

}  // namespace qx
