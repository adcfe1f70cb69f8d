// POSIX handle table: index plus generation (see handle_table.h).
//
// Differences from Windows, on purpose: values are not shared with any other
// kind of object, and a slot's generation changes on every close, so a handle
// that was closed stays refused until its slot has been reused 32767 times.
// Generations stay below 0x8000, so no handle has its top bit set: registry
// callers read values 0x80000000 to 0x8FFFFFFF as predefined roots.
#include "platform/posix/handle_table.h"

#include <string.h>

#include "platform/posix/layer_heap.h"

namespace qx::posix {

namespace {

struct Slot {
    void* record;  // null when free
    HandleKind kind;
    uint16_t generation;  // 1 to MAX_GENERATION
    uint32_t nextFree;    // index + 1 of the next free slot, 0 ends the list
};

// Constant-initialised: no static constructor, grown on the layer heap.
struct HandleTable {
    uint32_t heapGeneration;  // of the layer heap the slots live on
    Slot* slots;
    uint32_t count;
    uint32_t capacity;
    uint32_t firstFree;  // index + 1
} table;

// A module detached and attached again has a new heap, and the old one took
// the slots with it: start from an empty table rather than use freed memory.
void FollowHeap() {
    if (table.heapGeneration == LayerHeapGeneration()) return;
    table = HandleTable{};
    table.heapGeneration = LayerHeapGeneration();
}

constexpr uint32_t INDEX_BITS = 14;
constexpr uint32_t MAX_SLOTS = (1u << INDEX_BITS) - 1;
constexpr uint16_t MAX_GENERATION = 0x7FFF;

nt::HANDLE Encode(uint32_t index, uint16_t generation) {
    return (static_cast<uint32_t>(generation) << 16) | ((index + 1) << 2);
}

bool Grow() {
    if (table.capacity >= MAX_SLOTS) return false;
    uint32_t capacity = table.capacity ? table.capacity * 2 : 64;
    if (capacity > MAX_SLOTS) capacity = MAX_SLOTS;
    Slot* grown = LayerAllocateArrayOf<Slot>(capacity);
    if (!grown) return false;
    if (table.count) memcpy(grown, table.slots, table.count * sizeof(Slot));
    LayerFree(table.slots);
    table.slots = grown;
    table.capacity = capacity;
    return true;
}

Slot* SlotOf(HandleKind kind, nt::HANDLE handle) {
    FollowHeap();
    if ((handle & 3) != 0) return nullptr;
    const uint32_t indexPart = (handle >> 2) & MAX_SLOTS;
    if (indexPart == 0 || indexPart > table.count) return nullptr;
    Slot* slot = &table.slots[indexPart - 1];
    if (!slot->record || slot->kind != kind || Encode(indexPart - 1, slot->generation) != handle)
        return nullptr;
    return slot;
}

}  // namespace

nt::HANDLE AddHandle(HandleKind kind, void* record) {
    FollowHeap();
    uint32_t index;
    if (table.firstFree) {
        index = table.firstFree - 1;
        table.firstFree = table.slots[index].nextFree;
    } else {
        if (table.count == table.capacity && !Grow()) return 0;
        index = table.count++;
        table.slots[index].generation = 1;
    }
    Slot& slot = table.slots[index];
    slot.record = record;
    slot.kind = kind;
    slot.nextFree = 0;
    return Encode(index, slot.generation);
}

void* FindHandle(HandleKind kind, nt::HANDLE handle) {
    Slot* slot = SlotOf(kind, handle);
    return slot ? slot->record : nullptr;
}

void* TakeHandle(HandleKind kind, nt::HANDLE handle) {
    Slot* slot = SlotOf(kind, handle);
    if (!slot) return nullptr;
    void* record = slot->record;
    slot->record = nullptr;
    slot->generation =
        static_cast<uint16_t>(slot->generation == MAX_GENERATION ? 1 : slot->generation + 1);
    const uint32_t index = static_cast<uint32_t>(slot - table.slots);
    slot->nextFree = table.firstFree;
    table.firstFree = index + 1;
    return record;
}

}  // namespace qx::posix
