// The facts qx stat shows about a compound file's 512-byte header, read from
// the byte array as the format lays them out.
#pragma once

#include <cstdint>
#include <string>

#include "qx/lockbytes.h"

namespace qxtool {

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

}  // namespace qxtool
