// The facts qx stat shows about a compound file's 512-byte header, read from
// the byte array as the format lays them out.
#pragma once

#include <cstdint>
#include <string>

#include "qx/lockbytes.h"

namespace qxtool {

// Offsets of the header fields, as the format places them.
constexpr uint32_t HEADER_SIZE = 512;
constexpr uint32_t AT_SIGNATURE = 0;
constexpr uint32_t AT_MINOR_VERSION = 24;
constexpr uint32_t AT_MAJOR_VERSION = 26;
constexpr uint32_t AT_SECTOR_SHIFT = 30;
constexpr uint32_t AT_MINI_SECTOR_SHIFT = 32;
constexpr uint32_t AT_DIRECTORY_SECTORS = 40;
constexpr uint32_t AT_FAT_SECTORS = 44;
constexpr uint32_t AT_FIRST_DIRECTORY_SECTOR = 48;
constexpr uint32_t AT_MINI_STREAM_CUTOFF = 56;
constexpr uint32_t AT_FIRST_MINI_FAT_SECTOR = 60;
constexpr uint32_t AT_MINI_FAT_SECTORS = 64;
constexpr uint32_t AT_FIRST_DIFAT_SECTOR = 68;
constexpr uint32_t AT_DIFAT_SECTORS = 72;

constexpr uint8_t STANDARD_SIGNATURE[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr uint8_t OWN_SIGNATURE[8] = {'T', 'Q', 'F', 'S', 0x13, 0, 0, 0};

struct HeaderFacts {
    std::string signature;  // "standard", "own" or "unknown"
    uint16_t minorVersion;
    uint16_t majorVersion;
    uint32_t sectorSize;
    uint32_t miniSectorSize;
    uint32_t directorySectors;
    uint32_t fatSectors;
    uint32_t firstDirectorySector;
    uint32_t miniStreamCutoff;
    uint32_t firstMiniFatSector;
    uint32_t miniFatSectors;
    uint32_t firstDifatSector;
    uint32_t difatSectors;
    uint64_t fileSize;
};

// Throws Failure when the header cannot be read.
HeaderFacts ReadHeaderFacts(qx::ILockBytes* bytes);

// All `count` bytes at `offset` or a Failure naming `what`: the host's own
// reads and writes of a new file's header and tables.
void ReadExactly(qx::ILockBytes* bytes, uint64_t offset, void* buffer, qx::ULONG count,
                 const char* what);
void WriteExactly(qx::ILockBytes* bytes, uint64_t offset, const void* buffer, qx::ULONG count,
                  const char* what);

}  // namespace qxtool
