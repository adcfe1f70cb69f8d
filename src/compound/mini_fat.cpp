// The mini FAT and the mini stream: loading both, locating and moving mini
// sectors, and the two ways the mini side grows (the mini stream through the
// FAT, the mini FAT by whole sectors of FREESECT entries).
#include "compound/mini_fat.h"

#include "compound/compound_file.h"
#include "framework/result.h"

namespace qx {

namespace {
uint64_t CeilDiv(uint64_t value, uint64_t divisor) {
    return (value + divisor - 1) / divisor;
}
}  // namespace

void MiniAllocationTable::Reset() {
    ChainTable::Reset();
    miniStreamMap.Reset();
    miniStreamSectors = 0;
}

uint32_t MiniAllocationTable::UnitShift() const {
    return owner_->MiniSectorShift();
}

// The root entry records the mini stream's size in 32 bits: its whole
// sectors stay below 4 GiB.
uint64_t MiniAllocationTable::UnitLimit() const {
    const uint64_t sectors = uint64_t{0xFFFFFFFFu} >> owner_->SectorShift();
    return sectors << (owner_->SectorShift() - owner_->MiniSectorShift());
}

uint32_t MiniAllocationTable::MiniSectorsPerSector() const {
    return 1u << (owner_->SectorShift() - owner_->MiniSectorShift());
}

HRESULT MiniAllocationTable::LoadMiniStream() {
    uint64_t size = 0;
    QX_RETURN_IF_FAILED(owner_->StatSize(&size));
    const uint64_t sectorSize = owner_->SectorSize();
    const uint64_t fileSectors = size < sectorSize ? 0 : (size + sectorSize - 1) / sectorSize - 1;
    const CompoundHeader& header = owner_->header;
    if (header.miniFatSectorCount != 0) {
        if (!IsSectorNumber(header.firstMiniFatSector) ||
            header.miniFatSectorCount >= fileSectors) {
            return HR_INVALID_FORMAT;
        }
        QX_RETURN_IF_FAILED(LoadMiniFat());
    } else if (header.firstMiniFatSector != ENDOFCHAIN) {
        return HR_INVALID_FORMAT;
    }
    return MapMiniStream();
}

// The mini FAT chain, each sector claimed once among the file's metadata.
HRESULT MiniAllocationTable::LoadMiniFat() {
    const CompoundHeader& header = owner_->header;
    AllocationTable& fat = owner_->fat;
    uint32_t sector = header.firstMiniFatSector;
    for (uint32_t k = 0; k < header.miniFatSectorCount; ++k) {
        if (k > 0) sector = fat.NextUnit(sector);
        if (!IsSectorNumber(sector)) return HR_INVALID_FORMAT;
        QX_RETURN_IF_FAILED(owner_->ClaimMetadataSector(sector));
        QX_RETURN_IF_FAILED(owner_->ProbeSector(sector));
        QX_RETURN_IF_FAILED(AppendTableSector(sector));
        ULONG done = 0;
        QX_RETURN_IF_FAILED(fat.ReadSector(sector, tableSectors.Back().entries, &done, 0, 0));
        if (done != owner_->SectorSize()) return E_UNEXPECTED;
    }
    if (fat.NextUnit(sector) != ENDOFCHAIN) return HR_INVALID_FORMAT;
    const uint32_t rootSize = owner_->directory.GetEntry(0).sizeLow;
    QX_RETURN_IF_FAILED(owner_->ReadStaleMiniEnds());
    unitCount = CountUsedUnits();
    const uint64_t inUse = static_cast<uint64_t>(unitCount) << owner_->MiniSectorShift();
    if (inUse > rootSize) return HR_INVALID_FORMAT;
    return S_OK;
}

// The root's chain, continuing the claims of the mini FAT: a sector shared
// with any other metadata is damage. Every mapped sector is claimed once, so
// the map cannot outgrow the loaded FAT. A chain running on past the root's
// size (other writers leave one) is mapped whole: its sectors are the mini
// stream's and no one else's, and the root's size grows to cover them at the
// first change.
HRESULT MiniAllocationTable::MapMiniStream() {
    const DirectoryEntry& root = owner_->directory.GetEntry(0);
    AllocationTable& fat = owner_->fat;
    const uint64_t sectors = CeilDiv(root.sizeLow, owner_->SectorSize());
    if (sectors == 0) return unitCount != 0 ? HR_INVALID_FORMAT : S_OK;
    uint64_t mapped = 0;
    uint32_t sector = root.startSector;
    for (; IsSectorNumber(sector) && sector < fat.unitCount; ++mapped) {
        QX_RETURN_IF_FAILED(owner_->ClaimMetadataSector(sector));
        if (!miniStreamMap.Append(sector)) return E_OUTOFMEMORY;
        sector = fat.NextUnit(sector);
    }
    if (sector != ENDOFCHAIN || mapped < sectors) return HR_INVALID_FORMAT;
    miniStreamSectors = static_cast<uint32_t>(mapped);
    return S_OK;
}

HRESULT MiniAllocationTable::RebuildFreeMiniSectors() {
    return RebuildFreeUnits();
}

void MiniAllocationTable::MiniToRegular(uint32_t mini, uint32_t* sector, uint32_t* offset) const {
    const uint32_t perSector = MiniSectorsPerSector();
    const uint32_t k = mini / perSector;
    // Beyond the map nothing is named: the transfer then refuses the sector.
    *sector = k < miniStreamMap.Size() ? miniStreamMap[k] : FREESECT;
    *offset = (mini % perSector) << owner_->MiniSectorShift();
}

uint64_t MiniAllocationTable::MiniSectorOffset(uint32_t mini) const {
    uint32_t sector = 0;
    uint32_t offset = 0;
    MiniToRegular(mini, &sector, &offset);
    return owner_->fat.SectorOffset(sector) + offset;
}

HRESULT MiniAllocationTable::TransferUnit(bool write, uint32_t mini, void* buffer, ULONG* done,
                                          uint32_t offset, uint32_t count) {
    *done = 0;
    if (mini >= unitCount) return E_INVALIDARG;
    const uint32_t size = owner_->MiniSectorSize();
    if (offset == 0 && count == 0) count = size;
    if (offset > size || count > size - offset) return E_INVALIDARG;
    uint32_t sector = 0;
    uint32_t inSector = 0;
    MiniToRegular(mini, &sector, &inSector);
    // Never 0 and 0 here: the count is at least one mini sector when the
    // offset is 0, so the regular transfer moves exactly what was asked.
    if (count == 0) return S_OK;
    return write ? owner_->fat.WriteSector(sector, buffer, done, inSector + offset, count)
                 : owner_->fat.ReadSector(sector, buffer, done, inSector + offset, count);
}

HRESULT MiniAllocationTable::ReadMiniSector(uint32_t mini, void* buffer, ULONG* done,
                                            uint32_t offset, uint32_t count) {
    return TransferUnit(false, mini, buffer, done, offset, count);
}

HRESULT MiniAllocationTable::WriteMiniSector(uint32_t mini, const void* buffer, ULONG* done,
                                             uint32_t offset, uint32_t count) {
    return TransferUnit(true, mini, const_cast<void*>(buffer), done, offset, count);
}

HRESULT MiniAllocationTable::MakeRoom(uint32_t units) {
    return GrowMiniStream(units);
}

// Appends `count` sectors of the chain from `first` to the map.
HRESULT MiniAllocationTable::MapChain(uint32_t first, uint32_t count) {
    uint32_t sector = first;
    for (uint32_t k = 0; k < count; ++k) {
        if (!miniStreamMap.Append(sector)) return E_OUTOFMEMORY;
        sector = owner_->fat.NextUnit(sector);
    }
    return S_OK;
}

HRESULT MiniAllocationTable::GrowMiniStream(uint32_t miniSectors) {
    const int64_t needed =
        static_cast<int64_t>(CeilDiv(miniSectors, MiniSectorsPerSector())) - miniStreamSectors;
    if (needed <= 0) return CoverMiniSectors(miniSectors);
    return miniStreamSectors == 0 ? StartMiniStream(static_cast<uint32_t>(needed))
                                  : ExtendMiniStream(static_cast<uint32_t>(needed));
}

// Other writers record the root's size as the end of the last mini sector in
// use, while the chain holds whole sectors. A mini sector claimed in that
// slack must lie inside the recorded size, or every reader (this one on the
// next open too) cuts it off; the size then counts the chain's capacity, as
// in the files this library writes.
HRESULT MiniAllocationTable::CoverMiniSectors(uint32_t miniSectors) {
    const DirectoryEntry& root = owner_->directory.GetEntry(0);
    if ((static_cast<uint64_t>(miniSectors) << owner_->MiniSectorShift()) <= root.sizeLow)
        return S_OK;
    return owner_->directory.SetEntryLocation(0, root.startSector,
                                              miniStreamSectors << owner_->SectorShift());
}

HRESULT MiniAllocationTable::StartMiniStream(uint32_t needed) {
    AllocationTable& fat = owner_->fat;
    uint32_t first = FREESECT;
    QX_RETURN_IF_FAILED(fat.AllocateUnits(needed, &first));
    HRESULT result = MapChain(first, needed);
    if (Succeeded(result)) {
        result = owner_->directory.SetEntryLocation(0, first, needed << owner_->SectorShift());
    }
    if (Failed(result)) {
        miniStreamMap.Truncate(0);
        fat.FreeUnitChain(first);
        return result;
    }
    miniStreamSectors = needed;
    return S_OK;
}

HRESULT MiniAllocationTable::ExtendMiniStream(uint32_t needed) {
    AllocationTable& fat = owner_->fat;
    const uint32_t last = miniStreamMap[miniStreamSectors - 1];
    QX_RETURN_IF_FAILED(fat.AppendUnits(last, needed));
    HRESULT result = MapChain(fat.NextUnit(last), needed);
    if (Succeeded(result)) {
        miniStreamSectors += needed;
        result = owner_->directory.SetEntryLocation(0, miniStreamMap[0],
                                                    miniStreamSectors << owner_->SectorShift());
        if (Failed(result)) miniStreamSectors -= needed;
    }
    if (Failed(result)) {
        miniStreamMap.Truncate(miniStreamSectors);
        fat.CutUnitChainAfter(last);
        return result;
    }
    return S_OK;
}

// New mini FAT sectors hold only FREESECT entries; the allocation then claims
// mini sectors from them.
HRESULT MiniAllocationTable::AddTableSectors(uint32_t missing) {
    const uint32_t sectors =
        static_cast<uint32_t>(CeilDiv(missing, owner_->TableEntriesPerSector()));
    return tableSectors.Empty() ? StartMiniFat(sectors) : ExtendMiniFat(sectors);
}

// Table sectors for the chain from `first`, in chain order, each written whole.
HRESULT MiniAllocationTable::AppendMiniFatSectors(uint32_t first, uint32_t count) {
    uint32_t sector = first;
    const size_t from = tableSectors.Size();
    for (uint32_t k = 0; k < count; ++k) {
        QX_RETURN_IF_FAILED(AppendTableSector(sector));
        sector = owner_->fat.NextUnit(sector);
    }
    if (owner_->KeepsMetadataInMemory()) return S_OK;
    for (size_t k = from; k < tableSectors.Size(); ++k) QX_RETURN_IF_FAILED(WriteTableSector(k));
    return S_OK;
}

HRESULT MiniAllocationTable::StartMiniFat(uint32_t sectors) {
    AllocationTable& fat = owner_->fat;
    CompoundHeader& header = owner_->header;
    uint32_t first = FREESECT;
    QX_RETURN_IF_FAILED(fat.AllocateUnits(sectors, &first));
    HRESULT result = AppendMiniFatSectors(first, sectors);
    bool headerWritten = false;
    if (Succeeded(result)) {
        header.firstMiniFatSector = first;
        header.miniFatSectorCount = sectors;
        if (!owner_->KeepsMetadataInMemory()) {
            headerWritten = true;
            result = owner_->WriteHeader();
        }
    }
    if (Failed(result)) {
        header.firstMiniFatSector = ENDOFCHAIN;
        header.miniFatSectorCount = 0;
        if (headerWritten) owner_->WriteHeader();  // a short write may have left part of it
        TruncateTableSectors(0);
        fat.FreeUnitChain(first);
        return result;
    }
    return S_OK;
}

HRESULT MiniAllocationTable::ExtendMiniFat(uint32_t sectors) {
    AllocationTable& fat = owner_->fat;
    CompoundHeader& header = owner_->header;
    const size_t oldCount = tableSectors.Size();
    const uint32_t last = tableSectors.Back().sector;
    QX_RETURN_IF_FAILED(fat.AppendUnits(last, sectors));
    HRESULT result = AppendMiniFatSectors(fat.NextUnit(last), sectors);
    bool headerWritten = false;
    const uint32_t oldHeaderCount = header.miniFatSectorCount;
    if (Succeeded(result)) {
        header.miniFatSectorCount = static_cast<uint32_t>(tableSectors.Size());
        if (!owner_->KeepsMetadataInMemory()) {
            headerWritten = true;
            result = owner_->WriteHeader();
        }
    }
    if (Failed(result)) {
        header.miniFatSectorCount = oldHeaderCount;
        if (headerWritten) owner_->WriteHeader();
        TruncateTableSectors(oldCount);
        fat.CutUnitChainAfter(last);
        return result;
    }
    return S_OK;
}

}  // namespace qx
