/*
 * Keeps one process-wide heap handle and passes allocations and frees to the native heap calls.
 * Attach has to succeed first, since Allocate answers null without a heap; after Detach, Free does
 * nothing because the blocks went with the heap.
 */
#include "framework/module_heap.h"

#include <stdint.h>

#include "platform/nt.h"

namespace qx {

namespace {
void* moduleHeap = nullptr;

// The heap the module asks for: growable (serialising its own calls), 1 MiB
// reserved, 4 KiB committed, default parameters.
constexpr size_t RESERVE_BYTES = 0x100000;
constexpr size_t COMMIT_BYTES = 0x1000;
}  // namespace

bool ModuleHeap::Attach() {
    if (moduleHeap) return true;
    nt::RTL_HEAP_PARAMETERS parameters = {};
    moduleHeap = nt::RtlCreateHeap(nt::HEAP_GROWABLE, nullptr, RESERVE_BYTES, COMMIT_BYTES, nullptr,
                                   &parameters);
    return moduleHeap != nullptr;
}

void ModuleHeap::Detach() {
    if (!moduleHeap) return;
    nt::RtlDestroyHeap(moduleHeap);
    moduleHeap = nullptr;
}

void* ModuleHeap::Handle() {
    return moduleHeap;
}

void* ModuleHeap::Allocate(size_t bytes) {
    if (!moduleHeap) return nullptr;
    return nt::RtlAllocateHeap(moduleHeap, 0, bytes);
}

void* ModuleHeap::AllocateArray(size_t count, size_t elementSize) {
    // Dividing avoids the overflow being tested for: with a 32-bit size_t and 4-byte elements,
    // 0x40000000 exceeds 0x3FFFFFFF and is refused.
    if (elementSize != 0 && count > SIZE_MAX / elementSize) return nullptr;
    return Allocate(count * elementSize);
}

void ModuleHeap::Free(void* block) {
    if (!block || !moduleHeap) return;
    nt::RtlFreeHeap(moduleHeap, 0, block);
}

}  // namespace qx
