#include "compound/stream_io.h"

#include "framework/result.h"
#include "platform/invariant.h"
#include "qx/stream.h"

namespace qx {

namespace {

constexpr uint32_t NO_UNIT = 0xFFFFFFFFu;
// A directory entry records a stream's size in 32 bits.
constexpr uint64_t LARGEST_STREAM = 0xFFFFFFFFu;

// Zeroes for filling the gap a growth opens; plain data, no constructor.
const uint8_t ZEROES[4096] = {};

bool LivesInMiniStream(const CompoundFile& file, uint64_t size) {
    return size < file.MiniStreamCutoff();
}

// The table whose units hold a stream's bytes.
ChainTable& TableOf(CompoundFile& file, bool mini) {
    if (mini) return file.miniFat;
    return file.fat;
}

uint64_t UnitsFor(uint64_t size, uint32_t shift) {
    return (size + (uint64_t{1} << shift) - 1) >> shift;
}

// Counts come from 32-bit sizes, so they are below 2^32 even for 2-byte units.
HRESULT AllocateUnits(ChainTable& table, uint64_t count, uint32_t* first) {
    *first = NO_UNIT;
    if (count > 0xFFFFFFFFu) return HR_FILE_TOO_LARGE;
    return table.AllocateUnits(static_cast<uint32_t>(count), first);
}

HRESULT AppendUnits(ChainTable& table, uint32_t last, uint64_t count) {
    if (count > 0xFFFFFFFFu) return E_UNEXPECTED;
    return table.AppendUnits(last, static_cast<uint32_t>(count));
}

// Gives back a chain no entry names any more, unless the metadata lives in
// memory only (nothing is given back there).
void ReleaseUnits(CompoundFile& file, ChainTable& table, uint32_t first) {
    if (!IsSectorNumber(first) || file.KeepsMetadataInMemory()) return;
    table.FreeUnitChain(first);
}

// Ends the chain after `last`; the rest is given back as ReleaseChain does.
HRESULT CutChain(CompoundFile& file, ChainTable& table, uint32_t last) {
    const uint32_t rest = table.RestAfterCut(last);
    QX_RETURN_IF_FAILED(table.SetUnitEntry(last, ENDOFCHAIN));
    ReleaseUnits(file, table, rest);
    return S_OK;
}

// Appends `count` units of the chain from `unit` to `list`, a run at a time.
// The walk reads the table's entries in place, by shift and mask, for it
// visits every unit of a stream at open (4 million for a 2 GiB one). A unit
// the table does not hold, or with `visited` one met before (a loop), is
// HR_INVALID_FORMAT, as is a unit of the tables or the directory; on any failure `list` keeps what
// it held.
HRESULT FollowChain(const CompoundFile& file, const ChainTable& table, uint32_t unit,
                    uint64_t count, SectorList& list, BitSet* visited) {
    const uint32_t kept = list.Size();
    const uint32_t entriesShift = file.SectorShift() - 2;  // E = sector size / 4, both tables
    const uint32_t slotMask = (uint32_t{1} << entriesShift) - 1;
    const size_t tableSectors = table.tableSectors.Size();
    uint32_t runFirst = unit;
    uint32_t runLength = 0;
    // Adds `n` units from `first` to the run being built, or ends it and
    // starts the next.
    auto extend = [&](uint32_t first, uint32_t n) {
        if (runLength > 0 && first - runFirst != runLength) {
            if (!list.AppendRun(runFirst, runLength)) return false;
            runLength = 0;
        }
        if (runLength == 0) runFirst = first;
        runLength += n;
        return true;
    };
    HRESULT hr = S_OK;
    // Units still to take one at a time: a stretch that failed a check made
    // of it whole, where the walk must find which unit fails it.
    uint32_t single = 0;
    for (uint64_t k = 0; k < count;) {
        if (single == 0) {
            // A stretch of units each linking to the next passes the checks
            // below unit by unit exactly when it passes them whole.
            const uint64_t left = count - k;
            const uint32_t stretch = table.LinkedStretch(
                unit, left < 0xFFFFFFFFu ? static_cast<uint32_t>(left) : 0xFFFFFFFFu);
            if (stretch > 0 && stretch <= table.unitCount && unit <= table.unitCount - stretch &&
                !table.HoldsMetadataIn(unit, stretch) &&
                (!visited || visited->TestAndSetRange(unit, stretch))) {
                if (!extend(unit, stretch)) {
                    hr = E_OUTOFMEMORY;
                    break;
                }
                unit += stretch;
                k += stretch;
                continue;
            }
            single = stretch;
        }
        if (single > 0) --single;
        // A unit of the metadata is no stream's, whatever a damaged chain
        // says: writing it would overwrite the tables or the directory.
        if (unit >= table.unitCount || (visited && !visited->TestAndSet(unit)) ||
            table.HoldsMetadata(unit)) {
            hr = HR_INVALID_FORMAT;
            break;
        }
        if (!extend(unit, 1)) {
            hr = E_OUTOFMEMORY;
            break;
        }
        const size_t sector = unit >> entriesShift;
        unit =
            sector < tableSectors ? table.tableSectors[sector].entries[unit & slotMask] : FREESECT;
        ++k;
    }
    if (Succeeded(hr) && runLength > 0 && !list.AppendRun(runFirst, runLength)) hr = E_OUTOFMEMORY;
    if (Failed(hr)) list.Truncate(kept);
    return hr;
}

// A run of adjacent sectors moves in one call of the byte array, up to this
// many bytes: large enough that the call's own cost vanishes against the
// copy (and that a host's read of a megabyte goes straight to the caller's
// buffer), small enough that no host is asked for an unbounded transfer.
constexpr uint32_t RUN_CALL_BYTES_MOST = 1u << 20;

// Moves `count` bytes at `position` of a stream whose units are `units`.
// Units that lie next to each other in the file move together, one call per
// run (or piece of one): regular sectors across the whole run, mini sectors
// within the regular sector that holds them. A unit at or past the table's
// count is E_INVALIDARG before anything of it moves. *done counts what moved
// before any failure.
HRESULT TransferUnits(CompoundFile& file, ChainTable& table, bool write, const SectorList& units,
                      uint64_t position, const uint8_t* buffer, uint32_t count, uint32_t* done) {
    const uint32_t shift = table.UnitShift();
    const uint32_t unitSize = uint32_t{1} << shift;
    const bool regular = &table == &file.fat;
    // Mini sectors per regular sector (1 for regular sectors).
    const uint32_t perSector = uint32_t{1} << (file.SectorShift() - shift);
    uint8_t* bytes = const_cast<uint8_t*>(buffer);  // read into it, or write from it
    if (count == 0) return S_OK;
    if ((position >> shift) >= units.Size()) return E_INVALIDARG;
    size_t run = units.RunOf(static_cast<uint32_t>(position >> shift));
    while (count > 0) {
        const uint64_t k = position >> shift;
        if (k >= units.Size()) return E_INVALIDARG;
        while (units.Run(run).end <= k) ++run;
        const uint32_t index = static_cast<uint32_t>(k);
        const uint32_t unit = units.Run(run).first + (index - units.RunStart(run));
        const uint32_t offset = static_cast<uint32_t>(position & (unitSize - 1));
        if (unit >= table.unitCount) return E_INVALIDARG;
        // The units this call covers: the rest of the run, but only those the
        // file holds, so that the first one it does not hold is refused by
        // the next call before anything of it moves.
        uint64_t span = units.Run(run).end - index;
        if (span > table.unitCount - unit) span = table.unitCount - unit;
        if (!regular && span > perSector - unit % perSector) span = perSector - unit % perSector;
        uint64_t reach = (span << shift) - offset;
        if (reach > count) reach = count;
        const uint32_t piece =
            reach < RUN_CALL_BYTES_MOST ? static_cast<uint32_t>(reach) : RUN_CALL_BYTES_MOST;
        ULONG moved = 0;
        HRESULT hr;
        if (regular) {
            const uint64_t at = file.fat.SectorOffset(unit) + offset;
            hr = write ? file.WriteAt(at, bytes, piece, &moved)
                       : file.ReadAt(at, bytes, piece, &moved);
        } else {
            uint32_t sector = 0;
            uint32_t inSector = 0;
            file.miniFat.MiniToRegular(unit, &sector, &inSector);
            hr = file.fat.TransferUnit(write, sector, bytes, &moved, inSector + offset, piece);
        }
        if (moved > piece) moved = piece;
        *done += moved;
        QX_RETURN_IF_FAILED(hr);
        if (moved != piece) return E_UNEXPECTED;
        bytes += piece;
        count -= piece;
        position += piece;
    }
    return S_OK;
}

HRESULT ZeroRange(CompoundFile& file, OpenStream& stream, uint64_t from, uint64_t to) {
    ChainTable& table = TableOf(file, LivesInMiniStream(file, stream.size));
    while (from < to) {
        const uint32_t piece = to - from < sizeof(ZEROES) ? static_cast<uint32_t>(to - from)
                                                          : static_cast<uint32_t>(sizeof(ZEROES));
        uint32_t done = 0;
        QX_RETURN_IF_FAILED(
            TransferUnits(file, table, true, stream.units(), from, ZEROES, piece, &done));
        from += piece;
    }
    return S_OK;
}

// A first chain for an empty stream.
HRESULT AllocateStreamChain(CompoundFile& file, OpenStream& stream, uint32_t newSize) {
    ChainTable& table = TableOf(file, LivesInMiniStream(file, newSize));
    const uint64_t count = UnitsFor(newSize, table.UnitShift());
    uint32_t first = NO_UNIT;
    QX_RETURN_IF_FAILED(AllocateUnits(table, count, &first));
    SectorList& units = stream.units();
    units.Truncate(0);
    HRESULT hr = FollowChain(file, table, first, count, units, nullptr);
    if (Succeeded(hr)) hr = file.directory.SetEntryLocation(stream.entry, first, newSize);
    if (Failed(hr)) {
        units.Truncate(0);
        ReleaseUnits(file, table, first);
        return hr;
    }
    stream.size = newSize;
    return S_OK;
}

// Growth that keeps the stream in the same kind of unit.
HRESULT AppendStreamUnits(CompoundFile& file, OpenStream& stream, uint32_t newSize) {
    ChainTable& table = TableOf(file, LivesInMiniStream(file, newSize));
    const uint32_t shift = table.UnitShift();
    const uint64_t have = UnitsFor(stream.size, shift);
    const uint64_t need = UnitsFor(newSize, shift);
    SectorList& units = stream.units();
    if (have == need) {
        QX_RETURN_IF_FAILED(file.directory.SetEntryLocation(stream.entry, units[0], newSize));
        stream.size = newSize;
        return S_OK;
    }
    // Unit counts of 32-bit sizes fit 32 bits.
    const uint32_t last = units[static_cast<uint32_t>(have - 1)];
    QX_RETURN_IF_FAILED(AppendUnits(table, last, need - have));
    const uint32_t added = table.NextUnit(last);
    HRESULT hr = FollowChain(file, table, added, need - have, units, nullptr);
    if (Succeeded(hr)) hr = file.directory.SetEntryLocation(stream.entry, units[0], newSize);
    if (Failed(hr)) {
        units.Truncate(static_cast<uint32_t>(have));
        if (Succeeded(table.SetUnitEntry(last, ENDOFCHAIN))) ReleaseUnits(file, table, added);
        return hr;
    }
    stream.size = newSize;
    return S_OK;
}

// Moves the stream's first `keep` bytes into a new chain of the other kind of
// unit, sized for `newSize`, and commits it. The old chain is given back
// only after the entry names the new one.
HRESULT MoveStreamAcrossCutoff(CompoundFile& file, OpenStream& stream, uint32_t keep,
                               uint32_t newSize) {
    ChainTable& from = TableOf(file, LivesInMiniStream(file, stream.size));
    ChainTable& to = TableOf(file, LivesInMiniStream(file, newSize));
    HeapBlock<uint8_t> bytes;
    if (keep > 0 && !bytes.Allocate(keep)) return E_OUTOFMEMORY;
    uint32_t done = 0;
    QX_RETURN_IF_FAILED(
        TransferUnits(file, from, false, stream.units(), 0, bytes.Get(), keep, &done));

    const uint64_t count = UnitsFor(newSize, to.UnitShift());
    uint32_t first = NO_UNIT;
    QX_RETURN_IF_FAILED(AllocateUnits(to, count, &first));
    SectorList& fresh = stream.spare();
    fresh.Truncate(0);
    HRESULT hr = FollowChain(file, to, first, count, fresh, nullptr);
    if (Succeeded(hr)) {
        done = 0;
        hr = TransferUnits(file, to, true, fresh, 0, bytes.Get(), keep, &done);
        if (Failed(hr)) hr = E_UNEXPECTED;
    }
    if (Succeeded(hr)) hr = file.directory.SetEntryLocation(stream.entry, first, newSize);
    if (Failed(hr)) {
        fresh.Truncate(0);
        ReleaseUnits(file, to, first);
        return hr;
    }
    const uint32_t oldFirst = stream.units()[0];
    stream.units().Truncate(0);
    stream.active ^= 1;
    stream.size = newSize;
    ReleaseUnits(file, from, oldFirst);
    return S_OK;
}

// Growth without the zero fill.
HRESULT GrowUnits(CompoundFile& file, OpenStream& stream, uint32_t newSize) {
    if (newSize <= stream.size) return S_OK;
    if (stream.size == 0) return AllocateStreamChain(file, stream, newSize);
    if (LivesInMiniStream(file, newSize) || !LivesInMiniStream(file, stream.size))
        return AppendStreamUnits(file, stream, newSize);
    return MoveStreamAcrossCutoff(file, stream, stream.size, newSize);
}

// After a growth whose filling failed. Should the cut fail as well (the
// byte array refusing every write), the entry keeps the grown size, and the
// units past `size` read as they stand.
void CutBackAfterFailedGrowth(CompoundFile& file, OpenStream& stream, uint32_t size) {
    if (size < stream.size) ShrinkStream(file, stream, size);
}

}  // namespace

void ReleaseChain(CompoundFile& file, bool mini, uint32_t first) {
    ReleaseUnits(file, TableOf(file, mini), first);
}

void ReleaseStreamChain(CompoundFile& file, uint32_t start, uint64_t size) {
    if (size == 0) return;
    ReleaseChain(file, LivesInMiniStream(file, size), start);
}

void CheckStreamInvariants(const CompoundFile& file, const OpenStream& stream) {
#if defined(QX_CHECK_INVARIANTS)
    const uint32_t shift =
        LivesInMiniStream(file, stream.size) ? file.MiniSectorShift() : file.SectorShift();
    // 1
    QX_INVARIANT(stream.units().Size() == UnitsFor(stream.size, shift));
    stream.units().CheckInvariants();
    // 2
    if (!file.KeepsMetadataInMemory()) {
        const DirectoryEntry& entry = file.directory.GetEntry(stream.entry);
        QX_INVARIANT(entry.sizeLow == stream.size);
        if (stream.size != 0) QX_INVARIANT(entry.startSector == stream.units()[0]);
    }
    file.CheckInvariants();
#else
    (void)file;
    (void)stream;
#endif
}

HRESULT OpenStreamUnits(CompoundFile& file, uint32_t entryIndex, OpenStream* stream) {
    stream->entry = entryIndex;
    stream->size = 0;
    stream->units().Truncate(0);
    const DirectoryEntry& entry = file.directory.GetEntry(entryIndex);
    if (entry.objectType != ENTRY_STREAM) return S_OK;
    // The engine keeps streams below 4 GiB; a larger one is refused rather
    // than read as its low word.
    if (file.StreamSize(entry) > 0xFFFFFFFFu) return HR_FILE_TOO_LARGE;
    const uint32_t size = entry.sizeLow;
    const uint32_t start = entry.startSector;
    // An empty stream has no chain, whatever its start says (other writers
    // leave 0 there); the first change writes ENDOFCHAIN.
    if (size == 0) return S_OK;
    if (!IsSectorNumber(start)) return HR_INVALID_FORMAT;
    const ChainTable& table = TableOf(file, LivesInMiniStream(file, size));
    const uint64_t count = UnitsFor(size, table.UnitShift());
    // Each unit of a sound chain exists, so a larger count is damage: refuse
    // it before a list is sized by it.
    const uint32_t existing = table.unitCount;
    if (count > existing) return HR_INVALID_FORMAT;
    BitSet visited;
    if (!visited.Reset(existing)) return E_OUTOFMEMORY;
    QX_RETURN_IF_FAILED(FollowChain(file, table, start, count, stream->units(), &visited));
    stream->size = size;
    CheckStreamInvariants(file, *stream);
    return S_OK;
}

HRESULT ReadStream(CompoundFile& file, OpenStream& stream, uint64_t* position, void* buffer,
                   uint32_t count, uint32_t* read) {
    *read = 0;
    if (*position == stream.size) return S_OK;
    if (*position > stream.size) return HR_SEEK;
    const uint64_t left = stream.size - *position;
    const uint32_t n = left < count ? static_cast<uint32_t>(left) : count;
    if (n == 0) return S_OK;
    const HRESULT hr =
        TransferUnits(file, TableOf(file, LivesInMiniStream(file, stream.size)), false,
                      stream.units(), *position, static_cast<const uint8_t*>(buffer), n, read);
    *position += *read;
    return hr;
}

HRESULT WriteStream(CompoundFile& file, OpenStream& stream, uint64_t* position, const void* buffer,
                    uint32_t count, uint32_t* written) {
    *written = 0;
    if (count == 0) return S_OK;
    const uint64_t end = *position + count;
    if (end > LARGEST_STREAM) return HR_FILE_TOO_LARGE;
    const uint32_t oldSize = stream.size;
    HRESULT hr = S_OK;
    if (end > oldSize) {
        QX_RETURN_IF_FAILED(GrowUnits(file, stream, static_cast<uint32_t>(end)));
        if (*position > oldSize) hr = ZeroRange(file, stream, oldSize, *position);
    }
    if (Succeeded(hr))
        hr = TransferUnits(file, TableOf(file, LivesInMiniStream(file, stream.size)), true,
                           stream.units(), *position, static_cast<const uint8_t*>(buffer), count,
                           written);
    if (Failed(hr) && end > oldSize) {
        // The stream ends where the bytes that arrived end, never before its
        // old end: units the failed write claimed but did not fill would
        // otherwise show whatever they held before.
        // Below `end`, which LARGEST_STREAM bounds: it fits 32 bits.
        const uint64_t arrived = *written ? *position + *written : 0;
        CutBackAfterFailedGrowth(file, stream,
                                 static_cast<uint32_t>(arrived > oldSize ? arrived : oldSize));
    }
    *position += *written;
    if (Succeeded(hr) && end > oldSize) CheckStreamInvariants(file, stream);
    return hr;
}

HRESULT SeekStream(const OpenStream& stream, uint64_t* position, int64_t distance, uint32_t method,
                   uint64_t* newPosition) {
    const uint64_t base = method == STREAM_SEEK_CUR   ? *position
                          : method == STREAM_SEEK_END ? stream.size
                                                      : 0;
    const uint64_t target = base + static_cast<uint64_t>(distance);
    // Both halves signed: a negative distance past 0 wraps to a huge value.
    const bool wrapped =
        distance < 0 ? static_cast<uint64_t>(-(distance + 1)) >= base : target < base;
    if (wrapped || target > 0xFFFFFFFFu) return E_INVALIDARG;
    *position = target;
    if (newPosition) *newPosition = target;
    return S_OK;
}

HRESULT GrowStream(CompoundFile& file, OpenStream& stream, uint32_t newSize) {
    const uint32_t oldSize = stream.size;
    QX_RETURN_IF_FAILED(GrowUnits(file, stream, newSize));
    const HRESULT hr = ZeroRange(file, stream, oldSize, newSize);
    if (Failed(hr)) CutBackAfterFailedGrowth(file, stream, oldSize);
    return hr;
}

HRESULT ShrinkStream(CompoundFile& file, OpenStream& stream, uint32_t newSize) {
    const uint32_t oldSize = stream.size;
    if (newSize >= oldSize) return S_OK;
    const bool mini = LivesInMiniStream(file, oldSize);
    ChainTable& table = TableOf(file, mini);
    SectorList& units = stream.units();
    if (newSize == 0) {
        QX_RETURN_IF_FAILED(file.directory.SetEntryLocation(stream.entry, ENDOFCHAIN, 0));
        const uint32_t first = units[0];
        units.Truncate(0);
        stream.size = 0;
        ReleaseUnits(file, table, first);
        return S_OK;
    }
    if (mini || !LivesInMiniStream(file, newSize)) {
        // The size is committed before the chain is cut: should the cut fail,
        // the entry names a chain longer than it needs, which still opens.
        QX_RETURN_IF_FAILED(file.directory.SetEntryLocation(stream.entry, units[0], newSize));
        stream.size = newSize;
        const uint32_t shift = table.UnitShift();
        const uint64_t keep = UnitsFor(newSize, shift);
        if (keep == UnitsFor(oldSize, shift)) return S_OK;
        const uint32_t last = units[static_cast<uint32_t>(keep - 1)];
        units.Truncate(static_cast<uint32_t>(keep));
        return CutChain(file, table, last);
    }
    return MoveStreamAcrossCutoff(file, stream, newSize, newSize);
}

HRESULT SetStreamEnd(CompoundFile& file, OpenStream& stream, uint64_t position) {
    if (position > LARGEST_STREAM) return HR_FILE_TOO_LARGE;
    const uint32_t target = static_cast<uint32_t>(position);
    if (target > stream.size) QX_RETURN_IF_FAILED(GrowStream(file, stream, target));
    if (target < stream.size) QX_RETURN_IF_FAILED(ShrinkStream(file, stream, target));
    CheckStreamInvariants(file, stream);
    return S_OK;
}

}  // namespace qx
