// The directory: an array of 128-byte entries in a chain of regular sectors,
// held whole in memory; entry 0 is the root storage. Every change of an entry
// after loading goes through one of the field updates, which change memory and,
// unless the file keeps its metadata in memory, write exactly the changed bytes.
// The sibling trees linking the children of each storage are operated on here
// too (their algorithms live in sibling_tree.cpp).
#pragma once

#include "compound/compound_header.h"
#include "compound/directory_entry.h"
#include "compound/sibling_tree.h"
#include "framework/bit_set.h"
#include "framework/growable_array.h"
#include "framework/u32_queue.h"

namespace qx {

class CompoundFile;

// One directory sector in memory: D = sector size / 128 entries, and the
// number of the sector that stores them.
struct DirectorySector {
    DirectoryEntry* entries;
    uint32_t sector;
};

class Directory {
public:
    explicit Directory(CompoundFile* owner) : owner_(owner) {}
    ~Directory() { Reset(); }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    // In chain order; the entry count is their number times D.
    GrowableArray<DirectorySector> directorySectors;
    // Every entry reached from the root's tree when the file was opened.
    BitSet reachableEntries;
    // Entries available for new elements: taken from the front, freed to the back.
    U32Queue freeEntries;
    // Storages whose sibling tree is out of name order (other writers order
    // by code unit, not length first): their lookups fall back to a walk, and
    // the first change rebuilds them. Learnt on first need, for the entries
    // the file had when opened; later ones are this library's own trees.
    BitSet treeOrderKnown;
    BitSet disorderedTrees;

    HRESULT LoadDirectory();
    HRESULT InitDirectory();
    HRESULT CheckDirectoryTree();
    // Every entry of type 0 that is not reachable from the root, in index order.
    HRESULT RebuildFreeEntries();
    // Sizes the two sets above for the entries just loaded; nothing is read.
    HRESULT PrepareTreeOrder();
    // Whether the tree of `storage`, read in order, fails to rise strictly by
    // name (a name that cannot be read, or no memory to look, counts as out
    // of order: the walk is right for any tree).
    bool IsDisordered(uint32_t storage);
    // The entry was freed: whatever it holds next starts with an empty tree.
    void ForgetTreeOrder(uint32_t entry);
    // The nodes of the tree of `storage`, in the tree's order whatever the
    // names; false when memory runs out or the links are not a tree.
    bool CollectInOrder(uint32_t storage, GrowableArray<uint32_t>& nodes);
    void Reset();

    uint32_t EntryCount() const;
    uint32_t EntriesPerSector() const;
    // Callers pass only indices below EntryCount().
    DirectoryEntry& GetEntry(uint32_t index);
    const DirectoryEntry& GetEntry(uint32_t index) const;

    // Appends a directory sector stored in `sector` with all entries zero
    // (the directory's growth, driven by the element operations).
    bool AppendDirectorySector(uint32_t sector);
    // Drops the last directory sector again (undoing a failed growth).
    void DropLastDirectorySector();
    uint32_t DirectorySectorCount() const { return static_cast<uint32_t>(directorySectors.Size()); }

    // Writes `count` bytes of the directory sector holding `index`, starting
    // `offset` bytes into that entry, with one in-sector write; a run of
    // entries of one sector is written by giving a count beyond one entry.
    // Skipped (S_OK) under inMemoryMetadata; a short write is E_UNEXPECTED.
    HRESULT WriteEntryBytes(uint32_t index, uint32_t offset, uint32_t count);

    // Field updates. Bool results: false on a failed or short write.
    bool WriteEntry(uint32_t index);                    // memory keeps the new values
    bool SetEntryColor(uint32_t index, uint8_t color);  // memory keeps the new value
    bool SetEntrySiblings(uint32_t index, uint32_t left, uint32_t right);  // restored
    bool SetEntryChild(uint32_t index, uint32_t child);                    // restored
    HRESULT SetEntryClassId(uint32_t index, const CLSID& classId);
    HRESULT SetEntryStateBits(uint32_t index, uint32_t value, uint32_t mask);
    // Absent (null) times stay unchanged.
    HRESULT SetEntryTimes(uint32_t index, const FileTime* creation, const FileTime* modified);
    // Start sector and size; the size's high half becomes 0.
    HRESULT SetEntryLocation(uint32_t index, uint32_t start, uint32_t size);

    // Sibling trees. Names are NUL-terminated UTF-16 strings.
    // Compares `name` (whose length equals the entry's) with the entry's name,
    // reading the rest of a long name through the mini stream. `scratch` may be
    // null: the rest (at most 458 bytes) is gathered in a buffer of the
    // comparison's own. False when that rest cannot be read.
    bool CompareEntryName(const char16_t* name, uint32_t entry, uint8_t* scratch,
                          int32_t* difference);
    // The entry's name, read whole (a long name's rest through the mini
    // stream): `text` holds MAX_NAME_CHARACTERS + 1 units; false when it
    // cannot be read.
    bool ReadEntryName(uint32_t entry, char16_t* text, uint32_t* length);
    // A search by name order; in a tree found out of order a miss falls back
    // to a walk of every node.
    uint32_t FindChild(uint32_t storage, const char16_t* name);
    // The same search from `subtreeRoot`, `path` already holding the storage;
    // on return the path holds exactly the found entry's ancestors.
    uint32_t FindChildWithPath(uint32_t subtreeRoot, const char16_t* name, uint16_t nameLength,
                               uint8_t* scratch, TreePath& path);
    // Takes `entry` out of its tree; returns the entry released (whose color
    // is that of the node that left the tree), NOSTREAM on a failed update.
    uint32_t UnlinkEntry(uint32_t entry, TreePath& path);
    void InsertFixup(uint32_t entry, TreePath& path);
    void RemoveFixup(TreePath& path);
    bool RotateLeft(uint32_t node, TreePath& path);
    bool RotateRight(uint32_t node, TreePath& path);

private:
    HRESULT LoadDirectorySector(uint32_t sector);
    HRESULT CommitEntry(uint32_t index, const DirectoryEntry& before, uint32_t offset,
                        uint32_t count);
    uint8_t ColorOf(uint32_t entry) const;
    bool IsRed(uint32_t entry) const;
    bool ReplaceChildLink(uint32_t parent, uint32_t oldChild, uint32_t newChild, bool childAllowed);
    bool Rotate(uint32_t node, TreePath& path, bool toRight);
    uint32_t SearchTree(uint32_t from, const char16_t* name, uint16_t nameLength, TreePath* path);
    uint32_t WalkForChild(uint32_t storage, const char16_t* name, uint16_t nameLength);
    bool IsInOrder(const GrowableArray<uint32_t>& nodes);
    bool CompareNameRest(const char16_t* rest, uint32_t restBytes, uint32_t chain,
                         int32_t* difference);

    CompoundFile* owner_;
};

}  // namespace qx
