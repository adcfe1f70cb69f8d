/*
 * Keeps a first-seen copy of tree links so that a failed change can be undone. Begin empties the
 * record and sizes the bit set, Add walks down from an entry and saves what it meets, and Restore
 * writes the copies back. Add must run before the links it covers change.
 */
#include "compound/tree_guard.h"

#include "framework/result.h"

namespace qx {

namespace {
constexpr uint32_t GUARDED_DEPTH = 3;
// Color and the three links lie together: bytes 0x43 to 0x4F of an entry.
constexpr uint32_t LINKS_OFFSET = entry_layout::COLOR;
// 0x50 - 0x43 = 13 bytes: one of color and three 4-byte links.
constexpr uint32_t LINKS_BYTES = entry_layout::CLASS_ID - entry_layout::COLOR;
}  // namespace

HRESULT TreeGuard::Begin() {
    End();
    const uint32_t entries = file_.directory.EntryCount();
    // End has cleared the used bits, so a large enough set is reused. The slack spares later calls
    // a reset: 100 entries ask for 214 bits.
    if (recorded_.Size() >= entries || recorded_.Reset(entries + entries / 2 + 64)) return S_OK;
    return E_OUTOFMEMORY;
}

void TreeGuard::End() {
    for (size_t i = 0; i < saved_.Size(); ++i) recorded_.Clear(saved_[i].entry);
    saved_.Clear();
}

HRESULT TreeGuard::Record(uint32_t entry) {
    // An entry already recorded keeps its first copy, the state before the change.
    if (entry >= file_.directory.EntryCount() || !recorded_.TestAndSet(entry)) return S_OK;
    const DirectoryEntry& e = file_.directory.GetEntry(entry);
    if (saved_.Append(Links{entry, e.color, e.leftSibling, e.rightSibling, e.child})) return S_OK;
    // End clears only the bits of saved entries, so this one would stay set.
    recorded_.Clear(entry);
    return E_OUTOFMEMORY;
}

HRESULT TreeGuard::Add(uint32_t entry) {
    // Breadth-first, three links an entry (a storage's child counts, so a
    // storage brings the top of its tree along): at most 1 + 3 + 9 + 27.
    struct Item {
        uint32_t entry;
        uint32_t depth;
    };
    Item queue[40];
    size_t head = 0, tail = 0;
    if (entry != NOSTREAM) queue[tail++] = Item{entry, 0};
    while (head < tail) {
        const Item item = queue[head++];
        QX_RETURN_IF_FAILED(Record(item.entry));
        // A repeated entry is still expanded, since it may now sit higher and reach deeper
        // descendants.
        if (item.depth == GUARDED_DEPTH || item.entry >= file_.directory.EntryCount()) continue;
        const DirectoryEntry& e = file_.directory.GetEntry(item.entry);
        const uint32_t links[3] = {e.leftSibling, e.rightSibling,
                                   e.objectType == ENTRY_STREAM ? NOSTREAM : e.child};
        for (uint32_t link : links)
            if (link != NOSTREAM && tail < 40) queue[tail++] = Item{link, item.depth + 1};
    }
    return S_OK;
}

HRESULT TreeGuard::Restore() {
    HRESULT result = S_OK;
    for (size_t i = 0; i < saved_.Size(); ++i) {
        const Links& links = saved_[i];
        DirectoryEntry& e = file_.directory.GetEntry(links.entry);
        e.color = links.color;
        e.leftSibling = links.left;
        e.rightSibling = links.right;
        e.child = links.child;
        const HRESULT written =
            file_.directory.WriteEntryBytes(links.entry, LINKS_OFFSET, LINKS_BYTES);
        // The first failure is kept, but the loop goes on so that memory is restored in full.
        if (Succeeded(result)) result = written;
    }
    return result;
}

}  // namespace qx
