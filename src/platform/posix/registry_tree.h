// The registry namespace of the POSIX layer: keys in memory under
// "\Registry", "\Registry\Machine" and "\Registry\User", and the open keys
// that key handles name.
//
// Names keep the case they were created with and match through the upper-case
// table over the whole Basic Multilingual Plane; subkeys are held sorted by
// their upper-cased names, which is the order enumeration reports, and values
// in the order they were first set.
#pragma once

#include "platform/nt.h"
#include "platform/posix/layer_heap.h"

namespace qx::posix {

struct RegistryKey;

// Blocks for the keys and values read from one hive image: cut from a few
// large chunks of the layer heap and given back all at once, so that a mount
// and its unmount cost a handful of heap blocks rather than one per key and
// per value. Nothing cut from it is freed on its own; what replaces it later
// (a value set anew, a list that grows) comes from the layer heap as usual.
class KeyArena {
public:
    // 8-byte aligned, not zeroed; null when the heap cannot hold another chunk.
    [[nodiscard]] void* Allocate(size_t bytes);
    template <class T>
    [[nodiscard]] T* AllocateArrayOf(size_t count) {
        if (count > SIZE_MAX / sizeof(T)) return nullptr;
        return static_cast<T*>(Allocate(count * sizeof(T)));
    }
    // Every chunk at once; the arena may be used again afterwards.
    void Release();

private:
    struct Chunk;
    Chunk* chunks_ = nullptr;
    uint8_t* next_ = nullptr;
    size_t left_ = 0;
    size_t grow_ = 0;  // the size of the next chunk
};

// A hive file mounted into the namespace (registry_hives.cpp).
struct Hive {
    Hive* next;
    char* path;  // POSIX path of the file; the layer heap
    int fd;      // open while mounted: it carries the lock
    bool readOnly;
    bool exclusive;  // the file's lock is held exclusively (changes were made)
    bool dirty;
    bool mounted;
    RegistryKey* root;
    uint32_t handles;    // open handles naming keys of the mounted tree
    uint32_t lingering;  // deleted keys of the arena that handles still name
    // What the tree was read into. It lives while the hive is mounted and
    // then while `lingering` is not 0, and so does this record.
    KeyArena arena;
};

// A growable array of pointers or plain records on the layer heap; growth reports
// failure and leaves the array as it was. The items of an array read from a
// hive are borrowed from its arena: growth moves them to the heap, and
// Release leaves them.
template <class T>
struct HeapVector {
    T* items;
    uint32_t count;
    uint32_t capacity;
    bool borrowed;

    [[nodiscard]] bool InsertAt(uint32_t index, const T& item);
    void RemoveAt(uint32_t index);
    void Release();
};

struct RegistryValue {
    char16_t* name;  // the value's one block (name, then data); no terminator
    uint8_t* data;   // inside the name's block, null when size is 0
    nt::ULONG size;
    nt::ULONG type;
    uint16_t nameUnits;
    bool inArena;  // the block belongs to the hive's arena, not to the heap
};

// One block holds the key, then its name, then its class: on the layer heap,
// or cut from a hive's arena when the key was read from the hive file.
struct RegistryKey {
    RegistryKey* parent;  // null for "\Registry" and for a deleted key
    Hive* hive;           // the mounted hive the key belongs to, null when volatile
    int64_t lastWrite;    // 100 ns units since 1601, as the platform reports times
    HeapVector<RegistryKey*> subKeys;
    HeapVector<RegistryValue> values;
    char16_t* className;   // in the key's block (or the arena), null when none
    uint32_t handleCount;  // open handles naming the key
    uint16_t classUnits;
    uint16_t nameUnits;
    bool deleted;
    bool permanent;   // a key of the namespace's skeleton: never deleted
    bool inArena;     // the key's block belongs to its hive's arena
    bool heapValues;  // some value's block is on the heap (always so outside an arena)
    // The subkey enumerated last: walks open what they just enumerated, and
    // a lookup tries it before searching.
    uint32_t lastEnumerated;
    char16_t* name;  // right after the record, so that a lookup reads one place; no terminator
};

struct OpenKey {
    RegistryKey* key;
    nt::ACCESS_MASK access;  // generic rights already mapped
};

// "\Registry", built with its skeleton on first use; null when the heap
// cannot hold it.
RegistryKey* RegistryRoot();

// Puts back the keys of the namespace's skeleton that a mounted hive stood
// in for; false when the heap cannot hold them.
bool RestoreSkeleton();

// Now, in the platform's time units.
int64_t RegistryNow();

// The subkey of that name, or null; `*slot` receives the index it has or
// would take in the sorted order.
RegistryKey* FindSubKey(RegistryKey* parent, const char16_t* name, uint32_t units, uint32_t* slot);
// A key outside the namespace (FreeTree frees it); null when the heap
// cannot hold it.
RegistryKey* NewDetachedKey(const char16_t* name, uint32_t units);
// Null when the heap cannot hold it.
RegistryKey* AddSubKey(RegistryKey* parent, uint32_t slot, const char16_t* name, uint32_t units,
                       const char16_t* className, uint32_t classUnits);
// Detaches a key without subkeys from its parent; it is freed at once, or by
// the close of its last handle.
void DetachKey(RegistryKey* key);
// A handle names the key from now on; no longer. A deleted key is freed at
// the close of its last handle.
void KeyHandleOpened(RegistryKey* key);
void KeyHandleClosed(RegistryKey* key);

// The index of the value of that name, or `values.count`.
uint32_t FindValue(const RegistryKey* key, const char16_t* name, uint32_t units);
// Sets (adds or replaces) a value: STATUS_NO_MEMORY leaves the key as it was.
nt::NTSTATUS SetValue(RegistryKey* key, const char16_t* name, uint32_t units, nt::ULONG type,
                      const void* data, nt::ULONG size);
void RemoveValue(RegistryKey* key, uint32_t index);

// For a hive being read, in n log n whatever its lists hold: room made for
// the subkeys and values a list names (false when the arena cannot grow),
// each appended in the file's order, all from the arena; then the subkeys
// sorted (false when two names are equal) and the value names checked for
// repeats (STATUS_REGISTRY_CORRUPT when repeated, STATUS_INSUFFICIENT_RESOURCES
// when the heap cannot hold the check).
[[nodiscard]] bool ReserveSubKeys(KeyArena* arena, RegistryKey* key, uint32_t more);
[[nodiscard]] bool ReserveValues(KeyArena* arena, RegistryKey* key, uint32_t more);
RegistryKey* AppendSubKey(KeyArena* arena, RegistryKey* parent, const char16_t* name,
                          uint32_t units);
// The data's room (`size` bytes, uninitialised) is handed back to be filled.
nt::NTSTATUS AppendValueSpace(KeyArena* arena, RegistryKey* key, const char16_t* name,
                              uint32_t units, nt::ULONG type, nt::ULONG size, uint8_t** data);
bool OrderSubKeys(RegistryKey* key);
nt::NTSTATUS CheckValueNamesDiffer(const RegistryKey* key);

// An object name walked to the key it names. With `create` the last
// component may be missing: then `found` is null and `parent`, `last` and
// `slot` say where it would go.
struct Walk {
    RegistryKey* found;
    RegistryKey* parent;
    const char16_t* last;
    uint32_t lastUnits;
    uint32_t slot;
};
nt::NTSTATUS WalkName(nt::OBJECT_ATTRIBUTES* attributes, bool create, Walk* walk);

// Frees a key and everything below it, no handle naming any of them; what
// came from an arena stays for the arena's release.
void FreeTree(RegistryKey* key);

// The last deleted key of an unmounted hive's arena was freed
// (registry_hives.cpp): the arena and the hive's record go with it.
void ReleaseLingeringHive(Hive* hive);

// Before a change to a key: refused with STATUS_ACCESS_DENIED in a hive
// mounted from a read-only file, with STATUS_SHARING_VIOLATION while another
// writer holds the hive file; the first change of a hive locks its file.
nt::NTSTATUS PrepareChange(RegistryKey* key);

// Reads the host's hive list into the hivelist key and mounts what it
// marks so (registry_hives.cpp).
void LoadHiveList(RegistryKey* list);

// Process detach: every mounted hive with changes is written back.
void CommitMountedHives();

// The close of a key handle, for ZwClose: STATUS_INVALID_HANDLE when the
// value names no open key.
nt::NTSTATUS CloseKeyHandle(nt::HANDLE handle);

// While one lives, changes leave last-write times alone (a hive being read
// sets them from the file).
struct QuietChanges {
    QuietChanges();
    ~QuietChanges();
};

// A change to the key's subkeys or values: its last-write time moves.
void MarkChanged(RegistryKey* key);

}  // namespace qx::posix
