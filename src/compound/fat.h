// The file allocation table: sector transfers through the byte array, the FAT
// held whole in memory, its DIFAT, and the chain operations over regular
// sectors. Sector n lies at byte (n + 1) * sector size of the byte array.
#pragma once

#include "compound/chain_table.h"
#include "framework/module_heap.h"

namespace qx {

class AllocationTable : public ChainTable {
public:
    explicit AllocationTable(CompoundFile* owner) : ChainTable(owner) {}

    // The last DIFAT sector (all FREESECT, ENDOFCHAIN and 0 when there is none).
    GrowableArray<uint32_t> difatBuffer;
    uint32_t difatSector = ENDOFCHAIN;
    uint32_t difatUsed = 0;

    // As TransferUnit.
    HRESULT ReadSector(uint32_t sector, void* buffer, ULONG* done, uint32_t offset, uint32_t count);
    HRESULT WriteSector(uint32_t sector, const void* buffer, ULONG* done, uint32_t offset,
                        uint32_t count);
    // Where sector n begins in the byte array.
    uint64_t SectorOffset(uint32_t sector) const;

    HRESULT LoadAllocationTable();
    HRESULT CreateAllocationTable();
    HRESULT CheckTableMarks();
    HRESULT RebuildFreeSectors();

    void Reset();

    bool HoldsMetadata(uint32_t sector) const override;
    bool HoldsMetadataIn(uint32_t first, uint32_t count) const override;
    uint32_t UnitShift() const override;
    HRESULT TransferUnit(bool write, uint32_t sector, void* buffer, ULONG* done, uint32_t offset,
                         uint32_t count) override;

protected:
    HRESULT MakeRoom(uint32_t units) override;
    HRESULT AddTableSectors(uint32_t missing) override;
    uint64_t UnitLimit() const override;

private:
    HRESULT ReadWholeSector(uint32_t sector, void* buffer);
    HRESULT WriteWholeSector(uint32_t sector, const void* buffer);
    HRESULT LoadDifatSector(uint32_t sector, GrowableArray<uint32_t>& difatSectors);
    HRESULT LoadFatSector(uint32_t sector);
    HRESULT ReadPendingFatSectors(size_t end);
    HRESULT ListFatSectors(GrowableArray<uint32_t>& difatSectors);
    HRESULT LoadDifatChain(GrowableArray<uint32_t>& difatSectors);
    HRESULT ClaimTableSectors(const GrowableArray<uint32_t>& difatSectors);
    HRESULT CheckDifatChain();
    struct FatGrowthPlan;
    HRESULT AddFatSector();
    HRESULT PlanFatGrowth(FatGrowthPlan& plan);
    HRESULT ApplyFatGrowth(FatGrowthPlan& plan);
    void UndoFatGrowth(const FatGrowthPlan& plan);
    HRESULT WriteDifatBuffer();
    // Sizes the DIFAT buffer to one sector of FREESECT.
    [[nodiscard]] HRESULT ResetDifatBuffer();

    // While the FAT loads: sectors listed and not yet read, adjacent in the
    // file and in memory.
    uint32_t pendingFirst_ = 0;
    uint32_t pendingCount_ = 0;
};

}  // namespace qx
