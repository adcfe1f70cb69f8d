// POSIX handle table: index plus generation (see handle_table.h).
//
// Differences from Windows, on purpose: values are not shared with any other
// kind of object, and a slot's generation changes on every close, so a handle
// that was closed stays refused until its slot has been reused 65535 times.
#include "platform/posix/handle_table.h"

#include <string.h>

#include "platform/posix/layer_heap.h"

namespace qx::posix {

namespace {

struct Slot {
    OpenFile* file;       // null when free
    uint16_t generation;  // never 0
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

nt::HANDLE Encode(uint32_t index, uint16_t generation) {
    return (static_cast<uint32_t>(generation) << 16) | ((index + 1) << 2);
}

[[nodiscard]] bool Grow() {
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

Slot* SlotOf(nt::HANDLE handle) {
    FollowHeap();
    if ((handle & 3) != 0) return nullptr;
    const uint32_t indexPart = (handle >> 2) & MAX_SLOTS;
    if (indexPart == 0 || indexPart > table.count) return nullptr;
    Slot* slot = &table.slots[indexPart - 1];
    if (!slot->file || Encode(indexPart - 1, slot->generation) != handle) return nullptr;
    return slot;
}

}  // namespace

nt::HANDLE AddHandle(OpenFile* file) {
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
    slot.file = file;
    slot.nextFree = 0;
    return Encode(index, slot.generation);
}

OpenFile* FindHandle(nt::HANDLE handle) {
    Slot* slot = SlotOf(handle);
    return slot ? slot->file : nullptr;
}

OpenFile* TakeHandle(nt::HANDLE handle) {
    Slot* slot = SlotOf(handle);
    if (!slot) return nullptr;
    OpenFile* file = slot->file;
    slot->file = nullptr;
    slot->generation = static_cast<uint16_t>(slot->generation == 0xFFFF ? 1 : slot->generation + 1);
    const uint32_t index = static_cast<uint32_t>(slot - table.slots);
    slot->nextFree = table.firstFree;
    table.firstFree = index + 1;
    return file;
}

}  // namespace qx::posix
