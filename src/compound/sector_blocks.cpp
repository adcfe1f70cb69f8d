#include "compound/sector_blocks.h"

#include "framework/module_heap.h"

namespace qx {

namespace {
// Blocks grow with the table, each as large as all before it: memory stays
// within twice the table's. The first holds the sectors the header lists (at
// least a page), so that a FAT laid in adjacent sectors is read a run a call,
// and none holds more of them than are left to load. A table of an eighth of a
// megabyte or more, listed or held, goes on in blocks of 2 MiB, the size the
// system can back with one huge page, filled in one fault where pages of 4 KiB
// take 512 of several microseconds each (the FAT of a 256 MiB file of 512-byte
// sectors is 2.1 MB). The slack stays under one such block, whatever the header
// claims.
constexpr size_t BLOCK_BYTES_LEAST = 4096;
constexpr size_t BLOCK_BYTES_HUGE_FROM = 128u << 10;
constexpr size_t BLOCK_BYTES_MOST = 2u << 20;
}  // namespace

bool SectorBlocks::AddBlock(size_t first, size_t sectorBytes) {
    const size_t held = first * sectorBytes;
    // While the listed sectors load, a block holds no more than the rest of
    // them: the last few of a large FAT take no huge page of their own.
    const uint64_t listed = first < expected_ ? uint64_t{expected_ - first} * sectorBytes : 0;
    size_t bytes = first == 0 ? 0 : held;
    if (first == 0 || (listed > 0 && listed < held))
        bytes = listed < BLOCK_BYTES_HUGE_FROM ? static_cast<size_t>(listed) : BLOCK_BYTES_MOST;
    if (bytes >= BLOCK_BYTES_HUGE_FROM) bytes = BLOCK_BYTES_MOST;
    if (bytes < BLOCK_BYTES_LEAST) bytes = BLOCK_BYTES_LEAST;
    const size_t slots = bytes < sectorBytes ? 1 : bytes / sectorBytes;
    uint8_t* room = static_cast<uint8_t*>(ModuleHeap::AllocateArray(slots, sectorBytes));
    if (!room) return false;
    if (!blocks_.Append(Block{room, first, slots})) {
        ModuleHeap::Free(room);
        return false;
    }
    return true;
}

void* SectorBlocks::RoomFor(size_t k, size_t sectorBytes) {
    if (blocks_.Empty() || k >= blocks_.Back().firstSector + blocks_.Back().slots) {
        if (!AddBlock(k, sectorBytes)) return nullptr;
    }
    const Block& block = blocks_.Back();
    return block.bytes + (k - block.firstSector) * sectorBytes;
}

void SectorBlocks::Truncate(size_t keep) {
    while (!blocks_.Empty() && blocks_.Back().firstSector >= keep) {
        ModuleHeap::Free(blocks_.Back().bytes);
        blocks_.PopBack();
    }
}

}  // namespace qx
