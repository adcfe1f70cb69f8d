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

// One growth of the FAT by the sector s = unitCount (the FAT is full, so s is
// its capacity and the new sector describes s onwards, itself first): its
// number goes into a header slot; or the first DIFAT sector, at s + 1, lists
// it; or a free slot of the last DIFAT sector does; or a further DIFAT sector
// at s + 1 does, named by the last one's next slot. Planned whole before
// anything changes, so that a failed write undoes exactly what was applied.
struct AllocationTable::FatGrowthPlan {
    enum Kind { IN_HEADER, FIRST_DIFAT, IN_DIFAT, NEXT_DIFAT } kind;
    uint32_t fatSector;   // s
    uint32_t fatSectors;  // the FAT's sectors before the growth
    uint32_t units;       // unitCount after: s + 1, or s + 2 with a DIFAT sector
    // The slot of the last DIFAT sector that comes to name the new sector
    // (E when none does), what it holds then and what it held.
    uint32_t slot;
    uint32_t slotValue;
    uint32_t oldSlotValue;
    CompoundHeader header;  // as it is after the growth
    CompoundHeader oldHeader;
    HeapBlock<uint32_t> difat;  // a new DIFAT sector's contents
    // What has been applied, for the undo.
    bool tableSectorAdded = false;
    bool slotChanged = false;
    bool slotWritten = false;
    bool headerChanged = false;
    bool headerWritten = false;

    bool AddsDifat() const { return kind == FIRST_DIFAT || kind == NEXT_DIFAT; }
};

HRESULT AllocationTable::AddFatSector() {
    FatGrowthPlan plan;
    QX_RETURN_IF_FAILED(PlanFatGrowth(plan));
    // Not undone: sectors past the last one in use are free whatever the
    // byte array's size.
    QX_RETURN_IF_FAILED(
        owner_->SetSize(static_cast<uint64_t>(plan.units + 1) << owner_->SectorShift()));
    const HRESULT applied = ApplyFatGrowth(plan);
    if (Failed(applied)) UndoFatGrowth(plan);
    return applied;
}

HRESULT AllocationTable::PlanFatGrowth(FatGrowthPlan& plan) {
    const uint32_t s = unitCount;
    const uint32_t f = TableSectorCount();
    const uint32_t e = owner_->TableEntriesPerSector();
    plan.kind = f < HEADER_DIFAT_SLOTS    ? FatGrowthPlan::IN_HEADER
                : f == HEADER_DIFAT_SLOTS ? FatGrowthPlan::FIRST_DIFAT
                : difatUsed < e - 1       ? FatGrowthPlan::IN_DIFAT
                                          : FatGrowthPlan::NEXT_DIFAT;
    // The new table sectors need numbers too: none may be a marker.
    if (uint64_t{s} + (plan.AddsDifat() ? 2 : 1) > FIRST_MARKER) return HR_FILE_TOO_LARGE;
    plan.fatSector = s;
    plan.fatSectors = f;
    plan.units = s + (plan.AddsDifat() ? 2 : 1);
    plan.oldHeader = plan.header = owner_->header;
    ++plan.header.fatSectorCount;
    plan.slot = e;
    plan.slotValue = plan.oldSlotValue = FREESECT;
    switch (plan.kind) {
    case FatGrowthPlan::IN_HEADER:
        plan.header.difat[f] = s;
        break;
    case FatGrowthPlan::FIRST_DIFAT:
        plan.header.difatSectorCount = 1;
        plan.header.firstDifatSector = s + 1;
        // The buffer becomes the first DIFAT sector once the growth holds.
        if (difatBuffer.Size() != e) QX_RETURN_IF_FAILED(ResetDifatBuffer());
        break;
    case FatGrowthPlan::IN_DIFAT:
        plan.slot = difatUsed;
        plan.slotValue = s;
        break;
    case FatGrowthPlan::NEXT_DIFAT:
        plan.slot = e - 1;
        plan.slotValue = s + 1;
        ++plan.header.difatSectorCount;
        break;
    }
    if (plan.slot < e) plan.oldSlotValue = difatBuffer[plan.slot];
    if (plan.AddsDifat()) {
        // The last DIFAT sector's next slot holds ENDOFCHAIN, as readers of
        // the format expect.
        if (!plan.difat.Allocate(e)) return E_OUTOFMEMORY;
        for (uint32_t i = 0; i < e; ++i) plan.difat[i] = FREESECT;
        plan.difat[0] = s;
        plan.difat[e - 1] = ENDOFCHAIN;
    }
    return S_OK;
}

// The new sectors reach the byte array before anything links to them: the
// new DIFAT sector and the FAT sector first, then the slot or the header
// that names them.
HRESULT AllocationTable::ApplyFatGrowth(FatGrowthPlan& plan) {
    const uint32_t s = plan.fatSector;
    const uint32_t e = owner_->TableEntriesPerSector();
    const bool inMemory = owner_->KeepsMetadataInMemory();
    QX_RETURN_IF_FAILED(AppendTableSector(s));
    plan.tableSectorAdded = true;
    tableSectors.Back().entries[0] = FATSECT;
    if (plan.AddsDifat()) tableSectors.Back().entries[1] = DIFSECT;
    unitCount = plan.units;
    if (!inMemory && plan.AddsDifat())
        QX_RETURN_IF_FAILED(
            owner_->WriteExactly(SectorOffset(s + 1), plan.difat.Get(), owner_->SectorSize()));
    if (!inMemory) QX_RETURN_IF_FAILED(WriteTableSector(plan.fatSectors));
    if (plan.slot < e) {
        difatBuffer[plan.slot] = plan.slotValue;
        plan.slotChanged = true;
        plan.slotWritten = !inMemory;
        if (!inMemory) QX_RETURN_IF_FAILED(WriteDifatBuffer());
    }
    owner_->header = plan.header;
    plan.headerChanged = true;
    plan.headerWritten = !inMemory;
    if (!inMemory) QX_RETURN_IF_FAILED(owner_->WriteHeader());
    // The growth holds: the DIFAT's memory follows.
    if (plan.AddsDifat()) {
        for (uint32_t i = 0; i < e; ++i) difatBuffer[i] = plan.difat[i];
        difatSector = s + 1;
        difatUsed = 1;
    } else if (plan.kind == FatGrowthPlan::IN_DIFAT) {
        ++difatUsed;
    }
    return S_OK;
}

// A short write may have left part of the new bytes in place: what was
// written goes back whole.
void AllocationTable::UndoFatGrowth(const FatGrowthPlan& plan) {
    if (plan.headerChanged) {
        owner_->header = plan.oldHeader;
        if (plan.headerWritten) owner_->WriteHeader();
    }
    if (plan.slotChanged) {
        difatBuffer[plan.slot] = plan.oldSlotValue;
        if (plan.slotWritten) WriteDifatBuffer();
    }
    if (plan.tableSectorAdded) TruncateTableSectors(plan.fatSectors);
    unitCount = plan.fatSector;
}

}  // namespace qx
