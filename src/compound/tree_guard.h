// Makes one change of a sibling tree all or nothing. The tree algorithms stop
// at the first failed write and leave what they wrote; before a change, the
// guard records the color and the three links of every entry the change can
// touch, and after a failure it puts them back, in memory and in the byte
// array. The entries a change can touch are those on its path down the tree
// and their descendants three levels deep: insertion touches parents,
// grandparents and uncles, removal the sibling of the rising node and that
// sibling's children and grandchildren.
//
// When the restoring writes fail as well, the file can no longer be trusted to
// hold a sound tree; Restore says so and the caller refuses further changes.
#pragma once

#include "compound/compound_file.h"
#include "framework/growable_array.h"

namespace qx {

class TreeGuard {
public:
    explicit TreeGuard(CompoundFile& file) : file_(file) {}
    TreeGuard(const TreeGuard&) = delete;
    TreeGuard& operator=(const TreeGuard&) = delete;

    // Starts a new record; E_OUTOFMEMORY when memory runs out.
    [[nodiscard]] HRESULT Begin();
    // Records `entry` and its descendants three levels deep (NOSTREAM is
    // ignored); E_OUTOFMEMORY when memory runs out.
    [[nodiscard]] HRESULT Add(uint32_t entry);
    // Puts every recorded entry's color and links back and writes them all;
    // the status of the first write that failed.
    [[nodiscard]] HRESULT Restore();
    // Forgets the record.
    void End();

private:
    struct Links {
        uint32_t entry;
        uint8_t color;
        uint32_t left;
        uint32_t right;
        uint32_t child;
    };
    HRESULT Record(uint32_t entry);

    CompoundFile& file_;
    // A change of a tree of a few hundred entries records fewer.
    InlineArray<Links, 64> saved_;
    BitSet recorded_;
};

}  // namespace qx
