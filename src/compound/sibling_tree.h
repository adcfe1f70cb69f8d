// The path of a walk down a sibling tree. Entries carry no parent link, so
// every tree operation that has to climb keeps the way down on a stack: the
// storage that owns the tree at the bottom, then the nodes from the tree's
// root downwards.
#pragma once

#include "framework/growable_array.h"
#include "qx/base.h"

namespace qx {

class TreePath {
public:
    TreePath() = default;
    TreePath(const TreePath&) = delete;
    TreePath& operator=(const TreePath&) = delete;

    // False when memory runs out (the path is unchanged).
    bool Push(uint32_t entry) { return items_.Append(entry); }
    // NOSTREAM when empty.
    uint32_t Pop() {
        if (items_.Empty()) return 0xFFFFFFFFu;
        const uint32_t top = items_.Back();
        items_.PopBack();
        return top;
    }
    // NOSTREAM when empty.
    uint32_t Top() const { return Below(0); }
    // The element `depth` places under the top; NOSTREAM beyond the bottom.
    uint32_t Below(size_t depth) const {
        return depth < items_.Size() ? items_[items_.Size() - 1 - depth] : 0xFFFFFFFFu;
    }
    // The element at `position` from the bottom (0 is the storage).
    uint32_t At(size_t position) const { return items_[position]; }
    void Set(size_t position, uint32_t entry) { items_[position] = entry; }
    size_t Size() const { return items_.Size(); }
    void Truncate(size_t size) { items_.Truncate(size); }
    void Clear() { items_.Clear(); }
    bool Reserve(size_t capacity) { return items_.Reserve(capacity); }

private:
    // A path down a tree of a few thousand entries takes no heap block.
    InlineArray<uint32_t, 32> items_;
};

}  // namespace qx
