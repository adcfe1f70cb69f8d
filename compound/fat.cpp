/*
 * Gives the AllocationTable operations fixed results without touching a sector or a buffer.
 * Reading, writing, loading and growing report E_NOTIMPL, and offsets and shifts are 0.
 * RebuildFreeSectors reports S_OK, having done no work.
 */
#include "compound/fat.h"

#include "compound/compound_file.h"

namespace qx {

HRESULT AllocationTable::ReadSector(uint32_t, void*, ULONG*, uint32_t, uint32_t) {
    return E_NOTIMPL;
}
HRESULT AllocationTable::WriteSector(uint32_t, const void*, ULONG*, uint32_t, uint32_t) {
    return E_NOTIMPL;
}
uint64_t AllocationTable::SectorOffset(uint32_t) const { return 0; }
HRESULT AllocationTable::LoadAllocationTable() { return E_NOTIMPL; }
HRESULT AllocationTable::CreateAllocationTable() { return E_NOTIMPL; }
HRESULT AllocationTable::CheckTableMarks() { return E_NOTIMPL; }
HRESULT AllocationTable::RebuildFreeSectors() { return S_OK; }
void AllocationTable::Reset() {}
uint32_t AllocationTable::UnitShift() const { return 0; }
HRESULT AllocationTable::MakeRoom(uint32_t) { return E_NOTIMPL; }
HRESULT AllocationTable::AddTableSectors(uint32_t) { return E_NOTIMPL; }

}  // namespace qx
