// Sector transfers and the FAT's own life: loading it through the header's
// DIFAT slots and the DIFAT chain, creating it, and growing the file at its end.
#include "compound/fat.h"

#include "compound/compound_file.h"
#include "framework/result.h"

namespace qx {

uint64_t AllocationTable::SectorOffset(uint32_t sector) const {
    return (static_cast<uint64_t>(sector) + 1) << owner_->SectorShift();
}

HRESULT AllocationTable::TransferUnit(bool write, uint32_t sector, void* buffer, ULONG* done,
                                      uint32_t offset, uint32_t count) {
    *done = 0;
    if (sector >= unitCount) return E_INVALIDARG;
    const uint32_t size = owner_->SectorSize();
    if (offset == 0 && count == 0) count = size;
    // A transfer stays inside its sector.
    if (offset > size || count > size - offset) return E_INVALIDARG;
    const uint64_t position = SectorOffset(sector) + offset;
    return write ? owner_->WriteAt(position, buffer, count, done)
                 : owner_->ReadAt(position, buffer, count, done);
}

HRESULT AllocationTable::ReadSector(uint32_t sector, void* buffer, ULONG* done, uint32_t offset,
                                    uint32_t count) {
    return TransferUnit(false, sector, buffer, done, offset, count);
}

HRESULT AllocationTable::WriteSector(uint32_t sector, const void* buffer, ULONG* done,
                                     uint32_t offset, uint32_t count) {
    return TransferUnit(true, sector, const_cast<void*>(buffer), done, offset, count);
}

HRESULT AllocationTable::ReadWholeSector(uint32_t sector, void* buffer) {
    ULONG done = 0;
    QX_RETURN_IF_FAILED(ReadSector(sector, buffer, &done, 0, 0));
    return done == owner_->SectorSize() ? S_OK : E_UNEXPECTED;
}

void AllocationTable::Reset() {
    ChainTable::Reset();
    difatBuffer.Reset();
    difatSector = ENDOFCHAIN;
    difatUsed = 0;
}

HRESULT AllocationTable::ResetDifatBuffer() {
    const uint32_t e = owner_->TableEntriesPerSector();
    if (!difatBuffer.Resize(e)) return E_OUTOFMEMORY;
    for (uint32_t i = 0; i < e; ++i) difatBuffer[i] = FREESECT;
    return S_OK;
}

// FAT sectors adjacent in the file are read as one run, a call of up to this
// many bytes (64 sectors of 4096), straight into the table's memory where
// their table sectors lie side by side there too: a file whose writer laid
// its FAT in adjacent sectors opens in a call per run, with no copy.
constexpr uint64_t FAT_RUN_BYTES_MOST = 256u << 10;

// The sector's table sector is added now and read with the run it continues;
// a sector that continues none reads what was pending first.
HRESULT AllocationTable::LoadFatSector(uint32_t sector) {
    if (!IsSectorNumber(sector)) return HR_INVALID_FORMAT;
    QX_RETURN_IF_FAILED(owner_->ProbeSector(sector));
    QX_RETURN_IF_FAILED(AppendTableSector(sector, true));
    const size_t added = tableSectors.Size() - 1;
    const bool continues =
        pendingCount_ > 0 && sector == pendingFirst_ + pendingCount_ &&
        (uint64_t{pendingCount_} + 1) << owner_->SectorShift() <= FAT_RUN_BYTES_MOST &&
        NextTableSectorFollows(added - 1);
    if (!continues) QX_RETURN_IF_FAILED(ReadPendingFatSectors(added));
    if (pendingCount_++ == 0) pendingFirst_ = sector;
    return S_OK;
}

// The pending sectors are the table sectors before `end`, adjacent in memory.
// Each is checked as a transfer of it alone would be.
HRESULT AllocationTable::ReadPendingFatSectors(size_t end) {
    const uint32_t count = pendingCount_;
    pendingCount_ = 0;
    if (count == 0) return S_OK;
    uint32_t* entries = tableSectors[end - count].entries;
    if (count == 1) return ReadWholeSector(pendingFirst_, entries);
    if (uint64_t{pendingFirst_} + count > unitCount) return E_INVALIDARG;
    const ULONG bytes = count * owner_->SectorSize();
    ULONG done = 0;
    QX_RETURN_IF_FAILED(owner_->ReadAt(SectorOffset(pendingFirst_), entries, bytes, &done));
    return done == bytes ? S_OK : E_UNEXPECTED;
}

HRESULT AllocationTable::LoadAllocationTable() {
    uint64_t size = 0;
    QX_RETURN_IF_FAILED(owner_->StatSize(&size));
    difatSector = owner_->header.firstDifatSector;
    difatUsed = 0;
    // The DIFAT buffer is sized when a DIFAT sector is read or made, not
    // before anything of the FAT has been read.
    difatBuffer.Reset();
    // Below two sectors there is no room for the header slot and a FAT
    // sector, and the count below would wrap.
    const uint64_t sectorSize = owner_->SectorSize();
    if (size < 2 * sectorSize) return HR_INVALID_FORMAT;
    // A last sector the file ends inside counts: it reads zero-filled. Bytes
    // past the last sector the format can number are no sector of it.
    const uint64_t held = (size + sectorSize - 1) / sectorSize - 1;
    unitCount = held < FIRST_MARKER ? static_cast<uint32_t>(held) : FIRST_MARKER;
    const uint32_t fatSectors = owner_->header.fatSectorCount;
    if (fatSectors >= unitCount) return HR_INVALID_FORMAT;
    // Table sectors are added as they are read, so that memory follows the
    // bytes actually read, not the size the byte array claims.
    InlineArray<uint32_t, 8> difatSectors;
    pendingCount_ = 0;
    ExpectTableSectors(fatSectors);
    const HRESULT listed = ListFatSectors(difatSectors);
    // What was listed before a fault is read before the fault is reported, as
    // a read of each sector as it is listed would have.
    QX_RETURN_IF_FAILED(ReadPendingFatSectors(tableSectors.Size()));
    QX_RETURN_IF_FAILED(listed);
    unitCount = CountUsedUnits();
    return ClaimTableSectors(difatSectors);
}

HRESULT AllocationTable::ListFatSectors(GrowableArray<uint32_t>& difatSectors) {
    const uint32_t fatSectors = owner_->header.fatSectorCount;
    const uint32_t inHeader = fatSectors < HEADER_DIFAT_SLOTS ? fatSectors : HEADER_DIFAT_SLOTS;
    for (uint32_t k = 0; k < inHeader; ++k) {
        QX_RETURN_IF_FAILED(LoadFatSector(owner_->header.difat[k]));
    }
    if (fatSectors > HEADER_DIFAT_SLOTS) return LoadDifatChain(difatSectors);
    if (owner_->header.firstDifatSector != ENDOFCHAIN || owner_->header.difatSectorCount != 0) {
        return HR_INVALID_FORMAT;
    }
    return S_OK;
}

// Every FAT and DIFAT sector is claimed once; the same bit set goes on to the
// directory and the mini stream, so that no metadata sector serves twice.
HRESULT AllocationTable::ClaimTableSectors(const GrowableArray<uint32_t>& difatSectors) {
    const uint64_t capacity = TableCapacity();
    if (!owner_->metadataSectors.Reset(static_cast<size_t>(capacity))) return E_OUTOFMEMORY;
    for (size_t k = 0; k < tableSectors.Size(); ++k) {
        QX_RETURN_IF_FAILED(owner_->ClaimMetadataSector(tableSectors[k].sector));
    }
    for (size_t k = 0; k < difatSectors.Size(); ++k) {
        QX_RETURN_IF_FAILED(owner_->ClaimMetadataSector(difatSectors[k]));
    }
    return S_OK;
}

HRESULT AllocationTable::CreateAllocationTable() {
    difatUsed = 0;
    difatSector = ENDOFCHAIN;
    QX_RETURN_IF_FAILED(ResetDifatBuffer());
    unitCount = 2;
    QX_RETURN_IF_FAILED(AppendTableSector(0));
    tableSectors[0].entries[0] = FATSECT;     // sector 0 holds the FAT
    tableSectors[0].entries[1] = ENDOFCHAIN;  // sector 1 holds the one-sector directory
    if (owner_->KeepsMetadataInMemory()) return S_OK;
    return WriteTableSector(0);
}

HRESULT AllocationTable::RebuildFreeSectors() {
    return RebuildFreeUnits();
}

bool AllocationTable::HoldsMetadata(uint32_t sector) const {
    return owner_->metadataSectors.Test(sector);
}

bool AllocationTable::HoldsMetadataIn(uint32_t first, uint32_t count) const {
    return owner_->metadataSectors.AnyIn(first, count);
}

uint32_t AllocationTable::UnitShift() const {
    return owner_->SectorShift();
}

uint64_t AllocationTable::UnitLimit() const {
    return FIRST_MARKER;
}

// Fresh sectors at the end: the byte array is set to exactly hold them, also
// when the metadata stays in memory.
HRESULT AllocationTable::MakeRoom(uint32_t units) {
    return owner_->SetSize((static_cast<uint64_t>(units) + 1) << owner_->SectorShift());
}

HRESULT AllocationTable::AddTableSectors(uint32_t) {
    return AddFatSector();
}

}  // namespace qx
