// CompoundFile: binding, the open and create sequences, FinishOpen, and the
// engine's one way to the byte array.
//
// Invariants of the container layer, true after a successful Open (or Create)
// and FinishOpen, and kept by every operation of the engine:
//
//  1. The in-memory header is the only copy consulted; it is never read again.
//     Its sector shift lies in 9..30 and its mini sector shift in 1..shift,
//     unless the file is read-only (older, smaller units), which is never written.
//  2. Every file offset is formed in 64 bits; no transfer ends past the end
//     of sector MAXREGSECT.
//  3. The FAT is held whole in memory: table sector k describes sectors
//     k*E .. k*E+E-1, their number equals the header's FAT sector count, and
//     every FAT sector listed by the DIFAT is marked FATSECT, every DIFAT
//     sector DIFSECT.
//  4. The FAT's unitCount is one past the highest sector whose entry is not FREESECT
//     (it only grows); sector transfers refuse sectors at or above it.
//  5. No regular sector serves twice among the FAT, DIFAT, directory, mini FAT
//     and mini stream sectors of a file as opened.
//  6. The free sector list holds only FREESECT sectors below the FAT's unitCount, each
//     at most once; the same holds for the free mini sector list below
//     the mini FAT's unitCount. A walk of a damaged chain stops at a unit outside the
//     table or already free, so no unit enters a free list twice; it stops as well
//     at a pinned unit (the metadata's, or one two chains of the opened file
//     reach), and no chain of the opened file names a free unit, so no unit a
//     chain still names is handed out.
//  7. the mini FAT's unitCount * mini sector size <= miniStreamSectors * sector size,
//     and the mini stream map lists miniStreamSectors distinct sectors.
//  8. Every tree reachable from the root is acyclic, never links entry 0 and
//     links only entries below the entry count.
//  9. Every change of a table entry or directory entry is written through at
//     once, unless inMemoryMetadata; a failed write is undone where the
//     operation says so, so that no sector or entry is left claimed by nobody.
// 10. Nothing is written while opening.
#include "compound/compound_file.h"

#include <string.h>

#include "framework/result.h"
#include "platform/invariant.h"

namespace qx {

// The byte array ends, at the most, with sector MAXREGSECT: the header
// sector and 2^32 - 6 numbered sectors. Below 2^63 for every shift up to 30.
uint64_t CompoundFile::AddressableBytes() const {
    return (uint64_t{FIRST_MARKER} + 1) << SectorShift();
}

bool CompoundFile::EndsBeyondAddressable(uint64_t offset, ULONG count) const {
    const uint64_t limit = AddressableBytes();
    return offset > limit || count > limit - offset;
}

CompoundFile::CompoundFile() : fat(this), miniFat(this), directory(this) {
    memset(&header, 0, sizeof(header));
}

CompoundFile::~CompoundFile() {
    directory.Reset();
    miniFat.Reset();
    fat.Reset();
}

void CompoundFile::ResetTables() {
    directory.Reset();
    miniFat.Reset();
    fat.Reset();
    metadataSectors.Release();
    memset(&header, 0, sizeof(header));
    readOnly = false;
    byteArrayLength = 0;
    staleFatFrom = staleMiniFatFrom = FREESECT;
    clearedStarts.Reset();
    layoutRepaired = false;
    headerAccepted = false;
}

// Binding: a second Open or Create on the same object starts from empty
// tables, whatever the earlier file left in them.
void CompoundFile::Bind(IUnknown* byteArray, uint32_t keepMetadataInMemory) {
    inMemoryMetadata = keepMetadataInMemory;
    finished = false;
    ResetTables();
    if (byteArray == static_cast<IUnknown*>(lockBytes.Get()) && lockBytes) return;
    // The new one is held before the old one is let go: they may be one object.
    InterfaceRef<ILockBytes> queried;
    // A failed query hands over no count, whatever it left in the slot.
    if (Failed(QueryInto(byteArray, IID_ILockBytes, queried))) queried.Detach();
    lockBytes = InterfaceRef<ILockBytes>(queried.Detach());
}

HRESULT CompoundFile::Open(IUnknown* byteArray, uint32_t keepMetadataInMemory) {
    Bind(byteArray, keepMetadataInMemory);
    if (!lockBytes) return E_INVALIDARG;
    loading = true;
    HRESULT result = ReadHeader();
    if (Succeeded(result)) result = fat.LoadAllocationTable();
    if (Succeeded(result)) result = directory.LoadDirectory();
    if (Succeeded(result)) result = miniFat.LoadMiniStream();
    // Stale FAT ends past the file's end are read as free once every chain
    // start is known; the sectors loaded so far all lie inside the file.
    if (Succeeded(result)) {
        const uint64_t sectorMask = SectorSize() - 1;
        const uint64_t existing = ((byteArrayLength + sectorMask) >> SectorShift()) - 1;
        result = ReadStaleEnds(false, static_cast<uint32_t>(existing), &staleFatFrom);
        fat.unitCount = fat.CountUsedUnits();
    }
    if (Succeeded(result)) result = ClaimChains();
    if (Succeeded(result)) result = directory.PrepareTreeOrder();
    loading = false;
    return Failed(result) ? result : S_OK;
}

HRESULT CompoundFile::Create(IUnknown* byteArray, uint32_t sectorShift, uint32_t miniSectorShift,
                             uint32_t miniStreamCutoff, uint32_t keepMetadataInMemory) {
    if (sectorShift < MIN_SECTOR_SHIFT || sectorShift > MAX_SECTOR_SHIFT) return E_INVALIDARG;
    if (miniSectorShift < MIN_MINI_SECTOR_SHIFT || miniSectorShift > sectorShift) {
        return E_INVALIDARG;
    }
    Bind(byteArray, keepMetadataInMemory);
    if (!lockBytes) return E_INVALIDARG;
    QX_RETURN_IF_FAILED(InitHeader(sectorShift, miniSectorShift, miniStreamCutoff));
    QX_RETURN_IF_FAILED(fat.CreateAllocationTable());
    QX_RETURN_IF_FAILED(directory.InitDirectory());
    layoutRepaired = true;
    return S_OK;
}

// The chains the reachable entries name in one table (`mini` false: the FAT),
// each given to `visit` with its entry: the streams' and, in the mini FAT,
// the rests of long names; the root's mini stream when `withRoot`.
template <typename Visit>
HRESULT CompoundFile::ForEachEntryChain(bool mini, bool withRoot, Visit visit) {
    for (uint32_t i = 0; i < directory.EntryCount(); ++i) {
        // Entries no tree reaches are leftovers: what they name is no one's.
        if (i != 0 && !directory.reachableEntries.Test(i)) continue;
        DirectoryEntry& entry = directory.GetEntry(i);
        const uint64_t size = StreamSize(entry);
        bool started = false;
        if (entry.objectType == ENTRY_ROOT)
            started = withRoot && !mini && i == 0;
        else if (entry.objectType == ENTRY_STREAM)
            started = size != 0 && (size < MiniStreamCutoff()) == mini;
        if (started) QX_RETURN_IF_FAILED(visit(i, entry, false));
        // The root's name is never read, so it names no chain. Any other
        // reachable entry's rest is given back when the entry is deleted,
        // whatever its type says.
        const bool longName =
            i != 0 && IsSoundNameLength(entry.nameLength) && entry.nameLength > NAME_AREA_BYTES;
        if (mini && longName) QX_RETURN_IF_FAILED(visit(i, entry, true));
    }
    return S_OK;
}

HRESULT CompoundFile::ReadStaleEnds(bool mini, uint32_t from, uint32_t* first) {
    InlineArray<uint32_t, 64> starts;
    QX_RETURN_IF_FAILED(
        ForEachEntryChain(mini, true, [&](uint32_t, DirectoryEntry& entry, bool longName) {
            return starts.Append(longName ? entry.LongNameChain() : entry.startSector)
                       ? S_OK
                       : E_OUTOFMEMORY;
        }));
    if (!mini &&
        (!starts.Append(header.firstDirectorySector) || !starts.Append(header.firstMiniFatSector) ||
         !starts.Append(header.firstDifatSector)))
        return E_OUTOFMEMORY;
    return mini ? miniFat.ReadStaleEndsAsFree(from, starts, first)
                : fat.ReadStaleEndsAsFree(from, starts, first);
}

// Every unit of the file as opened gets one owner, so that no freeing or
// growth hands out a unit some chain still names (ChainTable::ClaimChain).
// The metadata's sectors are claimed first (metadataSectors, which freeing
// respects on its own), then each reachable entry's chains, in the FAT and in
// the mini FAT. A start no table entry can mark is cleared in the entry (in
// memory, and written by RepairLayout): the stream or name it began could not
// be read, and would otherwise come to name a unit a later growth hands out.
HRESULT CompoundFile::ClaimChains() {
    const uint64_t sectorMask = SectorSize() - 1;
    const uint64_t sectorsHeld = ((byteArrayLength + sectorMask) >> SectorShift()) - 1;
    BitSet claims;
    BitSet miniClaims;
    if (!claims.CopyFrom(metadataSectors) ||
        !miniClaims.Reset(static_cast<size_t>(miniFat.TableCapacity())))
        return E_OUTOFMEMORY;
    for (int mini = 0; mini < 2; ++mini) {
        ChainTable& table = mini ? static_cast<ChainTable&>(miniFat) : fat;
        BitSet& claimed = mini ? miniClaims : claims;
        // The mini units inside the root's size, as the mini FAT was loaded.
        const uint64_t existing =
            mini ? directory.GetEntry(0).sizeLow >> MiniSectorShift() : sectorsHeld;
        uint32_t* changed = mini ? &staleMiniFatFrom : &staleFatFrom;
        const HRESULT result = ForEachEntryChain(
            mini != 0, false, [&](uint32_t index, DirectoryEntry& entry, bool longName) {
                bool unclaimable = false;
                const uint32_t start = longName ? entry.LongNameChain() : entry.startSector;
                const HRESULT walked =
                    table.ClaimChain(start, existing, claimed, changed, &unclaimable);
                if (Failed(walked) || !unclaimable) return walked;
                if (longName)
                    entry.SetLongNameChain(ENDOFCHAIN);
                else
                    entry.startSector = ENDOFCHAIN;
                return clearedStarts.Append(index) ? S_OK : E_OUTOFMEMORY;
            });
        QX_RETURN_IF_FAILED(result);
    }
    return S_OK;
}

HRESULT CompoundFile::ReadStaleMiniEnds() {
    return ReadStaleEnds(true, directory.GetEntry(0).sizeLow >> MiniSectorShift(),
                         &staleMiniFatFrom);
}

HRESULT CompoundFile::RepairLayout() {
    if (layoutRepaired) return S_OK;
    if (staleFatFrom != FREESECT) QX_RETURN_IF_FAILED(fat.RewriteTableSectorsFrom(staleFatFrom));
    staleFatFrom = FREESECT;
    if (staleMiniFatFrom != FREESECT)
        QX_RETURN_IF_FAILED(miniFat.RewriteTableSectorsFrom(staleMiniFatFrom));
    staleMiniFatFrom = FREESECT;
    for (size_t k = 0; k < clearedStarts.Size(); ++k)
        QX_RETURN_IF_FAILED(directory.WriteEntryBytes(clearedStarts[k], 0, DIRECTORY_ENTRY_SIZE));
    clearedStarts.Reset();
    // The root's size counts the mini stream's whole chain, as this library
    // keeps it: then every mini sector it hands out lies inside that size.
    const DirectoryEntry& root = directory.GetEntry(0);
    const uint64_t mapped = uint64_t{miniFat.miniStreamSectors} << SectorShift();
    if (miniFat.miniStreamSectors != 0 && root.sizeLow < mapped) {
        QX_RETURN_IF_FAILED(
            directory.SetEntryLocation(0, miniFat.miniStreamMap[0], static_cast<uint32_t>(mapped)));
    }
    // Empty streams name no start; a version 3 size's ignored high word is 0.
    for (uint32_t i = 1; i < directory.EntryCount(); ++i) {
        const DirectoryEntry& entry = directory.GetEntry(i);
        if (entry.objectType != ENTRY_STREAM) continue;
        if (StreamSize(entry) == 0 && entry.startSector != ENDOFCHAIN) {
            QX_RETURN_IF_FAILED(directory.SetEntryLocation(i, ENDOFCHAIN, 0));
        } else if (header.majorVersion == 3 && entry.sizeHigh != 0) {
            QX_RETURN_IF_FAILED(directory.SetEntryLocation(i, entry.startSector, entry.sizeLow));
        }
    }
    // Only the last sector is padded: a file missing more than that is
    // damaged, and its missing sectors are not made up.
    const uint64_t used = (uint64_t{fat.unitCount} + 1) << SectorShift();
    if (!KeepsMetadataInMemory() && byteArrayLength < used && used - byteArrayLength < SectorSize())
        QX_RETURN_IF_FAILED(SetSize(used));
    layoutRepaired = true;
    return S_OK;
}

HRESULT CompoundFile::FinishOpen() {
    if (finished) return S_OK;
    if (!lockBytes || fat.TableSectorCount() == 0 || directory.DirectorySectorCount() == 0) {
        return E_UNEXPECTED;
    }
    QX_RETURN_IF_FAILED(fat.CheckTableMarks());
    QX_RETURN_IF_FAILED(fat.RebuildFreeSectors());
    QX_RETURN_IF_FAILED(miniFat.RebuildFreeMiniSectors());
    QX_RETURN_IF_FAILED(directory.RebuildFreeEntries());
    finished = true;
    CheckInvariants();
    return S_OK;
}

void CompoundFile::CheckInvariants() const {
#if defined(QX_CHECK_INVARIANTS)
    if (!headerAccepted) return;
    // 1: only units this library writes, unless the file is never written.
    if (!readOnly) {
        QX_INVARIANT(header.sectorShift >= MIN_SECTOR_SHIFT &&
                     header.sectorShift <= MAX_SECTOR_SHIFT);
        QX_INVARIANT(header.miniSectorShift >= MIN_MINI_SECTOR_SHIFT &&
                     header.miniSectorShift <= header.sectorShift);
    }
    if (!finished) return;
    // 3: the FAT is whole in memory and the header counts its sectors.
    QX_INVARIANT(fat.TableSectorCount() == header.fatSectorCount);
    // 4 and 6, per table.
    fat.CheckInvariants();
    miniFat.CheckInvariants();
    // 7: the mini sectors in use fit in the mini stream, which the map lists.
    QX_INVARIANT((uint64_t{miniFat.unitCount} << header.miniSectorShift) <=
                 (uint64_t{miniFat.miniStreamSectors} << header.sectorShift));
    QX_INVARIANT(miniFat.miniStreamMap.Size() == miniFat.miniStreamSectors);
#endif
}

HRESULT CompoundFile::ProbeSector(uint32_t sector) {
    // Up to this size a sector's buffer is as small as the reads around it.
    constexpr uint32_t UNPROBED_SECTOR_SIZE = 64 * 1024;
    if (SectorSize() <= UNPROBED_SECTOR_SIZE) return S_OK;
    if (sector >= fat.unitCount) return E_INVALIDARG;
    uint8_t last = 0;
    return ReadExactly(fat.SectorOffset(sector) + SectorSize() - 1, &last, 1);
}

HRESULT CompoundFile::ClaimMetadataSector(uint32_t sector) {
    if (sector >= metadataSectors.Size()) return S_OK;  // not tracked: the read refuses it
    return metadataSectors.TestAndSet(sector) ? S_OK : HR_INVALID_FORMAT;
}

HRESULT CompoundFile::ReadAt(uint64_t offset, void* buffer, ULONG count, ULONG* done) {
    *done = 0;
    if (!lockBytes) return E_UNEXPECTED;
    if (EndsBeyondAddressable(offset, count)) return E_INVALIDARG;
    ULONG moved = 0;
    const HRESULT result = lockBytes->ReadAt(offset, buffer, count, &moved);
    *done = moved > count ? count : moved;
    if (Succeeded(result) && *done < count) FillUnpaddedEnd(offset, buffer, count, done);
    return result;
}

// Other writers end a file where its last stream ends, without padding the
// last sector. A read that meets that end inside the last sector reads zeros
// for the rest, as the peers read it; nothing past that sector is made up,
// and a byte array shorter than it was last seen is not padded either.
void CompoundFile::FillUnpaddedEnd(uint64_t offset, void* buffer, ULONG count, ULONG* done) {
    if (!headerAccepted) return;  // the header itself is never made up
    const uint64_t sectorMask = SectorSize() - 1;
    const uint64_t padded = (byteArrayLength + sectorMask) & ~sectorMask;
    if (offset + *done < byteArrayLength || offset + count > padded) return;
    memset(static_cast<uint8_t*>(buffer) + *done, 0, count - *done);
    *done = count;
}

HRESULT CompoundFile::WriteAt(uint64_t offset, const void* buffer, ULONG count, ULONG* done) {
    *done = 0;
    if (!lockBytes) return E_UNEXPECTED;
    if (readOnly) return E_ACCESSDENIED;
    if (EndsBeyondAddressable(offset, count)) return E_INVALIDARG;
    QX_INVARIANT(!loading);  // 10
    ULONG moved = 0;
    const HRESULT result = lockBytes->WriteAt(offset, buffer, count, &moved);
    *done = moved > count ? count : moved;
    if (offset + *done > byteArrayLength) byteArrayLength = offset + *done;
    return result;
}

HRESULT CompoundFile::ReadExactly(uint64_t offset, void* buffer, ULONG count) {
    ULONG done = 0;
    QX_RETURN_IF_FAILED(ReadAt(offset, buffer, count, &done));
    return done == count ? S_OK : E_UNEXPECTED;
}

HRESULT CompoundFile::WriteExactly(uint64_t offset, const void* buffer, ULONG count) {
    ULONG done = 0;
    QX_RETURN_IF_FAILED(WriteAt(offset, buffer, count, &done));
    return done == count ? S_OK : E_UNEXPECTED;
}

HRESULT CompoundFile::SetSize(uint64_t size) {
    if (!lockBytes) return E_UNEXPECTED;
    if (readOnly) return E_ACCESSDENIED;
    if (size > AddressableBytes()) return E_INVALIDARG;
    QX_RETURN_IF_FAILED(lockBytes->SetSize(size));
    byteArrayLength = size;
    return S_OK;
}

HRESULT CompoundFile::StatSize(uint64_t* size) {
    if (!lockBytes) return E_UNEXPECTED;
    STATSTG stat;
    memset(&stat, 0, sizeof(stat));
    QX_RETURN_IF_FAILED(lockBytes->Stat(&stat, STATFLAG_NONAME));
    *size = stat.size;
    byteArrayLength = stat.size;
    return S_OK;
}

}  // namespace qx
