// NativeRegistry: the object, the resolution of key arguments, the key
// operations and the W forms of the queries (see native_registry.h); the A
// forms are in native_registry_ansi.cpp.
//
// Invariants:
// 1. A root slot holds 0 or a handle this object opened; it is closed only by
//    the destroying operation, except slot 1, which SelectCurrentUser
//    replaces. Whenever slot 1 is empty the selected user index is NO_USER.
// 2. Every buffer and handle an operation opens or allocates is released
//    before it returns, on every path.
// 3. Native buffers are sized in 64 bits from the caller's capacities and
//    nothing is copied beyond what the caller said its buffer holds.
// 4. Offsets and lengths in the platform's answers are checked against the
//    answer's size before they are used.
#include "native/registry/native_registry.h"

#include <string.h>

#include "framework/class_table.h"
#include "framework/result.h"
#include "native/nt_status.h"
#include "native/registry/registry_records.h"

namespace qx {

namespace {

// Indexed by the low four bits of a predefined key, so the order is fixed: 0x80000002 reads entry
// 2, the machine root. Resolve must turn away index 1 and anything from 4 up before it reads this
// table.
const char16_t* const ROOT_PATHS[4] = {
    u"\\Registry\\Machine\\Software\\Classes",
    nullptr,  // the current user: bound by SelectCurrentUser only
    u"\\Registry\\Machine",
    u"\\Registry\\User",
};

// The top four bits alone decide whether a key argument is predefined: 0x80000002 masks to
// 0x80000000 and goes through the root slots, while a value such as 0x00000124 masks to 0 and is
// used as the native handle it is.
constexpr uint32_t PREDEFINED_MASK = 0xF0000000u;
constexpr uint32_t PREDEFINED_TAG = 0x80000000u;
constexpr uint32_t CURRENT_USER_SLOT = 1;
constexpr uint32_t USERS_SLOT = 3;

HRESULT MoreData() {
    return HR_MORE_DATA;
}

// Copies a counted name with its terminator when both fit `capacity`
// characters; reports whether it did.
bool CopyName(char16_t* buffer, uint32_t capacity, const char16_t* name, uint32_t units) {
    // The sum is made in 64 bits so that a length of 0xFFFFFFFF cannot wrap to 0 and pass. A name
    // of 5 units needs a capacity of 6; with 5 nothing is written, not even a shortened name.
    if (!buffer || static_cast<uint64_t>(units) + 1 > capacity) return false;
    memcpy(buffer, name, units * sizeof(char16_t));
    buffer[units] = 0;
    return true;
}

}  // namespace

// Closes the roots that Resolve and SelectCurrentUser cached. Keys handed out by RegOpenKeyExW and
// RegCreateKeyExW are not recorded in this object, so they stay open until their holders close
// them.
void QX_STDCALL NativeRegistry::Destroy(BOOL freeMemory) {
    for (nt::HANDLE& root : roots_) {
        if (root) nt::ZwClose(root);
        root = 0;
    }
    // Comes last, because the loop above still reads and writes members of this object.
    DestroySelf(freeMemory);
}

// Refuses to be part of an outer object. No root is opened here: each is opened by the first call
// that names it, so a missing or denied root shows up as that call's failure.
HRESULT QX_STDCALL NativeRegistry::Initialize(IUnknown*, IUnknown* outer) {
    return outer ? E_INVALIDARG : S_OK;
}

// The result travels as an untyped pointer, so each branch must cast to the very interface asked
// for; returning plain `this` could hand out the wrong base of the object.
void* NativeRegistry::InterfaceFor(const IID& iid) {
    if (IsEqualGuid(iid, IID_IRegistry)) return static_cast<IRegistry*>(this);
    if (IsEqualGuid(iid, IID_IRegistryEx)) return static_cast<IRegistryEx*>(this);
    return nullptr;
}

HRESULT CreateNativeRegistry(IUnknown* context, IUnknown* outer, const IID& iid, void** out) {
    return CreateInstance<NativeRegistry>(context, outer, iid, out);
}

// Turns a key argument into a native handle for one call. The handle is borrowed: it belongs
// either to the caller or to a root slot, so the methods that use it must not close it.
HRESULT NativeRegistry::Resolve(RegistryKeyHandle key, nt::HANDLE* handle) {
    if ((key & PREDEFINED_MASK) != PREDEFINED_TAG) {
        *handle = key;
        return S_OK;
    }
    // For 0x80000002 the index is 2. The first use opens that path and stores the handle; later
    // uses return the stored one from the test below.
    const uint32_t index = key & 15;
    if (roots_[index]) {
        *handle = roots_[index];
        return S_OK;
    }
    // The current user has no path in the table, so an unbound slot has to fail here. Going on
    // would initialise the name from a null pointer, which yields an empty name.
    if (index == CURRENT_USER_SLOT) return E_UNEXPECTED;
    if (index >= 4) return E_INVALIDARG;
    nt::UNICODE_STRING path;
    nt::RtlInitUnicodeString(&path, ROOT_PATHS[index]);
    nt::OBJECT_ATTRIBUTES attributes = ObjectAttributes(0, &path);
    nt::HANDLE opened = 0;
    // Opened into a local, so a failure leaves the slot at 0 and the next call tries again. The
    // one handle serves later operations of different kinds, hence the full access.
    const nt::NTSTATUS status = nt::ZwOpenKey(&opened, nt::KEY_ALL_ACCESS, &attributes);
    if (!nt::NtSuccess(status)) return HResultFromNtStatus(status);
    roots_[index] = opened;
    *handle = opened;
    return S_OK;
}

// ---------------------------------------------------------------------------
// Keys

HRESULT QX_STDCALL NativeRegistry::RegOpenKeyExW(RegistryKeyHandle key, const char16_t* subKey,
                                                 uint32_t, uint32_t access,
                                                 RegistryKeyHandle* result) {
    // The new handle belongs to the caller, who closes it with RegCloseKey. `*result` is written
    // only on success, so a caller must not read it after a failure.
    if (!result) return E_INVALIDARG;
    nt::HANDLE parent = 0;
    QX_RETURN_IF_FAILED(Resolve(key, &parent));
    nt::UNICODE_STRING name;
    // A null subKey becomes an empty name relative to the parent, not an error at this point.
    nt::RtlInitUnicodeString(&name, subKey);
    nt::OBJECT_ATTRIBUTES attributes = ObjectAttributes(parent, &name);
    nt::HANDLE opened = 0;
    const nt::NTSTATUS status = nt::ZwOpenKey(&opened, access, &attributes);
    if (!nt::NtSuccess(status)) return HResultFromNtStatus(status);
    *result = opened;
    return S_OK;
}

HRESULT QX_STDCALL NativeRegistry::RegCreateKeyExW(RegistryKeyHandle key, const char16_t* subKey,
                                                   uint32_t, const char16_t* className,
                                                   uint32_t options, uint32_t access,
                                                   SecurityAttributes* security,
                                                   RegistryKeyHandle* result,
                                                   uint32_t* disposition) {
    // Like RegOpenKeyExW, but the security record also reaches the object attributes, supplying
    // the descriptor and the inherit flag. Both `*result` and `*disposition` are left untouched on
    // failure.
    if (!result) return E_INVALIDARG;
    nt::HANDLE parent = 0;
    QX_RETURN_IF_FAILED(Resolve(key, &parent));
    nt::UNICODE_STRING name, classText;
    nt::RtlInitUnicodeString(&name, subKey);
    nt::RtlInitUnicodeString(&classText, className);
    nt::OBJECT_ATTRIBUTES attributes = ObjectAttributes(parent, &name, security);
    nt::HANDLE created = 0;
    nt::ULONG createdOrOpened = 0;
    // An absent class is passed as null rather than as an empty string, and the disposition is
    // requested only if the caller wants it. The platform's value is handed on unchanged: 1 for a
    // key created, 2 for one that already existed.
    const nt::NTSTATUS status =
        nt::ZwCreateKey(&created, access, &attributes, 0, className ? &classText : nullptr, options,
                        disposition ? &createdOrOpened : nullptr);
    if (!nt::NtSuccess(status)) return HResultFromNtStatus(status);
    *result = created;
    if (disposition) *disposition = createdOrOpened;
    return S_OK;
}

// The key goes to the close without passing through Resolve, so closing a predefined key does not
// close the root handle cached for it, which other calls still use.
HRESULT QX_STDCALL NativeRegistry::RegCloseKey(RegistryKeyHandle key) {
    return HResultFromNtStatus(nt::ZwClose(key));
}

HRESULT QX_STDCALL NativeRegistry::RegDeleteKeyW(RegistryKeyHandle key, const char16_t* subKey) {
    nt::HANDLE parent = 0;
    QX_RETURN_IF_FAILED(Resolve(key, &parent));
    nt::UNICODE_STRING name;
    nt::RtlInitUnicodeString(&name, subKey);
    nt::OBJECT_ATTRIBUTES attributes = ObjectAttributes(parent, &name);
    // A separate handle with just the right to delete is opened for the key, and its destructor
    // closes it after the delete call. A key that still has subkeys is refused by the platform,
    // which is why DeleteKeyTreeW empties it first.
    NativeHandle doomed;
    const nt::NTSTATUS opened = nt::ZwOpenKey(doomed.Out(), nt::DELETE, &attributes);
    if (!nt::NtSuccess(opened)) return HResultFromNtStatus(opened);
    return HResultFromNtStatus(nt::ZwDeleteKey(doomed.Get()));
}

HRESULT QX_STDCALL NativeRegistry::RegDeleteValueW(RegistryKeyHandle key,
                                                   const char16_t* valueName) {
    nt::HANDLE handle = 0;
    QX_RETURN_IF_FAILED(Resolve(key, &handle));
    nt::UNICODE_STRING name;
    // A null valueName gives an empty name, which in the registry means the key's default value.
    nt::RtlInitUnicodeString(&name, valueName);
    return HResultFromNtStatus(nt::ZwDeleteValueKey(handle, &name));
}

// Binds slot 1 to the index-th key below the users root. The slot is emptied
// first, and with it the recorded index, so that a failed selection never
// leaves a later selection of the old index answering "already bound" with
// nothing bound.
HRESULT QX_STDCALL NativeRegistry::SelectCurrentUser(uint32_t userIndex) {
    // The slot is tested as well as the index: when nothing is bound the recorded index is
    // NO_USER, and a caller passing that same number would otherwise get S_OK with no key behind
    // it.
    if (userIndex == selectedUser_ && roots_[CURRENT_USER_SLOT]) return S_OK;
    if (roots_[CURRENT_USER_SLOT]) nt::ZwClose(roots_[CURRENT_USER_SLOT]);
    roots_[CURRENT_USER_SLOT] = 0;
    selectedUser_ = NO_USER;

    QueryBuffer buffer;
    // Room for the 4-byte length, the name at two bytes a character, and 4 bytes to spare: a
    // capacity of 100 gives 208. A longer name is not retried; the enumeration's status is
    // returned and the slot stays empty.
    if (!buffer.Allocate(2ull * userNameCapacity_ + 8)) return E_OUTOFMEMORY;
    nt::HANDLE users = 0;
    QX_RETURN_IF_FAILED(Resolve(HKEY_USERS, &users));
    nt::ULONG answered = 0;
    const nt::NTSTATUS enumerated = nt::ZwEnumerateKey(users, userIndex, nt::KeyNameInformation,
                                                       buffer.Get(), buffer.Size(), &answered);
    if (!nt::NtSuccess(enumerated)) return HResultFromNtStatus(enumerated);
    const auto* record = buffer.As<nt::KEY_NAME_INFORMATION>();
    // The length is checked before the name is read. The 0xFFFE limit matters because a counted
    // string holds its length in 16 bits, and the casts below would cut a larger one short.
    if (!InsideAnswer(offsetof(nt::KEY_NAME_INFORMATION, Name), record->NameLength,
                      buffer.Size()) ||
        record->NameLength > 0xFFFEu)
        return E_UNEXPECTED;
    // Some platforms answer the key's full path here: the key is its last
    // component either way.
    const char16_t* name = record->Name;
    uint32_t units = record->NameLength / 2;
    // Searches backwards for the last separator. For `\Registry\User\.DEFAULT`, 23 units long, it
    // is found at i = 15, so the name starts at unit 15 and 8 units remain. A bare name has no
    // separator and is used whole.
    for (uint32_t i = units; i > 0; --i) {
        if (record->Name[i - 1] == u'\\') {
            name = record->Name + i;
            units -= i;
            break;
        }
    }
    // Built by hand because the name in the record is counted, not NUL-terminated. It points into
    // `buffer`, which therefore has to outlive the open below.
    nt::UNICODE_STRING counted = {static_cast<uint16_t>(units * 2),
                                  static_cast<uint16_t>(units * 2), const_cast<char16_t*>(name)};
    nt::OBJECT_ATTRIBUTES attributes = ObjectAttributes(users, &counted);
    const nt::NTSTATUS opened =
        nt::ZwOpenKey(&roots_[CURRENT_USER_SLOT], nt::KEY_ALL_ACCESS, &attributes);
    if (!nt::NtSuccess(opened)) {
        roots_[CURRENT_USER_SLOT] = 0;
        return HResultFromNtStatus(opened);
    }
    // Recorded only once the slot holds an open key, so the index and the slot change together and
    // every earlier return leaves both empty.
    selectedUser_ = userIndex;
    return S_OK;
}

// Deletes the children first, each by its own tree. Children are always taken
// from the front of the enumeration, which the deletions renumber; one that
// cannot be deleted is stepped over, so the loop ends after at most one pass
// per child. What stops a child stops the key too, so that is the failure
// reported, not the key's "still has subkeys" (which read as access denied).
HRESULT QX_STDCALL NativeRegistry::DeleteKeyTreeW(RegistryKeyHandle key, const char16_t* subKey) {
    RegistryKeyHandle opened;
    QX_RETURN_IF_FAILED(RegOpenKeyExW(key, subKey, 0, KEY_ALL_ACCESS, &opened));
    // Takes over the handle just opened, so each return below closes it. It is still open while
    // RegDeleteKeyW deletes the key through a handle of its own.
    NativeHandle tree;
    *tree.Out() = opened;
    uint32_t subKeys = 0, longest = 0;
    // `longest` already counts a terminator: for a longest child name of 8 characters it is 9, and
    // the buffer holds 10. It is measured once, so a longer child created afterwards comes back as
    // HR_MORE_DATA.
    QX_RETURN_IF_FAILED(RegQueryInfoKeyW(opened, nullptr, nullptr, nullptr, &subKeys, &longest,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    HeapBlock<char16_t> name;
    if (!name.Allocate(static_cast<size_t>(longest) + 1)) return E_OUTOFMEMORY;
    uint32_t index = 0;
    HRESULT firstFailure = S_OK;
    for (;;) {
        // Reset on every pass, since RegEnumKeyExW replaces the capacity with the length of the
        // name it found.
        uint32_t capacity = longest + 1;
        const HRESULT enumerated =
            RegEnumKeyExW(opened, index, name.Get(), &capacity, nullptr, nullptr, nullptr, nullptr);
        if (enumerated == HR_NO_MORE_ITEMS) break;
        // Each level of the recursion has its own name buffer and open handle, so the name passed
        // down stays valid while the child's tree is deleted.
        const HRESULT child = Failed(enumerated) ? enumerated : DeleteKeyTreeW(opened, name.Get());
        if (Failed(child) && Succeeded(firstFailure)) firstFailure = child;
        // HR_MORE_DATA concerns this one child, which is stepped over. Any other enumeration
        // failure could repeat at each index and keep the loop from ending.
        if (Failed(enumerated) && enumerated != HR_MORE_DATA) break;
        // With children A, B and C where B cannot be deleted: A goes at index 0, B then fails at
        // 0, the index becomes 1, C goes at 1, and the next enumeration at 1 finds nothing more.
        if (Failed(child)) ++index;
    }
    // Tried even after a child failed. If this delete succeeds the result is success; the child's
    // failure is reported only when both failed.
    const HRESULT deleted = RegDeleteKeyW(key, subKey);
    return Failed(deleted) && Failed(firstFailure) ? firstFailure : deleted;
}

// ---------------------------------------------------------------------------
// Queries

HRESULT QX_STDCALL NativeRegistry::RegQueryInfoKeyW(
    RegistryKeyHandle key, char16_t* className, uint32_t* classLength, uint32_t*, uint32_t* subKeys,
    uint32_t* maxSubKeyLength, uint32_t* maxClassLength, uint32_t* values,
    uint32_t* maxValueNameLength, uint32_t* maxValueLength, uint32_t*, FileTime* lastWriteTime) {
    if (className && !classLength) return E_INVALIDARG;
    nt::HANDLE handle = 0;
    QX_RETURN_IF_FAILED(Resolve(key, &handle));
    const uint64_t c = UsableCharacters(className, classLength);
    QueryBuffer buffer;
    // The record's 48 bytes plus the class text, rounded up to a multiple of 4: c = 0 gives 48,
    // and c = 5 gives 58, rounded to 60.
    if (!buffer.Allocate((2 * c + 51) & ~3ull)) return E_OUTOFMEMORY;
    nt::ULONG answered = 0;
    nt::NTSTATUS status =
        nt::ZwQueryKey(handle, nt::KeyFullInformation, buffer.Get(), buffer.Size(), &answered);
    // A class longer than the caller's buffer (or than none at all) must not
    // keep the counts from the caller: ask again with room for the class,
    // which is then refused below, after the counts are stored.
    if (status == nt::STATUS_BUFFER_OVERFLOW && answered > buffer.Size()) {
        if (!buffer.Allocate(answered)) return E_OUTOFMEMORY;
        status =
            nt::ZwQueryKey(handle, nt::KeyFullInformation, buffer.Get(), buffer.Size(), &answered);
    }
    // Reached if the second query overflows too, or if the first did without asking for more room.
    // No count has been stored by then.
    if (status == nt::STATUS_BUFFER_OVERFLOW) return MoreData();
    if (!nt::NtSuccess(status)) return HResultFromNtStatus(status);
    const auto* full = buffer.As<nt::KEY_FULL_INFORMATION>();
    const uint32_t classUnits = full->ClassLength / 2;
    bool copied = true;
    if (className) {
        // The class is checked to lie inside the buffer before CopyName reads it. `*classLength`
        // is still the caller's capacity here, so it may be overwritten only after this copy.
        copied = InsideAnswer(offsetof(nt::KEY_FULL_INFORMATION, Class), full->ClassLength,
                              buffer.Size()) &&
                 CopyName(className, *classLength, full->Class, classUnits);
    }
    if (classLength) *classLength = classUnits;
    if (subKeys) *subKeys = full->SubKeys;
    // The platform counts names in bytes without a terminator; callers get characters with one, so
    // 16 bytes become 9. The longest value data below stays a plain byte count.
    if (maxSubKeyLength) *maxSubKeyLength = full->MaxNameLen / 2 + 1;
    if (maxClassLength) *maxClassLength = full->MaxClassLen / 2 + 1;
    if (values) *values = full->Values;
    if (maxValueNameLength) *maxValueNameLength = full->MaxValueNameLen / 2 + 1;
    if (maxValueLength) *maxValueLength = full->MaxValueDataLen;
    if (lastWriteTime) *lastWriteTime = ToFileTime(full->LastWriteTime);
    return copied ? S_OK : MoreData();
}

HRESULT QX_STDCALL NativeRegistry::RegEnumKeyExW(RegistryKeyHandle key, uint32_t index,
                                                 char16_t* name, uint32_t* nameLength, uint32_t*,
                                                 char16_t* className, uint32_t* classLength,
                                                 FileTime* lastWriteTime) {
    if ((name && !nameLength) || (className && !classLength)) return E_INVALIDARG;
    nt::HANDLE handle = 0;
    QX_RETURN_IF_FAILED(Resolve(key, &handle));
    const uint64_t c = UsableCharacters(name, nameLength);
    const uint64_t classCapacity = className ? *classLength : 0;
    // The class length pointer alone selects the larger record that carries a class, so a caller
    // can ask for the length without giving a class buffer.
    const bool node = classLength != nullptr;
    QueryBuffer buffer;
    // The node form is its fixed part and the name, rounded up to 4, with the class after it: c =
    // 5 and a class capacity of 10 give 44 + 20 = 64. The basic form has no class and needs no
    // rounding: c = 10 gives 44.
    const uint64_t bytes = node ? ((2 * c + 35) & ~3ull) + 2 * classCapacity : 2 * c + 24;
    if (!buffer.Allocate(bytes)) return E_OUTOFMEMORY;
    nt::ULONG answered = 0;
    const nt::NTSTATUS status =
        nt::ZwEnumerateKey(handle, index, node ? nt::KeyNodeInformation : nt::KeyBasicInformation,
                           buffer.Get(), buffer.Size(), &answered);
    // There is no second query here, unlike in RegQueryInfoKeyW. The return comes before any
    // store, so the caller's lengths still hold the capacities it passed.
    if (status == nt::STATUS_BUFFER_OVERFLOW) return MoreData();
    if (!nt::NtSuccess(status)) return HResultFromNtStatus(status);

    // The two record layouts differ, so the fields they share are reduced to these three. The
    // pointers lead into `buffer` and are valid only as long as it is.
    const char16_t* found;
    uint32_t foundBytes;
    const nt::ULONG* time;
    if (node) {
        const auto* record = buffer.As<nt::KEY_NODE_INFORMATION>();
        found = record->Name;
        foundBytes = record->NameLength;
        time = record->LastWriteTime;
    } else {
        const auto* record = buffer.As<nt::KEY_BASIC_INFORMATION>();
        found = record->Name;
        foundBytes = record->NameLength;
        time = record->LastWriteTime;
    }
    const uint64_t nameOffset =
        node ? offsetof(nt::KEY_NODE_INFORMATION, Name) : offsetof(nt::KEY_BASIC_INFORMATION, Name);
    // A caller that asks for neither the name nor its length (an A form
    // after the class alone) is not refused for want of a name buffer.
    bool copied =
        (!name && !nameLength) || (InsideAnswer(nameOffset, foundBytes, buffer.Size()) &&
                                   CopyName(name, name ? *nameLength : 0, found, foundBytes / 2));
    // Stored after the copy, which needed the old value as its capacity. A caller passing a length
    // but no name buffer gets the length here together with HR_MORE_DATA, because CopyName refuses
    // a null buffer.
    if (nameLength) *nameLength = foundBytes / 2;
    if (node) {
        const auto* record = buffer.As<nt::KEY_NODE_INFORMATION>();
        // The class is found through an offset in the answer, so its range and evenness are
        // checked before it is read as 16-bit text. If the name was refused the class is not
        // copied either, but its length is still reported.
        if (className && record->ClassLength) {
            copied = copied &&
                     InsideAnswer(record->ClassOffset, record->ClassLength, buffer.Size()) &&
                     record->ClassOffset % 2 == 0 &&
                     CopyName(className, *classLength,
                              reinterpret_cast<const char16_t*>(buffer.Get() + record->ClassOffset),
                              record->ClassLength / 2);
        } else if (className && *classLength) {
            // A key without a class gives an empty string, written only when the caller's buffer
            // has room for the terminator.
            className[0] = 0;
        }
        *classLength = record->ClassLength / 2;
    }
    if (lastWriteTime) *lastWriteTime = FileTime{time[0], time[1]};
    return copied ? S_OK : MoreData();
}

HRESULT QX_STDCALL NativeRegistry::RegEnumValueW(RegistryKeyHandle key, uint32_t index,
                                                 char16_t* valueName, uint32_t* valueNameLength,
                                                 uint32_t*, uint32_t* type, uint8_t* data,
                                                 uint32_t* dataLength) {
    if ((valueName && !valueNameLength) || (data && !dataLength)) return E_INVALIDARG;
    nt::HANDLE handle = 0;
    QX_RETURN_IF_FAILED(Resolve(key, &handle));
    const uint64_t b = UsableCharacters(valueName, valueNameLength);
    const uint64_t d = data ? *dataLength : 0;
    QueryBuffer buffer;
    // One buffer takes the fixed part, the name and the data: d = 100 and b = 10 give 144 bytes.
    if (!buffer.Allocate(d + 2 * b + 24)) return E_OUTOFMEMORY;
    nt::ULONG answered = 0;
    const nt::NTSTATUS status = nt::ZwEnumerateValueKey(handle, index, nt::KeyValueFullInformation,
                                                        buffer.Get(), buffer.Size(), &answered);
    if (status == nt::STATUS_BUFFER_OVERFLOW) return MoreData();
    if (!nt::NtSuccess(status)) return HResultFromNtStatus(status);
    const auto* record = buffer.As<nt::KEY_VALUE_FULL_INFORMATION>();
    bool copied = true;
    if (valueName) {
        copied = InsideAnswer(offsetof(nt::KEY_VALUE_FULL_INFORMATION, Name), record->NameLength,
                              buffer.Size()) &&
                 CopyName(valueName, *valueNameLength, record->Name, record->NameLength / 2);
    }
    if (valueNameLength) *valueNameLength = record->NameLength / 2;
    if (type) *type = record->Type;
    if (data) {
        // Fitting the native buffer is not enough, as unused name space can hold data beyond the
        // caller's capacity. With d = 4 and b = 10 the buffer is 48 bytes, and a one-character
        // name leaves room for 20 bytes of data that must not be copied into 4.
        const bool fits = record->DataLength <= d &&
                          InsideAnswer(record->DataOffset, record->DataLength, buffer.Size());
        if (fits && record->DataLength)
            memcpy(data, buffer.Get() + record->DataOffset, record->DataLength);
        // Name and data are judged separately: either may have been copied when the call answers
        // HR_MORE_DATA, and both lengths are then set.
        copied = copied && fits;
    }
    if (dataLength) *dataLength = record->DataLength;
    return copied ? S_OK : MoreData();
}

HRESULT QX_STDCALL NativeRegistry::RegQueryValueExW(RegistryKeyHandle key,
                                                    const char16_t* valueName, uint32_t*,
                                                    uint32_t* type, uint8_t* data,
                                                    uint32_t* dataLength) {
    if (data && !dataLength) return E_INVALIDARG;
    nt::HANDLE handle = 0;
    QX_RETURN_IF_FAILED(Resolve(key, &handle));
    const uint64_t n = data ? *dataLength : 0;
    QueryBuffer buffer;
    // The fixed part before the data is 12 bytes, so this leaves 4 bytes more than the caller's
    // capacity: n = 4 gives 20 bytes, of which 8 can hold data. The comparison with n below keeps
    // those extra bytes from the caller.
    if (!buffer.Allocate(n + 16)) return E_OUTOFMEMORY;
    nt::UNICODE_STRING name;
    nt::RtlInitUnicodeString(&name, valueName);
    nt::ULONG answered = 0;
    const nt::NTSTATUS status = nt::ZwQueryValueKey(handle, &name, nt::KeyValuePartialInformation,
                                                    buffer.Get(), buffer.Size(), &answered);
    if (status == nt::STATUS_BUFFER_OVERFLOW) return MoreData();
    if (!nt::NtSuccess(status)) return HResultFromNtStatus(status);
    const auto* record = buffer.As<nt::KEY_VALUE_PARTIAL_INFORMATION>();
    if (type) *type = record->Type;
    bool copied = true;
    if (data) {
        copied = record->DataLength <= n &&
                 InsideAnswer(offsetof(nt::KEY_VALUE_PARTIAL_INFORMATION, Data), record->DataLength,
                              buffer.Size());
        // The bytes are copied as stored. No terminator is added to text, so a caller reading a
        // string must rely on the returned length.
        if (copied && record->DataLength) memcpy(data, record->Data, record->DataLength);
    }
    if (dataLength) *dataLength = record->DataLength;
    return copied ? S_OK : MoreData();
}

HRESULT QX_STDCALL NativeRegistry::RegSetValueExW(RegistryKeyHandle key, const char16_t* valueName,
                                                  uint32_t, uint32_t type, const uint8_t* data,
                                                  uint32_t size) {
    nt::HANDLE handle = 0;
    QX_RETURN_IF_FAILED(Resolve(key, &handle));
    nt::UNICODE_STRING name;
    nt::RtlInitUnicodeString(&name, valueName);
    // Type, data and size go to the platform as given, so a string's terminator is stored only if
    // `size` counts it. A null valueName sets the key's default value.
    return HResultFromNtStatus(nt::ZwSetValueKey(handle, &name, 0, type, data, size));
}

}  // namespace qx
