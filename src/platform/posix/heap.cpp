// POSIX implementation of the native heap calls (RtlCreateHeap and friends).
//
// Differences from the Windows heap, on purpose:
// - every live block is kept on a list, so RtlDestroyHeap frees them all and
//   tests can count live blocks and bytes (heap_testing.h);
// - a countdown makes the Nth allocation fail (or the Nth and every later
//   one, as when memory stays short), so tests can prove that each allocation
//   failure on a path is survived without leaks; every allocation asked for is
//   counted, so a test can size its loop;
// - the reserve and commit sizes are accepted and ignored: the heap grows from
//   malloc as far as the process may.
// Blocks are 16-byte aligned, as the Windows heap's are on x86_64.
#include <stdlib.h>

#include "platform/nt.h"
#include "platform/posix/heap_testing.h"

namespace {

struct BlockHeader {
    BlockHeader* previous;
    BlockHeader* next;
    size_t bytes;
    void* owner;
};
static_assert(sizeof(BlockHeader) % 16 == 0, "blocks stay 16-byte aligned");

struct PosixHeap {
    BlockHeader sentinel;  // circular list of live blocks
    size_t liveBlocks;
    size_t liveBytes;
};

uint64_t failCountdown = 0;
bool failPersists = false;
bool failing = false;  // a persistent failure has been reached
bool failureDelivered = false;
bool failNextCreate = false;
uint64_t allocationsAsked = 0;

bool ShouldFailAllocation() {
    ++allocationsAsked;
    if (failing) return true;
    if (failCountdown == 0) return false;
    if (--failCountdown != 0) return false;
    failureDelivered = true;
    failing = failPersists;
    return true;
}

BlockHeader* HeaderOf(void* block) {
    return static_cast<BlockHeader*>(block) - 1;
}

}  // namespace

namespace qx::posix {

HeapCounts HeapLiveCounts(void* heap) {
    const PosixHeap* h = static_cast<const PosixHeap*>(heap);
    if (!h) return {0, 0};
    return {h->liveBlocks, h->liveBytes};
}

void HeapFailAllocation(uint64_t nth, bool persist) {
    failCountdown = nth;
    failPersists = persist && nth != 0;
    failing = false;
    failureDelivered = false;
}

uint64_t HeapAllocationsAsked() {
    return allocationsAsked;
}

bool HeapFailureDelivered() {
    return failureDelivered;
}

void HeapFailNextCreate(bool fail) {
    failNextCreate = fail;
}

}  // namespace qx::posix

namespace nt {

void* NTAPI RtlCreateHeap(ULONG, void*, size_t, size_t, void*, RTL_HEAP_PARAMETERS*) {
    if (failNextCreate) {
        failNextCreate = false;
        return nullptr;
    }
    PosixHeap* heap = static_cast<PosixHeap*>(malloc(sizeof(PosixHeap)));
    if (!heap) return nullptr;
    heap->sentinel.previous = heap->sentinel.next = &heap->sentinel;
    heap->sentinel.owner = heap;
    heap->liveBlocks = heap->liveBytes = 0;
    return heap;
}

void* NTAPI RtlDestroyHeap(void* heapHandle) {
    PosixHeap* heap = static_cast<PosixHeap*>(heapHandle);
    if (!heap) return nullptr;
    BlockHeader* block = heap->sentinel.next;
    while (block != &heap->sentinel) {
        BlockHeader* next = block->next;
        free(block);
        block = next;
    }
    free(heap);
    return nullptr;
}

void* NTAPI RtlAllocateHeap(void* heapHandle, ULONG, size_t size) {
    PosixHeap* heap = static_cast<PosixHeap*>(heapHandle);
    if (!heap || ShouldFailAllocation()) return nullptr;
    if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    BlockHeader* header = static_cast<BlockHeader*>(malloc(sizeof(BlockHeader) + size));
    if (!header) return nullptr;
    header->bytes = size;
    header->owner = heap;
    header->next = heap->sentinel.next;
    header->previous = &heap->sentinel;
    heap->sentinel.next->previous = header;
    heap->sentinel.next = header;
    heap->liveBlocks++;
    heap->liveBytes += size;
    return header + 1;
}

BOOLEAN NTAPI RtlFreeHeap(void* heapHandle, ULONG, void* block) {
    PosixHeap* heap = static_cast<PosixHeap*>(heapHandle);
    if (!heap || !block) return 1;
    BlockHeader* header = HeaderOf(block);
    if (header->owner != heap) return 0;  // not ours: refuse rather than corrupt the list
    header->previous->next = header->next;
    header->next->previous = header->previous;
    header->owner = nullptr;
    heap->liveBlocks--;
    heap->liveBytes -= header->bytes;
    free(header);
    return 1;
}

}  // namespace nt
