// Damaged chains of a file as opened: chains that run into the metadata or
// into each other, end in a free unit, or link past the table. Freeing them
// and growing the tables afterwards must never hand a unit to two owners.
#include <set>

#include "compound/stream_io.h"
#include "compound_fixture.h"
#include "support/foreign_files.h"
#include "support/heap_counts.h"
#include "support/peer_tools.h"
#if !defined(_WIN32)
#include "platform/posix/heap_testing.h"
#endif

using namespace qx;
using namespace qxtest;

namespace {

constexpr uint32_t FAT = 512;  // byte offset of FAT sector 0 in a 512-byte-sector file

std::vector<uint32_t> Units(const ChainTable& table, uint32_t first) {
    std::vector<uint32_t> units;
    for (uint32_t u = first; IsSectorNumber(u) && units.size() < 10000; u = table.NextUnit(u))
        units.push_back(u);
    return units;
}

// Each unit of the live chains lies in one of them only, is in use in the
// table and is not in the free list.
void ExpectEachUnitOnce(const ChainTable& table, const std::vector<uint32_t>& chains) {
    std::set<uint32_t> seen;
    std::set<uint32_t> free;
    for (size_t i = 0; i < table.freeUnits.Size(); ++i) free.insert(table.freeUnits.At(i));
    for (uint32_t first : chains) {
        for (uint32_t unit : Units(table, first)) {
            EXPECT_TRUE(seen.insert(unit).second) << "unit " << unit << " in two chains";
            EXPECT_EQ(free.count(unit), 0u) << "unit " << unit << " is in the free list";
            EXPECT_NE(table.NextUnit(unit), FREESECT) << "unit " << unit;
        }
    }
}

// A file with one small stream "s" (a mini FAT sector and a mini stream
// sector) and a regular stream "r" of three sectors; the caller damages it.
struct Layout {
    std::vector<uint8_t> bytes;
    uint32_t small = 0;    // entry of "s"
    uint32_t regular = 0;  // entry of "r"
    uint32_t regularStart = 0;
};

Layout SmallAndRegular() {
    Layout layout;
    Compound compound;
    EXPECT_EQ(compound.Create(), S_OK);
    CompoundFile& file = *compound.file;
    const uint32_t minis = NewChain(file.miniFat, 1);
    layout.small = AddChild(file, 0, u"s");
    EXPECT_EQ(file.directory.SetEntryLocation(layout.small, minis, 64), S_OK);
    layout.regularStart = NewChain(file.fat, 3);
    layout.regular = AddChild(file, 0, u"r");
    EXPECT_EQ(file.directory.SetEntryLocation(layout.regular, layout.regularStart, 4096 + 512),
              S_OK);
    layout.bytes = compound.bytes.bytes;
    return layout;
}

// The images of these tests are small: offsets fit size_t on both builds.
size_t EntryOffset(const Compound& compound, uint32_t entry) {
    return static_cast<size_t>(compound.FileOffsetOfEntry(entry));
}

// The fuzz finding's shape: a stream whose chain is one of the metadata's.
// Deleting it used to give that chain back while the metadata kept it, and
// the next growth of the mini stream linked a sector of the free list.
TEST(DamagedChains, AStreamWhoseChainIsTheMetadatasFreesNoneOfIt) {
    const char* shapes[] = {"mini stream", "directory", "mini FAT"};
    for (const char* shape : shapes) {
        SCOPED_TRACE(shape);
        const Layout layout = SmallAndRegular();
        Compound compound;
        compound.bytes.bytes = layout.bytes;
        ASSERT_EQ(compound.Open(), S_OK);
        const std::string name = shape;
        const uint32_t metadata = name == "mini stream" ? compound.file->miniFat.miniStreamMap[0]
                                  : name == "directory" ? compound.file->header.firstDirectorySector
                                                        : compound.file->header.firstMiniFatSector;
        PutU32(compound.bytes.bytes,
               EntryOffset(compound, layout.regular) + entry_layout::START_SECTOR, metadata);
        ASSERT_EQ(compound.Reopen(), S_OK);
        CompoundFile& file = *compound.file;
        AllocationTable& fat = file.fat;
        EXPECT_EQ(fat.FreeUnitChain(metadata), S_OK);  // what deleting "r" frees
        EXPECT_EQ(fat.NextUnit(metadata), ENDOFCHAIN);
        // Growth of every metadata chain and a new regular chain.
        ASSERT_NE(NewChain(file.miniFat, 9), FREESECT);
        ASSERT_NE(NewChain(file.miniFat, 128), FREESECT);
        const uint32_t fresh = NewChain(fat, 4);
        ASSERT_NE(fresh, FREESECT);
        ExpectEachUnitOnce(fat, {file.header.firstDirectorySector, file.header.firstMiniFatSector,
                                 file.miniFat.miniStreamMap[0], fresh, layout.regularStart});
        EXPECT_EQ(file.miniFat.miniStreamMap.Size(),
                  Units(fat, file.miniFat.miniStreamMap[0]).size());
    }
}

// Streams "r" (3 sectors) and a damaged "m" whose second sector is the
// second of "r": the two chains merge there. `head` is the first sector of
// "m", `r` the sectors of "r".
class MergedChains : public ::testing::Test {
protected:
    void SetUp() override {
        compound.bytes.bytes = layout.bytes;
        ASSERT_EQ(compound.Open(), S_OK);
        head = NewChain(compound.file->fat, 1);
        const uint32_t merged = AddChild(*compound.file, 0, u"m");
        ASSERT_EQ(compound.file->directory.SetEntryLocation(merged, head, 8192), S_OK);
        r = Units(compound.file->fat, layout.regularStart);
        ASSERT_EQ(r.size(), 3u);
        PutU32(compound.bytes.bytes, FAT + 4 * head, r[1]);
        ASSERT_EQ(compound.Reopen(), S_OK);
    }

    const Layout layout = SmallAndRegular();
    Compound compound;
    uint32_t head = 0;
    std::vector<uint32_t> r;
};

TEST_F(MergedChains, FreeOnlyTheUnitsBeforeTheMerge) {
    AllocationTable& fat = compound.file->fat;
    // Shrinking "r" past the merge and deleting "m" give back nothing "r" keeps.
    EXPECT_EQ(fat.CutUnitChainAfter(r[1]), S_OK);
    EXPECT_EQ(fat.NextUnit(r[2]), ENDOFCHAIN);
    EXPECT_EQ(fat.FreeUnitChain(head), S_OK);
    EXPECT_EQ(fat.NextUnit(head), FREESECT);
    const uint32_t fresh = NewChain(fat, 6);
    ExpectEachUnitOnce(fat, {layout.regularStart, fresh});
    // Deleting "r" then stops at the merge as well.
    EXPECT_EQ(fat.FreeUnitChain(layout.regularStart), S_OK);
    EXPECT_EQ(fat.NextUnit(r[0]), FREESECT);
    EXPECT_EQ(fat.NextUnit(r[1]), ENDOFCHAIN);
    ExpectEachUnitOnce(fat, {fresh, NewChain(fat, 3)});
}

// Both owners of the shared sectors grow from the last of them, one after the
// other, then the first cuts there: the unit the second linked stays its.
TEST_F(MergedChains, ACutWhereTheyMeetGivesBackNothingAfterIt) {
    AllocationTable& fat = compound.file->fat;
    ASSERT_EQ(fat.AppendUnits(r[2], 2), S_OK);  // "r" grows
    ASSERT_EQ(fat.AppendUnits(r[2], 1), S_OK);  // "m" grows from the same sector
    const uint32_t ofM = fat.NextUnit(r[2]);
    EXPECT_EQ(fat.CutUnitChainAfter(r[2]), S_OK);  // "r" shrinks back
    EXPECT_EQ(fat.NextUnit(ofM), ENDOFCHAIN);
    ExpectEachUnitOnce(fat, {ofM, NewChain(fat, 4)});
}

#if !defined(_WIN32)
// The merged chains, and "s" starting past the mini FAT: the walk pins units
// and clears a start, and every allocation it makes may fail.
TEST_F(MergedChains, EveryAllocationFailureWhileClaimingIsSurvivedWithoutLeaks) {
    std::vector<uint8_t> image = compound.bytes.bytes;
    PutU32(image, EntryOffset(compound, layout.small) + entry_layout::START_SECTOR, 5000);
    const size_t before = qxtest::LiveHeapBlocks();
    for (uint64_t nth = 1;; ++nth) {
        {
            Compound damaged;
            damaged.bytes.bytes = image;
            posix::HeapFailAllocation(nth);
            const HRESULT opened = damaged.Open();
            const bool delivered = posix::HeapFailureDelivered();
            posix::HeapFailAllocation(0);
            EXPECT_EQ(damaged.bytes.Calls(LockBytesCall::WriteAt), 0) << nth;
            if (!delivered) {
                ASSERT_EQ(opened, S_OK);
                EXPECT_TRUE(damaged.file->fat.pinnedUnits.Test(r[1]));
                EXPECT_EQ(damaged.file->directory.GetEntry(layout.small).startSector, ENDOFCHAIN);
                break;
            }
            EXPECT_EQ(opened, E_OUTOFMEMORY) << nth;
        }
        EXPECT_EQ(qxtest::LiveHeapBlocks(), before) << nth;
    }
}
#endif

// A chain whose last link leads to a free sector the file holds owns that
// sector from the open on, and the first change writes it so; a link back into
// the chain or past the table is cut, and a start past the table cleared,
// before a growth of the table could put another chain's sector behind them.
TEST(DamagedChains, LinksToFreeSectorsBackIntoTheChainOrPastTheTableEndIt) {
    const Layout layout = SmallAndRegular();
    const std::vector<uint32_t> r = [&] {
        Compound compound;
        compound.bytes.bytes = layout.bytes;
        EXPECT_EQ(compound.Open(), S_OK);
        return Units(compound.file->fat, layout.regularStart);
    }();
    ASSERT_EQ(r.size(), 3u);
    const uint32_t freeSector = r[2] + 3;  // free, inside the file after the growth below
    struct Row {
        const char* shape;
        uint32_t link;   // what the last sector of "r" links to
        uint32_t start;  // the start of "r"
    } rows[] = {{"end in a free sector", freeSector, r[0]},
                {"loop back to the second sector", r[1], r[0]},
                {"link past the table", 300, r[0]},
                {"start past the table", ENDOFCHAIN, 300}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.shape);
        Compound compound;
        compound.bytes.bytes = layout.bytes;
        compound.bytes.bytes.resize(FAT * (freeSector + 2), 0);
        PutU32(compound.bytes.bytes, FAT + 4 * r[2], row.link);
        ASSERT_EQ(compound.Open(), S_OK);
        PutU32(compound.bytes.bytes,
               EntryOffset(compound, layout.regular) + entry_layout::START_SECTOR, row.start);
        ASSERT_EQ(compound.Reopen(), S_OK);
        CompoundFile& file = *compound.file;
        AllocationTable& fat = file.fat;
        const bool ownsFreeSector = row.link == freeSector;
        EXPECT_EQ(fat.NextUnit(r[2]), ownsFreeSector ? freeSector : ENDOFCHAIN);
        if (ownsFreeSector) {
            EXPECT_EQ(fat.NextUnit(freeSector), ENDOFCHAIN);
        }
        EXPECT_EQ(file.directory.GetEntry(layout.regular).startSector,
                  row.start == 300 ? ENDOFCHAIN : row.start);
        ASSERT_EQ(file.RepairLayout(), S_OK);  // as before the first change
        ASSERT_EQ(compound.Reopen(), S_OK);
        CompoundFile& again = *compound.file;
        EXPECT_EQ(again.fat.NextUnit(r[2]), ownsFreeSector ? freeSector : ENDOFCHAIN);
        EXPECT_EQ(GetU32(compound.bytes.bytes,
                         EntryOffset(compound, layout.regular) + entry_layout::START_SECTOR),
                  row.start == 300 ? ENDOFCHAIN : row.start);
        // A table grown past sector 300, then "r" deleted.
        const uint32_t fresh = NewChain(again.fat, 320);
        ASSERT_NE(fresh, FREESECT);
        EXPECT_EQ(again.fat.FreeUnitChain(again.directory.GetEntry(layout.regular).startSector),
                  S_OK);
        ExpectEachUnitOnce(again.fat, {fresh, NewChain(again.fat, 4)});
    }
}

// The same in the mini FAT: "a" and "b" merge, "c" ends in a free mini
// sector inside the mini stream, and a long name's rest runs into "a".
TEST(DamagedChains, MiniChainsThatMergeOrEndInAFreeMiniSectorAreClaimedOnce) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    CompoundFile& made = *compound.file;
    const uint32_t a = NewChain(made.miniFat, 3);
    const uint32_t b = NewChain(made.miniFat, 2);
    const uint32_t c = NewChain(made.miniFat, 1);
    const uint32_t entries[] = {AddChild(made, 0, u"a"), AddChild(made, 0, u"b"),
                                AddChild(made, 0, u"c")};
    ASSERT_EQ(made.directory.SetEntryLocation(entries[0], a, 3 * 64), S_OK);
    ASSERT_EQ(made.directory.SetEntryLocation(entries[1], b, 3 * 64), S_OK);
    ASSERT_EQ(made.directory.SetEntryLocation(entries[2], c, 2 * 64), S_OK);
    const uint32_t named = AddChild(made, 0, std::u16string(40, u'n'));
    ASSERT_NE(named, NOSTREAM);
    const uint32_t rest = made.directory.GetEntry(named).LongNameChain();
    const uint32_t spare = NewChain(made.miniFat, 2);
    ASSERT_EQ(made.miniFat.FreeUnitChain(spare), S_OK);
    const std::vector<uint32_t> units = Units(made.miniFat, a);
    const uint32_t miniFatSector = made.header.firstMiniFatSector;
    std::vector<uint8_t>& bytes = compound.bytes.bytes;
    PutU32(bytes, FAT * (miniFatSector + 1) + 4 * (b + 1), units[1]);  // b's last -> a's second
    PutU32(bytes, FAT * (miniFatSector + 1) + 4 * c, spare);           // c -> a free mini sector
    PutU32(bytes, FAT * (miniFatSector + 1) + 4 * rest, units[2]);     // the name -> a's last
    ASSERT_EQ(compound.Reopen(), S_OK);
    MiniAllocationTable& mini = compound.file->miniFat;
    EXPECT_EQ(mini.NextUnit(spare), ENDOFCHAIN);
    EXPECT_EQ(mini.FreeUnitChain(b), S_OK);
    EXPECT_EQ(mini.FreeUnitChain(rest), S_OK);
    EXPECT_EQ(mini.NextUnit(units[1]), units[2]);
    EXPECT_EQ(mini.NextUnit(units[2]), ENDOFCHAIN);
    ExpectEachUnitOnce(mini, {a, c, NewChain(mini, 4)});
    EXPECT_EQ(mini.FreeUnitChain(c), S_OK);
    EXPECT_EQ(mini.NextUnit(spare), FREESECT);
    ExpectEachUnitOnce(mini, {a, NewChain(mini, 2)});
}

// Chains laid in order are walked a stretch of adjacent sectors at a time. A
// chain whose stretch runs on into another owner's sectors is still claimed,
// opened and freed up to where they meet, unit by unit there, whichever of
// the two the directory lists first: into another stream's chain (pinned
// from the meeting on) or into the directory's two sectors (pinned, and the
// stream refused when opened).
TEST(DamagedChains, AChainLaidInOrderThatRunsIntoAnotherOwnersSectorsStopsWhereTheyMeet) {
    struct Case {
        const char* shape;
        bool runnerListedFirst;
    };
    const Case cases[] = {
        {"another stream", true}, {"another stream", false}, {"the directory", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.shape) + (c.runnerListedFirst ? ", listed first" : ""));
        const bool intoDirectory = std::string(c.shape) == "the directory";
        Compound compound;
        ASSERT_EQ(compound.Create(), S_OK);
        CompoundFile& file = *compound.file;
        // Root and three entries fill the first directory sector.
        const uint32_t one = AddChild(file, 0, u"one");
        const uint32_t two = AddChild(file, 0, u"two");
        ASSERT_NE(AddChild(file, 0, u"three"), NOSTREAM);
        const uint32_t runner = c.runnerListedFirst ? one : two;
        const uint32_t own = 16;
        const uint32_t head = NewChain(file.fat, own);
        uint32_t met = FREESECT;  // the first sector of the other owner
        uint32_t theirs = 0;      // how many sectors it has
        if (intoDirectory) {
            // Eight more entries: two more directory sectors, right after.
            for (const char16_t* name : {u"da", u"db", u"dc", u"dd", u"de", u"df", u"dg", u"dh"})
                ASSERT_NE(AddChild(file, 0, name), NOSTREAM);
            met = head + own;
            theirs = 2;
            ASSERT_EQ(file.fat.NextUnit(met), met + 1);
        } else {
            theirs = 16;
            met = NewChain(file.fat, theirs);
            ASSERT_EQ(
                file.directory.SetEntryLocation(c.runnerListedFirst ? two : one, met, theirs * 512),
                S_OK);
        }
        ASSERT_EQ(met, head + own);
        ASSERT_EQ(file.directory.SetEntryLocation(runner, head, (own + theirs) * 512), S_OK);
        PutU32(compound.bytes.bytes, FAT + 4 * (head + own - 1), met);
        ASSERT_EQ(compound.Reopen(), S_OK);

        CompoundFile& reopened = *compound.file;
        AllocationTable& fat = reopened.fat;
        for (uint32_t k = 0; k < own; ++k) EXPECT_FALSE(fat.pinnedUnits.Test(head + k)) << k;
        for (uint32_t k = 0; k < theirs; ++k) EXPECT_TRUE(fat.pinnedUnits.Test(met + k)) << k;
        OpenStream stream;
        EXPECT_EQ(OpenStreamUnits(reopened, runner, &stream),
                  intoDirectory ? HR_INVALID_FORMAT : S_OK);
        if (!intoDirectory) {
            EXPECT_EQ(stream.units().RunCount(), 1u);
        }
        // Deleting the runner gives back its own sectors only.
        EXPECT_EQ(fat.FreeUnitChain(head), S_OK);
        for (uint32_t k = 0; k < own; ++k) EXPECT_EQ(fat.NextUnit(head + k), FREESECT) << k;
        EXPECT_EQ(Units(fat, met).size(), theirs);
        ExpectEachUnitOnce(fat, {met, NewChain(fat, own + 4)});
    }
}

// What other writers leave in sound files (stale ends, chains past the root's
// size, unpadded ends and the rest of the foreign shapes) is no damage: the
// open pins, cuts and clears nothing in them.
TEST(DamagedChains, SoundFilesOfOtherWritersOpenWithNothingPinnedCutOrCleared) {
    const char* names[] = {"all_black",
                           "bytes_after_the_last_sector",
                           "code_unit_order",
                           "difat_sectors",
                           "free_entries_in_the_middle",
                           "free_sectors_in_the_middle",
                           "last_sector_unpadded",
                           "mini_fat_tail_endofchain",
                           "mini_size_not_rounded",
                           "no_mini_stream",
                           "right_leaning_list",
                           "spare_directory_sectors",
                           "version4_4096"};
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
        {"cfb_written", CfbWrittenFile()}};
    for (const char* name : names)
        files.push_back(
            {name, ReadWholeFile(TestDataPath(std::string("foreign/") + name + ".cfb"))});
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(bytes.empty());
        Compound compound;
        compound.bytes.bytes = bytes;
        ASSERT_EQ(compound.Open(), S_OK);
        const CompoundFile& file = *compound.file;
        EXPECT_EQ(file.fat.pinnedUnits.Size(), 0u);
        EXPECT_EQ(file.miniFat.pinnedUnits.Size(), 0u);
        EXPECT_EQ(file.clearedStarts.Size(), 0u);
        // Memory differs from the bytes only where a stale end reads as free.
        const ChainTable* tables[] = {&file.fat, &file.miniFat};
        for (const ChainTable* table : tables) {
            const uint32_t e = file.TableEntriesPerSector();
            for (size_t k = 0; k < table->tableSectors.Size(); ++k) {
                const uint64_t at = file.fat.SectorOffset(table->tableSectors[k].sector);
                for (uint32_t i = 0; i < e; ++i) {
                    const uint32_t stored = at + 4 * i + 4 <= bytes.size()
                                                ? GetU32(bytes, static_cast<size_t>(at + 4 * i))
                                                : 0;
                    const uint32_t held = table->tableSectors[k].entries[i];
                    EXPECT_TRUE(held == stored || (stored == ENDOFCHAIN && held == FREESECT))
                        << "entry " << k * e + i;
                }
            }
        }
    }
}

}  // namespace
