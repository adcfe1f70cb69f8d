// The handles a compound file system hands out. A handle is a 32-bit value:
// the slot index (plus one) in the low half and the slot's generation in the
// high half. Generations come from one counter for the whole module, so a
// closed handle, a handle of another object and a made-up value all miss:
// the slot they name is free, or holds another generation. 0 and
// INVALID_HANDLE are never handed out. Nothing behind a handle is reached
// before the lookup has matched it.
#pragma once

#include "framework/growable_array.h"
#include "framework/u32_queue.h"
#include "qx/filesystem.h"

namespace qx {

class HandleTable {
public:
    HandleTable() = default;
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;

    // A new handle for `record` of `kind`; 0 when memory runs out or every
    // slot is in use.
    FileSystemHandle Insert(uint32_t kind, void* record);
    // The record behind an open handle whose kind is one of `kindMask`
    // (bit k for kind k); null for anything else.
    void* Lookup(FileSystemHandle handle, uint32_t kindMask, uint32_t* kind = nullptr) const;
    // Frees the slot of an open handle; its record is the caller's to free.
    void Remove(FileSystemHandle handle);
    size_t OpenCount() const { return open_; }

private:
    struct Slot {
        void* record;
        uint32_t kind;
        uint16_t generation;
        bool used;
    };
    // Slot indices stay below this so the low half never reaches 0xFFFF.
    static constexpr uint32_t MAX_SLOTS = 0xFFFE;

    const Slot* Find(FileSystemHandle handle) const;

    InlineArray<Slot, 8> slots_;
    U32Queue freeSlots_;
    size_t open_ = 0;
};

}  // namespace qx
