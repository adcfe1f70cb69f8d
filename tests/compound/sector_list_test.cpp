// An open stream's unit list held as runs: which appends share a run, every
// entry's lookup against the plain list it stands for, and truncation inside
// and at the edge of a run.
#include "compound/sector_list.h"

#include <gtest/gtest.h>

#include <vector>

using qx::SectorList;

namespace {

void Fill(SectorList& list, const std::vector<uint32_t>& units) {
    for (uint32_t unit : units) ASSERT_TRUE(list.Append(unit));
}

// Each entry looked up in the runs is the unit the plain list holds.
void ExpectEntries(const SectorList& list, const std::vector<uint32_t>& units) {
    ASSERT_EQ(list.Size(), units.size());
    for (uint32_t k = 0; k < units.size(); ++k) {
        ASSERT_EQ(list[k], units[k]) << "entry " << k;
        const size_t run = list.RunOf(k);
        ASSERT_LE(list.RunStart(run), k);
        ASSERT_LT(k, list.Run(run).end);
    }
    list.CheckInvariants();
}

TEST(SectorList, OnlyTheNextNumberContinuesARun) {
    struct Case {
        const char* what;
        std::vector<uint32_t> units;
        size_t runs;
    } cases[] = {
        {"ascending neighbours", {7, 8, 9, 10}, 1},
        {"a gap", {7, 8, 20, 21}, 2},
        {"the number before", {9, 8, 7}, 3},
        {"the same number twice", {5, 5}, 2},
        {"back to a run left earlier", {1, 2, 10, 3, 4}, 3},
        {"the top of the numbers does not wrap to 0", {0xFFFFFFF8u, 0xFFFFFFF9u, 0, 1}, 2},
    };
    for (const Case& c : cases) {
        SectorList list;
        Fill(list, c.units);
        EXPECT_EQ(list.RunCount(), c.runs) << c.what;
        ExpectEntries(list, c.units);
    }
}

TEST(SectorList, AppendedRunsJoinTheRunTheyContinue) {
    SectorList list;
    ASSERT_TRUE(list.AppendRun(10, 5));  // 10..14
    ASSERT_TRUE(list.AppendRun(15, 3));  // continues it
    ASSERT_TRUE(list.AppendRun(40, 2));
    ASSERT_TRUE(list.AppendRun(7, 0));  // nothing
    ASSERT_TRUE(list.Append(42));
    EXPECT_EQ(list.RunCount(), 2u);
    ExpectEntries(list, {10, 11, 12, 13, 14, 15, 16, 17, 40, 41, 42});
}

TEST(SectorList, EveryEntryOfALongFragmentedListIsFound) {
    // Runs of 1 to 40 units with gaps between them, across several pages of
    // runs.
    std::vector<uint32_t> units;
    uint32_t next = 3;
    size_t runs = 0;
    for (uint32_t r = 0; r < 1500; ++r, ++runs) {
        const uint32_t length = 1 + (r * 7919u) % 40;
        for (uint32_t i = 0; i < length; ++i) units.push_back(next++);
        next += 1 + r % 5;
    }
    SectorList list;
    Fill(list, units);
    EXPECT_EQ(list.RunCount(), runs);
    ExpectEntries(list, units);
}

TEST(SectorList, TruncationCutsInsideOrAtTheEdgeOfARunAndAppendingContinuesIt) {
    struct Case {
        uint32_t keep;
        size_t runs;
    };
    struct List {
        std::vector<uint32_t> units;
        std::vector<Case> cases;
    };
    // The second list's seven runs pass the few the list holds in itself
    // before its pages: cuts on both sides of that edge.
    const List lists[] = {
        {{10, 11, 12, 13, 30, 31, 50}, {{7, 3}, {6, 2}, {5, 2}, {4, 1}, {2, 1}, {1, 1}, {0, 0}}},
        {{10, 11, 12, 13, 30, 31, 50, 60, 61, 70, 80, 90},
         {{12, 7}, {11, 6}, {10, 5}, {9, 4}, {8, 4}, {7, 3}, {3, 1}, {0, 0}}},
    };
    for (const List& l : lists) {
        for (const Case& c : l.cases) {
            SectorList list;
            Fill(list, l.units);
            list.Truncate(c.keep);
            std::vector<uint32_t> kept(l.units.begin(), l.units.begin() + c.keep);
            EXPECT_EQ(list.RunCount(), c.runs) << "keeping " << c.keep;
            ExpectEntries(list, kept);
            // The unit after the last one kept joins its run again.
            const uint32_t continuing = c.keep ? kept.back() + 1 : 99;
            ASSERT_TRUE(list.Append(continuing));
            kept.push_back(continuing);
            EXPECT_EQ(list.RunCount(), c.keep ? c.runs : 1) << "keeping " << c.keep;
            ExpectEntries(list, kept);
            // And a unit that continues nothing starts a run past it.
            ASSERT_TRUE(list.Append(1000));
            kept.push_back(1000);
            EXPECT_EQ(list.RunCount(), (c.keep ? c.runs : 1) + 1) << "keeping " << c.keep;
            ExpectEntries(list, kept);
        }
    }
}

TEST(SectorList, TruncatingToItsSizeOrMoreChangesNothing) {
    SectorList list;
    Fill(list, {4, 5, 9});
    list.Truncate(3);
    list.Truncate(10);
    ExpectEntries(list, {4, 5, 9});
}

}  // namespace
