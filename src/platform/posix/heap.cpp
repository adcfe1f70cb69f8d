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
//   malloc as far as the process may;
// - a block of a huge page or more is mapped on its own, aligned to one and
//   marked for them, where the Windows heap commits such a block in pages of
//   4 KiB: the system fills it a huge page per fault, not 512 faults of
//   several microseconds each (the allocation table of a large file).
// Blocks are 16-byte aligned, as the Windows heap's are on x86_64.
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>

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

constexpr size_t HUGE_PAGE = size_t{2} << 20;
constexpr size_t SMALL_PAGE = 4096;

// Whether a block of `size` bytes has a mapping of its own; decided by the
// size alone, so the free knows it from the header.
bool MappedAlone(size_t size) {
    return size >= HUGE_PAGE - sizeof(BlockHeader);
}

size_t MappingLength(size_t size) {
    return (sizeof(BlockHeader) + size + SMALL_PAGE - 1) & ~(SMALL_PAGE - 1);
}

// Address space is taken a huge page larger and cut to an aligned start, so
// that the block's huge pages line up with the system's.
void* MapBlock(size_t size) {
    if (size > SIZE_MAX - sizeof(BlockHeader) - 2 * HUGE_PAGE) return nullptr;
    const size_t length = MappingLength(size);
    const size_t taken = length + HUGE_PAGE;
    void* mapped = mmap(nullptr, taken, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const uintptr_t at = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t start = (at + HUGE_PAGE - 1) & ~(uintptr_t{HUGE_PAGE} - 1);
    if (start > at) munmap(mapped, start - at);
    const uintptr_t end = start + length;
    if (at + taken > end) munmap(reinterpret_cast<void*>(end), at + taken - end);
    // A hint: where the system has no huge pages to give, pages of 4 KiB serve.
    madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(start);
}

void ReleaseBlock(BlockHeader* header) {
    if (MappedAlone(header->bytes))
        munmap(header, MappingLength(header->bytes));
    else
        free(header);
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
        ReleaseBlock(block);
        block = next;
    }
    free(heap);
    return nullptr;
}

void* NTAPI RtlAllocateHeap(void* heapHandle, ULONG, size_t size) {
    PosixHeap* heap = static_cast<PosixHeap*>(heapHandle);
    if (!heap || ShouldFailAllocation()) return nullptr;
    if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    BlockHeader* header = static_cast<BlockHeader*>(
        MappedAlone(size) ? MapBlock(size) : malloc(sizeof(BlockHeader) + size));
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
    ReleaseBlock(header);
    return 1;
}

}  // namespace nt
