// IRegistry, IRegistryEx and IHiveLoader: registry keys and values in the shape
// of the Windows registry functions, and the mounting of the hives the
// platform's hive list names.
#pragma once

#include "qx/filesystem.h"

namespace qx {

// Defines the binary contract for a registry: numeric key handles, Windows-valued constants and
// three separate interfaces. A caller starts at a predefined root, opens or creates a key to
// receive a handle, uses that handle to query, enumerate or change values, and gives it back with
// RegCloseKey. Outcomes are HRESULTs, with Win32 codes wrapped by HResultFromWin32, rather than
// the raw codes the Windows functions return. Deleting whole trees and mounting hives sit behind
// their own identifiers, so callers must query for them.
inline constexpr IID IID_IRegistry = {
    0xFB0365ED, 0x4E70, 0x41A2, {0xAD, 0x94, 0x88, 0xE6, 0x6F, 0x41, 0x07, 0xBF}};
inline constexpr IID IID_IRegistryEx = {
    0xBE125343, 0x5C1C, 0x408C, {0x90, 0xF8, 0x38, 0xA7, 0xFA, 0xB1, 0x79, 0xFC}};
inline constexpr IID IID_IHiveLoader = {
    0xCCC5DDC6, 0x09D7, 0x41BF, {0x9C, 0x94, 0x9D, 0x66, 0xE7, 0x62, 0x8F, 0xCE}};

// A predefined root (top four bits 8, the low four select the slot) or a key
// handle the registry handed out.
typedef uint32_t RegistryKeyHandle;

constexpr RegistryKeyHandle HKEY_CLASSES_ROOT = 0x80000000u;
constexpr RegistryKeyHandle HKEY_CURRENT_USER = 0x80000001u;
// For example, 0x80000002 has 8 in its top four bits and selects slot 2. On 64-bit Windows the
// same root is a sign-extended pointer, whose low 32 bits give this value.
constexpr RegistryKeyHandle HKEY_LOCAL_MACHINE = 0x80000002u;
constexpr RegistryKeyHandle HKEY_USERS = 0x80000003u;

constexpr uint32_t KEY_QUERY_VALUE = 0x1;
constexpr uint32_t KEY_SET_VALUE = 0x2;
constexpr uint32_t KEY_CREATE_SUB_KEY = 0x4;
constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x8;
// Contains KEY_QUERY_VALUE and KEY_ENUMERATE_SUB_KEYS, plus the bits 0x20000 and 0x10.
constexpr uint32_t KEY_READ = 0x20019;
// Contains KEY_SET_VALUE and KEY_CREATE_SUB_KEY, and shares 0x20000 with KEY_READ. KEY_READ &
// KEY_WRITE is therefore non-zero, so a check for write access must test the two specific bits or
// compare the whole mask.
constexpr uint32_t KEY_WRITE = 0x20006;
constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// Zero cannot be found with a mask; a key is non-volatile when the REG_OPTION_VOLATILE bit is
// absent.
constexpr uint32_t REG_OPTION_NON_VOLATILE = 0;
constexpr uint32_t REG_OPTION_VOLATILE = 1;
// Both dispositions are non-zero, so compare for equality; a plain truth test cannot tell a new
// key from an existing one.
constexpr uint32_t REG_CREATED_NEW_KEY = 1;
constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;

constexpr uint32_t REG_NONE = 0;
// In the Windows convention text data is sized in bytes with its terminator: "abc" takes 4 bytes
// in the A form and 8 in the W form.
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
// In the Windows convention each string ends in a null and one more null ends the list: "a" and
// "b" take five characters, 10 bytes in the W form.
constexpr uint32_t REG_MULTI_SZ = 7;
constexpr uint32_t REG_QWORD = 11;

// Negative like every wrapped error, so Failed() is true for it. An enumeration loop must separate
// this normal end from real failures.
constexpr HRESULT HR_NO_MORE_ITEMS = HResultFromWin32(259);  // 0x80070103
constexpr HRESULT HR_KEY_DELETED = HResultFromWin32(1018);   // 0x800703FA

// The method order is the virtual table order and must stay fixed. The five query, enumerate and
// set methods come as a block of A forms followed by a block of W forms, unlike the paired open
// and create methods.
class IRegistry : public IUnknown {
public:
    virtual HRESULT QX_STDCALL RegOpenKeyExA(RegistryKeyHandle key, const char* subKey,
                                             uint32_t options, uint32_t access,
                                             RegistryKeyHandle* result) = 0;
    virtual HRESULT QX_STDCALL RegOpenKeyExW(RegistryKeyHandle key, const char16_t* subKey,
                                             uint32_t options, uint32_t access,
                                             RegistryKeyHandle* result) = 0;
    // The new handle and the created-or-opened answer come back through the last two pointers,
    // since the return value carries only the status.
    virtual HRESULT QX_STDCALL RegCreateKeyExA(RegistryKeyHandle key, const char* subKey,
                                               uint32_t reserved, const char* className,
                                               uint32_t options, uint32_t access,
                                               SecurityAttributes* security,
                                               RegistryKeyHandle* result,
                                               uint32_t* disposition) = 0;
    virtual HRESULT QX_STDCALL RegCreateKeyExW(RegistryKeyHandle key, const char16_t* subKey,
                                               uint32_t reserved, const char16_t* className,
                                               uint32_t options, uint32_t access,
                                               SecurityAttributes* security,
                                               RegistryKeyHandle* result,
                                               uint32_t* disposition) = 0;
    virtual HRESULT QX_STDCALL RegCloseKey(RegistryKeyHandle key) = 0;
    // The Windows function of this name refuses a key that still has subkeys; removing a whole
    // branch has its own method in IRegistryEx.
    virtual HRESULT QX_STDCALL RegDeleteKeyA(RegistryKeyHandle key, const char* subKey) = 0;
    virtual HRESULT QX_STDCALL RegDeleteValueA(RegistryKeyHandle key, const char* valueName) = 0;
    virtual HRESULT QX_STDCALL RegDeleteKeyW(RegistryKeyHandle key, const char16_t* subKey) = 0;
    virtual HRESULT QX_STDCALL RegDeleteValueW(RegistryKeyHandle key,
                                               const char16_t* valueName) = 0;
    // In the Windows function the maximum name lengths leave out the terminating null, so a buffer
    // sized from them needs one character more.
    virtual HRESULT QX_STDCALL RegQueryInfoKeyA(
        RegistryKeyHandle key, char* className, uint32_t* classLength, uint32_t* reserved,
        uint32_t* subKeys, uint32_t* maxSubKeyLength, uint32_t* maxClassLength, uint32_t* values,
        uint32_t* maxValueNameLength, uint32_t* maxValueLength, uint32_t* securityDescriptorSize,
        FileTime* lastWriteTime) = 0;
    // An index is a position, not an identity, so deleting keys during a walk can shift those that
    // follow. In the Windows convention nameLength goes in as capacity and comes back as length:
    // after "Run" it holds 3, so reset it before each call.
    virtual HRESULT QX_STDCALL RegEnumKeyExA(RegistryKeyHandle key, uint32_t index, char* name,
                                             uint32_t* nameLength, uint32_t* reserved,
                                             char* className, uint32_t* classLength,
                                             FileTime* lastWriteTime) = 0;
    virtual HRESULT QX_STDCALL RegEnumValueA(RegistryKeyHandle key, uint32_t index, char* valueName,
                                             uint32_t* valueNameLength, uint32_t* reserved,
                                             uint32_t* type, uint8_t* data,
                                             uint32_t* dataLength) = 0;
    // Data is untyped bytes, and dataLength counts bytes, not characters, in the W form too.
    virtual HRESULT QX_STDCALL RegQueryValueExA(RegistryKeyHandle key, const char* valueName,
                                                uint32_t* reserved, uint32_t* type, uint8_t* data,
                                                uint32_t* dataLength) = 0;
    // The size is passed by value here, whereas the query methods take a pointer so that they can
    // report a length.
    virtual HRESULT QX_STDCALL RegSetValueExA(RegistryKeyHandle key, const char* valueName,
                                              uint32_t reserved, uint32_t type, const uint8_t* data,
                                              uint32_t size) = 0;
    virtual HRESULT QX_STDCALL RegQueryInfoKeyW(
        RegistryKeyHandle key, char16_t* className, uint32_t* classLength, uint32_t* reserved,
        uint32_t* subKeys, uint32_t* maxSubKeyLength, uint32_t* maxClassLength, uint32_t* values,
        uint32_t* maxValueNameLength, uint32_t* maxValueLength, uint32_t* securityDescriptorSize,
        FileTime* lastWriteTime) = 0;
    virtual HRESULT QX_STDCALL RegEnumKeyExW(RegistryKeyHandle key, uint32_t index, char16_t* name,
                                             uint32_t* nameLength, uint32_t* reserved,
                                             char16_t* className, uint32_t* classLength,
                                             FileTime* lastWriteTime) = 0;
    virtual HRESULT QX_STDCALL RegEnumValueW(RegistryKeyHandle key, uint32_t index,
                                             char16_t* valueName, uint32_t* valueNameLength,
                                             uint32_t* reserved, uint32_t* type, uint8_t* data,
                                             uint32_t* dataLength) = 0;
    virtual HRESULT QX_STDCALL RegQueryValueExW(RegistryKeyHandle key, const char16_t* valueName,
                                                uint32_t* reserved, uint32_t* type, uint8_t* data,
                                                uint32_t* dataLength) = 0;
    virtual HRESULT QX_STDCALL RegSetValueExW(RegistryKeyHandle key, const char16_t* valueName,
                                              uint32_t reserved, uint32_t type, const uint8_t* data,
                                              uint32_t size) = 0;
    // Binds HKEY_CURRENT_USER to the index-th key below HKEY_USERS.
    virtual HRESULT QX_STDCALL SelectCurrentUser(uint32_t userIndex) = 0;
};

// Derives from IUnknown, not IRegistry, so it is reached by querying for IID_IRegistryEx. Its
// handles have the same type as those of IRegistry.
class IRegistryEx : public IUnknown {
public:
    virtual HRESULT QX_STDCALL DeleteKeyTreeA(RegistryKeyHandle key, const char* subKey) = 0;
    virtual HRESULT QX_STDCALL DeleteKeyTreeW(RegistryKeyHandle key, const char16_t* subKey) = 0;
};

// Neither method takes a parameter: the caller cannot pick a single hive, and one status stands
// for the whole set.
class IHiveLoader : public IUnknown {
public:
    virtual HRESULT QX_STDCALL LoadHives() = 0;
    virtual HRESULT QX_STDCALL UnloadHives() = 0;
};

}  // namespace qx
