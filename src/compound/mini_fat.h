// The mini allocation table and the mini stream: streams smaller than the
// header's cutoff keep their bytes in mini sectors carved out of the mini
// stream, a chain of regular sectors owned by the root entry. The mini FAT is
// itself stored in a chain of regular sectors named by the header.
#pragma once

#include "compound/chain_table.h"
#include "framework/paged_array.h"

namespace qx {

class MiniAllocationTable : public ChainTable {
public:
    explicit MiniAllocationTable(CompoundFile* owner) : ChainTable(owner) {}

    // One past the highest mini sector whose mini FAT entry is not FREESECT.
    uint32_t& miniSectorCount = unitCount;
    FreeSectorList& freeMiniSectors = freeUnits;
    // The regular sectors of the mini stream in chain order: entry k holds mini
    // sectors k * P to k * P + P - 1, P = sector size / mini sector size.
    PagedArray<uint32_t, 1024> miniStreamMap;
    uint32_t miniStreamSectors = 0;

    HRESULT LoadMiniStream();
    HRESULT RebuildFreeMiniSectors();

    // The regular sector holding mini sector m and the byte offset in it; no
    // range check of its own (callers check m against miniSectorCount).
    void MiniToRegular(uint32_t mini, uint32_t* sector, uint32_t* offset) const;
    // Offset and count both 0 move one whole mini sector. Mini sectors at or
    // past miniSectorCount: E_INVALIDARG. The bytes done are the caller's to check.
    HRESULT ReadMiniSector(uint32_t mini, void* buffer, ULONG* done, uint32_t offset,
                           uint32_t count);
    HRESULT WriteMiniSector(uint32_t mini, const void* buffer, ULONG* done, uint32_t offset,
                            uint32_t count);
    // Moves `count` bytes along the mini chain from `first`, one mini sector
    // per call (a long name's rest lives so). False on any failed or short
    // transfer, or a unit beyond the mini stream.
    bool TransferAlongChain(bool write, uint32_t first, uint8_t* bytes, uint32_t count);
    // Where mini sector m begins in the byte array (m below miniSectorCount).
    uint64_t MiniSectorOffset(uint32_t mini) const;

    uint32_t NextMiniSector(uint32_t mini) const { return NextUnit(mini); }
    HRESULT SetMiniTableEntry(uint32_t mini, uint32_t value) { return SetUnitEntry(mini, value); }
    HRESULT FreeMiniChain(uint32_t first) { return FreeUnitChain(first); }
    HRESULT CutMiniChainAfter(uint32_t last) { return CutUnitChainAfter(last); }
    uint32_t AllocateMiniSectors(uint32_t count) { return AllocateUnits(count); }
    HRESULT AppendMiniSectors(uint32_t last, uint32_t count) { return AppendUnits(last, count); }

    void Reset();

protected:
    uint32_t UnitShift() const override;
    HRESULT MakeRoom(uint32_t units) override;
    HRESULT AddTableSectors(uint32_t missing) override;
    uint64_t UnitLimit() const override;

private:
    uint32_t MiniSectorsPerSector() const;
    HRESULT TransferMiniSector(bool write, uint32_t mini, void* buffer, ULONG* done,
                               uint32_t offset, uint32_t count);
    HRESULT LoadMiniFat();
    HRESULT MapMiniStream();
    bool MapChain(uint32_t first, uint32_t count);
    HRESULT GrowMiniStream(uint32_t miniSectors);
    HRESULT CoverMiniSectors(uint32_t miniSectors);
    HRESULT StartMiniStream(uint32_t needed);
    HRESULT ExtendMiniStream(uint32_t needed);
    HRESULT AppendMiniFatSectors(uint32_t first, uint32_t count);
    HRESULT StartMiniFat(uint32_t sectors);
    HRESULT ExtendMiniFat(uint32_t sectors);
};

}  // namespace qx
