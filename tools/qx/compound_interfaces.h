// The compound-file interfaces qx drives: ICompoundFileOpen, which binds a
// byte array to a CompoundFileSystem, and IFileSystemStorage, which reads an
// element's class id and state bits.
#pragma once

#include "qx/qx.h"

#if __has_include("qx/compound.h")
#include "qx/compound.h"
#else
namespace qx {

// Declares abstract interfaces for use when qx/compound.h is not found. Calls go through virtual
// slots laid out in declaration order after those of IUnknown, so order and signatures must match
// the library's: a mismatch still compiles, then reaches the wrong method.
inline constexpr IID IID_ICompoundFileOpen = {
    0x58E458DB, 0x6FD0, 0x41E6, {0x89, 0xDC, 0xE2, 0xC2, 0xFB, 0xA8, 0x3C, 0xA3}};

class ICompoundFileOpen : public IUnknown {
public:
    virtual HRESULT QX_STDCALL Open(ILockBytes* bytes, uint32_t access, uint32_t reserved,
                                    uint32_t inMemoryMetadata) = 0;
    // The two shifts are exponents, not sizes: 9 means sectors of 1 << 9 = 512 bytes, 6 means mini
    // sectors of 64. The cutoff is a size in bytes.
    virtual HRESULT QX_STDCALL Create(ILockBytes* bytes, uint32_t access, uint32_t reserved,
                                      uint32_t sectorShift, uint32_t miniSectorShift,
                                      uint32_t miniStreamCutoff, uint32_t inMemoryMetadata) = 0;
};

class IFileSystemStorage : public IUnknown {
public:
    virtual HRESULT QX_STDCALL GetClassId(const char16_t* path, CLSID* clsid) = 0;
    virtual HRESULT QX_STDCALL SetClassId(const char16_t* path, const CLSID* clsid) = 0;
    virtual HRESULT QX_STDCALL GetStateBits(const char16_t* path, uint32_t* bits) = 0;
    virtual HRESULT QX_STDCALL SetStateBits(const char16_t* path, uint32_t value,
                                            uint32_t mask) = 0;
    // Keeps its slot even if no caller takes narrow paths, since removing it would move
    // CreateSubViewW up by one.
    virtual HRESULT QX_STDCALL CreateSubViewA(const char* path, IFileSystem** view) = 0;
    virtual HRESULT QX_STDCALL CreateSubViewW(const char16_t* path, IFileSystem** view) = 0;
};

}  // namespace qx
#endif
