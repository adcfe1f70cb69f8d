// The header: reading and checking it, laying out a new one, writing it back.
#include <string.h>

#include "compound/compound_file.h"
#include "framework/result.h"

namespace qx {

namespace {
bool IsZero(const void* bytes, size_t count) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < count; ++i) {
        if (p[i]) return false;
    }
    return true;
}

bool HasKnownSignature(const CompoundHeader& header) {
    return memcmp(header.signature, OWN_SIGNATURE, sizeof(OWN_SIGNATURE)) == 0 ||
           memcmp(header.signature, STANDARD_SIGNATURE, sizeof(STANDARD_SIGNATURE)) == 0;
}

// The checks in their order; false at the first that fails. A non-zero
// transaction signature is accepted: writers that support transactions put
// one there, peers read such files, and this library neither uses nor
// changes the field.
bool IsSoundHeader(const CompoundHeader& header) {
    if (!HasKnownSignature(header)) return false;
    if (!IsZero(&header.classId, sizeof(header.classId))) return false;
    if (header.majorVersion != 3 && header.majorVersion != 4) return false;
    if (header.sectorShift < MIN_READABLE_SECTOR_SHIFT) return false;
    if (header.sectorShift > MAX_SECTOR_SHIFT) return false;
    if (header.miniSectorShift > header.sectorShift) return false;
    if (header.reserved16 != 0) return false;
    if (header.reserved32 != 0) return false;
    if (header.sectorShift == 9 && header.directorySectorCount != 0) return false;
    if (header.fatSectorCount == 0) return false;
    if (!IsSectorNumber(header.difat[0])) return false;
    if (!IsSectorNumber(header.firstDirectorySector)) return false;
    return true;
}
}  // namespace

HRESULT CompoundFile::ReadHeader() {
    ULONG done = 0;
    QX_RETURN_IF_FAILED(ReadAt(0, &header, HEADER_SIZE, &done));
    if (done < HEADER_SIZE || !IsSoundHeader(header)) return HR_INVALID_FORMAT;
    // Units smaller than this library writes: the header overlaps sector 0,
    // so the file is read but never changed.
    readOnly =
        header.sectorShift < MIN_SECTOR_SHIFT || header.miniSectorShift < MIN_MINI_SECTOR_SHIFT;
    headerAccepted = true;
    return S_OK;
}

HRESULT CompoundFile::InitHeader(uint32_t sectorShift, uint32_t miniSectorShift,
                                 uint32_t miniStreamCutoff) {
    memset(&header, 0, sizeof(header));
    memcpy(header.signature, OWN_SIGNATURE, sizeof(OWN_SIGNATURE));
    header.minorVersion = 0x003E;
    header.majorVersion = 3;
    header.byteOrder = 0xFFFE;
    header.sectorShift = static_cast<uint16_t>(sectorShift);
    header.miniSectorShift = static_cast<uint16_t>(miniSectorShift);
    header.directorySectorCount = sectorShift == 9 ? 0 : 1;
    header.fatSectorCount = 1;
    header.firstDirectorySector = 1;
    header.miniStreamCutoff = miniStreamCutoff;
    header.firstMiniFatSector = ENDOFCHAIN;
    header.firstDifatSector = ENDOFCHAIN;
    header.difat[0] = 0;
    for (uint32_t k = 1; k < HEADER_DIFAT_SLOTS; ++k) header.difat[k] = FREESECT;
    headerAccepted = true;
    if (inMemoryMetadata) return S_OK;
    // The header slot, sector 0 for the FAT and sector 1 for the directory.
    QX_RETURN_IF_FAILED(SetSize(3ull << sectorShift));
    return WriteHeader();
}

bool CompoundFile::HasStandardSignature() const {
    return memcmp(header.signature, STANDARD_SIGNATURE, sizeof(STANDARD_SIGNATURE)) == 0;
}

HRESULT CompoundFile::WriteHeader() {
    return WriteExactly(0, &header, HEADER_SIZE);
}

}  // namespace qx
