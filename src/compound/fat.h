// The file allocation table: sector transfers through the byte array, the FAT
// held whole in memory, its DIFAT, and the chain operations over regular
// sectors. Sector n lies at byte (n + 1) * sector size of the byte array.
#pragma once

#include "compound/chain_table.h"

namespace qx {

class AllocationTable : public ChainTable {
public:
    explicit AllocationTable(CompoundFile* owner) : ChainTable(owner) {}

    // While loading: the whole sectors the byte array holds behind the header.
    // After loading: one past the highest sector whose FAT entry is not FREESECT.
    uint32_t& sectorCount = unitCount;
    FreeSectorList& freeSectors = freeUnits;

    // The last DIFAT sector (all FREESECT, ENDOFCHAIN and 0 when there is none).
    GrowableArray<uint32_t> difatBuffer;
    uint32_t difatSector = ENDOFCHAIN;
    uint32_t difatUsed = 0;

    // Offset and count both 0 move the whole sector; otherwise `count` bytes
    // from `offset` within it. Sectors at or past sectorCount: E_INVALIDARG.
    // The bytes done are the caller's to check.
    HRESULT ReadSector(uint32_t sector, void* buffer, ULONG* done, uint32_t offset, uint32_t count);
    HRESULT WriteSector(uint32_t sector, const void* buffer, ULONG* done, uint32_t offset,
                        uint32_t count);
    // Where sector n begins in the byte array.
    uint64_t SectorOffset(uint32_t sector) const;

    HRESULT LoadAllocationTable();
    HRESULT CreateAllocationTable();
    HRESULT CheckTableMarks();
    HRESULT RebuildFreeSectors();

    // FREESECT beyond the loaded table.
    uint32_t NextSector(uint32_t sector) const { return NextUnit(sector); }
    HRESULT SetTableEntry(uint32_t sector, uint32_t value) { return SetUnitEntry(sector, value); }
    // Frees a chain; stops at a sector outside the table or one whose entry is
    // already free (or a table mark), so a damaged chain frees each sector once.
    HRESULT FreeChain(uint32_t first) { return FreeUnitChain(first); }
    HRESULT CutChainAfter(uint32_t last) { return CutUnitChainAfter(last); }
    // First sector of a new chain of exactly `count` sectors, or 0xFFFFFFFF.
    uint32_t AllocateSectors(uint32_t count) { return AllocateUnits(count); }
    HRESULT AppendSectors(uint32_t last, uint32_t count) { return AppendUnits(last, count); }

    void Reset();

protected:
    uint32_t UnitShift() const override;
    HRESULT MakeRoom(uint32_t units) override;
    HRESULT AddTableSectors(uint32_t missing) override;

private:
    HRESULT TransferSector(bool write, uint32_t sector, void* buffer, ULONG* done, uint32_t offset,
                           uint32_t count);
    HRESULT ReadWholeSector(uint32_t sector, void* buffer);
    HRESULT WriteWholeSector(uint32_t sector, const void* buffer);
    HRESULT LoadDifatSector(uint32_t sector, GrowableArray<uint32_t>& difatSectors);
    HRESULT LoadFatSector(uint32_t sector);
    HRESULT LoadDifatChain(GrowableArray<uint32_t>& difatSectors);
    HRESULT ClaimTableSectors(const GrowableArray<uint32_t>& difatSectors);
    HRESULT CheckDifatChain();
    HRESULT AddFatSector();
    HRESULT WriteDifatBuffer();
    bool ResetDifatBuffer();
};

}  // namespace qx
