// HiveLoader (see hive_loader.h).
//
// Sound where the plain reading of the hive list would not be: the entry
// buffer and the list key are released on every path; a file path whose data
// counts its terminating NUL (as the platform writes it) is passed without
// it; and UnloadHives removes the user hives this object mounted rather than
// the user prefix, which is never a mount point itself, keeping those it could
// not unload for its next call.
#include "native/registry/hive_loader.h"

#include <string.h>

#include "framework/class_table.h"
#include "framework/result.h"
#include "native/nt_status.h"
#include "native/registry/registry_records.h"

namespace qx {

namespace {

const char16_t HIVE_LIST_KEY[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\hivelist";
const char16_t SOFTWARE_MOUNT[] = u"\\Registry\\Machine\\Software";
const char16_t USER_PREFIX[] = u"\\Registry\\User\\";
constexpr uint32_t USER_PREFIX_UNITS = 15;

nt::UNICODE_STRING Counted(const char16_t* text, uint32_t bytes) {
    return nt::UNICODE_STRING{static_cast<uint16_t>(bytes), static_cast<uint16_t>(bytes),
                              const_cast<char16_t*>(text)};
}

nt::NTSTATUS Unload(const char16_t* mount) {
    nt::UNICODE_STRING name;
    nt::RtlInitUnicodeString(&name, mount);
    nt::OBJECT_ATTRIBUTES target = ObjectAttributes(0, &name);
    return nt::ZwUnloadKey(&target);
}

}  // namespace

HiveLoader::~HiveLoader() {
    for (uint32_t i = 0; i < userMountCount_; ++i) ModuleHeap::Free(userMounts_[i]);
}

void QX_STDCALL HiveLoader::Destroy(BOOL freeMemory) {
    DestroySelf(freeMemory);
}

HRESULT QX_STDCALL HiveLoader::Initialize(IUnknown*, IUnknown* outer) {
    return outer ? E_INVALIDARG : S_OK;
}

void* HiveLoader::InterfaceFor(const IID& iid) {
    return IsEqualGuid(iid, IID_IHiveLoader) ? static_cast<IHiveLoader*>(this) : nullptr;
}

HRESULT CreateHiveLoader(IUnknown* context, IUnknown* outer, const IID& iid, void** out) {
    return CreateInstance<HiveLoader>(context, outer, iid, out);
}

HRESULT QX_STDCALL HiveLoader::LoadHives() {
    nt::UNICODE_STRING listName;
    nt::RtlInitUnicodeString(&listName, HIVE_LIST_KEY);
    nt::OBJECT_ATTRIBUTES listAttributes = ObjectAttributes(0, &listName);
    NativeHandle list;
    const nt::NTSTATUS opened = nt::ZwOpenKey(list.Out(), nt::KEY_ALL_ACCESS, &listAttributes);
    if (!nt::NtSuccess(opened)) return HResultFromNtStatus(opened);

    uint8_t fullBytes[48] = {};
    nt::ULONG answered = 0;
    const nt::NTSTATUS queried =
        nt::ZwQueryKey(list.Get(), nt::KeyFullInformation, fullBytes, sizeof(fullBytes), &answered);
    if (!nt::NtSuccess(queried) && queried != nt::STATUS_BUFFER_OVERFLOW)
        return HResultFromNtStatus(queried);
    nt::KEY_FULL_INFORMATION full;
    memcpy(&full, fullBytes, sizeof(full));

    QueryBuffer entry;
    if (!entry.Allocate(static_cast<uint64_t>(full.MaxValueDataLen) +
                        ((static_cast<uint64_t>(full.MaxValueNameLen) + 27) & ~3ull)))
        return E_OUTOFMEMORY;
    nt::UNICODE_STRING software, prefix;
    nt::RtlInitUnicodeString(&software, SOFTWARE_MOUNT);
    nt::RtlInitUnicodeString(&prefix, USER_PREFIX);

    for (nt::ULONG index = 0; index < full.Values; ++index) {
        const nt::NTSTATUS enumerated = nt::ZwEnumerateValueKey(
            list.Get(), index, nt::KeyValueFullInformation, entry.Get(), entry.Size(), &answered);
        if (!nt::NtSuccess(enumerated)) return HResultFromNtStatus(enumerated);
        const auto* value = entry.As<nt::KEY_VALUE_FULL_INFORMATION>();
        if (!InsideAnswer(offsetof(nt::KEY_VALUE_FULL_INFORMATION, Name), value->NameLength,
                          entry.Size()) ||
            !InsideAnswer(value->DataOffset, value->DataLength, entry.Size()) ||
            value->DataOffset % 2 != 0 || value->NameLength > 0xFFFEu ||
            value->DataLength > 0xFFFEu)
            return E_UNEXPECTED;
        nt::UNICODE_STRING name = Counted(value->Name, value->NameLength);
        const bool isSoftware = nt::RtlEqualUnicodeString(&name, &software, 0);
        bool isUser = false;
        if (!isSoftware && value->NameLength > USER_PREFIX_UNITS * 2) {
            nt::UNICODE_STRING head = Counted(value->Name, USER_PREFIX_UNITS * 2);
            isUser = nt::RtlEqualUnicodeString(&head, &prefix, 0);
        }
        if (!isSoftware && !isUser) continue;

        const char16_t* path = reinterpret_cast<const char16_t*>(entry.Get() + value->DataOffset);
        uint32_t pathUnits = value->DataLength / 2;
        while (pathUnits && path[pathUnits - 1] == 0) --pathUnits;
        nt::UNICODE_STRING file = Counted(path, pathUnits * 2);
        nt::OBJECT_ATTRIBUTES target = ObjectAttributes(0, &name);
        nt::OBJECT_ATTRIBUTES source = ObjectAttributes(0, &file);
        // The name is copied before the mount: a user hive mounted without
        // its copy would stay mounted past UnloadHives, its keys held until
        // the library goes.
        const uint32_t units = value->NameLength / 2;
        const bool recorded = isUser && userMountCount_ < MAX_USER_MOUNTS;
        HeapBlock<char16_t> copy;
        if (recorded) {
            if (!copy.Allocate(units + 1u)) return E_OUTOFMEMORY;
            memcpy(copy.Get(), value->Name, units * sizeof(char16_t));
            copy.Get()[units] = 0;
        }
        const nt::NTSTATUS loaded = nt::ZwLoadKey(&target, &source);
        if (!nt::NtSuccess(loaded)) return HResultFromNtStatus(loaded);
        if (recorded) userMounts_[userMountCount_++] = copy.Detach();
    }
    return S_OK;
}

// A user hive that could not be unloaded (its keys still open, its changes
// not yet written) stays on the list for the next call.
HRESULT QX_STDCALL HiveLoader::UnloadHives() {
    Unload(SOFTWARE_MOUNT);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < userMountCount_; ++i) {
        const nt::NTSTATUS status = Unload(userMounts_[i]);
        const bool gone = nt::NtSuccess(status) || status == nt::STATUS_OBJECT_NAME_NOT_FOUND ||
                          status == nt::STATUS_INVALID_PARAMETER;
        if (gone)
            ModuleHeap::Free(userMounts_[i]);
        else
            userMounts_[kept++] = userMounts_[i];
    }
    for (uint32_t i = kept; i < userMountCount_; ++i) userMounts_[i] = nullptr;
    userMountCount_ = kept;
    return S_OK;
}

}  // namespace qx
