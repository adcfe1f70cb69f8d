/*
 * Builds a CompoundFile around its two allocation tables and its directory, and gives up its byte
 * array at the end. Opening, creating, reading and writing all report E_NOTIMPL.
 */
#include "compound/compound_file.h"

namespace qx {

// The members receive a pointer to an object still under construction.
CompoundFile::CompoundFile() : fat(this), miniFat(this), directory(this) {}
CompoundFile::~CompoundFile() {
    // Gives back one reference, if an array was ever set.
    if (lockBytes) lockBytes->Release();
}
HRESULT CompoundFile::Open(IUnknown*, uint32_t) { return E_NOTIMPL; }
HRESULT CompoundFile::Create(IUnknown*, uint32_t, uint32_t, uint32_t, uint32_t) {
    return E_NOTIMPL;
}
HRESULT CompoundFile::FinishOpen() { return E_NOTIMPL; }
HRESULT CompoundFile::ReadAt(uint64_t, void*, ULONG, ULONG*) { return E_NOTIMPL; }
HRESULT CompoundFile::WriteAt(uint64_t, const void*, ULONG, ULONG*) { return E_NOTIMPL; }
HRESULT CompoundFile::SetSize(uint64_t) { return E_NOTIMPL; }
HRESULT CompoundFile::StatSize(uint64_t*) { return E_NOTIMPL; }
bool CompoundFile::ClaimMetadataSector(uint32_t) { return false; }
void CompoundFile::Bind(IUnknown*, uint32_t) {}
void CompoundFile::ResetTables() {}

}  // namespace qx
