// The sibling trees: the order of names, lookups, and the red-black removal
// and fix-ups. Every link or color changed goes through the field updates.
//
// Names are ordered by length first, then unit by unit after towupper. Names
// longer than 31 characters keep their rest in the mini stream; comparing one
// reads that rest mini sector by mini sector, each checked against the mini
// stream. Walks are bounded by the entry count, and the fallback search over
// both subtrees keeps its pending subtrees on a heap stack, not the call stack,
// so a degenerate tree of a damaged file cannot exhaust it.
#include "compound/sibling_tree.h"

#include <string.h>

#include "compound/compound_file.h"
#include "framework/result.h"
#include "platform/nt.h"

namespace qx {

namespace {
int32_t UnitDifference(char16_t a, char16_t b) {
    return static_cast<int32_t>(nt::QxTowUpper(a)) - static_cast<int32_t>(nt::QxTowUpper(b));
}

// A subtree still to be searched after a long name could not be compared,
// with the path length to cut back to before searching it.
struct PendingSearch {
    uint32_t subtree;
    size_t pathLength;
};

// The characters held in the name area of a long name.
constexpr uint32_t LONG_NAME_INLINE_UNITS = LONG_NAME_INLINE_BYTES / 2;
}  // namespace

uint8_t Directory::ColorOf(uint32_t entry) const {
    return entry < EntryCount() ? GetEntry(entry).color : COLOR_BLACK;
}

bool Directory::IsRed(uint32_t entry) const {
    return entry != NOSTREAM && ColorOf(entry) == COLOR_RED;
}

HRESULT Directory::CompareEntryName(const char16_t* name, uint32_t entry, int32_t* difference) {
    const DirectoryEntry& stored = GetEntry(entry);
    const uint32_t length = stored.nameLength;
    if (!IsSoundNameLength(length)) return HR_FILE_CORRUPT;
    *difference = 0;
    const uint32_t inlineUnits =
        length <= NAME_AREA_BYTES ? length / 2 - 1 : LONG_NAME_INLINE_UNITS;
    for (uint32_t i = 0; i < inlineUnits; ++i) {
        *difference = UnitDifference(name[i], stored.name[i]);
        if (*difference != 0) return S_OK;
    }
    if (length <= NAME_AREA_BYTES) return S_OK;
    return CompareNameRest(name + LONG_NAME_INLINE_UNITS, length - LONG_NAME_INLINE_BYTES - 2,
                           stored.LongNameChain(), difference);
}

// The rest of a long name, NUL excluded, from its mini chain: units are
// compared as the mini sectors arrive, so any mini sector size works, and a
// difference ends the walk as soon as it is seen.
HRESULT Directory::CompareNameRest(const char16_t* rest, uint32_t restBytes, uint32_t chain,
                                   int32_t* difference) {
    uint8_t bytes[MAX_NAME_LENGTH];
    uint32_t compared = 0;
    *difference = 0;
    return owner_->miniFat.TransferAlongChain(
        false, chain, bytes, restBytes, [&](uint32_t gathered) {
            for (; (compared + 1) * 2 <= gathered; ++compared) {
                char16_t unit;
                memcpy(&unit, bytes + compared * 2, sizeof(unit));
                *difference = UnitDifference(rest[compared], unit);
                if (*difference != 0) return true;
            }
            return false;
        });
}

uint32_t Directory::FindChild(uint32_t storage, const char16_t* name) {
    if (storage >= EntryCount() || !name) return NOSTREAM;
    const DirectoryEntry& parent = GetEntry(storage);
    if (parent.objectType != ENTRY_STORAGE && parent.objectType != ENTRY_ROOT) return NOSTREAM;
    if (parent.child == NOSTREAM) return NOSTREAM;
    // No stored name is longer; a longer one would wrap the 16-bit length.
    const size_t characters = nt::QxWcsLen(name);
    if (characters > MAX_NAME_CHARACTERS) return NOSTREAM;
    const uint16_t length = static_cast<uint16_t>((characters + 1) * 2);
    const uint32_t found = SearchTree(parent.child, name, length, nullptr);
    if (found != NOSTREAM || !IsDisordered(storage)) return found;
    return WalkForChild(storage, name, length);
}

uint32_t Directory::FindChildWithPath(uint32_t subtreeRoot, const char16_t* name,
                                      uint16_t nameLength, TreePath& path) {
    return SearchTree(subtreeRoot, name, nameLength, &path);
}

uint32_t Directory::SearchTree(uint32_t from, const char16_t* name, uint16_t nameLength,
                               TreePath* path) {
    InlineArray<PendingSearch, 16> pending;
    const uint32_t total = EntryCount();
    uint32_t node = from;
    for (uint32_t visits = 0; visits <= total; ++visits) {
        if (node == NOSTREAM || node >= total) {
            if (pending.Empty()) return NOSTREAM;
            node = pending.Back().subtree;
            if (path) path->Truncate(pending.Back().pathLength);
            pending.PopBack();
            continue;
        }
        if (path && !path->Push(node)) return NOSTREAM;
        const DirectoryEntry& entry = GetEntry(node);
        int32_t difference = static_cast<int32_t>(nameLength) - entry.nameLength;
        if (difference == 0 && Failed(CompareEntryName(name, node, &difference))) {
            // The rest of this name cannot be read: search both subtrees,
            // the left one first.
            if (!pending.Append(PendingSearch{entry.rightSibling, path ? path->Size() : 0})) {
                return NOSTREAM;
            }
            node = entry.leftSibling;
            continue;
        }
        if (difference == 0) {
            if (path) path->Pop();
            return node;
        }
        node = difference < 0 ? entry.leftSibling : entry.rightSibling;
    }
    return NOSTREAM;  // more steps than entries: not a tree
}

HRESULT Directory::ReplaceChildLink(uint32_t parent, uint32_t oldChild, uint32_t newChild,
                                    bool childAllowed) {
    const DirectoryEntry& p = GetEntry(parent);
    if (p.leftSibling == oldChild) return SetEntrySiblings(parent, newChild, p.rightSibling);
    if (p.rightSibling == oldChild) return SetEntrySiblings(parent, p.leftSibling, newChild);
    return childAllowed ? SetEntryChild(parent, newChild) : S_FALSE;
}

HRESULT Directory::Rotate(uint32_t a, TreePath& path, bool toRight) {
    if (a >= EntryCount() || path.Size() == 0) return S_FALSE;
    const uint32_t b = toRight ? GetEntry(a).leftSibling : GetEntry(a).rightSibling;
    if (b >= EntryCount()) return S_FALSE;
    const HRESULT replaced = ReplaceChildLink(path.Top(), a, b, path.Size() == 1);
    if (replaced != S_OK) return replaced;
    const DirectoryEntry& nodeA = GetEntry(a);
    const DirectoryEntry& nodeB = GetEntry(b);
    if (toRight) {
        QX_RETURN_IF_FAILED(SetEntrySiblings(a, nodeB.rightSibling, nodeA.rightSibling));
        return SetEntrySiblings(b, nodeB.leftSibling, a);
    }
    QX_RETURN_IF_FAILED(SetEntrySiblings(a, nodeA.leftSibling, nodeB.leftSibling));
    return SetEntrySiblings(b, a, nodeB.rightSibling);
}

HRESULT Directory::InsertFixup(uint32_t x, TreePath& path) {
    if (path.Size() == 0) return S_OK;
    const uint32_t storage = path.At(0);
    while (path.Size() >= 2 && IsRed(path.Top())) {
        const uint32_t parent = path.Top();
        const uint32_t grandparent = path.Below(1);
        const DirectoryEntry& g = GetEntry(grandparent);
        bool parentOnLeft;
        if (g.leftSibling == parent) {
            parentOnLeft = true;
        } else if (g.rightSibling == parent) {
            parentOnLeft = false;
        } else {
            break;  // the parent is the tree's root and g the storage
        }
        const uint32_t uncle = parentOnLeft ? g.rightSibling : g.leftSibling;
        if (IsRed(uncle)) {
            QX_RETURN_IF_FAILED(SetEntryColor(parent, COLOR_BLACK));
            QX_RETURN_IF_FAILED(SetEntryColor(uncle, COLOR_BLACK));
            QX_RETURN_IF_FAILED(SetEntryColor(grandparent, COLOR_RED));
            x = grandparent;
            path.Pop();
            path.Pop();
            continue;
        }
        const DirectoryEntry& p = GetEntry(parent);
        const uint32_t inner = parentOnLeft ? p.rightSibling : p.leftSibling;
        if (x == inner) {
            path.Pop();
            const HRESULT rotated = Rotate(parent, path, !parentOnLeft);
            QX_RETURN_IF_FAILED(rotated);
            if (rotated == S_FALSE) break;
            path.Push(x);  // room is there: an element was just popped
        }
        QX_RETURN_IF_FAILED(SetEntryColor(path.Pop(), COLOR_BLACK));
        const uint32_t top = path.Pop();
        QX_RETURN_IF_FAILED(SetEntryColor(top, COLOR_RED));
        QX_RETURN_IF_FAILED(Rotate(top, path, parentOnLeft));
        break;
    }
    const uint32_t root = GetEntry(storage).child;
    return IsRed(root) ? SetEntryColor(root, COLOR_BLACK) : S_OK;
}

HRESULT Directory::UnlinkEntry(uint32_t z, TreePath& path, uint32_t* released) {
    *released = NOSTREAM;
    if (path.Size() == 0 || z >= EntryCount()) return E_INVALIDARG;
    const uint32_t y = path.Top();
    DirectoryEntry& removed = GetEntry(z);
    const uint32_t left = removed.leftSibling;
    const uint32_t right = removed.rightSibling;
    const uint32_t total = EntryCount();
    if ((left != NOSTREAM && left >= total) || (right != NOSTREAM && right >= total)) {
        return HR_FILE_CORRUPT;
    }
    if (left == NOSTREAM || right == NOSTREAM) {
        const uint32_t replacement = left == NOSTREAM ? right : left;
        if (!path.Reserve(path.Size() + 1)) return E_OUTOFMEMORY;
        QX_RETURN_IF_FAILED(ReplaceChildLink(y, z, replacement, true));
        path.Push(replacement);
        *released = z;
        return S_OK;
    }
    // The successor: down the left links of z's right subtree.
    uint32_t descent = 0;
    uint32_t successor = right;
    while (successor < total && GetEntry(successor).leftSibling != NOSTREAM) {
        if (++descent > total) return HR_FILE_CORRUPT;
        successor = GetEntry(successor).leftSibling;
    }
    if (successor >= total) return HR_FILE_CORRUPT;
    if (!path.Reserve(path.Size() + descent + 2)) return E_OUTOFMEMORY;
    const size_t placeholder = path.Size();
    path.Push(right);
    for (uint32_t node = right; node != successor; node = GetEntry(node).leftSibling) {
        path.Push(node);
    }
    const uint32_t c = GetEntry(successor).rightSibling;
    QX_RETURN_IF_FAILED(ReplaceChildLink(y, z, successor, true));
    uint32_t successorRight = GetEntry(successor).rightSibling;
    if (successor != right) {
        const uint32_t oldParent = path.Top();
        QX_RETURN_IF_FAILED(SetEntrySiblings(oldParent, c, GetEntry(oldParent).rightSibling));
        path.Set(placeholder, successor);
        successorRight = right;
    }
    QX_RETURN_IF_FAILED(SetEntrySiblings(successor, left, successorRight));
    const uint8_t successorColor = GetEntry(successor).color;
    QX_RETURN_IF_FAILED(SetEntryColor(successor, removed.color));
    removed.color = successorColor;  // the color of the node that left the tree
    path.Push(c);
    *released = z;
    return S_OK;
}

HRESULT Directory::RemoveFixup(TreePath& path) {
    uint32_t x = path.Pop();
    while (path.Size() >= 2 && !IsRed(x)) {
        const uint32_t y = path.Top();
        bool xOnRight;
        if (x == GetEntry(y).rightSibling) {
            xOnRight = true;
        } else if (x == GetEntry(y).leftSibling) {
            xOnRight = false;
        } else {
            break;
        }
        // The sibling w lies on the other side; its far child on the side
        // away from x, its near child on x's side.
        auto siblingOf = [&](uint32_t parent) {
            return xOnRight ? GetEntry(parent).leftSibling : GetEntry(parent).rightSibling;
        };
        uint32_t w = siblingOf(y);
        if (w == NOSTREAM) break;
        if (IsRed(w)) {
            QX_RETURN_IF_FAILED(SetEntryColor(w, COLOR_BLACK));
            QX_RETURN_IF_FAILED(SetEntryColor(y, COLOR_RED));
            path.Pop();
            const HRESULT rotated = Rotate(y, path, xOnRight);
            QX_RETURN_IF_FAILED(rotated);
            if (rotated == S_FALSE) break;
            path.Push(w);
            path.Push(y);
            w = siblingOf(y);
            if (w == NOSTREAM) break;
        }
        const uint32_t far = xOnRight ? GetEntry(w).leftSibling : GetEntry(w).rightSibling;
        const uint32_t near = xOnRight ? GetEntry(w).rightSibling : GetEntry(w).leftSibling;
        if (!IsRed(far) && !IsRed(near)) {
            QX_RETURN_IF_FAILED(SetEntryColor(w, COLOR_RED));
            x = y;
            path.Pop();
            continue;
        }
        if (!IsRed(far)) {
            const HRESULT rotated = Rotate(w, path, !xOnRight);  // y, w's parent, is on top
            QX_RETURN_IF_FAILED(rotated);
            if (rotated == S_FALSE) break;
        }
        const uint32_t sibling = siblingOf(y);
        if (ColorOf(sibling) != ColorOf(y)) QX_RETURN_IF_FAILED(SetEntryColor(sibling, ColorOf(y)));
        if (ColorOf(y) != COLOR_BLACK) QX_RETURN_IF_FAILED(SetEntryColor(y, COLOR_BLACK));
        const uint32_t farChild =
            xOnRight ? GetEntry(sibling).leftSibling : GetEntry(sibling).rightSibling;
        if (farChild != NOSTREAM && ColorOf(farChild) != COLOR_BLACK) {
            QX_RETURN_IF_FAILED(SetEntryColor(farChild, COLOR_BLACK));
        }
        path.Pop();
        QX_RETURN_IF_FAILED(Rotate(y, path, xOnRight));
        break;
    }
    if (x != NOSTREAM && IsRed(x)) return SetEntryColor(x, COLOR_BLACK);
    return S_OK;
}

}  // namespace qx
