// The 512-byte header at byte 0 of every compound file, and the sector numbers
// and markers every table of the file uses.
#pragma once

#include <stddef.h>

#include "qx/base.h"

namespace qx {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "on-disk records are read and written as they lie in memory");

// Sector numbers up to MAXREGSECT name sectors; every value from FIRST_MARKER
// upwards is a marker and ends a chain wherever one is followed.
constexpr uint32_t MAXREGSECT = 0xFFFFFFF9u;
constexpr uint32_t FIRST_MARKER = 0xFFFFFFFAu;
constexpr uint32_t DIFSECT = 0xFFFFFFFCu;
constexpr uint32_t FATSECT = 0xFFFFFFFDu;
constexpr uint32_t ENDOFCHAIN = 0xFFFFFFFEu;
constexpr uint32_t FREESECT = 0xFFFFFFFFu;
constexpr uint32_t NOSTREAM = 0xFFFFFFFFu;

inline bool IsSectorNumber(uint32_t value) {
    return value < FIRST_MARKER;
}

// The header holds the first 109 FAT sector numbers itself.
constexpr uint32_t HEADER_DIFAT_SLOTS = 109;
constexpr uint32_t HEADER_SIZE = 512;

// Sector shifts this library writes and changes: 512-byte sectors at least, so
// that the header never overlaps sector 0, and at most 2^30, the largest size a
// file below 4 GiB can hold three of. Older files of this library with smaller
// units are opened read-only (see CompoundFile::readOnly).
constexpr uint32_t MIN_SECTOR_SHIFT = 9;
constexpr uint32_t MAX_SECTOR_SHIFT = 30;
constexpr uint32_t MIN_READABLE_SECTOR_SHIFT = 7;
constexpr uint32_t MIN_MINI_SECTOR_SHIFT = 1;

// The library's own signature, "TQFS" 13 00 00 00, written on every new file,
// and the standard one, also accepted on open.
constexpr uint8_t OWN_SIGNATURE[8] = {'T', 'Q', 'F', 'S', 0x13, 0x00, 0x00, 0x00};
constexpr uint8_t STANDARD_SIGNATURE[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

struct CompoundHeader {
    uint8_t signature[8];
    CLSID classId;  // must be zero
    uint16_t minorVersion;
    uint16_t majorVersion;  // 3 or 4
    uint16_t byteOrder;
    uint16_t sectorShift;
    uint16_t miniSectorShift;
    uint16_t reserved16;
    uint32_t reserved32;
    uint32_t directorySectorCount;  // 0 for 512-byte sectors
    uint32_t fatSectorCount;
    uint32_t firstDirectorySector;
    uint32_t transactionSignature;
    uint32_t miniStreamCutoff;  // streams smaller than this live in the mini stream
    uint32_t firstMiniFatSector;
    uint32_t miniFatSectorCount;
    uint32_t firstDifatSector;
    uint32_t difatSectorCount;
    uint32_t difat[HEADER_DIFAT_SLOTS];  // the first FAT sectors
};

// Layout of the header, byte offsets from the start of the file.
namespace header_layout {
constexpr size_t SIGNATURE = 0x00;
constexpr size_t CLASS_ID = 0x08;
constexpr size_t MINOR_VERSION = 0x18;
constexpr size_t MAJOR_VERSION = 0x1A;
constexpr size_t BYTE_ORDER_MARK = 0x1C;
constexpr size_t SECTOR_SHIFT = 0x1E;
constexpr size_t MINI_SECTOR_SHIFT = 0x20;
constexpr size_t RESERVED16 = 0x22;
constexpr size_t RESERVED32 = 0x24;
constexpr size_t DIRECTORY_SECTOR_COUNT = 0x28;
constexpr size_t FAT_SECTOR_COUNT = 0x2C;
constexpr size_t FIRST_DIRECTORY_SECTOR = 0x30;
constexpr size_t TRANSACTION_SIGNATURE = 0x34;
constexpr size_t MINI_STREAM_CUTOFF = 0x38;
constexpr size_t FIRST_MINI_FAT_SECTOR = 0x3C;
constexpr size_t MINI_FAT_SECTOR_COUNT = 0x40;
constexpr size_t FIRST_DIFAT_SECTOR = 0x44;
constexpr size_t DIFAT_SECTOR_COUNT = 0x48;
constexpr size_t DIFAT = 0x4C;
}  // namespace header_layout

static_assert(sizeof(CompoundHeader) == HEADER_SIZE, "the header is 512 bytes");
static_assert(offsetof(CompoundHeader, signature) == header_layout::SIGNATURE, "layout");
static_assert(offsetof(CompoundHeader, classId) == header_layout::CLASS_ID, "layout");
static_assert(offsetof(CompoundHeader, minorVersion) == header_layout::MINOR_VERSION, "layout");
static_assert(offsetof(CompoundHeader, majorVersion) == header_layout::MAJOR_VERSION, "layout");
static_assert(offsetof(CompoundHeader, byteOrder) == header_layout::BYTE_ORDER_MARK, "layout");
static_assert(offsetof(CompoundHeader, sectorShift) == header_layout::SECTOR_SHIFT, "layout");
static_assert(offsetof(CompoundHeader, miniSectorShift) == header_layout::MINI_SECTOR_SHIFT,
              "layout");
static_assert(offsetof(CompoundHeader, reserved16) == header_layout::RESERVED16, "layout");
static_assert(offsetof(CompoundHeader, reserved32) == header_layout::RESERVED32, "layout");
static_assert(offsetof(CompoundHeader, directorySectorCount) ==
                  header_layout::DIRECTORY_SECTOR_COUNT,
              "layout");
static_assert(offsetof(CompoundHeader, fatSectorCount) == header_layout::FAT_SECTOR_COUNT,
              "layout");
static_assert(offsetof(CompoundHeader, firstDirectorySector) ==
                  header_layout::FIRST_DIRECTORY_SECTOR,
              "layout");
static_assert(offsetof(CompoundHeader, transactionSignature) ==
                  header_layout::TRANSACTION_SIGNATURE,
              "layout");
static_assert(offsetof(CompoundHeader, miniStreamCutoff) == header_layout::MINI_STREAM_CUTOFF,
              "layout");
static_assert(offsetof(CompoundHeader, firstMiniFatSector) == header_layout::FIRST_MINI_FAT_SECTOR,
              "layout");
static_assert(offsetof(CompoundHeader, miniFatSectorCount) == header_layout::MINI_FAT_SECTOR_COUNT,
              "layout");
static_assert(offsetof(CompoundHeader, firstDifatSector) == header_layout::FIRST_DIFAT_SECTOR,
              "layout");
static_assert(offsetof(CompoundHeader, difatSectorCount) == header_layout::DIFAT_SECTOR_COUNT,
              "layout");
static_assert(offsetof(CompoundHeader, difat) == header_layout::DIFAT, "layout");

}  // namespace qx
