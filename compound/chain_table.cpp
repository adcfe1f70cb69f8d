/*
 * Answers each ChainTable operation with a fixed result and neither reads nor changes any state.
 * Lookups and allocations give FREESECT, sizes and counts give 0, and operations that report an
 * HRESULT give E_NOTIMPL. The exception is FreeUnitChain, which reports S_OK, so a caller cannot
 * take that as proof that entries changed.
 */
#include "compound/chain_table.h"

#include "compound/compound_file.h"

namespace qx {

uint64_t ChainTable::TableCapacity() const { return 0; }
void ChainTable::Reset() {}
uint32_t ChainTable::NextUnit(uint32_t) const { return FREESECT; }
HRESULT ChainTable::SetUnitEntry(uint32_t, uint32_t) { return E_NOTIMPL; }
HRESULT ChainTable::FreeUnitChain(uint32_t) { return S_OK; }
HRESULT ChainTable::CutUnitChainAfter(uint32_t) { return E_NOTIMPL; }
uint32_t ChainTable::AllocateUnits(int32_t) { return FREESECT; }
HRESULT ChainTable::AppendUnits(uint32_t, int32_t) { return E_NOTIMPL; }
void ChainTable::RebuildFreeUnits() {}
uint32_t ChainTable::CountUsedUnits() const { return 0; }
bool ChainTable::AppendTableSector(uint32_t) { return false; }
void ChainTable::TruncateTableSectors(size_t) {}
HRESULT ChainTable::WriteTableSector(size_t) { return E_NOTIMPL; }
uint32_t ChainTable::UnitShift() const { return 0; }
HRESULT ChainTable::MakeRoom(uint32_t) { return E_NOTIMPL; }
HRESULT ChainTable::AddTableSectors(uint32_t) { return E_NOTIMPL; }

}  // namespace qx
