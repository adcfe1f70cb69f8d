// The allocation table of a file qx packs, laid out before the first stream
// is written.
//
// The library grows a file's table one sector at a time, each new table
// sector placed where the file then ends: a file grown to 256 MiB of 512-byte
// sectors holds its 4,100 table sectors one every 64 KiB, and every later
// open reads them one by one. qx pack knows how many bytes the file will hold
// before it writes the first, so, as the file's host, it lays the table (and
// the DIFAT that lists it) out at the start of the new file, as other writers
// do; an open then reads it in a few large reads. The library finds room in
// the table from then on and adds a table sector only past what was laid out.
#pragma once

#include <cstdint>

#include "qx/lockbytes.h"

namespace qxtool {

// Whether a new file of sectors of 2^sectorShift bytes needs more than the
// one table sector the library creates it with to hold `dataBytes`: only
// then is the table worth laying out.
bool NeedsTableLayout(uint64_t dataBytes, uint32_t sectorShift);

// `bytes` holds a file the library has just created, its file system
// released: the header, the one table sector (sector 0) and the directory
// (sector 1). Sizes the table for at least `dataBytes` more bytes, moving
// the directory behind it. Throws Failure.
void ReserveTables(qx::ILockBytes* bytes, uint64_t dataBytes);

}  // namespace qxtool
