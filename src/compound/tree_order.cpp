// Sibling trees out of name order. Other writers order siblings by UTF-16
// code unit instead of length first; every reader that walks the links reads
// such a tree whole, while a search by name order misses in it. A tree's order
// is learnt when a lookup first misses in it or an enumeration or change first
// meets it; one out of order is searched by walking every node, and rebuilt in
// order before the first change (ElementOperations::MakeStandard).
#include "compound/compound_file.h"
#include "framework/result.h"

namespace qx {

// Left links first, with an explicit stack; every step takes a node, so a
// walk that takes more nodes than the directory holds is a loop.
HRESULT Directory::CollectInOrder(uint32_t storage, GrowableArray<uint32_t>& nodes) {
    nodes.Clear();
    const uint32_t total = EntryCount();
    if (storage >= total) return E_INVALIDARG;
    InlineArray<uint32_t, WALK_INLINE> stack;
    uint32_t node = GetEntry(storage).child;
    while (node != NOSTREAM || !stack.Empty()) {
        for (; node != NOSTREAM; node = GetEntry(node).leftSibling) {
            if (node >= total || stack.Size() >= total) return HR_FILE_CORRUPT;
            if (!stack.Append(node)) return E_OUTOFMEMORY;
        }
        node = stack.Back();
        stack.PopBack();
        if (nodes.Size() >= total) return HR_FILE_CORRUPT;
        if (!nodes.Append(node)) return E_OUTOFMEMORY;
        node = GetEntry(node).rightSibling;
    }
    return S_OK;
}

bool Directory::IsInOrder(const GrowableArray<uint32_t>& nodes) {
    EntryName previous;
    for (size_t k = 1; k < nodes.Size(); ++k) {
        if (Failed(ReadEntryName(nodes[k - 1], &previous))) return false;
        int32_t difference = static_cast<int32_t>(GetEntry(nodes[k - 1]).nameLength) -
                             static_cast<int32_t>(GetEntry(nodes[k]).nameLength);
        if (difference == 0 && Failed(CompareEntryName(previous.text, nodes[k], &difference)))
            return false;
        if (difference >= 0) return false;
    }
    return true;
}

HRESULT Directory::PrepareTreeOrder() {
    const uint32_t total = EntryCount();
    return treeOrderKnown.Reset(total) && disorderedTrees.Reset(total) ? S_OK : E_OUTOFMEMORY;
}

bool Directory::IsDisordered(uint32_t storage) {
    if (storage >= treeOrderKnown.Size() || treeOrderKnown.Test(storage))
        return disorderedTrees.Test(storage);
    InlineArray<uint32_t, WALK_INLINE> nodes;
    const DirectoryEntry& entry = GetEntry(storage);
    const bool storageType = entry.objectType == ENTRY_STORAGE || entry.objectType == ENTRY_ROOT;
    if (storageType && entry.child != NOSTREAM &&
        (Failed(CollectInOrder(storage, nodes)) || !IsInOrder(nodes)))
        disorderedTrees.Set(storage);
    treeOrderKnown.Set(storage);
    return disorderedTrees.Test(storage);
}

void Directory::ForgetTreeOrder(uint32_t entry) {
    treeOrderKnown.Set(entry);
    disorderedTrees.Clear(entry);
}

uint32_t Directory::WalkForChild(uint32_t storage, const char16_t* name, uint16_t nameLength) {
    InlineArray<uint32_t, WALK_INLINE> nodes;
    if (Failed(CollectInOrder(storage, nodes))) return NOSTREAM;
    for (size_t k = 0; k < nodes.Size(); ++k) {
        int32_t difference = 1;
        if (GetEntry(nodes[k]).nameLength == nameLength &&
            Succeeded(CompareEntryName(name, nodes[k], &difference)) && difference == 0)
            return nodes[k];
    }
    return NOSTREAM;
}

}  // namespace qx
