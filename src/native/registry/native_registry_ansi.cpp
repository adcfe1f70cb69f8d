// NativeRegistry: the A forms. Each converts its text arguments from the ANSI
// code page, calls its W form through the object's own table and converts
// names, classes and string data back.
//
// A converted result that does not fit the caller's buffer is
// ERROR_MORE_DATA with the needed byte count stored, never a name cut short
// of its terminator; nothing is copied beyond the caller's capacity.
#include <string.h>

#include "framework/result.h"
#include "native/nt_status.h"
#include "native/registry/native_registry.h"
#include "native/registry/registry_records.h"

namespace qx {

namespace {

// A text argument converted to a temporary wide string (null stays null).
class WideText {
public:
    WideText() = default;
    ~WideText() {
        if (converted_) nt::RtlFreeUnicodeString(&wide_);
    }
    WideText(const WideText&) = delete;
    WideText& operator=(const WideText&) = delete;

    HRESULT Convert(const char* text) {
        if (!text) return S_OK;
        nt::ANSI_STRING ansi;
        nt::RtlInitAnsiString(&ansi, text);
        const nt::NTSTATUS status = nt::RtlAnsiStringToUnicodeString(&wide_, &ansi, 1);
        if (!nt::NtSuccess(status)) return HResultFromNtStatus(status);
        converted_ = true;
        return S_OK;
    }
    const char16_t* Get() const { return converted_ ? wide_.Buffer : nullptr; }

private:
    nt::UNICODE_STRING wide_ = {};
    bool converted_ = false;
};

// One ANSI code-page character per UTF-16 unit takes at most this many bytes
// (UTF-8 on Linux: three; a double-byte code page: two).
constexpr uint64_t MAX_BYTES_PER_UNIT = 3;

bool IsStringType(uint32_t type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Converts `units` UTF-16 units into at most `capacity` bytes of `out`.
// `*produced` receives the bytes the whole conversion takes, also when it
// does not fit (then nothing is copied and the result is ERROR_MORE_DATA).
HRESULT Narrow(const char16_t* wide, uint64_t units, char* out, uint32_t capacity,
               uint32_t* produced) {
    QueryBuffer converted;
    if (!converted.Allocate(units * MAX_BYTES_PER_UNIT) || units * 2 > 0xFFFFFFFFu)
        return E_OUTOFMEMORY;
    nt::ULONG bytes = 0;
    const nt::NTSTATUS status =
        nt::RtlUnicodeToMultiByteN(reinterpret_cast<char*>(converted.Get()), converted.Size(),
                                   &bytes, wide, static_cast<nt::ULONG>(units * 2));
    if (!nt::NtSuccess(status)) return HResultFromNtStatus(status);
    *produced = bytes;
    if (bytes > capacity) return HR_MORE_DATA;
    if (bytes) memcpy(out, converted.Get(), bytes);
    return S_OK;
}

// A wide buffer standing in for a caller's name or class buffer of
// `capacity` characters.
class WideBuffer {
public:
    [[nodiscard]] bool Allocate(uint64_t units) {
        return buffer_.Allocate(units * 2 > 0 ? units * 2 : 2);
    }
    char16_t* Get() const { return reinterpret_cast<char16_t*>(buffer_.Get()); }
    uint8_t* Bytes() const { return buffer_.Get(); }

private:
    QueryBuffer buffer_;
};

// After a successful W call: the wide name of `units` characters (its
// terminator included in the conversion) into the caller's buffer, and the
// caller's length set to the converted bytes, or to the wide length when the
// caller gave no buffer.
HRESULT NarrowName(const char16_t* wide, uint32_t units, char* out, uint32_t* length) {
    if (!out) {
        if (length) *length = units;
        return S_OK;
    }
    uint32_t produced = 0;
    const HRESULT narrowed =
        Narrow(wide, static_cast<uint64_t>(units) + 1, out, *length, &produced);
    if (Succeeded(narrowed) || narrowed == HR_MORE_DATA) *length = produced;
    return narrowed;
}

// After a successful W call: value data into the caller's buffer, converted
// when it is of a string type, copied as it is otherwise.
HRESULT NarrowData(uint32_t type, const uint8_t* wide, uint32_t wideBytes, uint8_t* out,
                   uint32_t* length) {
    if (!out) {
        if (length) *length = wideBytes;
        return S_OK;
    }
    if (IsStringType(type)) {
        uint32_t produced = 0;
        const HRESULT narrowed = Narrow(reinterpret_cast<const char16_t*>(wide), wideBytes / 2,
                                        reinterpret_cast<char*>(out), *length, &produced);
        if (Succeeded(narrowed) || narrowed == HR_MORE_DATA) *length = produced;
        return narrowed;
    }
    const bool fits = wideBytes <= *length;
    if (fits && wideBytes) memcpy(out, wide, wideBytes);
    *length = wideBytes;
    return fits ? S_OK : HR_MORE_DATA;
}

}  // namespace

HRESULT QX_STDCALL NativeRegistry::RegOpenKeyExA(RegistryKeyHandle key, const char* subKey,
                                                 uint32_t options, uint32_t access,
                                                 RegistryKeyHandle* result) {
    WideText name;
    QX_RETURN_IF_FAILED(name.Convert(subKey));
    return RegOpenKeyExW(key, name.Get(), options, access, result);
}

HRESULT QX_STDCALL NativeRegistry::RegCreateKeyExA(RegistryKeyHandle key, const char* subKey,
                                                   uint32_t reserved, const char* className,
                                                   uint32_t options, uint32_t access,
                                                   SecurityAttributes* security,
                                                   RegistryKeyHandle* result,
                                                   uint32_t* disposition) {
    WideText name, classText;
    QX_RETURN_IF_FAILED(name.Convert(subKey));
    QX_RETURN_IF_FAILED(classText.Convert(className));
    return RegCreateKeyExW(key, name.Get(), reserved, classText.Get(), options, access, security,
                           result, disposition);
}

HRESULT QX_STDCALL NativeRegistry::RegDeleteKeyA(RegistryKeyHandle key, const char* subKey) {
    WideText name;
    QX_RETURN_IF_FAILED(name.Convert(subKey));
    return RegDeleteKeyW(key, name.Get());
}

HRESULT QX_STDCALL NativeRegistry::RegDeleteValueA(RegistryKeyHandle key, const char* valueName) {
    WideText name;
    QX_RETURN_IF_FAILED(name.Convert(valueName));
    return RegDeleteValueW(key, name.Get());
}

HRESULT QX_STDCALL NativeRegistry::DeleteKeyTreeA(RegistryKeyHandle key, const char* subKey) {
    WideText name;
    QX_RETURN_IF_FAILED(name.Convert(subKey));
    QX_RETURN_IF_FAILED(static_cast<IRegistryEx*>(this)->DeleteKeyTreeW(key, name.Get()));
    return S_OK;
}

HRESULT QX_STDCALL NativeRegistry::RegQueryInfoKeyA(
    RegistryKeyHandle key, char* className, uint32_t* classLength, uint32_t* reserved,
    uint32_t* subKeys, uint32_t* maxSubKeyLength, uint32_t* maxClassLength, uint32_t* values,
    uint32_t* maxValueNameLength, uint32_t* maxValueLength, uint32_t* securityDescriptorSize,
    FileTime* lastWriteTime) {
    if (className && !classLength) return E_INVALIDARG;
    WideBuffer wide;
    if (className && !wide.Allocate(*classLength)) return E_OUTOFMEMORY;
    uint32_t wideLength = classLength ? *classLength : 0;
    const HRESULT queried =
        RegQueryInfoKeyW(key, className ? wide.Get() : nullptr, classLength ? &wideLength : nullptr,
                         reserved, subKeys, maxSubKeyLength, maxClassLength, values,
                         maxValueNameLength, maxValueLength, securityDescriptorSize, lastWriteTime);
    // A class too long for the wide buffer ends the W form after it stored
    // every out-value, its class length among them: the caller's length is
    // one of them, the class's characters without the terminator.
    if (queried == HR_MORE_DATA && classLength) *classLength = wideLength;
    QX_RETURN_IF_FAILED(queried);
    if (!classLength) return S_OK;
    if (!className) {
        *classLength = wideLength;
        return S_OK;
    }
    return NarrowName(wide.Get(), wideLength, className, classLength);
}

HRESULT QX_STDCALL NativeRegistry::RegEnumKeyExA(RegistryKeyHandle key, uint32_t index, char* name,
                                                 uint32_t* nameLength, uint32_t* reserved,
                                                 char* className, uint32_t* classLength,
                                                 FileTime* lastWriteTime) {
    if ((name && !nameLength) || (className && !classLength)) return E_INVALIDARG;
    WideBuffer wideName, wideClass;
    if (name && !wideName.Allocate(*nameLength)) return E_OUTOFMEMORY;
    if (className && !wideClass.Allocate(*classLength)) return E_OUTOFMEMORY;
    uint32_t nameUnits = nameLength ? *nameLength : 0;
    uint32_t classUnits = classLength ? *classLength : 0;
    QX_RETURN_IF_FAILED(RegEnumKeyExW(
        key, index, name ? wideName.Get() : nullptr, nameLength ? &nameUnits : nullptr, reserved,
        className ? wideClass.Get() : nullptr, classLength ? &classUnits : nullptr, lastWriteTime));
    HRESULT result = S_OK;
    if (nameLength) result = NarrowName(wideName.Get(), nameUnits, name, nameLength);
    if (Failed(result) && result != HR_MORE_DATA) return result;
    if (classLength) {
        const HRESULT narrowed = NarrowName(wideClass.Get(), classUnits, className, classLength);
        if (Failed(narrowed) && (narrowed != HR_MORE_DATA || Succeeded(result))) result = narrowed;
    }
    return result;
}

HRESULT QX_STDCALL NativeRegistry::RegEnumValueA(RegistryKeyHandle key, uint32_t index,
                                                 char* valueName, uint32_t* valueNameLength,
                                                 uint32_t* reserved, uint32_t* type, uint8_t* data,
                                                 uint32_t* dataLength) {
    if ((valueName && !valueNameLength) || (data && !dataLength)) return E_INVALIDARG;
    WideBuffer wideName, wideData;
    if (valueName && !wideName.Allocate(*valueNameLength)) return E_OUTOFMEMORY;
    if (data && !wideData.Allocate(*dataLength)) return E_OUTOFMEMORY;
    uint32_t nameUnits = valueNameLength ? *valueNameLength : 0;
    const uint64_t wideCapacity = data ? 2ull * *dataLength : 0;
    if (wideCapacity > 0xFFFFFFFFu) return E_OUTOFMEMORY;
    uint32_t wideBytes = static_cast<uint32_t>(wideCapacity);
    uint32_t valueType = 0;
    QX_RETURN_IF_FAILED(RegEnumValueW(key, index, valueName ? wideName.Get() : nullptr,
                                      valueNameLength ? &nameUnits : nullptr, reserved, &valueType,
                                      data ? wideData.Bytes() : nullptr,
                                      dataLength ? &wideBytes : nullptr));
    if (type) *type = valueType;
    HRESULT result = S_OK;
    if (valueNameLength) result = NarrowName(wideName.Get(), nameUnits, valueName, valueNameLength);
    if (Failed(result) && result != HR_MORE_DATA) return result;
    if (dataLength) {
        const HRESULT narrowed =
            NarrowData(valueType, wideData.Bytes(), wideBytes, data, dataLength);
        if (Failed(narrowed) && (narrowed != HR_MORE_DATA || Succeeded(result))) result = narrowed;
    }
    return result;
}

HRESULT QX_STDCALL NativeRegistry::RegQueryValueExA(RegistryKeyHandle key, const char* valueName,
                                                    uint32_t* reserved, uint32_t* type,
                                                    uint8_t* data, uint32_t* dataLength) {
    if (data && !dataLength) return E_INVALIDARG;
    WideText name;
    QX_RETURN_IF_FAILED(name.Convert(valueName));
    WideBuffer wideData;
    if (data && !wideData.Allocate(*dataLength)) return E_OUTOFMEMORY;
    const uint64_t wideCapacity = data ? 2ull * *dataLength : 0;
    if (wideCapacity > 0xFFFFFFFFu) return E_OUTOFMEMORY;
    uint32_t wideBytes = static_cast<uint32_t>(wideCapacity);
    uint32_t valueType = 0;
    QX_RETURN_IF_FAILED(RegQueryValueExW(key, name.Get(), reserved, &valueType,
                                         data ? wideData.Bytes() : nullptr,
                                         dataLength ? &wideBytes : nullptr));
    if (type) *type = valueType;
    if (!dataLength) return S_OK;
    if (data && wideBytes == 0) {
        *dataLength = 0;
        return S_OK;
    }
    return NarrowData(valueType, wideData.Bytes(), wideBytes, data, dataLength);
}

HRESULT QX_STDCALL NativeRegistry::RegSetValueExA(RegistryKeyHandle key, const char* valueName,
                                                  uint32_t reserved, uint32_t type,
                                                  const uint8_t* data, uint32_t size) {
    WideText name;
    QX_RETURN_IF_FAILED(name.Convert(valueName));
    if (!IsStringType(type) || size == 0 || !data)
        return RegSetValueExW(key, name.Get(), reserved, type, data, size);
    WideBuffer wide;
    if (2ull * size > 0xFFFFFFFFu || !wide.Allocate(size)) return E_OUTOFMEMORY;
    nt::ULONG converted = 0;
    const nt::NTSTATUS status = nt::RtlMultiByteToUnicodeN(
        wide.Get(), 2 * size, &converted, reinterpret_cast<const char*>(data), size);
    if (!nt::NtSuccess(status)) return HResultFromNtStatus(status);
    return RegSetValueExW(key, name.Get(), reserved, type, wide.Bytes(), converted);
}

}  // namespace qx
