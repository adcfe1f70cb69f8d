// Stream data access: a stream of an open compound file as a byte sequence
// that is read, written, positioned and resized.
//
// A stream lives in mini sectors while its size is below the header's cutoff
// and in regular sectors from the cutoff on; a resize across the cutoff moves
// it. A "unit" below is a mini sector or a regular sector accordingly.
//
// Every handle on one stream shares one OpenStream: its size and unit list.
// A resize through one handle is therefore seen by all of them, and no handle
// can reach units the stream has given back. Each handle keeps only its own
// position.
//
// Invariants of an OpenStream:
//  1. units holds exactly ceil(size / unit size) unit numbers, in chain order.
//  2. The directory entry names units[0] and size (ENDOFCHAIN and 0 when
//     empty), except under inMemoryMetadata, where only memory does.
//  3. Bytes between the old end and new data are zero after every growth: a
//     stream never shows what the units it was given held before.
#pragma once

#include "compound/compound_file.h"
#include "compound/sector_list.h"

namespace qx {

struct OpenStream {
    uint32_t entry = NOSTREAM;
    uint32_t size = 0;
    uint32_t handles = 0;  // handles sharing this state
    // Two lists, so that a move across the cutoff builds the new one beside
    // the old and switches only once the move is committed.
    SectorList lists[2];
    uint32_t active = 0;

    SectorList& units() { return lists[active]; }
    const SectorList& units() const { return lists[active]; }
    SectorList& spare() { return lists[active ^ 1]; }
};

// Fills `stream` from the entry's location. A size of 4 GiB or more (a
// version 4 file's high word) is 0x800700DF. A chain shorter than the size
// asks for, one running into a marker, through a sector of the file's
// metadata or looping, or a size needing more units than the file holds, is
// 0x8007000B (and nothing is allocated for a
// size the file cannot back). A chain longer than the size needs is accepted
// and its first units used: a shrink whose cut failed leaves exactly that.
HRESULT OpenStreamUnits(CompoundFile& file, uint32_t entry, OpenStream* stream);

// Reads at *position and advances it. At or beyond the end: S_OK with 0 bytes
// at the end, 0x80070019 beyond it.
HRESULT ReadStream(CompoundFile& file, OpenStream& stream, uint64_t* position, void* buffer,
                   uint32_t count, uint32_t* read);
// Grows the stream when the write ends past it (zeroing any gap), then writes
// at *position and advances it. A write ending past 2^32 - 1 is
// HR_FILE_TOO_LARGE and changes nothing; 0 bytes change nothing.
HRESULT WriteStream(CompoundFile& file, OpenStream& stream, uint64_t* position, const void* buffer,
                    uint32_t count, uint32_t* written);
// Method 1 from the position, 2 from the end, anything else from 0. A result
// outside 0 .. 2^32 - 1 is E_INVALIDARG and changes nothing.
HRESULT SeekStream(const OpenStream& stream, uint64_t* position, int64_t distance, uint32_t method,
                   uint64_t* newPosition);
// Makes `position` the stream's size, growing (zero-filled) or shrinking.
HRESULT SetStreamEnd(CompoundFile& file, OpenStream& stream, uint64_t position);

HRESULT GrowStream(CompoundFile& file, OpenStream& stream, uint32_t newSize);
// The invariants above (1 and 2; 3 is the zeroing's, which memory does not
// show) after a change of `stream`, then the file's; nothing without
// QX_CHECK_INVARIANTS.
void CheckStreamInvariants(const CompoundFile& file, const OpenStream& stream);
HRESULT ShrinkStream(CompoundFile& file, OpenStream& stream, uint32_t newSize);

// Gives back a chain that nothing names any more: the mini chain when `mini`.
// Under inMemoryMetadata the units stay allocated: the unchanged metadata in
// the byte array still gives them to their old owner, so data written into
// them later would overwrite what that file still shows.
void ReleaseChain(CompoundFile& file, bool mini, uint32_t first);
// The chain of a stream of `size` bytes starting at `start`.
void ReleaseStreamChain(CompoundFile& file, uint32_t start, uint64_t size);

}  // namespace qx
