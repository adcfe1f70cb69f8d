// ILockBytes, the standard byte-array interface through which the compound file
// engine reads and writes a compound file, and its STATSTG record.
#pragma once

#include "qx/unknown.h"

namespace qx {

inline constexpr IID IID_ILockBytes = {0x0000000A, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

constexpr uint32_t STGTY_STORAGE = 1;
constexpr uint32_t STGTY_STREAM = 2;
constexpr uint32_t STGTY_LOCKBYTES = 3;
constexpr uint32_t STATFLAG_DEFAULT = 0;
constexpr uint32_t STATFLAG_NONAME = 1;

// Layout of the standard STATSTG: 72 bytes on i686, 80 on x86_64 (the name
// pointer grows and the size moves to offset 16).
struct STATSTG {
    char16_t* name;
    uint32_t type;
    uint64_t size;
    FileTime modificationTime;
    FileTime creationTime;
    FileTime accessTime;
    uint32_t mode;
    uint32_t locksSupported;
    CLSID clsid;
    uint32_t stateBits;
    uint32_t reserved;
};
#if defined(__i386__)
static_assert(sizeof(STATSTG) == 72 && offsetof(STATSTG, size) == 8, "STATSTG layout (i686)");
#else
static_assert(sizeof(STATSTG) == 80 && offsetof(STATSTG, size) == 16, "STATSTG layout (x86_64)");
#endif

class ILockBytes : public IUnknown {
public:
    virtual HRESULT QX_STDCALL ReadAt(uint64_t offset, void* buffer, ULONG count, ULONG* read) = 0;
    virtual HRESULT QX_STDCALL WriteAt(uint64_t offset, const void* buffer, ULONG count,
                                       ULONG* written) = 0;
    virtual HRESULT QX_STDCALL Flush() = 0;
    virtual HRESULT QX_STDCALL SetSize(uint64_t size) = 0;
    virtual HRESULT QX_STDCALL LockRegion(uint64_t offset, uint64_t count, uint32_t lockType) = 0;
    virtual HRESULT QX_STDCALL UnlockRegion(uint64_t offset, uint64_t count, uint32_t lockType) = 0;
    virtual HRESULT QX_STDCALL Stat(STATSTG* stat, uint32_t flag) = 0;
};

}  // namespace qx
