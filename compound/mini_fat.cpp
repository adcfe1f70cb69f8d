/*
 * Gives the MiniAllocationTable operations fixed results; reads and writes report E_NOTIMPL and
 * leave the caller's buffer and count alone.
 */
#include "compound/mini_fat.h"

#include "compound/compound_file.h"

namespace qx {

HRESULT MiniAllocationTable::LoadMiniStream() { return E_NOTIMPL; }
HRESULT MiniAllocationTable::RebuildFreeMiniSectors() { return S_OK; }
// Sets both outputs whatever the input, so neither pointer may be null. Callers can tell from
// FREESECT that there is no sector to use.
void MiniAllocationTable::MiniToRegular(uint32_t, uint32_t* sector, uint32_t* offset) const {
    *sector = FREESECT;
    *offset = 0;
}
HRESULT MiniAllocationTable::ReadMiniSector(uint32_t, void*, ULONG*, uint32_t, uint32_t) {
    return E_NOTIMPL;
}
HRESULT MiniAllocationTable::WriteMiniSector(uint32_t, const void*, ULONG*, uint32_t, uint32_t) {
    return E_NOTIMPL;
}
uint64_t MiniAllocationTable::MiniSectorOffset(uint32_t) const { return 0; }
void MiniAllocationTable::Reset() {}
uint32_t MiniAllocationTable::UnitShift() const { return 0; }
HRESULT MiniAllocationTable::MakeRoom(uint32_t) { return E_NOTIMPL; }
HRESULT MiniAllocationTable::AddTableSectors(uint32_t) { return E_NOTIMPL; }

}  // namespace qx
