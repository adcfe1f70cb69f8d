// What the allocation table (FAT) and the mini allocation table share: a table
// of 32-bit next-unit entries held in memory in sector-sized pieces, a count of
// units in use, a free list, and the chain operations over them. The two tables
// differ only in how room for new units is made and how the table itself grows;
// those are the two hooks below.
#pragma once

#include "compound/compound_header.h"
#include "compound/sector_blocks.h"
#include "framework/bit_set.h"
#include "framework/growable_array.h"
#include "framework/u32_queue.h"
#include "qx/base.h"

namespace qx {

class CompoundFile;

// One sector of a table in memory: E = sector size / 4 entries, and the number
// of the regular sector that stores them.
struct TableSector {
    uint32_t* entries;
    uint32_t sector;
};

// Free units, taken from the front and returned to the back.
typedef U32Queue FreeSectorList;

class ChainTable {
public:
    ChainTable(const ChainTable&) = delete;
    ChainTable& operator=(const ChainTable&) = delete;

    // The k-th holds the entries of units k * E to k * E + E - 1.
    InlineArray<TableSector, 8> tableSectors;
    // One past the highest unit whose entry is not FREESECT; transfers refuse
    // units at or above it, and allocation grows from it. While the FAT loads:
    // the whole sectors the byte array holds behind the header.
    uint32_t unitCount = 0;
    FreeSectorList freeUnits;
    // Units no freeing gives back besides the metadata's: every unit two
    // chains of the opened file reach. Empty unless the file is damaged so.
    BitSet pinnedUnits;

    uint32_t TableSectorCount() const { return static_cast<uint32_t>(tableSectors.Size()); }
    // True when `count` more units would take the table past its limit (the
    // format's sector numbers, or the mini stream's 32-bit size).
    bool ExceedsSizeLimit(uint32_t count) const;
    // How many units the loaded table describes.
    uint64_t TableCapacity() const;

    // Other writers mark the entries of units that do not exist (past the
    // file's end, past the mini stream's recorded size) ENDOFCHAIN instead of
    // FREESECT. From `from` on, such an entry that no chain reaches (no entry
    // of the table links to it and it is none of `starts`) is read as
    // FREESECT, in memory only; one a chain reaches stays, and the damage
    // shows. *first is the first entry so read, FREESECT when there is none.
    HRESULT ReadStaleEndsAsFree(uint32_t from, const GrowableArray<uint32_t>& starts,
                                uint32_t* first);
    // Claims the chain from `start` for one owner, as the file was opened,
    // each unit once in `claimed` (sized to the table). A unit another owner
    // claimed already is pinned with the rest of the chain from it, a link
    // back into the chain itself is cut; a free unit the
    // chain reaches becomes its end when it lies below `existing` (the units
    // the file holds) and the chain is cut before it otherwise, as before a
    // link past the table. In memory only; *firstChanged is lowered to the
    // first entry changed, and unitCount raised past a unit claimed so. *unclaimable is set when
    // the start itself lies where no entry can mark it (past the table, or free past `existing`).
    HRESULT ClaimChain(uint32_t start, uint64_t existing, BitSet& claimed, uint32_t* firstChanged,
                       bool* unclaimable);
    // Pins the units of the chain from `first`, up to one pinned already.
    HRESULT PinChain(uint32_t first);
    // Writes whole every table sector from the one holding `unit` to the last.
    HRESULT RewriteTableSectorsFrom(uint32_t unit);
    // One past the last entry that is not FREESECT.
    uint32_t CountUsedUnits() const;

    // FREESECT beyond the loaded table.
    uint32_t NextUnit(uint32_t unit) const;
    // How many units from `unit` on, at most `most`, each link to the unit
    // after it, within the table sector holding `unit` (0 past the table): a
    // chain laid out in order is walked a stretch at a time, its entries
    // compared in place rather than followed one by one.
    uint32_t LinkedStretch(uint32_t unit, uint32_t most) const;
    HRESULT SetUnitEntry(uint32_t unit, uint32_t value);
    // Frees a chain; stops at a unit outside the table, a pinned one, or one
    // whose entry is already free (or a table mark), so a damaged chain frees
    // each unit once and only units no other chain reaches.
    HRESULT FreeUnitChain(uint32_t first);
    HRESULT CutUnitChainAfter(uint32_t last);
    // What a cut after `last` gives back: the rest of its chain, or nothing
    // (ENDOFCHAIN) when two chains reach `last`, since either may have linked
    // it to units of its own since the open.
    uint32_t RestAfterCut(uint32_t last) const;
    // A new chain of exactly `count` units; *first is its first unit, or
    // FREESECT with the cause: E_INVALIDARG for none, HR_FILE_TOO_LARGE past
    // the table's limit, else the failure of the growth or of a write.
    [[nodiscard]] HRESULT AllocateUnits(uint32_t count, uint32_t* first);
    HRESULT AppendUnits(uint32_t last, uint32_t count);

    // The table's share of the file's invariants (4 and 6, compound_file.cpp),
    // from what memory shows in bounded work; nothing without
    // QX_CHECK_INVARIANTS.
    void CheckInvariants() const;
    // A unit of the file's metadata as opened (FAT, DIFAT, directory, mini
    // FAT and mini stream sectors): no chain freeing gives it back, and no
    // stream's bytes go there.
    virtual bool HoldsMetadata(uint32_t) const { return false; }
    // HoldsMetadata of any of the `count` units from `first`.
    virtual bool HoldsMetadataIn(uint32_t, uint32_t) const { return false; }
    // log2 of the unit size: sectors or mini sectors.
    virtual uint32_t UnitShift() const = 0;
    // Offset and count both 0 move the whole unit; otherwise `count` bytes
    // from `offset` within it. Units at or past unitCount: E_INVALIDARG. The
    // bytes done are the caller's to check.
    virtual HRESULT TransferUnit(bool write, uint32_t unit, void* buffer, ULONG* done,
                                 uint32_t offset, uint32_t count) = 0;

protected:
    explicit ChainTable(CompoundFile* owner) : owner_(owner) {}
    ~ChainTable() { Reset(); }

    // Empties the table, its count and its free list.
    void Reset();

    HRESULT RebuildFreeUnits();

    // Appends a table sector stored in `sector`, every entry FREESECT, or
    // with its entries left as they are when `toBeRead`: the caller fills
    // them from the file, or fails the load.
    [[nodiscard]] HRESULT AppendTableSector(uint32_t sector, bool toBeRead = false);
    // Drops the table sectors from `keep` on.
    void TruncateTableSectors(size_t keep);
    // How many table sectors the file lists (a hint, unchecked): the first
    // block of the table's memory is sized for them, within a bound.
    void ExpectTableSectors(uint32_t count);
    // True when table sector k + 1 follows k in memory: a run of sectors
    // adjacent in the file as well can be read with one call.
    bool NextTableSectorFollows(size_t k) const;
    // Writes table sector k whole to the regular sector that stores it.
    HRESULT WriteTableSector(size_t k);

    // Makes the byte array (or the mini stream) hold `units` units.
    virtual HRESULT MakeRoom(uint32_t units) = 0;
    // Adds table sectors for at least `missing` more units.
    virtual HRESULT AddTableSectors(uint32_t missing) = 0;
    // How many units the table may number at most.
    virtual uint64_t UnitLimit() const = 0;

    CompoundFile* owner_;

private:
    // The table sectors' entries; TableSector::entries points into them.
    SectorBlocks entryBlocks_;

    HRESULT TakeFreeUnits(uint32_t count, uint32_t* taken, uint32_t* first, uint32_t* last);
    HRESULT ExtendAtEnd(uint32_t count, uint32_t* claimed, uint32_t* start, uint32_t* end);
    void ReturnTakenUnits(uint32_t first, uint32_t taken);
    // True when the chain from `first` meets `unit` by `last`.
    bool WalkReaches(uint32_t first, uint32_t last, uint32_t unit) const;
};

}  // namespace qx
