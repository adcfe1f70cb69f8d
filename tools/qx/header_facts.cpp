#include "tools/qx/header_facts.h"

#include <cstring>

#include "tools/qx/failure.h"

namespace qxtool {

namespace {

uint16_t U16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t U32(const uint8_t* p) {
    return U16(p) | (static_cast<uint32_t>(U16(p + 2)) << 16);
}

uint32_t SizeOfShift(uint16_t shift) {
    return shift < 32 ? 1u << shift : 0;
}

}  // namespace

HeaderFacts ReadHeaderFacts(qx::ILockBytes* bytes) {
    uint8_t h[HEADER_SIZE] = {};
    qx::ULONG read = 0;
    Check(bytes->ReadAt(0, h, HEADER_SIZE, &read), "read the header");
    if (read < HEADER_SIZE) throw Failure("read the header", qx::HR_INVALID_FORMAT);
    qx::STATSTG stat;
    Check(bytes->Stat(&stat, qx::STATFLAG_NONAME), "size the file");
    HeaderFacts facts;
    facts.signature = std::memcmp(h + AT_SIGNATURE, STANDARD_SIGNATURE, 8) == 0 ? "standard"
                      : std::memcmp(h + AT_SIGNATURE, OWN_SIGNATURE, 8) == 0    ? "own"
                                                                                : "unknown";
    facts.minorVersion = U16(h + AT_MINOR_VERSION);
    facts.majorVersion = U16(h + AT_MAJOR_VERSION);
    facts.sectorSize = SizeOfShift(U16(h + AT_SECTOR_SHIFT));
    facts.miniSectorSize = SizeOfShift(U16(h + AT_MINI_SECTOR_SHIFT));
    facts.directorySectors = U32(h + AT_DIRECTORY_SECTORS);
    facts.fatSectors = U32(h + AT_FAT_SECTORS);
    facts.firstDirectorySector = U32(h + AT_FIRST_DIRECTORY_SECTOR);
    facts.miniStreamCutoff = U32(h + AT_MINI_STREAM_CUTOFF);
    facts.firstMiniFatSector = U32(h + AT_FIRST_MINI_FAT_SECTOR);
    facts.miniFatSectors = U32(h + AT_MINI_FAT_SECTORS);
    facts.firstDifatSector = U32(h + AT_FIRST_DIFAT_SECTOR);
    facts.difatSectors = U32(h + AT_DIFAT_SECTORS);
    facts.fileSize = stat.size;
    return facts;
}

}  // namespace qxtool
