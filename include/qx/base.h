// Fundamental types of the QX binary interface: HRESULT, GUID, the calling
// convention, and the status values every interface returns.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && defined(__i386__)
#define QX_STDCALL __stdcall
#else
#define QX_STDCALL
#endif

namespace qx {

typedef int32_t HRESULT;
typedef uint32_t ULONG;
typedef int32_t BOOL;

struct GUID {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");

typedef GUID IID;
typedef GUID CLSID;

// Identifiers are compared as four 32-bit words, as the class table does.
inline bool IsEqualGuid(const GUID& a, const GUID& b) {
    const uint32_t* x = reinterpret_cast<const uint32_t*>(&a);
    const uint32_t* y = reinterpret_cast<const uint32_t*>(&b);
    return x[0] == y[0] && x[1] == y[1] && x[2] == y[2] && x[3] == y[3];
}

// A file time: 100-ns intervals since 1601-01-01 UTC, low half first.
struct FileTime {
    uint32_t low;
    uint32_t high;
};
static_assert(sizeof(FileTime) == 8, "FILETIME is 8 bytes");

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT STG_E_UNIMPLEMENTEDFUNCTION = static_cast<HRESULT>(0x800300FEu);

// HRESULT_FROM_WIN32 of the Windows error codes the library reports.
constexpr HRESULT HResultFromWin32(uint32_t error) {
    return static_cast<HRESULT>(error == 0 ? 0u : (0x80070000u | (error & 0xFFFFu)));
}
constexpr HRESULT HR_FILE_NOT_FOUND = HResultFromWin32(2);      // 0x80070002
constexpr HRESULT HR_PATH_NOT_FOUND = HResultFromWin32(3);      // 0x80070003
constexpr HRESULT HR_INVALID_FORMAT = HResultFromWin32(11);     // 0x8007000B
constexpr HRESULT HR_NO_MORE_FILES = HResultFromWin32(18);      // 0x80070012
constexpr HRESULT HR_SHARING_VIOLATION = HResultFromWin32(32);  // 0x80070020
constexpr HRESULT HR_FILE_EXISTS = HResultFromWin32(80);        // 0x80070050
constexpr HRESULT HR_ALREADY_EXISTS = HResultFromWin32(183);    // 0x800700B7
constexpr HRESULT HR_FILE_TOO_LARGE = HResultFromWin32(223);    // 0x800700DF
constexpr HRESULT HR_MORE_DATA = HResultFromWin32(234);         // 0x800700EA

inline bool Succeeded(HRESULT hr) {
    return hr >= 0;
}
inline bool Failed(HRESULT hr) {
    return hr < 0;
}

}  // namespace qx
