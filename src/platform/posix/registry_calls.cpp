// POSIX implementation of the native key calls: ZwOpenKey, ZwCreateKey,
// ZwDeleteKey, ZwDeleteValueKey, ZwQueryKey, ZwEnumerateKey,
// ZwEnumerateValueKey, ZwQueryValueKey, ZwSetValueKey, and the close of key
// handles for ZwClose, over the namespace of registry_tree.h.
//
// A key handle names an OpenKey in the one handle table (handle_table.h): a
// closed or stale handle, a file handle and a predefined root value are all
// refused with STATUS_INVALID_HANDLE. Each call checks the access its handle
// was granted (STATUS_ACCESS_DENIED), then that the key was not deleted
// meanwhile (STATUS_KEY_DELETED).
//
// Answers follow the platform's records and rules: a buffer too small for a
// record's fixed part is STATUS_BUFFER_TOO_SMALL, one too small for the rest
// STATUS_BUFFER_OVERFLOW with the fixed part and what fits filled in; the
// result length is always the size the whole answer needs. Value data in a
// full value record starts at the next multiple of 4 after the name.
//
// Differences from Windows, on purpose: KeyNameInformation of an enumeration
// answers the subkey's own name (of a query, the key's full path); security
// descriptors are ignored; ZwCreateKey accepts any create options.
#include <string.h>

#include "platform/posix/handle_table.h"
#include "platform/posix/layer_heap.h"
#include "platform/posix/registry_tree.h"
#include "platform/posix/upcase.h"

namespace qx::posix {

namespace {

// Checked only where a key is about to be created; a longer name in a plain lookup is searched for
// like any other.
constexpr uint32_t MAX_KEY_NAME_UNITS = 255;
// ValueNameOf applies this to lookups and writes alike. In bytes it is 32766, which still fits the
// 16-bit Length of a UNICODE_STRING.
constexpr uint32_t MAX_VALUE_NAME_UNITS = 16383;
// Counts the root as level 1, so a parent at level 511 may still get a subkey and one at level 512
// may not.
constexpr uint32_t MAX_KEY_DEPTH = 512;
constexpr nt::ACCESS_MASK KEY_EXECUTE = nt::KEY_READ;

// Turns the generic bits of a request into key rights, because UseKey compares plain right bits
// and would never match a generic one. The mask keeps the specific and standard rights (bits 0 to
// 23) and drops the generic and MAXIMUM_ALLOWED bits once they are translated. GENERIC_READ alone
// therefore becomes exactly KEY_READ. Nothing is refused here: a handle gets what it asked for,
// and the limit takes effect when it is used.
nt::ACCESS_MASK MapKeyRights(nt::ACCESS_MASK access) {
    nt::ACCESS_MASK mapped = access & 0x00FFFFFFu;
    if (access & nt::GENERIC_READ) mapped |= nt::KEY_READ;
    if (access & nt::GENERIC_WRITE) mapped |= nt::KEY_WRITE;
    if (access & nt::GENERIC_EXECUTE) mapped |= KEY_EXECUTE;
    if (access & (nt::GENERIC_ALL | nt::MAXIMUM_ALLOWED)) mapped |= nt::KEY_ALL_ACCESS;
    return mapped;
}

// The key behind a handle, after the access and deletion checks.
nt::NTSTATUS UseKey(nt::HANDLE handle, nt::ACCESS_MASK needed, RegistryKey** key) {
    // The OpenKey points straight at the key, so a deleted key's record has to stay in memory
    // while a handle names it; the deleted flag is what stops its use.
    OpenKey* open = FindKeyHandle(handle);
    if (!open) return nt::STATUS_INVALID_HANDLE;
    // Every needed bit must be granted, not just one of them. With `needed` 0 the test passes for
    // any key handle, which leaves only the handle and deletion checks.
    if ((open->access & needed) != needed) return nt::STATUS_ACCESS_DENIED;
    if (open->key->deleted) return nt::STATUS_KEY_DELETED;
    *key = open->key;
    return nt::STATUS_SUCCESS;
}

// Makes the open record, enters it in the handle table and only then counts the handle on the key.
// A failure at either step leaves the key's count as it was and `*handle` unwritten, so callers
// have nothing to undo but their own changes.
nt::NTSTATUS IssueHandle(RegistryKey* key, nt::ACCESS_MASK access, nt::HANDLE* handle) {
    OpenKey* open = LayerNew<OpenKey>();
    if (!open) return nt::STATUS_INSUFFICIENT_RESOURCES;
    open->key = key;
    open->access = MapKeyRights(access);
    const nt::HANDLE issued = AddHandle(open);
    if (!issued) {
        LayerFree(open);
        return nt::STATUS_INSUFFICIENT_RESOURCES;
    }
    // Pairs with KeyHandleClosed in CloseKeyHandle; it must run once for each handle that was
    // really issued.
    KeyHandleOpened(key);
    *handle = issued;
    return nt::STATUS_SUCCESS;
}

}  // namespace

// Resolves a name component by component from the handle's key or from the registry root. On
// success either `found` is set, or, with `create`, `found` is null and the walk describes the one
// missing last component: its parent, its text and the slot FindSubKey gave for it. `last` points
// into the caller's name buffer and `slot` into the parent's present list, so both must be used
// before either changes.
nt::NTSTATUS WalkName(nt::OBJECT_ATTRIBUTES* attributes, bool create, Walk* walk) {
    if (!attributes || !attributes->ObjectName) return nt::STATUS_INVALID_PARAMETER;
    const nt::UNICODE_STRING* name = attributes->ObjectName;
    if (name->Length % 2 || (name->Length && !name->Buffer)) return nt::STATUS_INVALID_PARAMETER;
    const char16_t* text = name->Buffer;
    uint32_t units = name->Length / 2;
    RegistryKey* key;
    if (attributes->RootDirectory) {
        // Needs no particular right on the root handle: opening below it is allowed with any
        // access. An empty relative name ends the walk at this key itself.
        const nt::NTSTATUS used = UseKey(attributes->RootDirectory, 0, &key);
        if (used != nt::STATUS_SUCCESS) return used;
        if (units && text[0] == u'\\') return nt::STATUS_OBJECT_PATH_SYNTAX_BAD;
    } else {
        if (!units || text[0] != u'\\') return nt::STATUS_OBJECT_PATH_SYNTAX_BAD;
        key = RegistryRoot();
        if (!key) return nt::STATUS_INSUFFICIENT_RESOURCES;
        ++text;
        --units;
        uint32_t first = 0;
        while (first < units && text[first] != u'\\') ++first;
        // An absolute name must begin with the root's own name. For "\REGISTRY\A" the walk
        // compares "REGISTRY", skips the separator and goes on with "A"; for "\REGISTRY" nothing
        // is left and the root is found.
        if (!EqualIgnoringCase(text, first, key->name, key->nameUnits))
            return nt::STATUS_OBJECT_NAME_NOT_FOUND;
        text += first;
        units -= first;
        // Skips the separator after the root's name, so the loop below starts at a component and
        // not at a backslash.
        if (units) {
            ++text;
            --units;
        }
    }
    // One trailing separator names the same key.
    if (units && text[units - 1] == u'\\') --units;
    *walk = Walk{key, nullptr, nullptr, 0, 0};
    while (units) {
        uint32_t length = 0;
        while (length < units && text[length] != u'\\') ++length;
        // Two separators in a row, as in "A\\B", leave an empty component, which names no key.
        if (length == 0) return nt::STATUS_OBJECT_NAME_INVALID;
        const bool isLast = length == units;
        uint32_t slot;
        RegistryKey* child = FindSubKey(key, text, length, &slot);
        if (!child) {
            // Only the last component may be missing. Creating "A\B\C" without "A\B" fails here
            // and does not make the keys between.
            if (!create || !isLast) return nt::STATUS_OBJECT_NAME_NOT_FOUND;
            if (length > MAX_KEY_NAME_UNITS) return nt::STATUS_INVALID_PARAMETER;
            *walk = Walk{nullptr, key, text, length, slot};
            return nt::STATUS_SUCCESS;
        }
        key = child;
        text += length;
        units -= length;
        if (units) {
            ++text;
            --units;
        }
    }
    walk->found = key;
    return nt::STATUS_SUCCESS;
}

namespace {

// Fills a caller's buffer as the platform does: the fixed part first (or
// STATUS_BUFFER_TOO_SMALL), then each variable part as far as it fits.
class Answer {
public:
    // A null buffer counts as length 0 whatever the caller passed, so it becomes a pure size
    // query: Begin still reports the length needed, then answers STATUS_BUFFER_TOO_SMALL.
    Answer(void* buffer, nt::ULONG length, nt::ULONG* resultLength)
        : out_(static_cast<uint8_t*>(buffer)),
          length_(buffer ? length : 0),
          result_(resultLength) {}

    // The answer needs `bytes` in all, of which `fixed` are its fixed part.
    nt::NTSTATUS Begin(uint64_t fixed, uint64_t bytes) {
        // Sizes are summed in 64 bits and refused when they do not fit the 32-bit result length;
        // in that case the result length is not written.
        if (bytes > 0xFFFFFFFFu) return nt::STATUS_INSUFFICIENT_RESOURCES;
        if (result_) *result_ = static_cast<nt::ULONG>(bytes);
        if (length_ < fixed) return nt::STATUS_BUFFER_TOO_SMALL;
        // Clears the fields no caller fills, such as the title index, so they read as 0.
        memset(out_, 0, static_cast<size_t>(fixed));
        complete_ = length_ >= bytes;
        return nt::STATUS_SUCCESS;
    }
    // Copies what fits and ignores the rest without an error; complete_ already records the
    // shortfall. With 20 bytes of buffer, 10 bytes put at offset 16 become 4. An offset at or past
    // the end is dropped first, which keeps the subtraction below from wrapping.
    void Put(uint64_t offset, const void* source, uint64_t bytes) {
        if (!bytes || offset >= length_) return;
        const uint64_t room = length_ - offset;
        memcpy(out_ + offset, source, static_cast<size_t>(bytes < room ? bytes : room));
    }
    void PutWord(uint64_t offset, nt::ULONG word) { Put(offset, &word, sizeof(word)); }
    void PutTime(uint64_t offset, int64_t time) {
        // Low half first, then the high half 4 bytes on, as in a LARGE_INTEGER.
        PutWord(offset, static_cast<nt::ULONG>(static_cast<uint64_t>(time)));
        PutWord(offset + 4, static_cast<nt::ULONG>(static_cast<uint64_t>(time) >> 32));
    }
    nt::NTSTATUS End() const { return complete_ ? nt::STATUS_SUCCESS : nt::STATUS_BUFFER_OVERFLOW; }

private:
    uint8_t* out_;
    nt::ULONG length_;
    nt::ULONG* result_;
    bool complete_ = false;
};

// The key's full path, "\REGISTRY\..." with each name as it was created.
uint64_t FullPathUnits(const RegistryKey* key) {
    uint64_t units = 0;
    // One unit for the separator before each name, the root's included.
    for (; key; key = key->parent) units += 1 + key->nameUnits;
    return units;
}

void PutFullPath(Answer& answer, uint64_t offset, const RegistryKey* key, uint64_t units) {
    // Parent links lead from the leaf up to the root, so the path is written from its end
    // backwards. `units` must come from FullPathUnits for the same key, or the last separator
    // would miss `offset`. For "\REGISTRY\A" (11 units) at offset 4, `end` starts at 26: "A" goes
    // to 24, its separator to 22, "REGISTRY" to 6 and the first separator to 4. In a short buffer
    // Put drops the tail, so the front of the path survives.
    uint64_t end = offset + units * 2;
    for (; key; key = key->parent) {
        end -= key->nameUnits * 2u;
        answer.Put(end, key->name, key->nameUnits * 2u);
        end -= 2;
        const char16_t separator = u'\\';
        answer.Put(end, &separator, 2);
    }
}

// Shared by ZwQueryKey and ZwEnumerateKey, which differ only in `fullPath`. Each case gives Begin
// the fixed size and the total, then writes fields by byte offset. The fixed size ends where the
// variable part starts, not at the sizeof of the record, which may include padding.
nt::NTSTATUS AnswerKey(const RegistryKey* key, nt::KEY_INFORMATION_CLASS infoClass, bool fullPath,
                       void* information, nt::ULONG length, nt::ULONG* resultLength) {
    Answer answer(information, length, resultLength);
    const uint64_t nameBytes = key->nameUnits * 2u;
    const uint64_t classBytes = key->classUnits * 2u;
    nt::NTSTATUS status;
    switch (infoClass) {
    case nt::KeyBasicInformation:
        status = answer.Begin(16, 16 + nameBytes);
        if (status != nt::STATUS_SUCCESS) return status;
        answer.PutTime(0, key->lastWrite);
        answer.PutWord(12, static_cast<nt::ULONG>(nameBytes));
        answer.Put(16, key->name, nameBytes);
        return answer.End();
    case nt::KeyNodeInformation:
        status = answer.Begin(24, 24 + nameBytes + classBytes);
        if (status != nt::STATUS_SUCCESS) return status;
        answer.PutTime(0, key->lastWrite);
        // The class follows the name directly, so a 4-byte name puts it at 28. A key without a
        // class gets the all-ones offset in place of a position.
        answer.PutWord(12, classBytes ? static_cast<nt::ULONG>(24 + nameBytes) : 0xFFFFFFFFu);
        answer.PutWord(16, static_cast<nt::ULONG>(classBytes));
        answer.PutWord(20, static_cast<nt::ULONG>(nameBytes));
        answer.Put(24, key->name, nameBytes);
        answer.Put(24 + nameBytes, key->className, classBytes);
        return answer.End();
    case nt::KeyFullInformation: {
        status = answer.Begin(44, 44 + classBytes);
        if (status != nt::STATUS_SUCCESS) return status;
        // The maxima are in bytes without a terminator and cover direct subkeys and values only.
        // They are gathered anew on each query, so the cost grows with the number of entries.
        nt::ULONG maxName = 0, maxClass = 0, maxValueName = 0, maxData = 0;
        for (uint32_t i = 0; i < key->subKeys.count; ++i) {
            const RegistryKey* child = key->subKeys.items[i];
            if (child->nameUnits * 2u > maxName) maxName = child->nameUnits * 2u;
            if (child->classUnits * 2u > maxClass) maxClass = child->classUnits * 2u;
        }
        for (uint32_t i = 0; i < key->values.count; ++i) {
            const RegistryValue& value = key->values.items[i];
            if (value.nameUnits * 2u > maxValueName) maxValueName = value.nameUnits * 2u;
            if (value.size > maxData) maxData = value.size;
        }
        answer.PutTime(0, key->lastWrite);
        answer.PutWord(12, classBytes ? 44 : 0xFFFFFFFFu);
        answer.PutWord(16, static_cast<nt::ULONG>(classBytes));
        answer.PutWord(20, key->subKeys.count);
        answer.PutWord(24, maxName);
        answer.PutWord(28, maxClass);
        answer.PutWord(32, key->values.count);
        answer.PutWord(36, maxValueName);
        answer.PutWord(40, maxData);
        answer.Put(44, key->className, classBytes);
        return answer.End();
    }
    case nt::KeyNameInformation: {
        const uint64_t units = fullPath ? FullPathUnits(key) : key->nameUnits;
        status = answer.Begin(4, 4 + units * 2);
        if (status != nt::STATUS_SUCCESS) return status;
        answer.PutWord(0, static_cast<nt::ULONG>(units * 2));
        if (fullPath)
            PutFullPath(answer, 4, key, units);
        else
            answer.Put(4, key->name, nameBytes);
        return answer.End();
    }
    default:
        return nt::STATUS_INVALID_PARAMETER;
    }
}

nt::NTSTATUS AnswerValue(const RegistryValue& value, nt::KEY_VALUE_INFORMATION_CLASS infoClass,
                         void* information, nt::ULONG length, nt::ULONG* resultLength) {
    Answer answer(information, length, resultLength);
    const uint64_t nameBytes = value.nameUnits * 2u;
    nt::NTSTATUS status;
    switch (infoClass) {
    case nt::KeyValueBasicInformation:
        status = answer.Begin(12, 12 + nameBytes);
        if (status != nt::STATUS_SUCCESS) return status;
        answer.PutWord(4, value.type);
        answer.PutWord(8, static_cast<nt::ULONG>(nameBytes));
        answer.Put(12, value.name, nameBytes);
        return answer.End();
    case nt::KeyValueFullInformation: {
        // Rounds up to a multiple of 4: a name of 6 bytes ends at 26, and 20 + 6 + 3 = 29 is cut
        // down to 28.
        const uint64_t dataOffset = (20 + nameBytes + 3) & ~3ull;
        status = answer.Begin(20, dataOffset + value.size);
        if (status != nt::STATUS_SUCCESS) return status;
        answer.PutWord(4, value.type);
        answer.PutWord(8, static_cast<nt::ULONG>(dataOffset));
        answer.PutWord(12, value.size);
        answer.PutWord(16, static_cast<nt::ULONG>(nameBytes));
        answer.Put(20, value.name, nameBytes);
        // Data is copied whole or not at all, unlike the name, which is cut to fit. A caller that
        // gets STATUS_BUFFER_OVERFLOW must not read the data, even when part of it would have had
        // room.
        if (length >= dataOffset + value.size) answer.Put(dataOffset, value.data, value.size);
        return answer.End();
    }
    case nt::KeyValuePartialInformation:
        status = answer.Begin(12, 12 + static_cast<uint64_t>(value.size));
        if (status != nt::STATUS_SUCCESS) return status;
        answer.PutWord(4, value.type);
        answer.PutWord(8, value.size);
        // Whole or not at all, as in the full record. The 64-bit 12ull keeps the sum from wrapping
        // for a very large value.
        if (length >= 12ull + value.size) answer.Put(12, value.data, value.size);
        return answer.End();
    default:
        return nt::STATUS_INVALID_PARAMETER;
    }
}

// A null name and an empty one both mean the key's unnamed default value. The text is not copied,
// so it lives only as long as the caller's string. False covers a malformed string as well as one
// that is too long; each caller picks its own status for that.
bool ValueNameOf(const nt::UNICODE_STRING* name, const char16_t** text, uint32_t* units) {
    if (!name) {
        *text = u"";
        *units = 0;
        return true;
    }
    if (name->Length % 2 || (name->Length && !name->Buffer)) return false;
    *text = name->Buffer ? name->Buffer : u"";
    *units = name->Length / 2;
    return *units <= MAX_VALUE_NAME_UNITS;
}

// The key behind a handle and the index of one of its values.
nt::NTSTATUS UseValue(nt::HANDLE handle, nt::ACCESS_MASK needed,
                      const nt::UNICODE_STRING* valueName, RegistryKey** key, uint32_t* index) {
    const nt::NTSTATUS used = UseKey(handle, needed, key);
    if (used != nt::STATUS_SUCCESS) return used;
    const char16_t* name;
    uint32_t units;
    if (!ValueNameOf(valueName, &name, &units)) return nt::STATUS_OBJECT_NAME_NOT_FOUND;
    *index = FindValue(*key, name, units);
    return *index < (*key)->values.count ? nt::STATUS_SUCCESS : nt::STATUS_OBJECT_NAME_NOT_FOUND;
}

}  // namespace

// Called by ZwClose for a value that is no open file.
nt::NTSTATUS CloseKeyHandle(nt::HANDLE handle) {
    OpenKey* open = TakeKeyHandle(handle);
    if (!open) return nt::STATUS_INVALID_HANDLE;
    // The key is read out before its open record is freed, and its count is lowered only after the
    // handle has left the table.
    RegistryKey* key = open->key;
    LayerFree(open);
    KeyHandleClosed(key);
    return nt::STATUS_SUCCESS;
}

}  // namespace qx::posix

namespace nt {

using namespace qx::posix;

NTSTATUS NTAPI ZwOpenKey(HANDLE* key, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes) {
    if (!key) return STATUS_INVALID_PARAMETER;
    Walk walk;
    const NTSTATUS walked = WalkName(attributes, false, &walk);
    if (walked != STATUS_SUCCESS) return walked;
    // Without `create` a successful walk always has `found` set.
    return IssueHandle(walk.found, access, key);
}

NTSTATUS NTAPI ZwCreateKey(HANDLE* key, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes, ULONG,
                           UNICODE_STRING* className, ULONG, ULONG* disposition) {
    if (!key) return STATUS_INVALID_PARAMETER;
    if (className && (className->Length % 2 || (className->Length && !className->Buffer)))
        return STATUS_INVALID_PARAMETER;
    Walk walk;
    const NTSTATUS walked = WalkName(attributes, true, &walk);
    if (walked != STATUS_SUCCESS) return walked;
    // An existing key is opened as it is: the class name passed in is ignored, and none of the
    // limits for new keys apply.
    if (walk.found) {
        const NTSTATUS issued = IssueHandle(walk.found, access, key);
        if (issued == STATUS_SUCCESS && disposition) *disposition = REG_OPENED_EXISTING_KEY;
        return issued;
    }
    // Keys nest at most MAX_KEY_DEPTH deep, as on Windows: every walk of a
    // tree (a hive's write-back among them) stays within a bounded stack.
    // A new key directly below the handle's own key needs the handle's right
    // to create subkeys, as on Windows; an existing key only opens.
    if (attributes->RootDirectory) {
        const OpenKey* root = FindKeyHandle(attributes->RootDirectory);
        // Compares with the direct parent only, so "B" below the handle's key needs the right,
        // while "A\B", whose parent is another key, does not.
        if (root && root->key == walk.parent && !(root->access & KEY_CREATE_SUB_KEY))
            return STATUS_ACCESS_DENIED;
    }
    uint32_t depth = 0;
    for (const RegistryKey* up = walk.parent; up; up = up->parent) ++depth;
    if (depth >= MAX_KEY_DEPTH) return STATUS_INVALID_PARAMETER;
    // Comes after every check on the request and before the first change to the tree, so a refusal
    // here leaves the tree as it was. The other calls that change a key keep the same order.
    const NTSTATUS writable = PrepareChange(walk.parent);
    if (writable != STATUS_SUCCESS) return writable;
    RegistryKey* created =
        AddSubKey(walk.parent, walk.slot, walk.last, walk.lastUnits,
                  className ? className->Buffer : nullptr, className ? className->Length / 2 : 0);
    if (!created) return STATUS_INSUFFICIENT_RESOURCES;
    const NTSTATUS issued = IssueHandle(created, access, key);
    if (issued != STATUS_SUCCESS) {
        DetachKey(created);  // an open that fails leaves no new key behind
        return issued;
    }
    if (disposition) *disposition = REG_CREATED_NEW_KEY;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI ZwDeleteKey(HANDLE handle) {
    RegistryKey* key;
    const NTSTATUS used = UseKey(handle, DELETE, &key);
    if (used != STATUS_SUCCESS) return used;
    // Subkeys block a deletion but values do not; they go with the key. Subtrees have to be
    // deleted from the leaves up.
    if (key->permanent || key->subKeys.count) return STATUS_CANNOT_DELETE;
    const NTSTATUS writable = PrepareChange(key);
    if (writable != STATUS_SUCCESS) return writable;
    DetachKey(key);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI ZwDeleteValueKey(HANDLE handle, UNICODE_STRING* valueName) {
    RegistryKey* key;
    uint32_t index;
    // Looks the value up before PrepareChange, so asking to delete a value that does not exist
    // ends without preparing any change.
    const NTSTATUS found = UseValue(handle, KEY_SET_VALUE, valueName, &key, &index);
    if (found != STATUS_SUCCESS) return found;
    const NTSTATUS writable = PrepareChange(key);
    if (writable != STATUS_SUCCESS) return writable;
    RemoveValue(key, index);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI ZwQueryKey(HANDLE handle, KEY_INFORMATION_CLASS infoClass, void* information,
                          ULONG length, ULONG* resultLength) {
    RegistryKey* key;
    const NTSTATUS used =
        UseKey(handle, infoClass == KeyNameInformation ? 0 : KEY_QUERY_VALUE, &key);
    if (used != STATUS_SUCCESS) return used;
    return AnswerKey(key, infoClass, true, information, length, resultLength);
}

NTSTATUS NTAPI ZwEnumerateKey(HANDLE handle, ULONG index, KEY_INFORMATION_CLASS infoClass,
                              void* information, ULONG length, ULONG* resultLength) {
    RegistryKey* key;
    const NTSTATUS used = UseKey(handle, KEY_ENUMERATE_SUB_KEYS, &key);
    if (used != STATUS_SUCCESS) return used;
    // Indexes are positions in the current list, so adding or deleting a subkey between calls can
    // shift the ones after it.
    if (index >= key->subKeys.count) return STATUS_NO_MORE_ENTRIES;
    // Recorded on the parent even when the answer below fails, for example for a short buffer.
    key->lastEnumerated = index;
    return AnswerKey(key->subKeys.items[index], infoClass, false, information, length,
                     resultLength);
}

NTSTATUS NTAPI ZwEnumerateValueKey(HANDLE handle, ULONG index,
                                   KEY_VALUE_INFORMATION_CLASS infoClass, void* information,
                                   ULONG length, ULONG* resultLength) {
    RegistryKey* key;
    const NTSTATUS used = UseKey(handle, KEY_QUERY_VALUE, &key);
    if (used != STATUS_SUCCESS) return used;
    if (index >= key->values.count) return STATUS_NO_MORE_ENTRIES;
    return AnswerValue(key->values.items[index], infoClass, information, length, resultLength);
}

NTSTATUS NTAPI ZwQueryValueKey(HANDLE handle, UNICODE_STRING* valueName,
                               KEY_VALUE_INFORMATION_CLASS infoClass, void* information,
                               ULONG length, ULONG* resultLength) {
    RegistryKey* key;
    uint32_t index;
    const NTSTATUS found = UseValue(handle, KEY_QUERY_VALUE, valueName, &key, &index);
    if (found != STATUS_SUCCESS) return found;
    return AnswerValue(key->values.items[index], infoClass, information, length, resultLength);
}

NTSTATUS NTAPI ZwSetValueKey(HANDLE handle, UNICODE_STRING* valueName, ULONG, ULONG type,
                             const void* data, ULONG size) {
    RegistryKey* key;
    // Uses UseKey rather than UseValue because a missing value is no error here: SetValue is given
    // the name and handles both cases.
    const NTSTATUS used = UseKey(handle, KEY_SET_VALUE, &key);
    if (used != STATUS_SUCCESS) return used;
    const char16_t* name;
    uint32_t units;
    if (!ValueNameOf(valueName, &name, &units)) return STATUS_INVALID_PARAMETER;
    // Null data is accepted with size 0, which stores an empty value.
    if (size && !data) return STATUS_INVALID_PARAMETER;
    const NTSTATUS writable = PrepareChange(key);
    if (writable != STATUS_SUCCESS) return writable;
    return SetValue(key, name, units, type, data, size);
}

}  // namespace nt
