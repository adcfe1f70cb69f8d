// Element operations: the storages and streams of an open compound file in the
// shape of directories and files. Paths are split at backslashes only and
// resolved from the root storage; names compare by length, then upper-cased.
//
// Invariants kept by every operation here:
//  1. A tree change (link, unlink, rebalance) is all or nothing: should a
//     write fail, the tree is put back (TreeGuard); should putting it back
//     fail too, the operations refuse every further change (E_FILE_CORRUPT).
//  2. No two entries ever name one chain, not even for a moment between two
//     writes of a move.
//  3. No loop runs on recursion: storages nested to any depth are emptied
//     with an explicit stack.
//  4. An entry that has open handles is neither deleted nor moved.
#pragma once

#include "compound/compound_file.h"
#include "compound/tree_guard.h"

namespace qx {

// Tells the element operations which entries have open handles.
class OpenEntries {
public:
    virtual bool IsOpen(uint32_t entry) const = 0;
};

class ElementOperations {
public:
    ElementOperations(CompoundFile& file, const OpenEntries& open)
        : file_(file), open_(open), guard_(file) {}

    // Set once a failed change could not be undone: every change is refused.
    bool Damaged() const { return damaged_; }

    // Run before every change: writes a file other writers left in a shape
    // that reads well but is not standard (CompoundFile::RepairLayout) in the
    // standard shape, and rebuilds every sibling tree found out of name order.
    // A tree holding two children of one name has no order and stays as it
    // is; changes inside that storage are then refused. S_OK at once when done.
    HRESULT MakeStandard();

    // The storage holding the path's last component, NOSTREAM when a
    // component misses; *last receives that component (false: too long).
    // When `avoid` is a storage on the way (or the parent itself),
    // *passesAvoid becomes true.
    uint32_t ResolveParent(const char16_t* path, EntryName* last, bool* nameFits,
                           uint32_t avoid = NOSTREAM, bool* passesAvoid = nullptr);
    uint32_t ResolvePath(const char16_t* path);
    // A null path is the root; a miss is 0x80070002.
    HRESULT ResolveExisting(const char16_t* path, uint32_t* entry);

    uint32_t FindChild(uint32_t storage, const EntryName& name);
    // Whether a new entry may take `name` (`fits` false: it was longer than
    // any name). A file with the standard signature stays standard: at most
    // 31 characters and none of "/", ":", "!". This library's own files take
    // up to 259 characters of any kind.
    HRESULT CheckNewName(const EntryName& name, bool fits) const;
    // Adds a child of `type` named `name` to `parent`; *entry is the new
    // entry, or NOSTREAM with the cause (HR_FILE_CORRUPT once damaged).
    HRESULT CreateChild(uint32_t parent, const EntryName& name, uint8_t type, uint32_t* entry);
    HRESULT CreateElement(const char16_t* path, uint8_t type, uint32_t* entry);
    // Unlinks the child and frees it; with `keepEntry`, the entry stays
    // claimed (its contents with it) and `*unlinked` names it.
    HRESULT DeleteChild(uint32_t parent, const EntryName& name, bool keepEntry = false,
                        uint32_t* unlinked = nullptr);
    HRESULT EmptyStorage(uint32_t storage);
    HRESULT RemoveElement(const char16_t* path, uint8_t type);
    HRESULT MoveChild(uint32_t sourceParent, const EntryName& sourceName, uint32_t targetParent,
                      const EntryName& targetName);
    HRESULT GetElementAttributes(const char16_t* path, uint32_t* attributes);

    // The child of `storage` that sorts first after `after` (or the first
    // child when `after` is null), skipping free entries; NOSTREAM at the end.
    // Enumerating by name rather than by position lets an enumeration run on
    // across deletions and insertions.
    uint32_t NextChildAfter(uint32_t storage, const EntryName* after);

    // True when any entry below `storage` (or the storage itself) is open.
    bool SubtreeIsOpen(uint32_t storage);

private:
    void FreeEntry(uint32_t entry);
    // The invariants above that memory shows for an entry about to be freed
    // or moved (4), then the file's; nothing without QX_CHECK_INVARIANTS.
    void CheckInvariants(uint32_t changed) const;
    // Compares `name` with the entry's name: the difference name - entry; a
    // failure when the entry's name cannot be read.
    HRESULT CompareWithEntry(const EntryName& name, uint32_t entry, int32_t* difference);
    // Unlinks `node` (on `path`, which holds its ancestors) and frees it,
    // unless `keepEntry`.
    HRESULT UnlinkAndFree(uint32_t node, TreePath& path, bool keepEntry = false);
    // Starts the guard's record with every entry of `path`.
    HRESULT GuardPath(const TreePath& path);
    // After a tree change whose steps ended in `changed`: on a failure the
    // guard puts the tree back, and the failure is reported (HR_FILE_CORRUPT
    // when putting back failed too).
    HRESULT FinishTreeChange(HRESULT changed);
    HRESULT ClearLocation(uint32_t entry);
    // Relinks the children of `storage` as a balanced red-black tree in name
    // order; HR_FILE_CORRUPT, with nothing changed, when two names are equal
    // or a name or the links are damaged.
    HRESULT RestoreOrder(uint32_t storage);
    // NextChildAfter in a tree out of order: the least name after `after`
    // among all nodes.
    uint32_t NextChildByWalk(uint32_t storage, const EntryName* after);
    // A tree still out of order cannot take a change.
    bool IsDisordered(uint32_t storage) { return file_.directory.IsDisordered(storage); }

    CompoundFile& file_;
    const OpenEntries& open_;
    TreeGuard guard_;
    bool damaged_ = false;
    bool standard_ = false;
};

// 0 when `name` (counted) matches `pattern` (counted): "?" is one character,
// "*" any run, a backslash makes the next character literal (a final one ends
// the pattern); letters compare upper-cased; the whole name must be covered.
int MatchPattern(const char16_t* name, uint32_t nameLength, const char16_t* pattern,
                 uint32_t patternLength);

}  // namespace qx
