/*
 * Reports E_NOTIMPL for reading, setting up and writing the header.
 */
#include "compound/compound_file.h"

namespace qx {

HRESULT CompoundFile::ReadHeader() { return E_NOTIMPL; }
HRESULT CompoundFile::InitHeader(uint32_t, uint32_t, uint32_t) { return E_NOTIMPL; }
HRESULT CompoundFile::WriteHeader() { return E_NOTIMPL; }

}  // namespace qx
