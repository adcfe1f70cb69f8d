// The in-memory registry namespace of the POSIX layer (see registry_tree.h).
//
// Invariants:
// 1. A key's subkeys are sorted by CompareIgnoringCase of their names, and no
//    two compare equal; no two values of a key are equal ignoring case.
// 2. A key is in its parent's subkeys exactly while it is not deleted; a
//    deleted key has no subkeys, no parent, and lives while handles name it.
// 3. Every name, class and data block belongs to exactly one key or value.
// 4. What a hive's arena holds is freed only with the arena: a key, value or
//    list marked as the arena's is never handed to the heap.
// 5. A mounted hive's `handles` counts the handles of the keys in its tree.
//
// Differences from Windows, on purpose: every key outside a mounted hive is
// volatile, whatever its create options said; keys carry no security
// descriptors, so opens are granted any access they ask for.
#include "platform/posix/registry_tree.h"

#include <string.h>

#include "platform/posix/layer_heap.h"
#include "platform/posix/syscalls.h"
#include "platform/posix/upcase.h"

namespace qx::posix {

template <class T>
bool HeapVector<T>::InsertAt(uint32_t index, const T& item) {
    if (count == capacity) {
        const uint32_t grown = capacity ? capacity * 2 : 4;
        if (grown <= capacity) return false;
        T* moved = LayerAllocateArrayOf<T>(grown);
        if (!moved) return false;
        if (count) memcpy(moved, items, count * sizeof(T));
        if (!borrowed) LayerFree(items);
        items = moved;
        capacity = grown;
        borrowed = false;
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
    if (!borrowed) LayerFree(items);
    *this = HeapVector<T>{};
}

template struct HeapVector<RegistryKey*>;
template struct HeapVector<RegistryValue>;

// A chunk's header keeps what follows it 16-byte aligned, as heap blocks are.
struct alignas(16) KeyArena::Chunk {
    Chunk* previous;
};

namespace {
// Chunks double from the first size up to the last, so that a small hive
// takes little and a large one few blocks; a block of more than a quarter of
// the last size (large value data) is a chunk of its own.
constexpr size_t FIRST_CHUNK_BYTES = 16 * 1024;
constexpr size_t LAST_CHUNK_BYTES = 1024 * 1024;
}  // namespace

void* KeyArena::Allocate(size_t bytes) {
    if (bytes > SIZE_MAX - sizeof(Chunk) - 7) return nullptr;
    bytes = (bytes + 7) & ~static_cast<size_t>(7);
    if (bytes <= left_) {
        void* block = next_;
        next_ += bytes;
        left_ -= bytes;
        return block;
    }
    const bool alone = bytes > LAST_CHUNK_BYTES / 4;
    size_t room = bytes;
    if (!alone) {
        if (grow_ == 0) grow_ = FIRST_CHUNK_BYTES;
        if (room < grow_) room = grow_;
    }
    Chunk* chunk = static_cast<Chunk*>(LayerAllocate(sizeof(Chunk) + room));
    if (!chunk) return nullptr;
    chunk->previous = chunks_;
    chunks_ = chunk;
    uint8_t* block = reinterpret_cast<uint8_t*>(chunk + 1);
    if (alone) return block;  // the current chunk keeps serving small blocks
    if (grow_ < LAST_CHUNK_BYTES) grow_ *= 2;
    next_ = block + bytes;
    left_ = room - bytes;
    return block;
}

void KeyArena::Release() {
    while (chunks_) {
        Chunk* previous = chunks_->previous;
        LayerFree(chunks_);
        chunks_ = previous;
    }
    next_ = nullptr;
    left_ = 0;
    grow_ = 0;
}

namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t EPOCH_DIFFERENCE = 11644473600;

// While a hive is read, its keys take their times from the file.
uint32_t quietChanges = 0;

struct Namespace {
    uint32_t heapGeneration;  // the layer heap the keys live on
    RegistryKey* root;
} space;

RegistryKey* NewKey(const char16_t* name, uint32_t units, const char16_t* className,
                    uint32_t classUnits) {
    if (!className) classUnits = 0;
    const size_t bytes = sizeof(RegistryKey) + (units + classUnits) * sizeof(char16_t);
    RegistryKey* key = static_cast<RegistryKey*>(LayerAllocate(bytes));
    if (!key) return nullptr;
    *key = RegistryKey{};
    key->name = reinterpret_cast<char16_t*>(key + 1);
    key->nameUnits = static_cast<uint16_t>(units);
    if (units) memcpy(key->name, name, units * sizeof(char16_t));
    if (classUnits) {
        key->className = key->name + units;
        key->classUnits = static_cast<uint16_t>(classUnits);
        memcpy(key->className, className, classUnits * sizeof(char16_t));
    }
    key->lastWrite = quietChanges ? 0 : RegistryNow();
    key->heapValues = true;
    return key;
}

void FreeKey(RegistryKey* key) {
    if (key->heapValues) {
        for (uint32_t i = 0; i < key->values.count; ++i)
            if (!key->values.items[i].inArena) LayerFree(key->values.items[i].name);
    }
    key->values.Release();
    key->subKeys.Release();
    if (!key->inArena) LayerFree(key);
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

QuietChanges::QuietChanges() {
    ++quietChanges;
}
QuietChanges::~QuietChanges() {
    --quietChanges;
}

int64_t RegistryNow() {
    struct timespec now = {};
    Syscalls().clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<int64_t>(now.tv_sec) + EPOCH_DIFFERENCE) * 10000000 + now.tv_nsec / 100;
}

RegistryKey* RegistryRoot() {
    // A layer heap made anew (the library unloaded and loaded again) took
    // the keys of the old one with it.
    if (space.heapGeneration != LayerHeapGeneration())
        space = Namespace{LayerHeapGeneration(), nullptr};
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
    const uint32_t hint = parent->lastEnumerated;
    if (hint < parent->subKeys.count) {
        RegistryKey* child = parent->subKeys.items[hint];
        if (EqualIgnoringCase(child->name, child->nameUnits, name, units)) {
            *slot = hint;
            return child;
        }
    }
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

RegistryKey* NewDetachedKey(const char16_t* name, uint32_t units) {
    return NewKey(name, units, nullptr, 0);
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
    if (key->hive) key->hive->handles -= key->handleCount;
    if (key->handleCount == 0) {
        FreeKey(key);
        return;
    }
    // Its handles keep it, and with it the arena it was cut from, past an
    // unmount of its hive.
    if (key->inArena && key->hive) ++key->hive->lingering;
}

void KeyHandleOpened(RegistryKey* key) {
    ++key->handleCount;
    if (key->hive) ++key->hive->handles;
}

void KeyHandleClosed(RegistryKey* key) {
    --key->handleCount;
    if (!key->deleted) {
        if (key->hive) --key->hive->handles;
        return;
    }
    if (key->handleCount) return;
    Hive* lingering = key->inArena ? key->hive : nullptr;
    FreeKey(key);
    if (lingering && --lingering->lingering == 0 && !lingering->mounted)
        ReleaseLingeringHive(lingering);
}

uint32_t FindValue(const RegistryKey* key, const char16_t* name, uint32_t units) {
    for (uint32_t i = 0; i < key->values.count; ++i) {
        const RegistryValue& value = key->values.items[i];
        if (EqualIgnoringCase(value.name, value.nameUnits, name, units)) return i;
    }
    return key->values.count;
}

namespace {

nt::NTSTATUS NewValue(const char16_t* name, uint32_t units, nt::ULONG type, const void* data,
                      nt::ULONG size, RegistryValue* value) {
    const size_t nameBytes = units * sizeof(char16_t);
    uint8_t* block = LayerAllocateArrayOf<uint8_t>(nameBytes + size + 1);
    if (!block) return nt::STATUS_INSUFFICIENT_RESOURCES;
    if (nameBytes) memcpy(block, name, nameBytes);
    if (size) memcpy(block + nameBytes, data, size);
    *value = RegistryValue{reinterpret_cast<char16_t*>(block),
                           size ? block + nameBytes : nullptr,
                           size,
                           type,
                           static_cast<uint16_t>(units),
                           false};
    return nt::STATUS_SUCCESS;
}

void FreeValue(const RegistryValue& value) {
    if (!value.inArena) LayerFree(value.name);
}

// Heap sort: no recursion and no extra memory, n log n whatever the input.
template <class T, class Less>
void HeapSort(T* items, uint32_t count, Less less) {
    auto sift = [&](uint32_t root, uint32_t end) {
        for (;;) {
            uint32_t child = 2 * root + 1;
            if (child >= end) return;
            if (child + 1 < end && less(items[child], items[child + 1])) ++child;
            if (!less(items[root], items[child])) return;
            const T held = items[root];
            items[root] = items[child];
            items[child] = held;
            root = child;
        }
    };
    for (uint32_t i = count / 2; i > 0; --i) sift(i - 1, count);
    for (uint32_t end = count; end > 1; --end) {
        const T held = items[0];
        items[0] = items[end - 1];
        items[end - 1] = held;
        sift(0, end - 1);
    }
}

}  // namespace

// A value's name and data share one block: the name first, then the data.
nt::NTSTATUS SetValue(RegistryKey* key, const char16_t* name, uint32_t units, nt::ULONG type,
                      const void* data, nt::ULONG size) {
    const uint32_t index = FindValue(key, name, units);
    const bool replacing = index < key->values.count;
    if (replacing) {
        // The value keeps the name it was created with.
        name = key->values.items[index].name;
        units = key->values.items[index].nameUnits;
    }
    RegistryValue value;
    const nt::NTSTATUS made = NewValue(name, units, type, data, size, &value);
    if (made != nt::STATUS_SUCCESS) return made;
    if (replacing) {
        FreeValue(key->values.items[index]);
        key->values.items[index] = value;
    } else if (!key->values.InsertAt(key->values.count, value)) {
        LayerFree(value.name);
        return nt::STATUS_INSUFFICIENT_RESOURCES;
    }
    key->heapValues = true;
    MarkChanged(key);
    return nt::STATUS_SUCCESS;
}

namespace {

// Room for `needed` items in an array of the arena: at least double, so that
// a list that arrives in parts is copied a bounded number of times.
template <class T>
bool ReserveInArena(KeyArena* arena, HeapVector<T>* vector, uint64_t needed) {
    if (needed <= vector->capacity) return true;
    if (needed > 0xFFFFFFFFu) return false;
    uint64_t grown = 2ull * vector->capacity;
    if (grown < needed) grown = needed;
    if (grown > 0xFFFFFFFFu) grown = needed;
    T* moved = arena->AllocateArrayOf<T>(static_cast<size_t>(grown));
    if (!moved) return false;
    if (vector->count) memcpy(moved, vector->items, vector->count * sizeof(T));
    if (!vector->borrowed) LayerFree(vector->items);
    vector->items = moved;
    vector->capacity = static_cast<uint32_t>(grown);
    vector->borrowed = true;
    return true;
}

}  // namespace

bool ReserveSubKeys(KeyArena* arena, RegistryKey* key, uint32_t more) {
    return ReserveInArena(arena, &key->subKeys, static_cast<uint64_t>(key->subKeys.count) + more);
}

bool ReserveValues(KeyArena* arena, RegistryKey* key, uint32_t more) {
    return ReserveInArena(arena, &key->values, static_cast<uint64_t>(key->values.count) + more);
}

RegistryKey* AppendSubKey(KeyArena* arena, RegistryKey* parent, const char16_t* name,
                          uint32_t units) {
    if (!ReserveSubKeys(arena, parent, 1)) return nullptr;
    const size_t bytes = sizeof(RegistryKey) + units * sizeof(char16_t);
    RegistryKey* key = static_cast<RegistryKey*>(arena->Allocate(bytes));
    if (!key) return nullptr;
    *key = RegistryKey{};
    key->parent = parent;
    key->hive = parent->hive;
    key->inArena = true;
    key->name = reinterpret_cast<char16_t*>(key + 1);
    key->nameUnits = static_cast<uint16_t>(units);
    if (units) memcpy(key->name, name, units * sizeof(char16_t));
    parent->subKeys.items[parent->subKeys.count++] = key;
    return key;
}

nt::NTSTATUS AppendValueSpace(KeyArena* arena, RegistryKey* key, const char16_t* name,
                              uint32_t units, nt::ULONG type, nt::ULONG size, uint8_t** data) {
    if (!ReserveValues(arena, key, 1)) return nt::STATUS_INSUFFICIENT_RESOURCES;
    const size_t nameBytes = units * sizeof(char16_t);
    uint8_t* block = arena->AllocateArrayOf<uint8_t>(nameBytes + size + 1);
    if (!block) return nt::STATUS_INSUFFICIENT_RESOURCES;
    if (nameBytes) memcpy(block, name, nameBytes);
    *data = size ? block + nameBytes : nullptr;
    key->values.items[key->values.count++] = RegistryValue{
        reinterpret_cast<char16_t*>(block), *data, size, type, static_cast<uint16_t>(units), true};
    return nt::STATUS_SUCCESS;
}

bool OrderSubKeys(RegistryKey* key) {
    RegistryKey** items = key->subKeys.items;
    const uint32_t count = key->subKeys.count;
    auto less = [](const RegistryKey* a, const RegistryKey* b) {
        return CompareIgnoringCase(a->name, a->nameUnits, b->name, b->nameUnits) < 0;
    };
    bool sorted = true;
    for (uint32_t i = 1; i < count && sorted; ++i) sorted = less(items[i - 1], items[i]);
    if (sorted) return true;
    HeapSort(items, count, less);
    for (uint32_t i = 1; i < count; ++i)
        if (!less(items[i - 1], items[i])) return false;
    return true;
}

nt::NTSTATUS CheckValueNamesDiffer(const RegistryKey* key) {
    const uint32_t count = key->values.count;
    const RegistryValue* items = key->values.items;
    if (count <= 16) {  // most keys: no sort, no allocation
        // Names of a key often differ only in their last units ("value0",
        // "value1"): a hash of each upper-cased name, taken once, spares
        // nearly every comparison of the pairs.
        uint32_t hashes[16];
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t hash = 2166136261u;
            for (uint32_t k = 0; k < items[i].nameUnits; ++k)
                hash = (hash ^ UpperUnit(items[i].name[k])) * 16777619u;
            hashes[i] = hash;
            for (uint32_t j = 0; j < i; ++j)
                if (hashes[j] == hash && EqualIgnoringCase(items[i].name, items[i].nameUnits,
                                                           items[j].name, items[j].nameUnits))
                    return nt::STATUS_REGISTRY_CORRUPT;
        }
        return nt::STATUS_SUCCESS;
    }
    LayerBlock<uint32_t> order;
    if (!order.Allocate(count)) return nt::STATUS_INSUFFICIENT_RESOURCES;
    for (uint32_t i = 0; i < count; ++i) order[i] = i;
    const RegistryValue* values = key->values.items;
    auto compare = [values](uint32_t a, uint32_t b) {
        return CompareIgnoringCase(values[a].name, values[a].nameUnits, values[b].name,
                                   values[b].nameUnits);
    };
    HeapSort(order.Get(), count, [&](uint32_t a, uint32_t b) { return compare(a, b) < 0; });
    for (uint32_t i = 1; i < count; ++i)
        if (compare(order[i - 1], order[i]) == 0) return nt::STATUS_REGISTRY_CORRUPT;
    return nt::STATUS_SUCCESS;
}

void RemoveValue(RegistryKey* key, uint32_t index) {
    FreeValue(key->values.items[index]);
    key->values.RemoveAt(index);
    MarkChanged(key);
}

void MarkChanged(RegistryKey* key) {
    if (quietChanges) return;
    key->lastWrite = RegistryNow();
    if (key->hive) key->hive->dirty = true;
}

namespace {
void FreeBelow(RegistryKey* key) {
    for (uint32_t i = 0; i < key->subKeys.count; ++i) {
        FreeBelow(key->subKeys.items[i]);
        FreeKey(key->subKeys.items[i]);
    }
    key->subKeys.count = 0;
}
}  // namespace

void FreeTree(RegistryKey* key) {
    FreeBelow(key);
    RegistryKey* parent = key->parent;
    uint32_t slot;
    if (parent && FindSubKey(parent, key->name, key->nameUnits, &slot) == key)
        parent->subKeys.RemoveAt(slot);
    FreeKey(key);
}

}  // namespace qx::posix
