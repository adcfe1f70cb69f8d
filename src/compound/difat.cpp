// The DIFAT: the header lists the first 109 FAT sectors; further ones are
// listed by DIFAT sectors, E - 1 per sector, whose last slot names the next
// DIFAT sector. Loading follows it, FinishOpen checks the marks it implies, and
// a full FAT grows by one sector (and, every E - 1 sectors, a DIFAT sector).
#include "compound/compound_file.h"
#include "framework/result.h"

namespace qx {

HRESULT AllocationTable::WriteWholeSector(uint32_t sector, const void* buffer) {
    ULONG done = 0;
    QX_RETURN_IF_FAILED(WriteSector(sector, buffer, &done, 0, 0));
    return done == owner_->SectorSize() ? S_OK : E_UNEXPECTED;
}

HRESULT AllocationTable::WriteDifatBuffer() {
    return WriteWholeSector(difatSector, difatBuffer.Data());
}

HRESULT AllocationTable::LoadDifatSector(uint32_t sector, GrowableArray<uint32_t>& difatSectors) {
    if (!IsSectorNumber(sector)) return HR_INVALID_FORMAT;
    QX_RETURN_IF_FAILED(owner_->ProbeSector(sector));
    if (difatBuffer.Size() != owner_->TableEntriesPerSector())
        QX_RETURN_IF_FAILED(ResetDifatBuffer());
    if (!difatSectors.Append(sector)) return E_OUTOFMEMORY;
    difatSector = sector;
    return ReadWholeSector(sector, difatBuffer.Data());
}

// FAT sectors 110 onwards. The walk is bounded by the FAT sector count, which
// is below the sectors the byte array holds, and each step reads a sector.
HRESULT AllocationTable::LoadDifatChain(GrowableArray<uint32_t>& difatSectors) {
    const CompoundHeader& header = owner_->header;
    if (header.difatSectorCount == 0 || !IsSectorNumber(header.firstDifatSector)) {
        return HR_INVALID_FORMAT;
    }
    const uint32_t e = owner_->TableEntriesPerSector();
    QX_RETURN_IF_FAILED(LoadDifatSector(header.firstDifatSector, difatSectors));
    uint32_t read = 1;
    for (uint32_t slot = 0;;) {
        if (slot == e - 1) {
            if (++read > header.difatSectorCount) return HR_INVALID_FORMAT;
            QX_RETURN_IF_FAILED(LoadDifatSector(difatBuffer[e - 1], difatSectors));
            slot = 0;
            continue;
        }
        QX_RETURN_IF_FAILED(LoadFatSector(difatBuffer[slot]));
        if (TableSectorCount() == header.fatSectorCount) {
            if (read != header.difatSectorCount) return HR_INVALID_FORMAT;
            difatUsed = slot + 1;
            return S_OK;
        }
        ++slot;
    }
}

HRESULT AllocationTable::CheckTableMarks() {
    const CompoundHeader& header = owner_->header;
    const uint32_t fatSectors = header.fatSectorCount;
    for (uint32_t k = 0; k < fatSectors && k < HEADER_DIFAT_SLOTS; ++k) {
        if (NextUnit(header.difat[k]) != FATSECT) return HR_INVALID_FORMAT;
        if (k + 1 == fatSectors) return S_OK;
    }
    return CheckDifatChain();
}

HRESULT AllocationTable::CheckDifatChain() {
    const CompoundHeader& header = owner_->header;
    const uint32_t e = owner_->TableEntriesPerSector();
    HeapBlock<uint32_t> scratch;
    if (!scratch.Allocate(e)) return E_OUTOFMEMORY;
    uint32_t sector = header.firstDifatSector;
    uint32_t seen = 1;
    uint32_t checked = HEADER_DIFAT_SLOTS;
    for (;;) {
        if (NextUnit(sector) != DIFSECT) return HR_INVALID_FORMAT;
        QX_RETURN_IF_FAILED(ReadWholeSector(sector, scratch.Get()));
        for (uint32_t slot = 0; slot + 1 < e; ++slot) {
            if (NextUnit(scratch[slot]) != FATSECT) return HR_INVALID_FORMAT;
            if (++checked == header.fatSectorCount) {
                return seen == header.difatSectorCount ? S_OK : HR_INVALID_FORMAT;
            }
        }
        if (++seen > header.difatSectorCount) return HR_INVALID_FORMAT;
        sector = scratch[e - 1];
    }
}

namespace {
// Which of the four ways of growing the FAT applies.
enum class FatGrowth { InHeader, FirstDifat, InDifat, NextDifat };
}  // namespace

// Called when the FAT has no spare entries: unitCount s equals the FAT's
// capacity, so the new FAT sector, placed at s, describes s onwards, itself
// first (and the DIFAT sector at s + 1 when one is needed). A failed write
// undoes it all but the byte array's new size. The last DIFAT sector's next
// slot holds ENDOFCHAIN, as readers of the format expect.
HRESULT AllocationTable::AddFatSector() {
    const uint32_t s = unitCount;
    const uint32_t f = TableSectorCount();
    const uint32_t e = owner_->TableEntriesPerSector();
    const bool inMemory = owner_->KeepsMetadataInMemory();
    CompoundHeader& header = owner_->header;
    const FatGrowth growth = f < HEADER_DIFAT_SLOTS    ? FatGrowth::InHeader
                             : f == HEADER_DIFAT_SLOTS ? FatGrowth::FirstDifat
                             : difatUsed < e - 1       ? FatGrowth::InDifat
                                                       : FatGrowth::NextDifat;
    const bool addsDifat = growth == FatGrowth::FirstDifat || growth == FatGrowth::NextDifat;
    // The new table sectors need numbers too: none may be a marker.
    if (uint64_t{s} + (addsDifat ? 2 : 1) > FIRST_MARKER) return HR_FILE_TOO_LARGE;
    HeapBlock<uint32_t> newDifat;
    if (growth == FatGrowth::FirstDifat && difatBuffer.Size() != e)
        QX_RETURN_IF_FAILED(ResetDifatBuffer());
    if (addsDifat) {
        if (!newDifat.Allocate(e)) return E_OUTOFMEMORY;
        for (uint32_t i = 0; i < e; ++i) newDifat[i] = FREESECT;
        newDifat[0] = s;
        newDifat[e - 1] = ENDOFCHAIN;
    }
    QX_RETURN_IF_FAILED(
        owner_->SetSize((static_cast<uint64_t>(s) + (addsDifat ? 3 : 2)) << owner_->SectorShift()));
    QX_RETURN_IF_FAILED(AppendTableSector(s));
    tableSectors.Back().entries[0] = FATSECT;
    if (addsDifat) tableSectors.Back().entries[1] = DIFSECT;
    unitCount = s + 1;

    const CompoundHeader savedHeader = header;
    const uint32_t savedDifatSector = difatSector;
    const uint32_t savedDifatUsed = difatUsed;
    uint32_t changedSlot = e;  // the slot of difatBuffer changed in place, if any
    uint32_t savedSlotValue = FREESECT;
    bool difatRewritten = false;
    bool headerWritten = false;
    HRESULT result = S_OK;
    if (growth == FatGrowth::NextDifat && !inMemory) {
        result = owner_->WriteExactly(SectorOffset(s + 1), newDifat.Get(), owner_->SectorSize());
    }
    if (Succeeded(result) && !inMemory) result = WriteTableSector(f);
    if (Succeeded(result)) {
        switch (growth) {
        case FatGrowth::InHeader:
            header.difat[f] = s;
            break;
        case FatGrowth::FirstDifat:
            difatSector = s + 1;
            unitCount = s + 2;
            difatUsed = 1;
            for (uint32_t i = 0; i < e; ++i) difatBuffer[i] = newDifat[i];
            if (!inMemory) result = WriteDifatBuffer();
            header.difatSectorCount = 1;
            header.firstDifatSector = s + 1;
            break;
        case FatGrowth::InDifat:
        case FatGrowth::NextDifat:
            changedSlot = growth == FatGrowth::InDifat ? difatUsed : e - 1;
            savedSlotValue = difatBuffer[changedSlot];
            difatBuffer[changedSlot] = growth == FatGrowth::InDifat ? s : s + 1;
            if (growth == FatGrowth::InDifat) {
                ++difatUsed;
            } else {
                unitCount = s + 2;
                ++header.difatSectorCount;
            }
            if (!inMemory) {
                result = WriteDifatBuffer();
                difatRewritten = true;
            }
            break;
        }
        ++header.fatSectorCount;
    }
    if (Succeeded(result) && !inMemory) {
        headerWritten = true;
        result = owner_->WriteHeader();
    }
    if (Failed(result)) {
        header = savedHeader;
        if (headerWritten) owner_->WriteHeader();  // a short write may have left part of it
        if (changedSlot < e) difatBuffer[changedSlot] = savedSlotValue;
        if (difatRewritten) WriteDifatBuffer();
        if (growth == FatGrowth::FirstDifat) static_cast<void>(ResetDifatBuffer());
        difatSector = savedDifatSector;
        difatUsed = savedDifatUsed;
        unitCount = s;
        TruncateTableSectors(f);
        return result;
    }
    if (growth == FatGrowth::NextDifat) {
        difatSector = s + 1;
        difatUsed = 1;
        for (uint32_t i = 0; i < e; ++i) difatBuffer[i] = newDifat[i];
    }
    return S_OK;
}

}  // namespace qx
