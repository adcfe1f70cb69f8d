// NativeRegistry: registry keys and values behind IRegistry and IRegistryEx,
// each operation a short sequence of native key calls. Predefined roots are
// opened on first use and kept in sixteen slots until the object goes; slot 1
// (the current user) is bound only by SelectCurrentUser. Key handles given to
// the host are the native handles themselves.
#pragma once

#include "framework/com_object.h"
#include "platform/nt.h"
#include "qx/registry.h"

namespace qx {

// Turns registry calls of a host into native key calls, in two layers. An A form converts its text
// arguments to temporary wide strings, calls its W form and narrows what comes back to the ANSI
// code page, so a rule changed in a W form reaches the A form too. Key arguments are either native
// handles or stand for predefined roots, whose handles stay in the slot array between calls.
// Output lengths count bytes in the A forms' converted results, and the wide length where the
// caller gave no buffer.
class NativeRegistry : public ComObject<NativeRegistry, IRegistry, IRegistryEx> {
public:
    // Own operations: the slots right after IRegistry's.
    virtual void QX_STDCALL Destroy(BOOL freeMemory);
    // Takes the table slot after Destroy because it is declared after it. Reordering the two, or
    // adding a virtual above them, moves entries that callers reach by position.
    virtual HRESULT QX_STDCALL Initialize(IUnknown* context, IUnknown* outer);

    // A failed conversion returns before the W form runs, so no key is opened. A null subKey stays
    // null on the way to the W form.
    HRESULT QX_STDCALL RegOpenKeyExA(RegistryKeyHandle key, const char* subKey, uint32_t options,
                                     uint32_t access, RegistryKeyHandle* result) override;
    HRESULT QX_STDCALL RegOpenKeyExW(RegistryKeyHandle key, const char16_t* subKey,
                                     uint32_t options, uint32_t access,
                                     RegistryKeyHandle* result) override;
    // Both the key name and the class are converted before the W form is called, so a failure in
    // either creates nothing.
    HRESULT QX_STDCALL RegCreateKeyExA(RegistryKeyHandle key, const char* subKey, uint32_t reserved,
                                       const char* className, uint32_t options, uint32_t access,
                                       SecurityAttributes* security, RegistryKeyHandle* result,
                                       uint32_t* disposition) override;
    HRESULT QX_STDCALL RegCreateKeyExW(RegistryKeyHandle key, const char16_t* subKey,
                                       uint32_t reserved, const char16_t* className,
                                       uint32_t options, uint32_t access,
                                       SecurityAttributes* security, RegistryKeyHandle* result,
                                       uint32_t* disposition) override;
    HRESULT QX_STDCALL RegCloseKey(RegistryKeyHandle key) override;
    HRESULT QX_STDCALL RegDeleteKeyA(RegistryKeyHandle key, const char* subKey) override;
    HRESULT QX_STDCALL RegDeleteValueA(RegistryKeyHandle key, const char* valueName) override;
    HRESULT QX_STDCALL RegDeleteKeyW(RegistryKeyHandle key, const char16_t* subKey) override;
    HRESULT QX_STDCALL RegDeleteValueW(RegistryKeyHandle key, const char16_t* valueName) override;
    // A className without classLength is E_INVALIDARG. On success with a buffer, the stored length
    // counts the terminator: a class of 3 single-byte characters gives 4.
    HRESULT QX_STDCALL RegQueryInfoKeyA(RegistryKeyHandle key, char* className,
                                        uint32_t* classLength, uint32_t* reserved,
                                        uint32_t* subKeys, uint32_t* maxSubKeyLength,
                                        uint32_t* maxClassLength, uint32_t* values,
                                        uint32_t* maxValueNameLength, uint32_t* maxValueLength,
                                        uint32_t* securityDescriptorSize,
                                        FileTime* lastWriteTime) override;
    // Name and class are narrowed separately: a name that does not fit still lets the class be
    // converted, so one call reports both needed lengths. ERROR_MORE_DATA from the name gives way
    // only to a different failure from the class.
    HRESULT QX_STDCALL RegEnumKeyExA(RegistryKeyHandle key, uint32_t index, char* name,
                                     uint32_t* nameLength, uint32_t* reserved, char* className,
                                     uint32_t* classLength, FileTime* lastWriteTime) override;
    // The wide data buffer is twice the caller's capacity: 10 bytes become 20. A capacity of
    // 0x80000000 would double past 32 bits and is refused as E_OUTOFMEMORY.
    HRESULT QX_STDCALL RegEnumValueA(RegistryKeyHandle key, uint32_t index, char* valueName,
                                     uint32_t* valueNameLength, uint32_t* reserved, uint32_t* type,
                                     uint8_t* data, uint32_t* dataLength) override;
    // Empty data ends early with a length of 0, before any conversion. The type is stored even
    // when the data then proves too long.
    HRESULT QX_STDCALL RegQueryValueExA(RegistryKeyHandle key, const char* valueName,
                                        uint32_t* reserved, uint32_t* type, uint8_t* data,
                                        uint32_t* dataLength) override;
    // Only non-empty data of a string type is converted; other data passes through untouched. Four
    // bytes holding "abc" and its terminator are stored as 8.
    HRESULT QX_STDCALL RegSetValueExA(RegistryKeyHandle key, const char* valueName,
                                      uint32_t reserved, uint32_t type, const uint8_t* data,
                                      uint32_t size) override;
    HRESULT QX_STDCALL RegQueryInfoKeyW(RegistryKeyHandle key, char16_t* className,
                                        uint32_t* classLength, uint32_t* reserved,
                                        uint32_t* subKeys, uint32_t* maxSubKeyLength,
                                        uint32_t* maxClassLength, uint32_t* values,
                                        uint32_t* maxValueNameLength, uint32_t* maxValueLength,
                                        uint32_t* securityDescriptorSize,
                                        FileTime* lastWriteTime) override;
    HRESULT QX_STDCALL RegEnumKeyExW(RegistryKeyHandle key, uint32_t index, char16_t* name,
                                     uint32_t* nameLength, uint32_t* reserved, char16_t* className,
                                     uint32_t* classLength, FileTime* lastWriteTime) override;
    HRESULT QX_STDCALL RegEnumValueW(RegistryKeyHandle key, uint32_t index, char16_t* valueName,
                                     uint32_t* valueNameLength, uint32_t* reserved, uint32_t* type,
                                     uint8_t* data, uint32_t* dataLength) override;
    HRESULT QX_STDCALL RegQueryValueExW(RegistryKeyHandle key, const char16_t* valueName,
                                        uint32_t* reserved, uint32_t* type, uint8_t* data,
                                        uint32_t* dataLength) override;
    HRESULT QX_STDCALL RegSetValueExW(RegistryKeyHandle key, const char16_t* valueName,
                                      uint32_t reserved, uint32_t type, const uint8_t* data,
                                      uint32_t size) override;
    HRESULT QX_STDCALL SelectCurrentUser(uint32_t userIndex) override;

    // A success code of the W form is replaced by S_OK; failures pass through unchanged.
    HRESULT QX_STDCALL DeleteKeyTreeA(RegistryKeyHandle key, const char* subKey) override;
    HRESULT QX_STDCALL DeleteKeyTreeW(RegistryKeyHandle key, const char16_t* subKey) override;

    void* InterfaceFor(const IID& iid);

    // The native handle a root slot holds (0 while it is not open).
    nt::HANDLE RootSlot(uint32_t index) const { return roots_[index & 15]; }

    // RootSlot masks its index with 15, so index 17 reads slot 1. Changing this count means
    // changing that mask as well.
    static constexpr uint32_t ROOT_SLOTS = 16;
    // All ones rather than 0, which leaves user index 0 usable as a selection.
    static constexpr uint32_t NO_USER = 0xFFFFFFFFu;
    // Room for a user key's name as the platform may answer it: its last
    // component (at most 255 characters) or, as Wine does, its full path.
    static constexpr uint32_t USER_NAME_CAPACITY = 512;

private:
    // The native handle a key argument stands for, opening its root if needed.
    HRESULT Resolve(RegistryKeyHandle key, nt::HANDLE* handle);

    // Zero-filled from the start, since 0 is how a slot says that its root is not open.
    nt::HANDLE roots_[ROOT_SLOTS] = {};
    uint32_t selectedUser_ = NO_USER;
    uint32_t userNameCapacity_ = USER_NAME_CAPACITY;
};

}  // namespace qx
