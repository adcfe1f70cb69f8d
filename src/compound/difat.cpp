// The DIFAT: the header lists the first 109 FAT sectors; further ones are
// listed by DIFAT sectors, E - 1 per sector, whose last slot names the next
// DIFAT sector. Loading follows it, FinishOpen checks the marks it implies, and
// a full FAT grows by a batch of adjacent sectors (and, when the slots run
// out, a DIFAT sector).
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

// One growth of the FAT at s = unitCount (the FAT is full, so s is its
// capacity and the first new sector describes s onwards, itself first). A
// growth adds a batch of adjacent FAT sectors s, s + 1, ..., so that a large
// file's FAT lies in runs the open reads in one call each; the batch grows
// with the FAT (an eighth of it, at most fatGrowthLimit), so a small file
// still grows one sector at a time. Each new FAT sector takes the next header
// slot, or the next slot of the last DIFAT sector; when those run out, one new
// DIFAT sector right after the batch lists the rest, named by the header (the
// first DIFAT sector) or by the last one's next slot. A batch is below E - 1,
// so it never needs two DIFAT sectors. Planned whole before anything changes,
// so that a failed write undoes exactly what was applied.
struct AllocationTable::FatGrowthPlan {
    uint32_t fatSector;    // s
    uint32_t count;        // new FAT sectors, s to s + count - 1
    uint32_t fatSectors;   // the FAT's sectors before the growth
    uint32_t difatSector;  // a new DIFAT sector, s + count, or ENDOFCHAIN
    uint64_t units;        // unitCount after, formed in 64 bits to be checked
    // Slots of the last DIFAT sector that come to name new FAT sectors, from
    // difatUsed on, and of the new DIFAT sector, from slot 0.
    uint32_t lastSlots;
    uint32_t newSlots;
    CompoundHeader header;  // as it is after the growth
    CompoundHeader oldHeader;
    HeapBlock<uint32_t> oldDifat;  // the last DIFAT sector before, when it changes
    HeapBlock<uint32_t> difat;     // a new DIFAT sector's contents
    // What has been applied, for the undo.
    bool tableSectorsAdded = false;
    bool slotsChanged = false;
    bool slotsWritten = false;
    bool headerChanged = false;
    bool headerWritten = false;

    bool AddsDifat() const { return difatSector != ENDOFCHAIN; }
    bool ChangesLastDifat() const {
        return lastSlots > 0 || (AddsDifat() && oldHeader.difatSectorCount > 0);
    }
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

uint32_t AllocationTable::FatGrowthCount() const {
    const uint32_t f = TableSectorCount();
    const uint32_t e = owner_->TableEntriesPerSector();
    uint32_t count = f / 8;
    if (count > fatGrowthLimit) count = fatGrowthLimit;
    if (count > e / 2) count = e / 2;
    return count > 0 ? count : 1;
}

// Where the batch's slots fall: header slots first, then the last DIFAT
// sector's free slots, then a new DIFAT sector.
void AllocationTable::PlanFatSlots(FatGrowthPlan& plan) const {
    const uint32_t f = plan.fatSectors;
    const uint32_t e = owner_->TableEntriesPerSector();
    const uint32_t inHeader = f >= HEADER_DIFAT_SLOTS               ? 0
                              : plan.count < HEADER_DIFAT_SLOTS - f ? plan.count
                                                                    : HEADER_DIFAT_SLOTS - f;
    uint32_t rest = plan.count - inHeader;
    plan.lastSlots = 0;
    if (rest > 0 && f > HEADER_DIFAT_SLOTS) {
        const uint32_t free = e - 1 - difatUsed;
        plan.lastSlots = rest < free ? rest : free;
        rest -= plan.lastSlots;
    }
    plan.newSlots = rest;
    plan.difatSector = rest > 0 ? plan.fatSector + plan.count : ENDOFCHAIN;
    plan.units = uint64_t{plan.fatSector} + plan.count + (rest > 0 ? 1 : 0);
}

HRESULT AllocationTable::PlanFatGrowth(FatGrowthPlan& plan) {
    const uint32_t s = unitCount;
    const uint32_t f = TableSectorCount();
    const uint32_t e = owner_->TableEntriesPerSector();
    plan.fatSector = s;
    plan.fatSectors = f;
    plan.count = FatGrowthCount();
    PlanFatSlots(plan);
    // The new table sectors need numbers too: none may be a marker. Near the
    // last number the batch shrinks to the one sector the file needs.
    if (plan.units > FIRST_MARKER && plan.count > 1) {
        plan.count = 1;
        PlanFatSlots(plan);
    }
    if (plan.units > FIRST_MARKER) return HR_FILE_TOO_LARGE;
    plan.oldHeader = plan.header = owner_->header;
    plan.header.fatSectorCount += plan.count;
    for (uint32_t k = f; k < f + plan.count && k < HEADER_DIFAT_SLOTS; ++k)
        plan.header.difat[k] = s + (k - f);
    if (plan.AddsDifat()) {
        if (plan.header.difatSectorCount == 0) plan.header.firstDifatSector = plan.difatSector;
        ++plan.header.difatSectorCount;
        // The buffer becomes the new DIFAT sector once the growth holds.
        if (difatBuffer.Size() != e) QX_RETURN_IF_FAILED(ResetDifatBuffer());
        // The last DIFAT sector's next slot holds ENDOFCHAIN, as readers of
        // the format expect.
        if (!plan.difat.Allocate(e)) return E_OUTOFMEMORY;
        for (uint32_t i = 0; i < e; ++i) plan.difat[i] = FREESECT;
        for (uint32_t i = 0; i < plan.newSlots; ++i)
            plan.difat[i] = s + plan.count - plan.newSlots + i;
        plan.difat[e - 1] = ENDOFCHAIN;
    }
    if (plan.ChangesLastDifat()) {
        if (!plan.oldDifat.Allocate(e)) return E_OUTOFMEMORY;
        for (uint32_t i = 0; i < e; ++i) plan.oldDifat[i] = difatBuffer[i];
    }
    return S_OK;
}

// The new sectors reach the byte array before anything links to them: the
// new DIFAT sector and the FAT sectors first, then the slots or the header
// that name them.
HRESULT AllocationTable::ApplyFatGrowth(FatGrowthPlan& plan) {
    const uint32_t s = plan.fatSector;
    const uint32_t e = owner_->TableEntriesPerSector();
    const bool inMemory = owner_->KeepsMetadataInMemory();
    plan.tableSectorsAdded = true;
    for (uint32_t i = 0; i < plan.count; ++i) QX_RETURN_IF_FAILED(AppendTableSector(s + i));
    // The batch and its DIFAT sector lie at the start of what the first new
    // table sector describes.
    uint32_t* marks = tableSectors[plan.fatSectors].entries;
    for (uint32_t i = 0; i < plan.count; ++i) marks[i] = FATSECT;
    if (plan.AddsDifat()) marks[plan.count] = DIFSECT;
    unitCount = static_cast<uint32_t>(plan.units);
    if (!inMemory && plan.AddsDifat())
        QX_RETURN_IF_FAILED(owner_->WriteExactly(SectorOffset(plan.difatSector), plan.difat.Get(),
                                                 owner_->SectorSize()));
    if (!inMemory) {
        for (uint32_t i = 0; i < plan.count; ++i)
            QX_RETURN_IF_FAILED(WriteTableSector(plan.fatSectors + i));
    }
    if (plan.ChangesLastDifat()) {
        for (uint32_t i = 0; i < plan.lastSlots; ++i) difatBuffer[difatUsed + i] = s + i;
        if (plan.AddsDifat()) difatBuffer[e - 1] = plan.difatSector;
        plan.slotsChanged = true;
        plan.slotsWritten = !inMemory;
        if (!inMemory) QX_RETURN_IF_FAILED(WriteDifatBuffer());
    }
    owner_->header = plan.header;
    plan.headerChanged = true;
    plan.headerWritten = !inMemory;
    if (!inMemory) QX_RETURN_IF_FAILED(owner_->WriteHeader());
    // The growth holds: the DIFAT's memory follows.
    if (plan.AddsDifat()) {
        for (uint32_t i = 0; i < e; ++i) difatBuffer[i] = plan.difat[i];
        difatSector = plan.difatSector;
        difatUsed = plan.newSlots;
    } else {
        difatUsed += plan.lastSlots;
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
    if (plan.slotsChanged) {
        const uint32_t e = owner_->TableEntriesPerSector();
        for (uint32_t i = 0; i < e; ++i) difatBuffer[i] = plan.oldDifat[i];
        if (plan.slotsWritten) WriteDifatBuffer();
    }
    if (plan.tableSectorsAdded) TruncateTableSectors(plan.fatSectors);
    unitCount = plan.fatSector;
}

}  // namespace qx
