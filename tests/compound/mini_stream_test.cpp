// The mini FAT and the mini stream: loading and its checks, growth of both,
// transfers, freeing and reuse, metadata kept in memory, and failures.
#include <string.h>

#include "compound_fixture.h"

using namespace qx;
using namespace qxtest;

namespace {

// An offset into the test's small in-memory image.
size_t SectorAt(uint32_t sector) {
    // Sector 0 starts right after the 512-byte header, so sector 2 starts at (2 + 1) * 512 = 1536.
    // Widening before the addition keeps the sum and product in size_t.
    return (size_t{sector} + 1) * 512;
}
constexpr size_t ROOT = 1024;  // the root entry of a new 512-byte-sector file

// The first mini sector needs two regular sectors. Sectors 0 and 1 are the FAT and the directory
// of the new file, so the mini FAT takes sector 2 and the mini stream sector 3.
TEST(MiniStream, FirstSmallAllocationCreatesOneMiniFatAndOneMiniStreamSector) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    MiniAllocationTable& mini = compound.file->miniFat;
    EXPECT_EQ(NewChain(mini, 1), 0u);
    EXPECT_EQ(mini.unitCount, 1u);
    EXPECT_EQ(mini.TableSectorCount(), 1u);
    EXPECT_EQ(mini.miniStreamSectors, 1u);
    const std::vector<uint8_t>& bytes = compound.bytes.bytes;
    const uint32_t miniFatSector = GetU32(bytes, header_layout::FIRST_MINI_FAT_SECTOR);
    EXPECT_EQ(GetU32(bytes, header_layout::MINI_FAT_SECTOR_COUNT), 1u);
    EXPECT_EQ(miniFatSector, 2u);
    EXPECT_EQ(GetU32(bytes, SectorAt(miniFatSector)), ENDOFCHAIN);
    EXPECT_EQ(GetU32(bytes, ROOT + entry_layout::START_SECTOR), 3u);
    // The root records the whole regular sector, 512 bytes, though just 64 of them are in use.
    EXPECT_EQ(GetU32(bytes, ROOT + entry_layout::SIZE), 512u);
    EXPECT_EQ(compound.Reopen(), S_OK);
    EXPECT_EQ(compound.file->miniFat.unitCount, 1u);
}

// A 512-byte sector holds 512 / 64 = 8 mini sectors, numbered 0 to 7. Number 8 is the first that
// needs another regular sector.
TEST(MiniStream, NinthMiniSectorAddsASecondRegularSector) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    MiniAllocationTable& mini = compound.file->miniFat;
    ASSERT_NE(NewChain(mini, 8), FREESECT);
    EXPECT_EQ(mini.miniStreamSectors, 1u);
    EXPECT_EQ(NewChain(mini, 1), 8u);
    EXPECT_EQ(mini.miniStreamSectors, 2u);
    EXPECT_EQ(GetU32(compound.bytes.bytes, ROOT + entry_layout::SIZE), 1024u);
    // The mini stream is an ordinary chain in the regular FAT. miniStreamMap lists its sectors in
    // order and must agree with the links there.
    EXPECT_EQ(compound.file->fat.NextUnit(mini.miniStreamMap[0]), mini.miniStreamMap[1]);
    EXPECT_EQ(compound.Reopen(), S_OK);
}

// A mini FAT sector holds 512 / 4 = 128 entries, so mini sector 128 is the first whose entry needs
// a second table sector.
TEST(MiniStream, The129thMiniSectorAddsASecondMiniFatSectorLinkedInTheFat) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    MiniAllocationTable& mini = compound.file->miniFat;
    ASSERT_NE(NewChain(mini, 128), FREESECT);
    EXPECT_EQ(mini.TableSectorCount(), 1u);
    EXPECT_EQ(NewChain(mini, 1), 128u);
    ASSERT_EQ(mini.TableSectorCount(), 2u);
    EXPECT_EQ(compound.file->fat.NextUnit(mini.tableSectors[0].sector),
              mini.tableSectors[1].sector);
    EXPECT_EQ(GetU32(compound.bytes.bytes, header_layout::MINI_FAT_SECTOR_COUNT), 2u);
    ASSERT_EQ(compound.Reopen(), S_OK);
    EXPECT_EQ(compound.file->miniFat.unitCount, 129u);
    // 129 mini sectors at 8 per regular sector need 16 full sectors and one more.
    EXPECT_EQ(compound.file->miniFat.miniStreamSectors, 17u);
}

TEST(MiniStream, WholeMiniSectorTransferFromTheMiddleOfARegularSector) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    MiniAllocationTable& mini = compound.file->miniFat;
    ASSERT_EQ(NewChain(mini, 5), 0u);
    uint8_t pattern[64];
    for (int i = 0; i < 64; ++i) pattern[i] = static_cast<uint8_t>(i + 1);
    ULONG done = 0;
    // The last two arguments are an offset and a length within the mini sector. 0 and 0 transfer
    // all of it, as the 64 in done shows.
    ASSERT_EQ(mini.WriteMiniSector(3, pattern, &done, 0, 0), S_OK);
    EXPECT_EQ(done, 64u);
    // Mini sector 3 starts 3 * 64 = 192 bytes into the first regular sector of the mini stream.
    const uint64_t at = SectorAt(mini.miniStreamMap[0]) + 3 * 64;
    EXPECT_EQ(memcmp(compound.bytes.bytes.data() + at, pattern, 64), 0);
    EXPECT_EQ(mini.MiniSectorOffset(3), at);
    uint8_t back[64] = {};
    ASSERT_EQ(mini.ReadMiniSector(3, back, &done, 0, 0), S_OK);
    EXPECT_EQ(memcmp(back, pattern, 64), 0);
    // Five mini sectors are allocated, 0 to 4. Number 5 is refused even though the regular sector
    // behind it has room for eight: the limit is what the mini FAT has in use, not the bytes that
    // exist.
    EXPECT_EQ(mini.ReadMiniSector(5, back, &done, 0, 0), E_INVALIDARG);
    // 60 + 8 = 68 runs past the 64 bytes.
    EXPECT_EQ(mini.ReadMiniSector(3, back, &done, 60, 8), E_INVALIDARG);  // leaves the mini sector
}

// Freeing changes mini FAT entries only. The mini stream keeps its regular sector, the mini FAT
// its table sector and the root its size, so the next allocation can use them again without
// growing the file.
TEST(MiniStream, FreedMiniSectorsAreReusedFirstAndTheMiniStreamStays) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    MiniAllocationTable& mini = compound.file->miniFat;
    const uint32_t first = NewChain(mini, 3);
    EXPECT_EQ(mini.FreeUnitChain(first), S_OK);
    EXPECT_EQ(mini.miniStreamSectors, 1u);
    EXPECT_EQ(mini.TableSectorCount(), 1u);
    EXPECT_EQ(GetU32(compound.bytes.bytes, ROOT + entry_layout::SIZE), 512u);
    EXPECT_EQ(NewChain(mini, 2), first);
    // Two of the three freed mini sectors are taken again, and the chain is linked anew as 0, 1,
    // end.
    EXPECT_EQ(mini.NextUnit(0), 1u);
    EXPECT_EQ(mini.NextUnit(1), ENDOFCHAIN);
}

TEST(MiniStream, InMemoryMetadataGrowsTheMiniStreamButWritesNoTableHeaderOrRoot) {
    Compound compound;
    compound.bytes.bytes = NewFileBytes();
    const std::vector<uint8_t> before = compound.bytes.bytes;
    ASSERT_EQ(compound.Open(1), S_OK);
    // 20 mini sectors fill two regular sectors and half of a third.
    ASSERT_NE(NewChain(compound.file->miniFat, 20), FREESECT);
    EXPECT_EQ(compound.file->miniFat.miniStreamSectors, 3u);
    EXPECT_GT(compound.bytes.bytes.size(), before.size());
    // The old bytes must survive as a prefix of the larger array. With the WriteAt count still 0
    // below, the growth cannot have come from writes.
    EXPECT_TRUE(std::equal(before.begin(), before.end(), compound.bytes.bytes.begin()));
    EXPECT_EQ(compound.bytes.Calls(LockBytesCall::WriteAt), 0);
}

// Hand-made variants of a file with one mini FAT sector at 2 and a
// one-sector mini stream at 3, whose mini sectors in use are one stream's.
std::vector<uint8_t> FileWithMiniStream(uint32_t miniSectorsUsed) {
    Compound compound;
    // EXPECT and not ASSERT, because a fatal googletest assertion returns without a value and does
    // not compile in a function that returns one.
    EXPECT_EQ(compound.Create(), S_OK);
    const uint32_t first = NewChain(compound.file->miniFat, static_cast<int32_t>(miniSectorsUsed));
    EXPECT_NE(first, FREESECT);
    const uint32_t stream = AddChild(*compound.file, 0, u"s");
    // The size is set to the full length of the chain, so the stream entry and its mini sectors
    // agree and a test that patches one field has a consistent file to start from.
    EXPECT_EQ(compound.file->directory.SetEntryLocation(stream, first, miniSectorsUsed * 64), S_OK);
    return compound.bytes.bytes;
}

TEST(MiniStream, NoMiniFatAndAnEmptyRootOpen) {
    Compound compound;
    compound.bytes.bytes = NewFileBytes();
    ASSERT_EQ(compound.Open(), S_OK);
    EXPECT_EQ(compound.file->miniFat.miniStreamSectors, 0u);
    // The header now names a first mini FAT sector while its count is still 0, and the file has no
    // sectors beyond 0 and 1.
    PutU32(compound.bytes.bytes, header_layout::FIRST_MINI_FAT_SECTOR, 5);
    EXPECT_EQ(compound.Reopen(), BAD_FORMAT);
}

TEST(MiniStream, RootSizeMustCoverTheMiniSectorsInUse) {
    const struct {
        uint32_t used;
        uint32_t rootSize;
        HRESULT expected;
    } rows[] = {{1, 0, BAD_FORMAT}, {1, 100, S_OK}, {2, 100, BAD_FORMAT}, {2, 128, S_OK}};
    for (const auto& row : rows) {
        Compound compound;
        compound.bytes.bytes = FileWithMiniStream(row.used);
        PutU32(compound.bytes.bytes, ROOT + entry_layout::SIZE, row.rootSize);
        EXPECT_EQ(compound.Open(), row.expected) << row.used << "/" << row.rootSize;
    }
}

// Other writers record the root's size as the end of the last mini sector in
// use while the mini stream's chain holds whole sectors: a mini sector taken
// from that slack must lie inside the size the root records, or readers (this
// one on the next open included) cut it off.
TEST(MiniStream, MiniSectorsTakenFromTheSlackPastTheRecordedEndGrowTheRootSize) {
    const struct {
        const char* what;
        // Mini sectors still in use at the last reopening, numbered from 0.
        uint32_t kept;
        uint32_t freedAtEnd;  // freed after the size was recorded, before reopening
        // Mini sectors requested afterwards. With two kept, 6 fill the 8 places of the regular
        // sector and 7 need a second one.
        uint32_t asked;
    } rows[] = {
        {"one past the last in use", 2, 0, 1},
        {"up to the end of the chain", 2, 0, 6},
        {"into the next regular sector", 2, 0, 7},
        {"after the last ones were freed", 2, 2, 3},
    };
    for (const auto& row : rows) {
        Compound compound;
        ASSERT_EQ(compound.Create(), S_OK);
        ASSERT_EQ(NewChain(compound.file->miniFat, static_cast<int32_t>(row.kept)), 0u);
        uint32_t tail = FREESECT;
        if (row.freedAtEnd) {
            tail = NewChain(compound.file->miniFat, static_cast<int32_t>(row.freedAtEnd));
            ASSERT_EQ(tail, row.kept);
        }
        // Imitates a writer that records the exact end: 2 mini sectors give 128, and with two more
        // to be freed later 256, while the chain still holds 512 bytes. The reopening makes the
        // engine load this size.
        PutU32(compound.bytes.bytes, ROOT + entry_layout::SIZE, (row.kept + row.freedAtEnd) * 64);
        ASSERT_EQ(compound.Reopen(), S_OK) << row.what;
        if (tail != FREESECT) {
            ASSERT_EQ(compound.file->miniFat.FreeUnitChain(tail), S_OK);
            // Loading again counts the mini sectors in use from the table, so the freed ones at
            // the end drop out and unitCount is back at kept.
            ASSERT_EQ(compound.Reopen(), S_OK) << row.what;
        }
        MiniAllocationTable& mini = compound.file->miniFat;
        ASSERT_EQ(mini.unitCount, row.kept) << row.what;
        ASSERT_NE(NewChain(mini, static_cast<int32_t>(row.asked)), FREESECT) << row.what;
        const uint32_t recorded = GetU32(compound.bytes.bytes, ROOT + entry_layout::SIZE);
        EXPECT_GE(recorded, mini.unitCount * 64u) << row.what;
        // Growth rounds the root's size up to whole regular sectors: 512 in the rows that stay in
        // the first sector, 1024 for the row that asks for 7.
        EXPECT_EQ(recorded, mini.miniStreamSectors * 512u) << row.what;
        EXPECT_EQ(compound.file->directory.GetEntry(0).sizeLow, recorded) << row.what;
        ASSERT_EQ(compound.Reopen(), S_OK) << row.what;
        EXPECT_EQ(compound.file->miniFat.unitCount, row.kept + row.asked) << row.what;
    }
}

TEST(MiniStream, FailedRootUpdateForTheSlackClaimsNoMiniSector) {
    Compound compound;
    compound.bytes.bytes = FileWithMiniStream(2);
    PutU32(compound.bytes.bytes, ROOT + entry_layout::SIZE, 128);
    ASSERT_EQ(compound.Open(), S_OK);
    // The root's size is the first write, before any mini FAT entry changes.
    compound.bytes.FailCall(LockBytesCall::WriteAt,
                            compound.bytes.Calls(LockBytesCall::WriteAt) + 1, E_ACCESSDENIED);
    // FailCall counts calls from the start, which is why the number passed above is the calls made
    // so far plus one.
    MiniAllocationTable& mini = compound.file->miniFat;
    EXPECT_EQ(NewChain(mini, 1), FREESECT);
    EXPECT_EQ(mini.unitCount, 2u);
    EXPECT_EQ(mini.NextUnit(2), FREESECT);
    // The copy in memory and the bytes in the file must both still say 128. If they differed, a
    // later allocation would trust a size the file does not record.
    EXPECT_EQ(compound.file->directory.GetEntry(0).sizeLow, 128u);
    EXPECT_EQ(GetU32(compound.bytes.bytes, ROOT + entry_layout::SIZE), 128u);
    EXPECT_EQ(compound.Reopen(), S_OK);
}

TEST(MiniStream, DamagedMiniChainsAreBadFormat) {
    // The intact file has the FAT in sector 0, the directory in 1, the mini FAT in 2 and the mini
    // stream in 3. The rows send a chain into a sector that already has an owner, or make a
    // recorded count or size disagree with the chain. A size of 1024, for example, asks for two
    // sectors where the chain has one.
    const std::vector<uint8_t> good = FileWithMiniStream(1);
    const struct {
        const char* what;
        size_t offset;
        uint32_t value;
    } rows[] = {
        {"mini stream reuses the mini FAT sector", ROOT + entry_layout::START_SECTOR, 2},
        {"mini stream in the directory sector", ROOT + entry_layout::START_SECTOR, 1},
        {"mini FAT in the directory sector", header_layout::FIRST_MINI_FAT_SECTOR, 1},
        {"mini FAT count beyond the file", header_layout::MINI_FAT_SECTOR_COUNT, 50},
        {"mini FAT chain too short", header_layout::MINI_FAT_SECTOR_COUNT, 2},
        {"mini FAT first sector a marker", header_layout::FIRST_MINI_FAT_SECTOR, ENDOFCHAIN},
        {"mini stream not ending in ENDOFCHAIN", ROOT + entry_layout::SIZE, 1024},
        {"mini stream start a marker", ROOT + entry_layout::START_SECTOR, FREESECT},
    };
    for (const auto& row : rows) {
        Compound compound;
        compound.bytes.bytes = good;
        PutU32(compound.bytes.bytes, row.offset, row.value);
        EXPECT_EQ(compound.Open(), BAD_FORMAT) << row.what;
    }
}

TEST(MiniStream, FailedHeaderWriteOfTheFirstMiniFatUndoesIt) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    // Writes of the first small allocation: the mini FAT sector's FAT entry
    // (a table sector write), the mini FAT sector, then the header.
    compound.bytes.FailCall(LockBytesCall::WriteAt,
                            compound.bytes.Calls(LockBytesCall::WriteAt) + 3, E_ACCESSDENIED);
    // By the time the header write fails, sector 2 is already claimed and written, so the failure
    // has to be undone in the header fields, the table list and the FAT.
    EXPECT_EQ(NewChain(compound.file->miniFat, 1), FREESECT);
    EXPECT_EQ(compound.file->header.firstMiniFatSector, ENDOFCHAIN);
    EXPECT_EQ(compound.file->header.miniFatSectorCount, 0u);
    EXPECT_EQ(compound.file->miniFat.TableSectorCount(), 0u);
    EXPECT_EQ(compound.file->fat.NextUnit(2), FREESECT);
    // Sector 2 stays part of the file as a free sector, ready for the next attempt.
    EXPECT_EQ(compound.file->fat.freeUnits.Size(), 1u);
    // And then it works.
    EXPECT_EQ(NewChain(compound.file->miniFat, 1), 0u);
    EXPECT_EQ(compound.Reopen(), S_OK);
}

TEST(MiniStream, EveryFailingWriteOfASmallAllocationLeavesAFileThatReopens) {
    // A new file for each position of the failure. When nth lies past the last write the
    // allocation makes, nothing fails.
    for (int nth = 1; nth <= 8; ++nth) {
        Compound compound;
        ASSERT_EQ(compound.Create(), S_OK);
        compound.bytes.FailCall(LockBytesCall::WriteAt,
                                compound.bytes.Calls(LockBytesCall::WriteAt) + nth, E_ACCESSDENIED);
        const uint32_t first = NewChain(compound.file->miniFat, 3);
        // Either outcome is allowed, but success must mean all three mini sectors are there.
        if (first != FREESECT) {
            EXPECT_EQ(compound.file->miniFat.unitCount, 3u);
        }
        EXPECT_EQ(compound.Reopen(), S_OK) << nth;
    }
}

}  // namespace

namespace {

// The root entry's location write is the last step of starting the mini
// stream: when it fails, the new regular sectors are freed and the map is empty.
TEST(MiniStream, FailedRootUpdateWhenStartingTheMiniStreamGivesItsSectorsBack) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    // Writes: mini FAT sector's FAT entry, the mini FAT sector, the header,
    // the mini stream sector's FAT entry, then the root's location.
    compound.bytes.FailCall(LockBytesCall::WriteAt,
                            compound.bytes.Calls(LockBytesCall::WriteAt) + 5, E_ACCESSDENIED);
    EXPECT_EQ(NewChain(compound.file->miniFat, 1), FREESECT);
    MiniAllocationTable& mini = compound.file->miniFat;
    // Nothing of the mini stream may remain in memory. A map entry left behind would let later
    // mini sectors land in sector 3 after the FAT had given it to another chain.
    EXPECT_EQ(mini.miniStreamSectors, 0u);
    EXPECT_EQ(mini.miniStreamMap.Size(), 0u);
    EXPECT_EQ(mini.unitCount, 0u);
    EXPECT_EQ(compound.file->directory.GetEntry(0).startSector, ENDOFCHAIN);
    EXPECT_EQ(compound.file->fat.NextUnit(3), FREESECT);
    EXPECT_EQ(compound.Reopen(), S_OK);
}

TEST(MiniStream, FailedRootUpdateWhenExtendingTheMiniStreamCutsTheNewSectors) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    MiniAllocationTable& mini = compound.file->miniFat;
    // Eight mini sectors fill the first regular sector, so the next request must extend the mini
    // stream.
    ASSERT_NE(NewChain(mini, 8), FREESECT);
    const uint32_t streamSector = mini.miniStreamMap[0];
    // Writes of the ninth: the new sector's FAT entry, the link to it, then
    // the root's location.
    compound.bytes.FailCall(LockBytesCall::WriteAt,
                            compound.bytes.Calls(LockBytesCall::WriteAt) + 3, E_ACCESSDENIED);
    EXPECT_EQ(NewChain(mini, 1), FREESECT);
    EXPECT_EQ(mini.miniStreamSectors, 1u);
    EXPECT_EQ(mini.miniStreamMap.Size(), 1u);
    EXPECT_EQ(mini.unitCount, 8u);
    // The link to the new sector was already written when the root update failed. It must be cut
    // back to ENDOFCHAIN, because a chain longer than the root's size of 512 would no longer match
    // it.
    EXPECT_EQ(compound.file->fat.NextUnit(streamSector), ENDOFCHAIN);
    EXPECT_EQ(compound.file->directory.GetEntry(0).sizeLow, 512u);
    EXPECT_EQ(compound.Reopen(), S_OK);
}

TEST(MiniStream, FailedMiniFatWriteAtTheEndClaimsNoMiniSector) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    MiniAllocationTable& mini = compound.file->miniFat;
    ASSERT_EQ(NewChain(mini, 1), 0u);
    // Room for two more in the mini stream: the only write is the mini FAT sector.
    compound.bytes.FailCall(LockBytesCall::WriteAt,
                            compound.bytes.Calls(LockBytesCall::WriteAt) + 1, E_ACCESSDENIED);
    EXPECT_EQ(NewChain(mini, 2), FREESECT);
    EXPECT_EQ(mini.unitCount, 1u);
    EXPECT_EQ(mini.NextUnit(1), FREESECT);
    EXPECT_EQ(mini.NextUnit(2), FREESECT);
    // The two mini sectors lie past unitCount, so they must not turn up in the free list either.
    // The retry then takes number 1, directly after the one in use.
    EXPECT_TRUE(mini.freeUnits.Empty());
    EXPECT_EQ(NewChain(mini, 2), 1u);
}

}  // namespace
