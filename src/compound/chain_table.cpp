// The chain operations the FAT and the mini FAT share. "Unit" is a sector for
// the FAT and a mini sector for the mini FAT; E = sector size / 4 in both.
#include "compound/chain_table.h"

#include <string.h>

#include "compound/compound_file.h"
#include "framework/result.h"
#include "platform/invariant.h"

namespace qx {

namespace {

// The scans of a whole table below take a block of 32 entries at a time with
// one branch for the block: nearly every block is passed whole (the free
// tail of a table, the links of a stream laid out in order), and an entry
// compared alone costs nearly as much as the block.
constexpr uint32_t BLOCK = 32;

bool AllOfBlock(const uint32_t* block, uint32_t value) {
    uint32_t differs = 0;
    for (uint32_t i = 0; i < BLOCK; ++i) differs |= block[i] ^ value;
    return differs == 0;
}

// z = entry ^ value is 0 only for a match, and (z - 1) & ~z has its top bit
// set only for z == 0.
bool AnyOfBlock(const uint32_t* block, uint32_t value) {
    uint32_t zero = 0;
    for (uint32_t i = 0; i < BLOCK; ++i) {
        const uint32_t z = block[i] ^ value;
        zero |= (z - 1) & ~z;
    }
    return (zero >> 31) != 0;
}

// The first of entries[begin, end) that is value, or end.
uint32_t FindEntry(const uint32_t* entries, uint32_t begin, uint32_t end, uint32_t value) {
    uint32_t i = begin;
    while (end - i >= BLOCK && !AnyOfBlock(entries + i, value)) i += BLOCK;
    while (i < end && entries[i] != value) ++i;
    return i;
}

}  // namespace

uint64_t ChainTable::TableCapacity() const {
    return static_cast<uint64_t>(tableSectors.Size()) * owner_->TableEntriesPerSector();
}

void ChainTable::CheckInvariants() const {
#if defined(QX_CHECK_INVARIANTS)
    if (!owner_->finished) return;  // while loading, unitCount counts the byte array
    // 4: every unit numbered lies in the table.
    QX_INVARIANT(unitCount <= TableCapacity());
    // 6: the free list fits below unitCount, and its ends (the units taken and
    // given back next) are free units within it.
    QX_INVARIANT(freeUnits.Size() <= unitCount);
    if (!freeUnits.Empty()) {
        const uint32_t ends[2] = {freeUnits.Front(), freeUnits.At(freeUnits.Size() - 1)};
        for (const uint32_t unit : ends) {
            QX_INVARIANT(unit < unitCount);
            QX_INVARIANT(NextUnit(unit) == FREESECT);
            QX_INVARIANT(!pinnedUnits.Test(unit) && !HoldsMetadata(unit));
        }
    }
#endif
}

HRESULT ChainTable::ReadStaleEndsAsFree(uint32_t from, const GrowableArray<uint32_t>& starts,
                                        uint32_t* first) {
    *first = FREESECT;
    const uint64_t capacity = TableCapacity();
    if (from >= capacity) return S_OK;
    // The table a sector at a time, each from `begin` (the first sector from
    // `from`'s slot, the others whole).
    const uint32_t e = owner_->TableEntriesPerSector();
    const size_t sectors = tableSectors.Size();
    const size_t firstSector = from / e;
    auto begin = [&](size_t k) { return k == firstSector ? from % e : 0u; };
    // With no ENDOFCHAIN from `from` on (so in every file this engine wrote)
    // nothing can read as free: the links of the whole table need no walk.
    size_t stale = firstSector;
    while (stale < sectors &&
           FindEntry(tableSectors[stale].entries, begin(stale), e, ENDOFCHAIN) == e)
        ++stale;
    if (stale == sectors) return S_OK;
    const uint64_t span = capacity - from;
    BitSet reached;
    if (!reached.Reset(static_cast<size_t>(span))) return E_OUTOFMEMORY;
    // Free entries link nowhere, unless the table is so large that FREESECT
    // numbers a unit of it.
    const bool freeLinks = uint64_t{FREESECT} - from < span;
    for (size_t k = 0; k < sectors; ++k) {
        const uint32_t* entries = tableSectors[k].entries;
        for (uint32_t i = 0; i < e; ++i) {
            // A free block is passed whole where a block starts; the entries
            // of any other block are taken one by one, each block looked at
            // once.
            if (!freeLinks && i % BLOCK == 0 && e - i >= BLOCK &&
                AllOfBlock(entries + i, FREESECT)) {
                i += BLOCK - 1;
                continue;
            }
            // Below `from` the difference wraps past the span.
            const uint64_t at = uint64_t{entries[i]} - from;
            if (at < span) reached.Set(static_cast<size_t>(at));
        }
    }
    for (size_t k = 0; k < starts.Size(); ++k)
        if (starts[k] >= from && starts[k] < capacity) reached.Set(starts[k] - from);
    for (size_t k = stale; k < sectors; ++k) {
        uint32_t* entries = tableSectors[k].entries;
        for (uint32_t i = FindEntry(entries, begin(k), e, ENDOFCHAIN); i < e;
             i = FindEntry(entries, i + 1, e, ENDOFCHAIN)) {
            const uint64_t unit = uint64_t{k} * e + i;
            if (reached.Test(static_cast<size_t>(unit - from))) continue;
            entries[i] = FREESECT;
            if (*first == FREESECT) *first = static_cast<uint32_t>(unit);
        }
    }
    return S_OK;
}

// A damaged file's chains may merge, run into the metadata, loop, end in a
// free unit or link past the table. Freed, or grown under, such a chain would
// hand a unit to two owners. The walk follows the chain as FreeUnitChain does,
// so that every unit a freeing could give back is either this chain's alone
// or pinned: the units a chain reaches after meeting another owner's unit are
// that owner's too. A loop back into the chain itself is cut where it turns. A free unit the chain
// reaches is made its end rather than left where an allocation takes it while the chain still names
// it; a link no entry can mark (past the table, or to a free unit past the file) is cut, so that no
// later growth of the table puts another chain's unit behind it.
HRESULT ChainTable::ClaimChain(uint32_t start, uint64_t existing, BitSet& claimed,
                               uint32_t* firstChanged, bool* unclaimable) {
    *unclaimable = false;
    const uint64_t capacity = TableCapacity();
    // E is a power of two: the walk visits every unit of a full file once,
    // and shifts keep it to a few nanoseconds a unit.
    const uint32_t shift = owner_->SectorShift() - 2;
    const uint32_t mask = (1u << shift) - 1;
    auto entryOf = [&](uint32_t unit) -> uint32_t& {
        return tableSectors[unit >> shift].entries[unit & mask];
    };
    auto end = [&](uint32_t unit) {
        entryOf(unit) = ENDOFCHAIN;
        if (unit < *firstChanged) *firstChanged = unit;
    };
    uint32_t previous = FREESECT;
    // Units still to take one at a time: a stretch that could not be claimed
    // whole, where the walk must find which unit stops it.
    uint32_t single = 0;
    for (uint32_t unit = start; IsSectorNumber(unit);) {
        if (single == 0) {
            // Every unit of a stretch links to the next, so each is claimed
            // and passed as the walk below would, unless one is claimed already.
            const uint32_t stretch = LinkedStretch(unit, 0xFFFFFFFFu);
            if (stretch > 0 && claimed.TestAndSetRange(unit, stretch)) {
                previous = unit + stretch - 1;
                unit += stretch;
                continue;
            }
            single = stretch;
        }
        if (single > 0) --single;
        const uint32_t next = unit < capacity ? entryOf(unit) : FREESECT;
        if (unit >= capacity || (next == FREESECT && unit >= existing)) {
            if (previous == FREESECT) {
                *unclaimable = true;
            } else {
                end(previous);
            }
            return S_OK;
        }
        if (!claimed.TestAndSet(unit)) {
            if (previous == FREESECT || !WalkReaches(start, previous, unit)) return PinChain(unit);
            end(previous);  // a loop back into this chain: it ends where it turned
            return S_OK;
        }
        if (next == FREESECT) {
            end(unit);
            if (unit >= unitCount) unitCount = unit + 1;  // 4: one past the last in use
            return S_OK;
        }
        previous = unit;
        unit = next;
    }
    return S_OK;
}

// The units from `first` to `last` are distinct (the walk claimed each), so
// the search ends at `last`.
bool ChainTable::WalkReaches(uint32_t first, uint32_t last, uint32_t unit) const {
    for (uint32_t u = first;; u = NextUnit(u)) {
        if (u == unit) return true;
        if (u == last) return false;
    }
}

// Each unit is pinned once, so a loop ends the walk and the work stays within
// the table.
HRESULT ChainTable::PinChain(uint32_t first) {
    if (pinnedUnits.Size() == 0 && !pinnedUnits.Reset(static_cast<size_t>(TableCapacity())))
        return E_OUTOFMEMORY;
    for (uint32_t unit = first; IsSectorNumber(unit) && pinnedUnits.TestAndSet(unit);)
        unit = NextUnit(unit);
    return S_OK;
}

HRESULT ChainTable::RewriteTableSectorsFrom(uint32_t unit) {
    if (owner_->KeepsMetadataInMemory()) return S_OK;
    for (size_t k = unit / owner_->TableEntriesPerSector(); k < tableSectors.Size(); ++k)
        QX_RETURN_IF_FAILED(WriteTableSector(k));
    return S_OK;
}

void ChainTable::Reset() {
    TruncateTableSectors(0);
    tableSectors.Reset();
    entryBlocks_.Reset();
    unitCount = 0;
    freeUnits.Clear();
    pinnedUnits.Release();
}

uint32_t ChainTable::LinkedStretch(uint32_t unit, uint32_t most) const {
    const uint32_t shift = owner_->SectorShift() - 2;
    const size_t sector = unit >> shift;
    if (sector >= tableSectors.Size()) return 0;
    const uint32_t slot = unit & ((1u << shift) - 1);
    const uint32_t room = (1u << shift) - slot;
    const uint32_t limit = most < room ? most : room;
    const uint32_t* entries = tableSectors[sector].entries + slot;
    uint32_t n = 0;
    // Eight entries compared together, with one branch for them all.
    constexpr uint32_t BLOCK = 8;
    for (; n + BLOCK <= limit; n += BLOCK) {
        const uint32_t* block = entries + n;
        const uint32_t expected = unit + n + 1;
        uint32_t differs = 0;
        for (uint32_t i = 0; i < BLOCK; ++i) differs |= block[i] ^ (expected + i);
        if (differs != 0) break;
    }
    while (n < limit && entries[n] == unit + n + 1) ++n;
    return n;
}

uint32_t ChainTable::NextUnit(uint32_t unit) const {
    const uint32_t e = owner_->TableEntriesPerSector();
    if (unit / e >= tableSectors.Size()) return FREESECT;
    return tableSectors[unit / e].entries[unit % e];
}

HRESULT ChainTable::SetUnitEntry(uint32_t unit, uint32_t value) {
    const uint32_t e = owner_->TableEntriesPerSector();
    if (unit / e >= tableSectors.Size()) return E_INVALIDARG;
    const TableSector& table = tableSectors[unit / e];
    table.entries[unit % e] = value;
    if (owner_->KeepsMetadataInMemory()) return S_OK;
    ULONG done = 0;
    QX_RETURN_IF_FAILED(
        owner_->fat.WriteSector(table.sector, &value, &done, (unit % e) * 4, sizeof(value)));
    return done == sizeof(value) ? S_OK : E_UNEXPECTED;
}

// A chain that no handle has validated may loop or leave the table. The walk
// stops at a unit the table does not describe, and at one whose entry is
// already FREESECT or a table mark (which no chain may hold): a loop or a
// self-link thus ends at the first unit met twice, and every unit enters the
// free list at most once. Units with entries other than FREESECT all lie below
// unitCount, so the free list stays within it. It stops as well at a pinned
// unit: the metadata's, or one another chain of the file reaches too.
HRESULT ChainTable::FreeUnitChain(uint32_t first) {
    const uint32_t e = owner_->TableEntriesPerSector();
    uint32_t unit = first;
    while (IsSectorNumber(unit) && unit / e < tableSectors.Size() && !pinnedUnits.Test(unit) &&
           !HoldsMetadata(unit)) {
        const uint32_t next = NextUnit(unit);
        if (!IsSectorNumber(next) && next != ENDOFCHAIN) break;
        SetUnitEntry(unit, FREESECT);  // a failed write leaves the unit free in memory
        // Out of memory here loses the unit until the next open rebuilds the
        // list: it is free in the table, it is only not handed out again.
        static_cast<void>(freeUnits.Push(unit));
        unit = next;
    }
    CheckInvariants();
    return S_OK;
}

uint32_t ChainTable::RestAfterCut(uint32_t last) const {
    return pinnedUnits.Test(last) ? ENDOFCHAIN : NextUnit(last);
}

HRESULT ChainTable::CutUnitChainAfter(uint32_t last) {
    const uint32_t next = RestAfterCut(last);
    QX_RETURN_IF_FAILED(SetUnitEntry(last, ENDOFCHAIN));
    return FreeUnitChain(next);
}

HRESULT ChainTable::AppendUnits(uint32_t last, uint32_t count) {
    if (ExceedsSizeLimit(count)) return HR_FILE_TOO_LARGE;
    const uint32_t old = NextUnit(last);
    uint32_t first = FREESECT;
    QX_RETURN_IF_FAILED(AllocateUnits(count, &first));
    const HRESULT linked = SetUnitEntry(last, first);
    if (Failed(linked)) {
        // The link stays in memory after a failed write: put the old end back
        // so that the chain does not run into the units freed here.
        SetUnitEntry(last, old);
        FreeUnitChain(first);
        return linked;
    }
    return S_OK;
}

// The units in use after the allocation must stay within the table's limit:
// formed in 64 bits, so that a count near 2^32 refuses rather than wraps.
bool ChainTable::ExceedsSizeLimit(uint32_t count) const {
    const uint64_t inUse = uint64_t{unitCount} - freeUnits.Size() + count;
    return inUse > UnitLimit();
}

// Free units first, in the order of the free list, then fresh units at the
// end, one table sector at a time.
HRESULT ChainTable::AllocateUnits(uint32_t count, uint32_t* first) {
    *first = FREESECT;
    if (count == 0) return E_INVALIDARG;
    if (ExceedsSizeLimit(count)) return HR_FILE_TOO_LARGE;
    uint32_t done = 0;
    uint32_t head = FREESECT;
    uint32_t last = FREESECT;
    QX_RETURN_IF_FAILED(TakeFreeUnits(count, &done, &head, &last));
    if (done == count) {
        *first = head;
        CheckInvariants();
        return S_OK;
    }
    uint32_t unlinked = FREESECT;  // a run claimed at the end and not yet linked
    HRESULT result = S_OK;
    for (bool grown = false;; grown = true) {
        uint32_t claimed = 0;
        uint32_t start = FREESECT;
        uint32_t end = FREESECT;
        result = ExtendAtEnd(count - done, &claimed, &start, &end);
        if (Failed(result)) break;
        if (claimed > 0) {
            if (head == FREESECT) {
                head = start;
            } else if (Failed(result = SetUnitEntry(last, start))) {
                unlinked = start;
                break;
            }
            last = end;
            done += claimed;
            if (done == count) {
                *first = head;
                CheckInvariants();
                return S_OK;
            }
        } else if (grown) {
            // A table that grew and still offers no unit at its end: nothing
            // more can be had.
            result = E_OUTOFMEMORY;
            break;
        }
        result = AddTableSectors(count - done);
        if (Failed(result)) break;
    }
    if (head != FREESECT) FreeUnitChain(head);
    if (unlinked != FREESECT) FreeUnitChain(unlinked);
    return result;
}

HRESULT ChainTable::TakeFreeUnits(uint32_t count, uint32_t* taken, uint32_t* first,
                                  uint32_t* last) {
    *taken = 0;
    *first = *last = FREESECT;
    uint32_t head = FREESECT;
    if (!freeUnits.Pop(&head)) return S_OK;
    uint32_t k = 1;
    uint32_t previous = head;
    HRESULT result = S_OK;
    uint32_t next = FREESECT;
    while (k < count && freeUnits.Pop(&next)) {
        result = SetUnitEntry(previous, next);
        ++k;  // the unit whose link failed is taken too and goes back with the rest
        if (Failed(result)) break;
        previous = next;
    }
    if (Succeeded(result)) result = SetUnitEntry(previous, ENDOFCHAIN);
    if (Failed(result)) {
        ReturnTakenUnits(head, k);
        return result;
    }
    *taken = k;
    *first = head;
    *last = previous;
    return S_OK;
}

// The taken units are chained in memory (a link whose write failed included):
// walk them in chain order, mark each free and put it back. The list never
// shrank its storage, so pushing back needs no memory.
void ChainTable::ReturnTakenUnits(uint32_t first, uint32_t taken) {
    uint32_t unit = first;
    for (uint32_t i = 0; i < taken; ++i) {
        const uint32_t next = NextUnit(unit);
        SetUnitEntry(unit, FREESECT);
        const bool returned = freeUnits.Push(unit);
        QX_INVARIANT(returned);  // 6: the unit was in the list a moment ago
        unit = next;
    }
}

HRESULT ChainTable::ExtendAtEnd(uint32_t count, uint32_t* claimed, uint32_t* start, uint32_t* end) {
    *claimed = 0;
    *start = *end = FREESECT;
    const uint64_t described = TableCapacity();
    const uint64_t capacity = described < UnitLimit() ? described : UnitLimit();
    if (capacity <= unitCount) return S_OK;
    const uint64_t spare = capacity - unitCount;
    const uint32_t m = count < spare ? count : static_cast<uint32_t>(spare);
    QX_RETURN_IF_FAILED(MakeRoom(unitCount + m));
    const uint32_t e = owner_->TableEntriesPerSector();
    for (uint32_t j = 0; j < m; ++j) {
        const uint32_t unit = unitCount + j;
        tableSectors[unit / e].entries[unit % e] = j + 1 < m ? unit + 1 : ENDOFCHAIN;
    }
    if (!owner_->KeepsMetadataInMemory()) {
        const size_t firstTable = unitCount / e;
        const size_t lastTable = (unitCount + m - 1) / e;
        for (size_t k = firstTable; k <= lastTable; ++k) {
            const HRESULT written = WriteTableSector(k);
            if (Failed(written)) {
                // Nothing is claimed: the new entries go back to FREESECT, in
                // memory and in the table sectors already written.
                for (uint32_t j = 0; j < m; ++j) {
                    const uint32_t unit = unitCount + j;
                    tableSectors[unit / e].entries[unit % e] = FREESECT;
                }
                for (size_t w = firstTable; w < k; ++w) WriteTableSector(w);
                return written;
            }
        }
    }
    *claimed = m;
    *start = unitCount;
    *end = unitCount + m - 1;
    unitCount += m;
    return S_OK;
}

// A table sector at a time: a 6 GiB file has 12.5 million entries to scan.
// Units below unitCount that no table sector describes count as free, as
// NextUnit reads them.
HRESULT ChainTable::RebuildFreeUnits() {
    freeUnits.Clear();
    const uint32_t e = owner_->TableEntriesPerSector();
    uint32_t unit = 0;
    for (size_t k = 0; k < tableSectors.Size() && unit < unitCount; ++k) {
        const uint32_t* entries = tableSectors[k].entries;
        const uint32_t end = unitCount - unit < e ? unitCount - unit : e;
        for (uint32_t i = FindEntry(entries, 0, end, FREESECT); i < end;
             i = FindEntry(entries, i + 1, end, FREESECT)) {
            if (!freeUnits.Push(unit + i)) return E_OUTOFMEMORY;
        }
        unit += end;
    }
    for (; unit < unitCount; ++unit) {
        if (!freeUnits.Push(unit)) return E_OUTOFMEMORY;
    }
    return S_OK;
}

uint32_t ChainTable::CountUsedUnits() const {
    const uint32_t e = owner_->TableEntriesPerSector();
    for (size_t k = tableSectors.Size(); k-- > 0;) {
        const uint32_t* entries = tableSectors[k].entries;
        uint32_t used = e;  // entries from `used` on are free
        while (used >= BLOCK && AllOfBlock(entries + used - BLOCK, FREESECT)) used -= BLOCK;
        while (used > 0 && entries[used - 1] == FREESECT) --used;
        if (used > 0) return static_cast<uint32_t>(k * e + used);
    }
    return 0;
}

void ChainTable::ExpectTableSectors(uint32_t count) {
    entryBlocks_.Expect(count);
    // The list of them grows as they load, in one block for a FAT of up to a
    // few megabytes; memory still follows the sectors read.
    constexpr uint32_t LISTED_AT_ONCE = 4096;
    static_cast<void>(tableSectors.Reserve(count < LISTED_AT_ONCE ? count : LISTED_AT_ONCE));
}

HRESULT ChainTable::AppendTableSector(uint32_t sector, bool toBeRead) {
    const uint32_t e = owner_->TableEntriesPerSector();
    const size_t k = tableSectors.Size();
    uint32_t* entries = static_cast<uint32_t*>(entryBlocks_.RoomFor(k, e * sizeof(uint32_t)));
    if (!entries || !tableSectors.Append(TableSector{entries, sector})) return E_OUTOFMEMORY;
    static_assert(FREESECT == 0xFFFFFFFFu, "a free entry is all ones");
    if (!toBeRead) memset(entries, 0xFF, e * sizeof(uint32_t));
    return S_OK;
}

void ChainTable::TruncateTableSectors(size_t keep) {
    entryBlocks_.Truncate(keep);
    if (keep < tableSectors.Size()) tableSectors.Truncate(keep);
}

bool ChainTable::NextTableSectorFollows(size_t k) const {
    return k + 1 < tableSectors.Size() &&
           tableSectors[k + 1].entries == tableSectors[k].entries + owner_->TableEntriesPerSector();
}

HRESULT ChainTable::WriteTableSector(size_t k) {
    const TableSector& table = tableSectors[k];
    if (table.sector >= owner_->fat.unitCount) return E_INVALIDARG;
    return owner_->WriteExactly(owner_->fat.SectorOffset(table.sector), table.entries,
                                owner_->SectorSize());
}

}  // namespace qx
