// The host services the stream and byte-array classes lean on: an object
// factory reached through the context given to Initialize, a companion object
// every stream aggregates (its property bag holds the stream's file system and
// path), and a source of items for the copy-on-write stream. The host
// implements these; the library calls only the slots declared here.
#pragma once

#include "qx/stream.h"
#include "qx/unknown.h"

namespace qx {

inline constexpr IID IID_IHostContext = {
    0xF4447B2E, 0x89C7, 0x4180, {0xA2, 0xC6, 0x39, 0x0A, 0x7E, 0x53, 0x90, 0x65}};
inline constexpr IID IID_IHostObjectFactory = {
    0x5220C9AC, 0x0D9E, 0x4F27, {0xA6, 0x60, 0xDD, 0x09, 0x70, 0xC4, 0xF8, 0x00}};
inline constexpr IID IID_IHostPropertyBag = {
    0xDF343B0B, 0xD142, 0x4E3C, {0xBE, 0x9C, 0x02, 0xBB, 0xED, 0x29, 0xD2, 0x7E}};
inline constexpr IID IID_IItemSource = {
    0x6109D478, 0x29F2, 0x4A95, {0x8C, 0x66, 0x9F, 0xA3, 0xA9, 0x83, 0x1D, 0x6A}};

// The service GetService is asked for; the answer offers IHostObjectFactory.
inline constexpr GUID SERVICE_OBJECT_FACTORY = {
    0x18A4BE9F, 0x3C84, 0x4D46, {0xB1, 0xE1, 0xB3, 0x14, 0x79, 0x5C, 0x56, 0xA0}};
// The class of the companion every stream object aggregates.
inline constexpr CLSID HOST_COMPANION_CLASS = {
    0xED20E0E5, 0x2357, 0x4825, {0xB3, 0xFA, 0x19, 0x8A, 0xEC, 0x67, 0x4E, 0x81}};

// Property keys of the companion's bag.
// VT_UNKNOWN: the file system the stream opens its file through.
inline constexpr GUID PROP_FILE_SYSTEM = {
    0x2EB52B37, 0x7A5A, 0x4ECF, {0x80, 0xFC, 0x33, 0xF8, 0x00, 0xA4, 0xD8, 0x15}};
// VT_LPSTR or VT_LPWSTR: the path of the stream's file.
inline constexpr GUID PROP_FILE_PATH = {
    0x4481AD4E, 0x7BD7, 0x4D7B, {0xB7, 0x0D, 0x90, 0xA9, 0xBE, 0x55, 0x51, 0x53}};
// Reset to a VT_LPSTR with a null text at every open.
inline constexpr GUID PROP_SECONDARY_NAME = {
    0x47F7E002, 0xC0D8, 0x405F, {0xA3, 0xD8, 0x77, 0x60, 0xE7, 0xB0, 0x0F, 0x6D}};
// VT_UI4, read by FileLockBytes when a stream is attached: non-zero uses the
// stream's own size instead of a tracked one.
inline constexpr GUID PROP_EXACT_SIZE = {
    0x33550E8F, 0xE510, 0x44DE, {0xB8, 0x34, 0x88, 0x41, 0x41, 0x56, 0x4C, 0xBB}};

// The property value types the library reads and writes.
constexpr uint16_t VT_EMPTY = 0;
constexpr uint16_t VT_UNKNOWN = 13;
constexpr uint16_t VT_UI4 = 19;
constexpr uint16_t VT_LPSTR = 30;
constexpr uint16_t VT_LPWSTR = 31;

// A property value: the standard PROPVARIANT as far as the library uses it,
// 16 bytes on both builds (a pointer fits the 8-byte value).
struct PROPVARIANT {
    uint16_t vt;
    uint16_t reserved1;
    uint16_t reserved2;
    uint16_t reserved3;
    union {
        uint32_t ulVal;
        IUnknown* punkVal;
        char* pszVal;
        char16_t* pwszVal;
        uint64_t uhVal;
    };
};
static_assert(sizeof(PROPVARIANT) == 16 && offsetof(PROPVARIANT, ulVal) == 8, "PROPVARIANT layout");

// Slots 3 to 5 belong to the host; the library calls only GetService.
class IHostContext : public IUnknown {
public:
    virtual HRESULT QX_STDCALL Reserved1() = 0;
    virtual HRESULT QX_STDCALL Reserved2() = 0;
    virtual HRESULT QX_STDCALL Reserved3() = 0;
    virtual HRESULT QX_STDCALL GetService(const GUID& service, IUnknown** out) = 0;
};

class IHostObjectFactory : public IUnknown {
public:
    // With a non-null outer the interface asked for must be IUnknown, and the
    // answer is the new object's inner (non-delegating) IUnknown.
    virtual HRESULT QX_STDCALL CreateObject(IUnknown* context, const CLSID& clsid, IUnknown* outer,
                                            const IID& iid, void** out) = 0;
};

class IHostPropertyBag : public IUnknown {
public:
    // Stores a copy of the value (texts included); VT_EMPTY removes the key.
    virtual HRESULT QX_STDCALL SetProperty(const GUID& key, const PROPVARIANT* value) = 0;
    // A pointer to the stored value, valid until the key is set again;
    // HR_NOT_FOUND for a key without a value.
    virtual HRESULT QX_STDCALL GetProperty(const GUID& key, const PROPVARIANT** value) = 0;
};

// A host-side collection of items addressed by number.
class IItemSource : public IUnknown {
public:
    virtual HRESULT QX_STDCALL GetItemCount(uint32_t* count) = 0;
    virtual HRESULT QX_STDCALL GetItemSize(uint32_t item, uint32_t* size) = 0;
    virtual HRESULT QX_STDCALL ReadItemAt(uint32_t item, uint32_t offset, void* buffer,
                                          uint32_t count, uint32_t* read) = 0;
    // Writes every byte of the item into *stream at its position; succeeds only
    // when all were written.
    virtual HRESULT QX_STDCALL CopyItemTo(uint32_t item, IFileStream** stream) = 0;
};

}  // namespace qx
