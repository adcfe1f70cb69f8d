// The interfaces a compound file system offers beyond IFileSystem: binding a
// byte array (ICompoundFileOpen) and the storage-only entry data and sub-views
// (IFileSystemStorage).
#pragma once

#include "qx/filesystem.h"
#include "qx/lockbytes.h"

namespace qx {

inline constexpr IID IID_ICompoundFileOpen = {
    0x58E458DB, 0x6FD0, 0x41E6, {0x89, 0xDC, 0xE2, 0xC2, 0xFB, 0xA8, 0x3C, 0xA3}};

// Binds a compound file system to the byte array its file lives in. The
// access mask and the reserved word have no effect. A second Open or Create
// on a bound object is refused (E_UNEXPECTED) and the bound file stays.
class ICompoundFileOpen : public IUnknown {
public:
    virtual HRESULT QX_STDCALL Open(IUnknown* byteArray, uint32_t access, uint32_t reserved,
                                    uint32_t inMemoryMetadata) = 0;
    // Sector shift 9 gives 512-byte sectors, 12 gives 4096; mini sector
    // shift 6 gives 64-byte mini sectors; the cutoff is 4096 in standard files.
    virtual HRESULT QX_STDCALL Create(IUnknown* byteArray, uint32_t access, uint32_t reserved,
                                      uint32_t sectorShift, uint32_t miniSectorShift,
                                      uint32_t miniStreamCutoff, uint32_t inMemoryMetadata) = 0;
};

// What only a compound file has: the class identifier and state bits of every
// storage and stream, and file systems rooted at one storage. A null path
// names the root storage.
class IFileSystemStorage : public IUnknown {
public:
    virtual HRESULT QX_STDCALL GetClassId(const char16_t* path, CLSID* classId) = 0;
    virtual HRESULT QX_STDCALL SetClassId(const char16_t* path, const CLSID* classId) = 0;
    virtual HRESULT QX_STDCALL GetStateBits(const char16_t* path, uint32_t* stateBits) = 0;
    virtual HRESULT QX_STDCALL SetStateBits(const char16_t* path, uint32_t value,
                                            uint32_t mask) = 0;
    virtual HRESULT QX_STDCALL CreateSubViewA(const char* path, IFileSystem** view) = 0;
    virtual HRESULT QX_STDCALL CreateSubViewW(const char16_t* path, IFileSystem** view) = 0;
};

}  // namespace qx
