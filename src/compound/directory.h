// The directory: an array of 128-byte entries in a chain of regular sectors,
// held whole in memory; entry 0 is the root storage. Every change of an entry
// after loading goes through one of the field updates, which change memory and,
// unless the file keeps its metadata in memory, write exactly the changed bytes.
// The directory grows here, entries' names are stored and read here, and the
// sibling trees linking the children of each storage are operated on here too
// (their algorithms live in sibling_tree.cpp).
#pragma once

#include "compound/compound_header.h"
#include "compound/directory_entry.h"
#include "compound/sector_blocks.h"
#include "compound/sibling_tree.h"
#include "framework/bit_set.h"
#include "framework/growable_array.h"
#include "framework/u32_queue.h"

namespace qx {

class CompoundFile;

// A name copied out of a path or an entry, NUL-terminated.
struct EntryName {
    char16_t text[MAX_NAME_CHARACTERS + 1];
    uint32_t length;  // characters, without the NUL

    uint16_t LengthField() const { return static_cast<uint16_t>((length + 1) * 2); }
};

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

    // The lists a walk of one tree keeps (its nodes, its pending links) hold
    // this many without a heap block: a small storage is walked for free.
    static constexpr size_t WALK_INLINE = 64;

    // In chain order; the entry count is their number times D.
    InlineArray<DirectorySector, 8> directorySectors;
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
    // names; E_OUTOFMEMORY, or HR_FILE_CORRUPT when the links are not a tree.
    [[nodiscard]] HRESULT CollectInOrder(uint32_t storage, GrowableArray<uint32_t>& nodes);
    void Reset();

    uint32_t EntryCount() const;
    uint32_t EntriesPerSector() const;
    // Callers pass only indices below EntryCount().
    DirectoryEntry& GetEntry(uint32_t index);
    const DirectoryEntry& GetEntry(uint32_t index) const;

    // A free entry for a new element (its contents are the caller's to set):
    // from the free list, else the first of a new directory sector, whose
    // others join the list. HR_FILE_TOO_LARGE when entry numbers would run
    // into the markers.
    [[nodiscard]] HRESULT AllocateEntry(uint32_t* entry);
    // Clears `count` entries from `first` (within one sector) to free ones,
    // in memory and, with `write`, in the byte array, and lists them free.
    void ReleaseEntries(uint32_t first, uint32_t count, bool write);
    // Appends a directory sector stored in `sector` with all entries zero.
    [[nodiscard]] HRESULT AppendDirectorySector(uint32_t sector);
    // Drops the last directory sector again (undoing a failed growth).
    void DropLastDirectorySector();
    uint32_t DirectorySectorCount() const { return static_cast<uint32_t>(directorySectors.Size()); }

    // Writes `count` bytes of the directory sector holding `index`, starting
    // `offset` bytes into that entry, with one in-sector write; a run of
    // entries of one sector is written by giving a count beyond one entry.
    // Skipped (S_OK) under inMemoryMetadata; a short write is E_UNEXPECTED.
    HRESULT WriteEntryBytes(uint32_t index, uint32_t offset, uint32_t count);

    // Field updates. Each returns the status of its write (a short one is
    // E_UNEXPECTED). On a failure the whole-entry write and the color keep
    // the new values in memory; every other update puts the old ones back.
    [[nodiscard]] HRESULT WriteEntry(uint32_t index);
    [[nodiscard]] HRESULT SetEntryColor(uint32_t index, uint8_t color);
    [[nodiscard]] HRESULT SetEntrySiblings(uint32_t index, uint32_t left, uint32_t right);
    [[nodiscard]] HRESULT SetEntryChild(uint32_t index, uint32_t child);
    [[nodiscard]] HRESULT SetEntryClassId(uint32_t index, const CLSID& classId);
    [[nodiscard]] HRESULT SetEntryStateBits(uint32_t index, uint32_t value, uint32_t mask);
    // Absent (null) times stay unchanged.
    [[nodiscard]] HRESULT SetEntryTimes(uint32_t index, const FileTime* creation,
                                        const FileTime* modified);
    // Start sector and size; the size's high half becomes 0.
    [[nodiscard]] HRESULT SetEntryLocation(uint32_t index, uint32_t start, uint32_t size);

    // Names. A long name's rest lives in a mini chain the entry owns, walked
    // only by MiniAllocationTable::TransferAlongChain.
    // Gives a new entry `name`: a long name's rest in a new mini chain, named
    // by the entry before anything is allocated, so that freeing the entry
    // after a failure never frees a chain it does not own. Only the rest's
    // mini sectors are written; the entry is the caller's to write.
    [[nodiscard]] HRESULT StoreName(uint32_t entry, const EntryName& name);
    // The entry's name, read whole; HR_FILE_CORRUPT for a length no name has,
    // else the failure of reading the rest.
    [[nodiscard]] HRESULT ReadEntryName(uint32_t entry, EntryName* name);
    // Gives `entry` a name that differs from its own only in letter case: the
    // rest into the chain the entry owns (the same length takes the same mini
    // sectors), then the name area; a failure writes back what was there.
    [[nodiscard]] HRESULT RenameEntry(uint32_t entry, const EntryName& name);

    // Sibling trees. Names are NUL-terminated UTF-16 strings.
    // Compares `name` (whose length equals the entry's) with the entry's name,
    // reading the rest of a long name through the mini stream; a failure when
    // that rest cannot be read (HR_FILE_CORRUPT for a length no name has).
    [[nodiscard]] HRESULT CompareEntryName(const char16_t* name, uint32_t entry,
                                           int32_t* difference);
    // A search by name order; in a tree found out of order a miss falls back
    // to a walk of every node.
    uint32_t FindChild(uint32_t storage, const char16_t* name);
    // The same search from `subtreeRoot`, `path` already holding the storage;
    // on return the path holds exactly the found entry's ancestors.
    uint32_t FindChildWithPath(uint32_t subtreeRoot, const char16_t* name, uint16_t nameLength,
                               TreePath& path);
    // Takes `entry` out of its tree; *released is the entry that left it
    // (whose color is that of the node that left the tree). HR_FILE_CORRUPT
    // when the links met are not a tree, else the failure of a write or of
    // memory. The tree algorithms stop at the first failure and leave what
    // they wrote for the caller's TreeGuard to put back.
    [[nodiscard]] HRESULT UnlinkEntry(uint32_t entry, TreePath& path, uint32_t* released);
    [[nodiscard]] HRESULT InsertFixup(uint32_t entry, TreePath& path);
    [[nodiscard]] HRESULT RemoveFixup(TreePath& path);

private:
    HRESULT LoadDirectorySector(uint32_t sector);
    HRESULT CommitEntry(uint32_t index, const DirectoryEntry& before, uint32_t offset,
                        uint32_t count);
    uint8_t ColorOf(uint32_t entry) const;
    bool IsRed(uint32_t entry) const;
    HRESULT AddDirectorySector(uint32_t* entry);
    // Puts `newChild` where `oldChild` hangs under `parent`: its left or right
    // link, or else its child link when `childAllowed`; S_FALSE, with nothing
    // written, when it hangs in none of them.
    HRESULT ReplaceChildLink(uint32_t parent, uint32_t oldChild, uint32_t newChild,
                             bool childAllowed);
    // S_FALSE, with nothing written, when the links do not allow the rotation
    // (a damaged tree): the fix-up then ends there.
    HRESULT Rotate(uint32_t node, TreePath& path, bool toRight);
    uint32_t SearchTree(uint32_t from, const char16_t* name, uint16_t nameLength, TreePath* path);
    uint32_t WalkForChild(uint32_t storage, const char16_t* name, uint16_t nameLength);
    bool IsInOrder(const GrowableArray<uint32_t>& nodes);
    HRESULT CompareNameRest(const char16_t* rest, uint32_t restBytes, uint32_t chain,
                            int32_t* difference);

    CompoundFile* owner_;
    // The sectors' entries; DirectorySector::entries points into them.
    SectorBlocks entryBlocks_;
};

}  // namespace qx
