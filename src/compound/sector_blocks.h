// Room for the sectors of a table held whole in memory (the FAT, the mini
// FAT, the directory), many sectors to a heap block and in order. A block of
// its own for every sector cost a heap block and fresh pages apiece: 4,129
// of them, and about 550 page faults, for the FAT of a 256 MiB file of
// 512-byte sectors; and four blocks for the directory of a small file, opened
// again for every change a host or a test makes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "framework/growable_array.h"

namespace qx {

class SectorBlocks {
public:
    SectorBlocks() = default;
    ~SectorBlocks() { Truncate(0); }
    SectorBlocks(const SectorBlocks&) = delete;
    SectorBlocks& operator=(const SectorBlocks&) = delete;

    // How many sectors the file lists (a hint, unchecked): the first block
    // is sized for them, within a bound.
    void Expect(size_t sectors) { expected_ = sectors; }
    // Room for sector k of `sectorBytes`, the sectors before it having room
    // already: in the last block, or in a new one when that is full. Null
    // when memory runs out. Its bytes are what they were.
    [[nodiscard]] void* RoomFor(size_t k, size_t sectorBytes);
    // Frees the blocks that start at sector `keep` or later; a block that
    // starts before keeps its room past `keep` for the sectors appended next.
    void Truncate(size_t keep);
    // Frees every block and forgets the hint.
    void Reset() {
        Truncate(0);
        expected_ = 0;
    }

private:
    struct Block {
        uint8_t* bytes;
        size_t firstSector;  // the sector in its first slot
        size_t slots;        // the sectors it has room for
    };
    [[nodiscard]] bool AddBlock(size_t first, size_t sectorBytes);

    InlineArray<Block, 4> blocks_;
    size_t expected_ = 0;
};

}  // namespace qx
