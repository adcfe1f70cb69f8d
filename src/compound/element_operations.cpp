/*
 * Finds, creates, removes, moves and enumerates the storages and streams of a compound file, named
 * by backslash-separated paths that start at the root. A path is split into a parent storage and a
 * last name; that name is then searched for, or given a place, in the parent's sibling tree. A
 * tree change first records the entries it may touch in the guard, then lets the directory relink
 * and rebalance, and then either keeps the result or restores the records. If restoring fails, the
 * shared damaged flag is set and later creations and deletions are refused. Chains and entries are
 * freed after the tree has let go of them.
 */
#include "compound/element_operations.h"

#include <string.h>

#include "compound/stream_io.h"
#include "framework/result.h"
#include "platform/invariant.h"

namespace qx {

namespace {

constexpr char16_t SEPARATOR = u'\\';
constexpr uint32_t ATTRIBUTES_DIRECTORY = 0x10;

// The two types that can have children; the root has a type of its own, so testing for
// ENTRY_STORAGE alone would refuse entry 0 as a parent.
bool IsStorageType(uint8_t type) {
    return type == ENTRY_STORAGE || type == ENTRY_ROOT;
}

// Copies one path component; false when it is longer than a name can be.
bool CopyComponent(const char16_t* from, const char16_t* end, EntryName* name) {
    const size_t length = static_cast<size_t>(end - from);
    // 259 characters still fit, since the text array has one more place for the NUL. A longer
    // component leaves an empty name behind, so the caller never holds unset text.
    if (length > MAX_NAME_CHARACTERS) {
        name->length = 0;
        name->text[0] = 0;
        return false;
    }
    memcpy(name->text, from, length * sizeof(char16_t));
    name->text[length] = 0;
    name->length = static_cast<uint32_t>(length);
    return true;
}

}  // namespace

// A negative difference means that `name` sorts before the entry. Length decides first: a name of
// 3 characters has length field 8, so against an entry of 5 characters (12) it gives -4 and sorts
// before it whatever the letters.
HRESULT ElementOperations::CompareWithEntry(const EntryName& name, uint32_t entry,
                                            int32_t* difference) {
    const DirectoryEntry& e = file_.directory.GetEntry(entry);
    const int32_t lengths = static_cast<int32_t>(name.LengthField()) - e.nameLength;
    if (lengths != 0) {
        *difference = lengths;
        return S_OK;
    }
    // Reached only with equal lengths, which CompareEntryName requires.
    return file_.directory.CompareEntryName(name.text, entry, difference);
}

// Looks up every component but the last and returns the storage reached. For a\b\c it finds a in
// the root, then b in a, and returns b with *last holding c, which need not exist. An empty path
// returns the root with an empty last name. *nameFits is set only when the last component is
// reached, so it means nothing after NOSTREAM.
uint32_t ElementOperations::ResolveParent(const char16_t* path, EntryName* last, bool* nameFits,
                                          uint32_t avoid, bool* passesAvoid) {
    // Each path starts at the root, so avoiding entry 0 is answered before the walk.
    if (passesAvoid) *passesAvoid = avoid == 0;
    if (!path) return NOSTREAM;
    uint32_t storage = 0;
    const char16_t* component = path;
    for (;;) {
        const char16_t* end = component;
        while (*end && *end != SEPARATOR) ++end;
        const bool fits = CopyComponent(component, end, last);
        if (*end == 0) {
            *nameFits = fits;
            return storage;
        }
        // No entry can carry a name this long, so the lookup would miss anyway.
        if (!fits) return NOSTREAM;
        const uint32_t child = FindChild(storage, *last);
        if (child == NOSTREAM) return NOSTREAM;
        // Noted for storages passed through; the last component is not looked up, so a path that
        // merely ends in the avoided entry does not count.
        if (child == avoid && passesAvoid) *passesAvoid = true;
        storage = child;
        component = end + 1;
    }
}

uint32_t ElementOperations::FindChild(uint32_t storage, const EntryName& name) {
    // GetEntry accepts only indices below the entry count, so a bad storage number has to end here
    // as a miss.
    if (storage >= file_.directory.EntryCount()) return NOSTREAM;
    return file_.directory.FindChild(storage, name.text);
}

// Two sets of limits apply. Without the standard signature any name that fits in 259 characters
// passes; with it the limit is 31 characters, so one of 32 is refused, and so are three reserved
// characters.
HRESULT ElementOperations::CheckNewName(const EntryName& name, bool fits) const {
    if (!file_.HasStandardSignature()) return fits ? S_OK : E_UNEXPECTED;
    if (!fits || name.length > MAX_STANDARD_NAME_CHARACTERS) return HR_FILENAME_EXCED_RANGE;
    for (uint32_t i = 0; i < name.length; ++i) {
        const char16_t c = name.text[i];
        if (c == u'/' || c == u':' || c == u'!') return HR_INVALID_NAME;
    }
    return S_OK;
}

uint32_t ElementOperations::ResolvePath(const char16_t* path) {
    EntryName name;
    bool fits = false;
    const uint32_t parent = ResolveParent(path, &name, &fits);
    // A last component that is too long was cut to an empty name, so it has to be a miss here and
    // not a search for that empty name.
    if (parent == NOSTREAM || !fits) return NOSTREAM;
    return FindChild(parent, name);
}

HRESULT ElementOperations::ResolveExisting(const char16_t* path, uint32_t* entry) {
    // A null path stands for the root storage; on failure *entry stays as it was.
    if (!path) {
        *entry = 0;
        return S_OK;
    }
    const uint32_t found = ResolvePath(path);
    if (found == NOSTREAM) return HR_FILE_NOT_FOUND;
    *entry = found;
    return S_OK;
}

HRESULT ElementOperations::GetElementAttributes(const char16_t* path, uint32_t* attributes) {
    // The root has no name to look up, so it is answered directly. For a path that is not found
    // the attributes are left with all bits set.
    if (!path) {
        *attributes = ATTRIBUTES_DIRECTORY;
        return S_OK;
    }
    *attributes = 0xFFFFFFFFu;
    const uint32_t entry = ResolvePath(path);
    if (entry == NOSTREAM) return HR_FILE_NOT_FOUND;
    *attributes =
        file_.directory.GetEntry(entry).objectType == ENTRY_STORAGE ? ATTRIBUTES_DIRECTORY : 0;
    return S_OK;
}

// ---- entries -------------------------------------------------------------

void ElementOperations::CheckInvariants(uint32_t changed) const {
#if defined(QX_CHECK_INVARIANTS)
    // An entry about to be freed or moved must not be open, as an open element would be left with
    // an entry number that no longer means it.
    QX_INVARIANT(!open_.IsOpen(changed));  // 4
    file_.CheckInvariants();
#else
    (void)changed;
#endif
}

// The chains go first because clearing the entry wipes the fields that say where they start. A
// storage's children are not freed here, so it has to be empty or already relieved of them.
void ElementOperations::FreeEntry(uint32_t entry) {
    CheckInvariants(entry);
    const DirectoryEntry& e = file_.directory.GetEntry(entry);
    // 31 characters give a length field of 64 and lie wholly in the entry; 32 give 66 and own a
    // mini chain. A damaged length is not believed, since the last bytes of the name area would
    // then be read as a chain number.
    if (e.nameLength > NAME_AREA_BYTES && IsSoundNameLength(e.nameLength))
        ReleaseChain(file_, true, e.LongNameChain());
    const uint64_t size = file_.StreamSize(e);
    // Only a stream with contents owns a chain here. An entry whose location was cleared therefore
    // gives up no sectors, which MoveChild relies on.
    if (e.objectType == ENTRY_STREAM && size != 0 && IsSectorNumber(e.startSector))
        ReleaseStreamChain(file_, e.startSector, size);
    file_.directory.ReleaseEntries(entry, 1, true);
}

// ---- tree changes ------------------------------------------------------------

HRESULT ElementOperations::GuardPath(const TreePath& path) {
    // Has to run before the first link is written, as the guard can put back only what it
    // recorded. After a failure the guard may have begun, so the callers end it.
    QX_RETURN_IF_FAILED(guard_.Begin());
    for (size_t i = 0; i < path.Size(); ++i) QX_RETURN_IF_FAILED(guard_.Add(path.At(i)));
    return S_OK;
}

// Closes every guarded change. A failed change returns its own status once the old links are back;
// if they cannot be put back, the file counts as damaged and HR_FILE_CORRUPT is returned instead.
HRESULT ElementOperations::FinishTreeChange(HRESULT changed) {
    if (Succeeded(changed)) {
        guard_.End();
        return S_OK;
    }
    if (Failed(guard_.Restore())) damaged_ = true;
    guard_.End();
    return damaged_ ? HR_FILE_CORRUPT : changed;
}

HRESULT ElementOperations::CreateChild(uint32_t parent, const EntryName& name, uint8_t type,
                                       uint32_t* created) {
    *created = NOSTREAM;
    Directory& directory = file_.directory;
    if (damaged_) return HR_FILE_CORRUPT;
    // The index is tested before the entry is looked at. A tree out of name order is refused
    // because the descent below could end in the wrong place or miss an equal name.
    if (parent >= directory.EntryCount() || IsDisordered(parent)) return E_UNEXPECTED;
    if (!IsStorageType(directory.GetEntry(parent).objectType)) return E_UNEXPECTED;
    if (Failed(CheckNewName(name, name.length <= MAX_NAME_CHARACTERS))) return E_UNEXPECTED;

    // The way down to where the new name belongs; an equal name (ignoring
    // case) refuses the creation, and so does one that cannot be read.
    TreePath path;
    // The storage itself is the first element of the path, so a size of 1 after the descent means
    // its tree is empty.
    if (!path.Push(parent)) return E_OUTOFMEMORY;
    int32_t difference = 0;
    uint32_t steps = 0;
    for (uint32_t node = directory.GetEntry(parent).child; node != NOSTREAM;) {
        // A tree cannot have more nodes than the directory has entries, so more steps than that
        // mean the links run in a circle.
        if (node >= directory.EntryCount() || ++steps > directory.EntryCount()) return E_UNEXPECTED;
        if (!path.Push(node)) return E_OUTOFMEMORY;
        QX_RETURN_IF_FAILED(CompareWithEntry(name, node, &difference));
        if (difference == 0) return E_UNEXPECTED;
        const DirectoryEntry& e = directory.GetEntry(node);
        // The last sign outlives the loop and later picks the side on which the new entry hangs.
        node = difference < 0 ? e.leftSibling : e.rightSibling;
    }

    uint32_t index = NOSTREAM;
    QX_RETURN_IF_FAILED(directory.AllocateEntry(&index));
    DirectoryEntry& entry = directory.GetEntry(index);
    memset(&entry, 0, sizeof(entry));
    entry.objectType = type;
    // A red node leaves the number of black nodes on every way down unchanged, so InsertFixup has
    // only a red parent to deal with.
    entry.color = COLOR_RED;
    // Zero is not an empty link: it is the index of the root storage, so the cleared links need
    // the marker.
    entry.leftSibling = entry.rightSibling = entry.child = NOSTREAM;
    entry.startSector = ENDOFCHAIN;
    HRESULT result = directory.StoreName(index, name);
    // The entry is complete on disk before any link names it. Up to here the tree is untouched,
    // and a failure needs no more than freeing the entry.
    if (Succeeded(result)) result = directory.WriteEntry(index);
    if (Succeeded(result)) result = GuardPath(path);
    if (Failed(result)) {
        guard_.End();
        FreeEntry(index);
        return result;
    }

    HRESULT changed;
    if (path.Size() == 1) {
        changed = directory.SetEntryChild(parent, index);
    } else {
        const uint32_t last = path.Top();
        const DirectoryEntry& e = directory.GetEntry(last);
        // Both links are written together, so the side that does not change is passed back as it
        // was.
        changed = difference < 0 ? directory.SetEntrySiblings(last, index, e.rightSibling)
                                 : directory.SetEntrySiblings(last, e.leftSibling, index);
    }
    if (Succeeded(changed)) changed = directory.InsertFixup(index, path);
    const HRESULT finished = FinishTreeChange(changed);
    if (Failed(finished)) {
        // With the old links restored nothing names the entry and it can be freed. In a damaged
        // tree a link to it may remain, so it stays taken and is not handed out again.
        if (!damaged_) FreeEntry(index);
        return finished;
    }
    *created = index;
    return S_OK;
}

HRESULT ElementOperations::UnlinkAndFree(uint32_t node, TreePath& path, bool keepEntry) {
    Directory& directory = file_.directory;
    HRESULT guarded = GuardPath(path);
    if (Succeeded(guarded)) guarded = guard_.Add(node);
    uint32_t steps = 0;
    // Also guards the way to the next node in name order, which may take the place of a node with
    // two children: one step right, then left to the end. If the right link is 8 and the left link
    // of 8 is 6, both 8 and 6 are recorded.
    for (uint32_t s = directory.GetEntry(node).rightSibling;
         Succeeded(guarded) && s != NOSTREAM && s < directory.EntryCount() &&
         ++steps <= directory.EntryCount();
         s = directory.GetEntry(s).leftSibling)
        guarded = guard_.Add(s);
    if (Failed(guarded)) {
        guard_.End();
        return guarded;
    }
    uint32_t released = NOSTREAM;
    HRESULT changed = directory.UnlinkEntry(node, path, &released);
    // Taking out a black node leaves some ways down one black node short; taking out a red one
    // changes no count and needs no repair.
    if (Succeeded(changed) && directory.GetEntry(released).color == COLOR_BLACK)
        changed = directory.RemoveFixup(path);
    // Nothing is freed until the tree change has held, because restored links must not lead to an
    // entry whose chains are gone.
    QX_RETURN_IF_FAILED(FinishTreeChange(changed));
    if (!keepEntry) FreeEntry(released);
    return S_OK;
}

HRESULT ElementOperations::CreateElement(const char16_t* path, uint8_t type, uint32_t* entry) {
    if (!path) return E_INVALIDARG;
    QX_RETURN_IF_FAILED(MakeStandard());
    EntryName name;
    bool fits = false;
    const uint32_t parent = ResolveParent(path, &name, &fits);
    if (parent == NOSTREAM) return HR_FILE_NOT_FOUND;
    // CreateChild would report this and a bad name as E_UNEXPECTED; testing them here first gives
    // the caller the specific status.
    if (IsDisordered(parent)) return HR_FILE_CORRUPT;
    QX_RETURN_IF_FAILED(CheckNewName(name, fits));
    uint32_t created = NOSTREAM;
    const HRESULT result = CreateChild(parent, name, type, &created);
    if (Failed(result)) return damaged_ ? HR_FILE_CORRUPT : result;
    *entry = created;
    return S_OK;
}

HRESULT ElementOperations::DeleteChild(uint32_t parent, const EntryName& name, bool keepEntry,
                                       uint32_t* unlinked) {
    Directory& directory = file_.directory;
    if (damaged_ || IsDisordered(parent)) return HR_FILE_CORRUPT;
    if (parent >= directory.EntryCount()) return HR_FILE_NOT_FOUND;
    const DirectoryEntry& storage = directory.GetEntry(parent);
    if (!IsStorageType(storage.objectType) || storage.child == NOSTREAM) return HR_FILE_NOT_FOUND;
    if (name.length > MAX_NAME_CHARACTERS) return HR_FILE_NOT_FOUND;
    TreePath path;
    if (!path.Push(parent)) return E_OUTOFMEMORY;
    // Adds the ancestors of the found entry after the storage, which is the path that unlinking
    // and rebalancing need.
    const uint32_t found =
        directory.FindChildWithPath(storage.child, name.text, name.LengthField(), path);
    if (found == NOSTREAM) return HR_FILE_NOT_FOUND;
    // Looks at this entry alone; whoever removes a storage with its contents checks the whole
    // subtree beforehand.
    if (open_.IsOpen(found)) return HR_SHARING_VIOLATION;
    // Set before the unlinking, so it counts only when the call succeeds.
    if (unlinked) *unlinked = found;
    return UnlinkAndFree(found, path, keepEntry);
}

// Unlinks the root of the deepest non-empty tree until the storage is empty:
// one explicit stack of storages, no recursion, whatever the nesting.
HRESULT ElementOperations::EmptyStorage(uint32_t storage) {
    Directory& directory = file_.directory;
    if (damaged_) return HR_FILE_CORRUPT;
    InlineArray<uint32_t, 16> storages;
    if (!storages.Append(storage)) return E_OUTOFMEMORY;
    while (!storages.Empty()) {
        const uint32_t current = storages.Back();
        const uint32_t root = directory.GetEntry(current).child;
        // A child number beyond the directory names no entry, so such a storage is taken as empty.
        if (root == NOSTREAM || root >= directory.EntryCount()) {
            storages.PopBack();
            continue;
        }
        const DirectoryEntry& top = directory.GetEntry(root);
        // A storage is emptied before it is freed, or its children would be lost. If S holds
        // storage A and A holds stream X, A is pushed, X goes, A is popped, and A then goes as the
        // childless root of S.
        if (top.objectType == ENTRY_STORAGE && top.child != NOSTREAM) {
            if (!storages.Append(root)) return E_OUTOFMEMORY;
            continue;
        }
        if (open_.IsOpen(root)) return HR_SHARING_VIOLATION;
        TreePath path;
        // A tree's root has no ancestor but its storage, so the path is complete without a search
        // by name. Rebalancing may bring up another root, which is why the child link is read anew
        // on each turn.
        if (!path.Push(current)) return E_OUTOFMEMORY;
        QX_RETURN_IF_FAILED(UnlinkAndFree(root, path));
    }
    return S_OK;
}

bool ElementOperations::SubtreeIsOpen(uint32_t storage) {
    Directory& directory = file_.directory;
    if (open_.IsOpen(storage)) return true;
    if (directory.GetEntry(storage).objectType != ENTRY_STORAGE) return false;
    InlineArray<uint32_t, Directory::WALK_INLINE> pending;
    // Memory running out counts as open: the caller then refuses the change.
    if (!pending.Append(directory.GetEntry(storage).child)) return true;
    uint32_t steps = 0;
    while (!pending.Empty()) {
        const uint32_t node = pending.Back();
        pending.PopBack();
        // Links are pushed unchecked; NOSTREAM and numbers beyond the directory are dropped here.
        if (node >= directory.EntryCount()) continue;
        // More nodes than entries means circular links; that too is reported as open, so the
        // removal is refused.
        if (++steps > directory.EntryCount() || open_.IsOpen(node)) return true;
        const DirectoryEntry& e = directory.GetEntry(node);
        if (!pending.Append(e.leftSibling) || !pending.Append(e.rightSibling)) return true;
        if (e.objectType == ENTRY_STORAGE && !pending.Append(e.child)) return true;
    }
    return false;
}

HRESULT ElementOperations::RemoveElement(const char16_t* path, uint8_t type) {
    if (!path) return E_INVALIDARG;
    QX_RETURN_IF_FAILED(MakeStandard());
    EntryName name;
    bool fits = false;
    const uint32_t parent = ResolveParent(path, &name, &fits);
    if (parent == NOSTREAM || !fits) return HR_FILE_NOT_FOUND;
    const uint32_t entry = FindChild(parent, name);
    // The type has to match: asking to remove a stream by the name of a storage finds nothing.
    if (entry == NOSTREAM || file_.directory.GetEntry(entry).objectType != type)
        return HR_FILE_NOT_FOUND;
    if (SubtreeIsOpen(entry)) return HR_SHARING_VIOLATION;
    // Refused before a storage is taken out: the tree it hangs in is unsound.
    if (IsDisordered(parent)) return HR_FILE_CORRUPT;
    if (type != ENTRY_STORAGE) return DeleteChild(parent, name);
    // The storage leaves its parent's tree first, in one tree change, and is
    // emptied afterwards: a failure while its contents are freed leaves them
    // claimed by nobody (space the file does not reuse), never a storage
    // half emptied, so the removal either happened whole or not at all.
    uint32_t detached = NOSTREAM;
    QX_RETURN_IF_FAILED(DeleteChild(parent, name, true, &detached));
    if (Succeeded(EmptyStorage(detached)) && !damaged_) FreeEntry(detached);
    return S_OK;
}

HRESULT ElementOperations::ClearLocation(uint32_t entry) {
    // Cleared in memory before any write: if a write fails, the update puts back the value it
    // found, which is then already NOSTREAM. The entry can no longer lead to children that belong
    // to another.
    file_.directory.GetEntry(entry).child = NOSTREAM;
    QX_RETURN_IF_FAILED(file_.directory.SetEntryLocation(entry, ENDOFCHAIN, 0));
    return file_.directory.SetEntryChild(entry, NOSTREAM);
}

// The new entry takes the old one's contents before the old one lets go of
// them on disk; the old one is deleted only once it names nothing. A failure
// on the way takes the new entry back out, emptied first.
HRESULT ElementOperations::MoveChild(uint32_t sourceParent, const EntryName& sourceName,
                                     uint32_t targetParent, const EntryName& targetName) {
    Directory& directory = file_.directory;
    QX_RETURN_IF_FAILED(MakeStandard());
    // Refused before anything moves: the last step unlinks the source.
    if (IsDisordered(sourceParent) || IsDisordered(targetParent)) return HR_FILE_CORRUPT;
    const uint32_t source = FindChild(sourceParent, sourceName);
    if (source == NOSTREAM) return HR_FILE_NOT_FOUND;
    // Only the source is tested, since its contents move to another entry number while those below
    // it keep theirs.
    if (open_.IsOpen(source)) return HR_SHARING_VIOLATION;
    // The same name but for letter case names the source itself: the entry
    // is renamed where it stands, as file systems that ignore case do.
    if (sourceParent == targetParent && FindChild(targetParent, targetName) == source)
        return directory.RenameEntry(source, targetName);
    // Its tree would lose its mark on the way to the new entry.
    if (IsDisordered(source)) return HR_FILE_CORRUPT;
    CheckInvariants(source);
    const uint8_t type = directory.GetEntry(source).objectType;
    uint32_t target = NOSTREAM;
    const HRESULT created = CreateChild(targetParent, targetName, type, &target);
    if (Failed(created)) return damaged_ ? HR_FILE_CORRUPT : created;

    DirectoryEntry& from = directory.GetEntry(source);
    DirectoryEntry& to = directory.GetEntry(target);
    // Copies the last 128 - 76 = 52 bytes, from the child link through the size. Name, type, color
    // and sibling links stay the target's own, as they belong to its place in its tree; a long
    // name's chain number lies in the name area, so it is not shared.
    memcpy(reinterpret_cast<uint8_t*>(&to) + entry_layout::CHILD,
           reinterpret_cast<const uint8_t*>(&from) + entry_layout::CHILD,
           DIRECTORY_ENTRY_SIZE - entry_layout::CHILD);
    const uint32_t oldStart = from.startSector, oldSize = from.sizeLow, oldChild = from.child;

    HRESULT failure = directory.WriteEntry(target);
    // A step that fails skips the rest and goes on to the removal of the target with its status in
    // `failure`. The first two need no repair of the source: it was not yet touched, or the update
    // put its old location back.
    if (Failed(failure)) {
    } else if (Failed(failure = directory.SetEntryLocation(source, ENDOFCHAIN, 0))) {
    } else if (oldChild != NOSTREAM &&
               Failed(failure = directory.SetEntryChild(source, NOSTREAM))) {
        if (Failed(directory.SetEntryLocation(source, oldStart, oldSize))) damaged_ = true;
    } else {
        // The source now names neither sectors nor children, so freeing it releases nothing that
        // the target has taken over.
        const HRESULT deleted = DeleteChild(sourceParent, sourceName);
        if (Succeeded(deleted) || damaged_) return deleted;
        // The source stays where it was: it takes its contents back before
        // the new entry is taken out again.
        failure = deleted;
        directory.GetEntry(source).child = oldChild;
        if (Failed(directory.SetEntryLocation(source, oldStart, oldSize)) ||
            (oldChild != NOSTREAM && Failed(directory.SetEntryChild(source, oldChild)))) {
            damaged_ = true;
            return HR_FILE_CORRUPT;
        }
    }
    // Both entries may name the same contents here. The target has to let go first, or deleting it
    // would free the sectors the source still uses.
    if (Failed(ClearLocation(target))) {
        damaged_ = true;
        return HR_FILE_CORRUPT;
    }
    const HRESULT removed = DeleteChild(targetParent, targetName);
    // A failure to take the target out again outranks the one that began the undoing.
    return Failed(removed) ? removed : failure;
}

// ---- enumeration -------------------------------------------------------------

uint32_t ElementOperations::NextChildAfter(uint32_t storage, const EntryName* after) {
    Directory& directory = file_.directory;
    const uint32_t count = directory.EntryCount();
    if (storage >= count || !IsStorageType(directory.GetEntry(storage).objectType)) return NOSTREAM;
    if (IsDisordered(storage)) return NextChildByWalk(storage, after);
    EntryName skipped;
    // The position is a name and not an index, so the element named by `after` need not exist any
    // more. With no bound every node counts as later, and the descent goes left to the first name.
    const EntryName* bound = after;
    // Each further round steps past one free entry found in the tree, so the entry count bounds
    // the rounds too.
    for (uint32_t attempt = 0; attempt <= count; ++attempt) {
        uint32_t candidate = NOSTREAM;
        uint32_t steps = 0;
        for (uint32_t node = directory.GetEntry(storage).child;
             node != NOSTREAM && node < count && ++steps <= count;) {
            int32_t difference = -1;
            // A name that cannot be read counts as sorting before the bound.
            if (bound && Failed(CompareWithEntry(*bound, node, &difference))) difference = 1;
            const DirectoryEntry& e = directory.GetEntry(node);
            if (difference < 0) {
                // The best so far; a smaller one that still follows the bound can lie only to the
                // left. With d above b and f and the bound b, d becomes the candidate, b compares
                // equal and leads right to nothing, and d is returned.
                candidate = node;
                node = e.leftSibling;
            } else {
                node = e.rightSibling;
            }
        }
        if (candidate == NOSTREAM || directory.GetEntry(candidate).objectType != ENTRY_FREE)
            return candidate;
        if (Failed(directory.ReadEntryName(candidate, &skipped))) return NOSTREAM;
        // The search starts over from the name of the free entry, which finds the one after it.
        bound = &skipped;
    }
    return NOSTREAM;
}

// Every node is a candidate; the least name after the bound wins. Free
// entries and names that cannot be compared are passed over.
uint32_t ElementOperations::NextChildByWalk(uint32_t storage, const EntryName* after) {
    Directory& directory = file_.directory;
    InlineArray<uint32_t, Directory::WALK_INLINE> nodes;
    if (Failed(directory.CollectInOrder(storage, nodes))) return NOSTREAM;
    uint32_t best = NOSTREAM;
    EntryName bestName;
    for (size_t k = 0; k < nodes.Size(); ++k) {
        const uint32_t node = nodes[k];
        if (directory.GetEntry(node).objectType == ENTRY_FREE) continue;
        int32_t difference = -1;
        // An equal name is passed over as well, or the enumeration would return the same element
        // again.
        if (after && (Failed(CompareWithEntry(*after, node, &difference)) || difference >= 0))
            continue;
        if (best != NOSTREAM &&
            (Failed(CompareWithEntry(bestName, node, &difference)) || difference <= 0))
            continue;
        // Read into a separate name, so a failed read leaves the best name as it was.
        EntryName name;
        if (Failed(directory.ReadEntryName(node, &name))) continue;
        bestName = name;
        best = node;
    }
    return best;
}

}  // namespace qx
