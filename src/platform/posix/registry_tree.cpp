// The in-memory registry namespace of the POSIX layer (see registry_tree.h).
//
// Invariants:
// 1. A key's subkeys are sorted by CompareIgnoringCase of their names, and no
//    two compare equal; no two values of a key are equal ignoring case.
// 2. A key is in its parent's subkeys exactly while it is not deleted; a
//    deleted key has no subkeys, no parent, and lives while handles name it.
// 3. Every name, class and data block belongs to exactly one key or value.
//
// Differences from Windows, on purpose: every key outside a mounted hive is
// volatile, whatever its create options said; keys carry no security
// descriptors, so opens are granted any access they ask for.
#include "platform/posix/registry_tree.h"

#include <string.h>

#include "framework/module_heap.h"
#include "platform/posix/syscalls.h"
#include "platform/posix/upcase.h"

namespace qx::posix {

template <class T>
bool HeapVector<T>::InsertAt(uint32_t index, const T& item) {
    if (count == capacity) {
        const uint32_t grown = capacity ? capacity * 2 : 4;
        if (grown <= capacity) return false;
        T* moved = HeapAllocateArray<T>(grown);
        if (!moved) return false;
        if (count) memcpy(moved, items, count * sizeof(T));
        ModuleHeap::Free(items);
        items = moved;
        capacity = grown;
    }
    memmove(items + index + 1, items + index, (count - index) * sizeof(T));
    items[index] = item;
    ++count;
    return true;
}

template <class T>
void HeapVector<T>::RemoveAt(uint32_t index) {
    memmove(items + index, items + index + 1, (count - index - 1) * sizeof(T));
    --count;
}

template <class T>
void HeapVector<T>::Release() {
    ModuleHeap::Free(items);
    *this = HeapVector<T>{};
}

template struct HeapVector<RegistryKey*>;
template struct HeapVector<RegistryValue>;

namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t EPOCH_DIFFERENCE = 11644473600;

struct Namespace {
    void* heap;  // the ModuleHeap the keys live on
    RegistryKey* root;
} space;

char16_t* CopyText(const char16_t* text, uint32_t units) {
    char16_t* copy = HeapAllocateArray<char16_t>(units ? units : 1);
    if (copy && units) memcpy(copy, text, units * sizeof(char16_t));
    return copy;
}

RegistryKey* NewKey(const char16_t* name, uint32_t units, const char16_t* className,
                    uint32_t classUnits) {
    RegistryKey* key = HeapNew<RegistryKey>();
    if (!key) return nullptr;
    *key = RegistryKey{};
    key->name = CopyText(name, units);
    key->nameUnits = static_cast<uint16_t>(units);
    if (className && classUnits) {
        key->className = CopyText(className, classUnits);
        key->classUnits = static_cast<uint16_t>(classUnits);
    }
    key->lastWrite = RegistryNow();
    if (!key->name || (className && classUnits && !key->className)) {
        ModuleHeap::Free(key->name);
        ModuleHeap::Free(key->className);
        ModuleHeap::Free(key);
        return nullptr;
    }
    return key;
}

void FreeKey(RegistryKey* key) {
    for (uint32_t i = 0; i < key->values.count; ++i) {
        ModuleHeap::Free(key->values.items[i].name);
        ModuleHeap::Free(key->values.items[i].data);
    }
    key->values.Release();
    key->subKeys.Release();
    ModuleHeap::Free(key->name);
    ModuleHeap::Free(key->className);
    ModuleHeap::Free(key);
}

// Creates (or finds) each component of a backslash-separated path below
// `key`, marking the skeleton permanent.
bool AddSkeleton(RegistryKey* key, const char16_t* path) {
    while (*path) {
        const char16_t* end = path;
        while (*end && *end != u'\\') ++end;
        const uint32_t units = static_cast<uint32_t>(end - path);
        uint32_t slot;
        RegistryKey* child = FindSubKey(key, path, units, &slot);
        if (!child) child = AddSubKey(key, slot, path, units, nullptr, 0);
        if (!child) return false;
        child->permanent = true;
        key = child;
        path = *end ? end + 1 : end;
    }
    return true;
}

// What a fresh namespace holds, as the platform's own registry does before
// any hive is mounted: the two top keys, the places the library's roots and
// the hive list live, and the default user.
const char16_t* const SKELETON[] = {
    u"Machine\\Software\\Classes",
    u"Machine\\System\\CurrentControlSet\\Control\\hivelist",
    u"User\\.Default",
};

RegistryKey* HiveListKey(RegistryKey* root) {
    RegistryKey* key = root;
    static const char16_t* const PATH[] = {u"Machine", u"System", u"CurrentControlSet", u"Control",
                                           u"hivelist"};
    for (const char16_t* name : PATH) {
        uint32_t slot, units = 0;
        while (name[units]) ++units;
        key = FindSubKey(key, name, units, &slot);
    }
    return key;
}

}  // namespace

int64_t RegistryNow() {
    struct timespec now = {};
    Syscalls().clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<int64_t>(now.tv_sec) + EPOCH_DIFFERENCE) * 10000000 + now.tv_nsec / 100;
}

RegistryKey* RegistryRoot() {
    // A module detached and attached again has a new heap, and the old one
    // took the keys with it.
    if (space.heap != ModuleHeap::Handle()) space = Namespace{ModuleHeap::Handle(), nullptr};
    if (space.root) return space.root;
    RegistryKey* root = NewKey(u"REGISTRY", 8, nullptr, 0);
    if (!root) return nullptr;
    root->permanent = true;
    space.root = root;
    if (!RestoreSkeleton()) return nullptr;
    LoadHiveList(HiveListKey(root));
    return root;
}

bool RestoreSkeleton() {
    for (const char16_t* path : SKELETON) {
        if (!AddSkeleton(space.root, path)) return false;
    }
    return true;
}

RegistryKey* FindSubKey(RegistryKey* parent, const char16_t* name, uint32_t units, uint32_t* slot) {
    uint32_t low = 0, high = parent->subKeys.count;
    while (low < high) {
        const uint32_t middle = low + (high - low) / 2;
        RegistryKey* child = parent->subKeys.items[middle];
        const int order = CompareIgnoringCase(child->name, child->nameUnits, name, units);
        if (order == 0) {
            *slot = middle;
            return child;
        }
        if (order < 0)
            low = middle + 1;
        else
            high = middle;
    }
    *slot = low;
    return nullptr;
}

RegistryKey* AddSubKey(RegistryKey* parent, uint32_t slot, const char16_t* name, uint32_t units,
                       const char16_t* className, uint32_t classUnits) {
    RegistryKey* key = NewKey(name, units, className, classUnits);
    if (!key) return nullptr;
    if (!parent->subKeys.InsertAt(slot, key)) {
        FreeKey(key);
        return nullptr;
    }
    key->parent = parent;
    key->hive = parent->hive;
    MarkChanged(parent);
    return key;
}

void DetachKey(RegistryKey* key) {
    RegistryKey* parent = key->parent;
    uint32_t slot;
    if (parent && FindSubKey(parent, key->name, key->nameUnits, &slot) == key) {
        parent->subKeys.RemoveAt(slot);
        MarkChanged(parent);
    }
    key->parent = nullptr;
    key->deleted = true;
    ReleaseKeyIfUnused(key);
}

void ReleaseKeyIfUnused(RegistryKey* key) {
    if (key->deleted && key->handleCount == 0) FreeKey(key);
}

uint32_t FindValue(const RegistryKey* key, const char16_t* name, uint32_t units) {
    for (uint32_t i = 0; i < key->values.count; ++i) {
        const RegistryValue& value = key->values.items[i];
        if (EqualIgnoringCase(value.name, value.nameUnits, name, units)) return i;
    }
    return key->values.count;
}

nt::NTSTATUS SetValue(RegistryKey* key, const char16_t* name, uint32_t units, nt::ULONG type,
                      const void* data, nt::ULONG size) {
    uint8_t* copy = nullptr;
    if (size) {
        copy = HeapAllocateArray<uint8_t>(size);
        if (!copy) return nt::STATUS_INSUFFICIENT_RESOURCES;
        memcpy(copy, data, size);
    }
    const uint32_t index = FindValue(key, name, units);
    if (index < key->values.count) {
        // The value keeps the name it was created with.
        RegistryValue& value = key->values.items[index];
        ModuleHeap::Free(value.data);
        value.type = type;
        value.data = copy;
        value.size = size;
    } else {
        RegistryValue value = {CopyText(name, units), static_cast<uint16_t>(units), type, copy,
                               size};
        if (!value.name || !key->values.InsertAt(key->values.count, value)) {
            ModuleHeap::Free(value.name);
            ModuleHeap::Free(copy);
            return nt::STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    MarkChanged(key);
    return nt::STATUS_SUCCESS;
}

void RemoveValue(RegistryKey* key, uint32_t index) {
    ModuleHeap::Free(key->values.items[index].name);
    ModuleHeap::Free(key->values.items[index].data);
    key->values.RemoveAt(index);
    MarkChanged(key);
}

void MarkChanged(RegistryKey* key) {
    key->lastWrite = RegistryNow();
    if (key->hive) key->hive->dirty = true;
}

void FreeTree(RegistryKey* key) {
    while (key->subKeys.count) FreeTree(key->subKeys.items[key->subKeys.count - 1]);
    RegistryKey* parent = key->parent;
    uint32_t slot;
    if (parent && FindSubKey(parent, key->name, key->nameUnits, &slot) == key)
        parent->subKeys.RemoveAt(slot);
    FreeKey(key);
}

}  // namespace qx::posix
