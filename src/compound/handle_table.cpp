#include "compound/handle_table.h"

namespace qx {

namespace {
// Shared by every table of the module; plain data, no constructor. One thread
// at a time uses the library, so no atomic operation is needed.
uint16_t lastGeneration = 0;

uint16_t NextGeneration() {
    if (++lastGeneration == 0) ++lastGeneration;
    return lastGeneration;
}
}  // namespace

FileSystemHandle HandleTable::Insert(uint32_t kind, void* record) {
    uint32_t index;
    if (!freeSlots_.Pop(&index)) {
        if (slots_.Size() >= MAX_SLOTS) return 0;
        if (!slots_.Append(Slot{nullptr, 0, 0, false})) return 0;
        index = static_cast<uint32_t>(slots_.Size() - 1);
    }
    Slot& slot = slots_[index];
    slot.record = record;
    slot.kind = kind;
    slot.generation = NextGeneration();
    slot.used = true;
    ++open_;
    return static_cast<FileSystemHandle>(slot.generation) << 16 | (index + 1);
}

const HandleTable::Slot* HandleTable::Find(FileSystemHandle handle) const {
    const uint32_t low = handle & 0xFFFF;
    if (low == 0 || low > slots_.Size()) return nullptr;
    const Slot& slot = slots_[low - 1];
    if (!slot.used || slot.generation != (handle >> 16)) return nullptr;
    return &slot;
}

void* HandleTable::Lookup(FileSystemHandle handle, uint32_t kindMask, uint32_t* kind) const {
    const Slot* slot = Find(handle);
    if (!slot || slot->kind >= 32 || !(kindMask >> slot->kind & 1)) return nullptr;
    if (kind) *kind = slot->kind;
    return slot->record;
}

void HandleTable::Remove(FileSystemHandle handle) {
    if (!Find(handle)) return;
    const uint32_t index = (handle & 0xFFFF) - 1;
    Slot& slot = slots_[index];
    slot.used = false;
    slot.record = nullptr;
    --open_;
    // A slot that cannot be queued again is simply never reused: the table
    // grows past it, and at MAX_SLOTS an open fails as out of handles.
    static_cast<void>(freeSlots_.Push(index));
}

}  // namespace qx
