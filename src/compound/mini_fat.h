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

    // The regular sectors of the mini stream in chain order: entry k holds mini
    // sectors k * P to k * P + P - 1, P = sector size / mini sector size.
    PagedArray<uint32_t, 1024> miniStreamMap;
    uint32_t miniStreamSectors = 0;

    HRESULT LoadMiniStream();
    HRESULT RebuildFreeMiniSectors();

    // The regular sector holding mini sector m and the byte offset in it; no
    // range check of its own (callers check m against unitCount).
    void MiniToRegular(uint32_t mini, uint32_t* sector, uint32_t* offset) const;
    // As TransferUnit.
    HRESULT ReadMiniSector(uint32_t mini, void* buffer, ULONG* done, uint32_t offset,
                           uint32_t count);
    HRESULT WriteMiniSector(uint32_t mini, const void* buffer, ULONG* done, uint32_t offset,
                            uint32_t count);
    // Moves `count` bytes along the mini chain from `first`, one mini sector
    // per call (a long name's rest lives so): the failure of a transfer
    // (E_UNEXPECTED for a short one), HR_FILE_CORRUPT when the chain leaves
    // the mini stream first. After each piece, `moved(bytes so far)` may end
    // the walk early by returning true.
    template <typename Moved>
    HRESULT TransferAlongChain(bool write, uint32_t first, uint8_t* bytes, uint32_t count,
                               Moved&& moved);
    HRESULT TransferAlongChain(bool write, uint32_t first, uint8_t* bytes, uint32_t count) {
        return TransferAlongChain(write, first, bytes, count, [](uint32_t) { return false; });
    }
    // Where mini sector m begins in the byte array (m below unitCount).
    uint64_t MiniSectorOffset(uint32_t mini) const;

    void Reset();

    uint32_t UnitShift() const override;
    HRESULT TransferUnit(bool write, uint32_t mini, void* buffer, ULONG* done, uint32_t offset,
                         uint32_t count) override;

protected:
    HRESULT MakeRoom(uint32_t units) override;
    HRESULT AddTableSectors(uint32_t missing) override;
    uint64_t UnitLimit() const override;

private:
    uint32_t MiniSectorsPerSector() const;
    HRESULT LoadMiniFat();
    HRESULT MapMiniStream();
    HRESULT MapChain(uint32_t first, uint32_t count);
    HRESULT GrowMiniStream(uint32_t miniSectors);
    HRESULT CoverMiniSectors(uint32_t miniSectors);
    HRESULT StartMiniStream(uint32_t needed);
    HRESULT ExtendMiniStream(uint32_t needed);
    HRESULT AppendMiniFatSectors(uint32_t first, uint32_t count);
    HRESULT StartMiniFat(uint32_t sectors);
    HRESULT ExtendMiniFat(uint32_t sectors);
};

template <typename Moved>
HRESULT MiniAllocationTable::TransferAlongChain(bool write, uint32_t first, uint8_t* bytes,
                                                uint32_t count, Moved&& moved) {
    const uint32_t miniSize = 1u << UnitShift();
    uint32_t unit = first;
    for (uint32_t offset = 0; offset < count; offset += miniSize) {
        if (unit >= unitCount) return HR_FILE_CORRUPT;
        const uint32_t piece = count - offset < miniSize ? count - offset : miniSize;
        ULONG done = 0;
        const HRESULT transferred = TransferUnit(write, unit, bytes + offset, &done, 0, piece);
        if (Failed(transferred)) return transferred;
        if (done != piece) return E_UNEXPECTED;
        if (moved(offset + piece)) return S_OK;
        unit = NextUnit(unit);
    }
    return S_OK;
}

}  // namespace qx
