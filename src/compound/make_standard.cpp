// Before the first change of a file that other writers left in a shape every
// reader reads but that is not standard, the file is written standard: the
// layout (CompoundFile::RepairLayout), then each sibling tree found out of
// name order, rebuilt as a balanced red-black tree. Nothing is built on those
// shapes afterwards, and every change sees only trees in name order.
#include "compound/element_operations.h"
#include "framework/result.h"
#include "platform/nt.h"

namespace qx {

namespace {

// The format's order: length first, then unit by unit upper-cased.
int32_t CompareNames(const EntryName& a, const EntryName& b) {
    if (a.length != b.length) return a.length < b.length ? -1 : 1;
    for (uint32_t i = 0; i < a.length; ++i) {
        const int32_t difference = static_cast<int32_t>(nt::QxTowUpper(a.text[i])) -
                                   static_cast<int32_t>(nt::QxTowUpper(b.text[i]));
        if (difference != 0) return difference;
    }
    return 0;
}

// Bottom-up merge sort of positions into `names`; `spare` has room for as many.
void SortByName(uint32_t* order, uint32_t* spare, size_t count, const EntryName* names) {
    for (size_t width = 1; width < count; width *= 2) {
        for (size_t lo = 0; lo < count; lo += 2 * width) {
            const size_t mid = lo + width < count ? lo + width : count;
            const size_t hi = lo + 2 * width < count ? lo + 2 * width : count;
            size_t i = lo, j = mid, out = lo;
            while (i < mid && j < hi)
                spare[out++] =
                    CompareNames(names[order[j]], names[order[i]]) < 0 ? order[j++] : order[i++];
            while (i < mid) spare[out++] = order[i++];
            while (j < hi) spare[out++] = order[j++];
        }
        for (size_t k = 0; k < count; ++k) order[k] = spare[k];
    }
}

// The shape of a balanced tree over sorted positions lo .. hi - 1: the middle
// one is the root of each range. Sibling subtrees differ by at most one node,
// so every level but the deepest is full; coloring the deepest level red (the
// root excepted) keeps every path's black count equal and no red under red.
struct Shape {
    uint32_t* left;
    uint32_t* right;
    uint8_t* color;
    uint32_t deepest;
};

// Recursion as deep as the tree: at most 32 levels.
uint32_t BuildShape(Shape& shape, size_t lo, size_t hi, uint32_t depth) {
    if (lo >= hi) return NOSTREAM;
    const size_t mid = lo + (hi - lo) / 2;
    shape.left[mid] = BuildShape(shape, lo, mid, depth + 1);
    shape.right[mid] = BuildShape(shape, mid + 1, hi, depth + 1);
    shape.color[mid] = depth == shape.deepest && depth > 0 ? COLOR_RED : COLOR_BLACK;
    return static_cast<uint32_t>(mid);
}

}  // namespace

HRESULT ElementOperations::MakeStandard() {
    if (damaged_) return HR_FILE_CORRUPT;
    if (standard_) return S_OK;
    QX_RETURN_IF_FAILED(file_.RepairLayout());
    Directory& directory = file_.directory;
    // The storages the file had when opened; every later one is this
    // library's own.
    for (uint32_t storage = 0; storage < directory.treeOrderKnown.Size(); ++storage) {
        const bool reached = storage == 0 || directory.reachableEntries.Test(storage);
        if (!reached || !IsDisordered(storage)) continue;
        const HRESULT restored = RestoreOrder(storage);
        if (Failed(restored) && restored != HR_FILE_CORRUPT) return restored;
        if (damaged_) return HR_FILE_CORRUPT;
    }
    standard_ = true;
    return S_OK;
}

HRESULT ElementOperations::RestoreOrder(uint32_t storage) {
    Directory& directory = file_.directory;
    InlineArray<uint32_t, Directory::WALK_INLINE> nodes;
    QX_RETURN_IF_FAILED(directory.CollectInOrder(storage, nodes));
    const size_t count = nodes.Size();
    if (count == 0) {
        directory.ForgetTreeOrder(storage);
        return S_OK;
    }
    HeapBlock<EntryName> names;
    HeapBlock<uint32_t> links;  // order, spare, left, right: count each
    HeapBlock<uint8_t> colors;
    if (!names.Allocate(count) || !links.Allocate(count * 4) || !colors.Allocate(count))
        return E_OUTOFMEMORY;
    uint32_t* order = links.Get();
    for (size_t k = 0; k < count; ++k) {
        QX_RETURN_IF_FAILED(directory.ReadEntryName(nodes[k], &names[k]));
        order[k] = static_cast<uint32_t>(k);
    }
    SortByName(order, order + count, count, names.Get());
    for (size_t k = 1; k < count; ++k)
        if (CompareNames(names[order[k - 1]], names[order[k]]) == 0) return HR_FILE_CORRUPT;
    uint32_t deepest = 0;
    while ((size_t{2} << deepest) <= count) ++deepest;
    Shape shape{order + 2 * count, order + 3 * count, colors.Get(), deepest};
    const uint32_t root = BuildShape(shape, 0, count, 0);
    // Positions in sorted order to entries.
    auto entryAt = [&](uint32_t position) {
        return position == NOSTREAM ? NOSTREAM : nodes[order[position]];
    };

    HRESULT guarded = guard_.Begin();
    if (Succeeded(guarded)) guarded = guard_.Add(storage);
    for (size_t k = 0; k < count && Succeeded(guarded); ++k) guarded = guard_.Add(nodes[k]);
    if (Failed(guarded)) {
        guard_.End();
        return guarded;
    }
    HRESULT changed = S_OK;
    for (size_t k = 0; k < count && Succeeded(changed); ++k) {
        const uint32_t entry = entryAt(static_cast<uint32_t>(k));
        changed =
            directory.SetEntrySiblings(entry, entryAt(shape.left[k]), entryAt(shape.right[k]));
        if (Succeeded(changed) && directory.GetEntry(entry).color != shape.color[k])
            changed = directory.SetEntryColor(entry, shape.color[k]);
    }
    if (Succeeded(changed)) changed = directory.SetEntryChild(storage, entryAt(root));
    QX_RETURN_IF_FAILED(FinishTreeChange(changed));
    directory.ForgetTreeOrder(storage);
    return S_OK;
}

}  // namespace qx
