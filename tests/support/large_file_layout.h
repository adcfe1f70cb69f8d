// Large compound files for tests, laid out directly instead of written
// stream by stream: a standard header (version 3 for 512-byte sectors,
// version 4 for 4096), one directory sector, the FAT and, past 109 FAT
// sectors, the DIFAT, then each stream's sectors in one run. Stream contents are
// holes except a few marked bytes at both ends of each stream, so a 6 GiB
// file costs its tables only. What the writer of such a file would produce,
// written from the format's description.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "support/sparse_lock_bytes.h"

namespace qxtest {

struct LargeStream {
    std::u16string name;  // at most 31 characters
    uint64_t size;        // the cutoff (4096) or more, below 4 GiB
};

// The first and last bytes of a laid-out stream (fewer when it is short).
constexpr uint32_t LARGE_STREAM_MARK = 16;
std::vector<uint8_t> LargeStreamHead(size_t index);
std::vector<uint8_t> LargeStreamTail(size_t index);

// Room for changes: a run of free sectors between the tables and the
// streams, and FAT entries (FREESECT) for sectors past the end, so that small
// changes find room without a new table sector.
struct LargeRoom {
    uint64_t freeSectors = 0;
    uint64_t spareEntries = 0;
};

// Up to three streams in the root, their names of one length and in
// ascending order (the tree is built for that). False for anything else.
bool LayOutLargeFile(SparseLockBytes& bytes, uint32_t sectorShift,
                     const std::vector<LargeStream>& streams, const LargeRoom& room = {});

}  // namespace qxtest
