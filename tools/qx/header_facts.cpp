/*
 * Reads a compound file's header in one piece and decodes it from that local copy, working out the
 * sector sizes from their stored shifts and asking the byte array itself for the file size. The
 * other numbers are passed on as stored, not checked against each other, so a damaged header can
 * still be shown. ReadExactly and WriteExactly turn a short transfer into a Failure, so a caller
 * does not go on with part of its bytes.
 */
#include "tools/qx/header_facts.h"

#include <cstring>

#include "tools/qx/failure.h"
#include "tools/qx/little_endian.h"

namespace qxtool {

namespace {

// A stored shift of 9 gives 512 and 12 gives 4096; 32 or more gives 0, since shifting a 32-bit
// value that far is undefined in C++.
uint32_t SizeOfShift(uint16_t shift) {
    return shift < 32 ? 1u << shift : 0;
}

}  // namespace

HeaderFacts ReadHeaderFacts(qx::ILockBytes* bytes) {
    uint8_t h[HEADER_SIZE] = {};
    ReadExactly(bytes, 0, h, HEADER_SIZE, "read the header");
    qx::STATSTG stat;
    Check(bytes->Stat(&stat, qx::STATFLAG_NONAME), "size the file");
    HeaderFacts facts;
    facts.signature = std::memcmp(h + AT_SIGNATURE, STANDARD_SIGNATURE, 8) == 0 ? "standard"
                      : std::memcmp(h + AT_SIGNATURE, OWN_SIGNATURE, 8) == 0    ? "own"
                                                                                : "unknown";
    facts.minorVersion = Load16(h + AT_MINOR_VERSION);
    facts.majorVersion = Load16(h + AT_MAJOR_VERSION);
    facts.sectorSize = SizeOfShift(Load16(h + AT_SECTOR_SHIFT));
    facts.miniSectorSize = SizeOfShift(Load16(h + AT_MINI_SECTOR_SHIFT));
    facts.directorySectors = Load32(h + AT_DIRECTORY_SECTORS);
    facts.fatSectors = Load32(h + AT_FAT_SECTORS);
    facts.firstDirectorySector = Load32(h + AT_FIRST_DIRECTORY_SECTOR);
    facts.miniStreamCutoff = Load32(h + AT_MINI_STREAM_CUTOFF);
    facts.firstMiniFatSector = Load32(h + AT_FIRST_MINI_FAT_SECTOR);
    facts.miniFatSectors = Load32(h + AT_MINI_FAT_SECTORS);
    facts.firstDifatSector = Load32(h + AT_FIRST_DIFAT_SECTOR);
    facts.difatSectors = Load32(h + AT_DIFAT_SECTORS);
    facts.fileSize = stat.size;
    return facts;
}

void ReadExactly(qx::ILockBytes* bytes, uint64_t offset, void* buffer, qx::ULONG count,
                 const char* what) {
    qx::ULONG read = 0;
    Check(bytes->ReadAt(offset, buffer, count, &read), what);
    // A success status is not enough: fewer bytes than asked for is reported as a bad format.
    if (read != count) throw Failure(what, qx::HR_INVALID_FORMAT);
}

void WriteExactly(qx::ILockBytes* bytes, uint64_t offset, const void* buffer, qx::ULONG count,
                  const char* what) {
    qx::ULONG written = 0;
    Check(bytes->WriteAt(offset, buffer, count, &written), what);
    if (written != count) throw Failure(what, qx::E_UNEXPECTED);
}

}  // namespace qxtool
