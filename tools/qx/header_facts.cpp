#include "tools/qx/header_facts.h"

#include <cstring>

#include "tools/qx/failure.h"

namespace qxtool {

namespace {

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
