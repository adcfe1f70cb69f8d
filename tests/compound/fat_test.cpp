// The allocation table: unitCount, allocation order, growth at the end of
// the file, the size limit, freeing damaged chains, and what a failed write
// gives back.
#include "compound_fixture.h"

using namespace qx;
using namespace qxtest;

namespace {

constexpr uint32_t FAT = 512;  // byte offset of FAT sector 0 in a 512-byte-sector file

// A new file, 129 sector slots long, whose FAT marks sectors 0 to 9 used
// (2..9 as one-sector chains) except those listed as free.
std::vector<uint8_t> TenSectorFile(std::initializer_list<uint32_t> freeSectors) {
    std::vector<uint8_t> bytes = NewFileBytes();
    bytes.resize(129 * 512, 0);
    for (uint32_t s = 2; s < 10; ++s) PutU32(bytes, FAT + 4 * s, ENDOFCHAIN);
    for (uint32_t s : freeSectors) PutU32(bytes, FAT + 4 * s, FREESECT);
    return bytes;
}

std::vector<uint32_t> Chain(const AllocationTable& fat, uint32_t first) {
    std::vector<uint32_t> sectors;
    for (uint32_t s = first; IsSectorNumber(s) && sectors.size() < 100000; s = fat.NextUnit(s)) {
        sectors.push_back(s);
    }
    return sectors;
}

std::vector<uint32_t> FreeList(const AllocationTable& fat) {
    std::vector<uint32_t> list;
    for (size_t i = 0; i < fat.freeUnits.Size(); ++i) list.push_back(fat.freeUnits.At(i));
    return list;
}

TEST(AllocationTable, TrailingFreeEntriesDoNotCountInSectorCount) {
    Compound compound;
    compound.bytes.bytes = TenSectorFile({});
    ASSERT_EQ(compound.Open(), S_OK);
    AllocationTable& fat = compound.file->fat;
    EXPECT_EQ(fat.unitCount, 10u);
    uint8_t buffer[512];
    ULONG done = 0;
    EXPECT_EQ(fat.ReadSector(10, buffer, &done, 0, 0), E_INVALIDARG);
    EXPECT_EQ(fat.ReadSector(9, buffer, &done, 0, 0), S_OK);
    EXPECT_EQ(done, 512u);
    EXPECT_EQ(fat.ReadSector(9, buffer, &done, 500, 13), E_INVALIDARG);  // leaves the sector
}

TEST(AllocationTable, AllocationServesFreeSectorsThenChainsFreedInOrder) {
    Compound compound;
    compound.bytes.bytes = TenSectorFile({3, 5, 7});
    // Chains A = 2 -> 4 and B = 6 -> 8.
    PutU32(compound.bytes.bytes, FAT + 8, 4);
    PutU32(compound.bytes.bytes, FAT + 24, 8);
    ASSERT_EQ(compound.Open(), S_OK);
    AllocationTable& fat = compound.file->fat;
    EXPECT_EQ(FreeList(fat), (std::vector<uint32_t>{3, 5, 7}));
    EXPECT_EQ(fat.FreeUnitChain(2), S_OK);
    EXPECT_EQ(fat.FreeUnitChain(6), S_OK);
    EXPECT_EQ(FreeList(fat), (std::vector<uint32_t>{3, 5, 7, 2, 4, 6, 8}));
    const uint32_t first = NewChain(fat, 7);
    EXPECT_EQ(Chain(fat, first), (std::vector<uint32_t>{3, 5, 7, 2, 4, 6, 8}));
    EXPECT_EQ(fat.NextUnit(8), ENDOFCHAIN);
    EXPECT_EQ(GetU32(compound.bytes.bytes, FAT + 4 * 7), 2u);  // written through
}

TEST(AllocationTable, OneSectorTakesTheLowestFreeSector) {
    Compound compound;
    compound.bytes.bytes = TenSectorFile({6, 4});
    ASSERT_EQ(compound.Open(), S_OK);
    EXPECT_EQ(NewChain(compound.file->fat, 1), 4u);
}

TEST(AllocationTable, AllocationBeyondTheFreeListGrowsTheFileAtSectorCount) {
    Compound compound;
    compound.bytes.bytes = TenSectorFile({3});
    ASSERT_EQ(compound.Open(), S_OK);
    AllocationTable& fat = compound.file->fat;
    const uint32_t first = NewChain(fat, 3);
    EXPECT_EQ(Chain(fat, first), (std::vector<uint32_t>{3, 10, 11}));
    EXPECT_EQ(fat.unitCount, 12u);
    EXPECT_EQ(compound.bytes.bytes.size(), 13u * 512);  // cut to exactly the sectors in use
    EXPECT_EQ(GetU32(compound.bytes.bytes, FAT + 4 * 11), ENDOFCHAIN);
}

TEST(AllocationTable, FullFatAddsAFatSectorAtSectorCountFirst) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    AllocationTable& fat = compound.file->fat;
    ASSERT_NE(NewChain(fat, 126), FREESECT);
    EXPECT_EQ(fat.unitCount, 128u);
    EXPECT_EQ(NewChain(fat, 1), 129u);
    EXPECT_EQ(fat.NextUnit(128), FATSECT);
    EXPECT_EQ(compound.file->header.fatSectorCount, 2u);
    const std::vector<uint8_t>& bytes = compound.bytes.bytes;
    EXPECT_EQ(GetU32(bytes, header_layout::FAT_SECTOR_COUNT), 2u);
    EXPECT_EQ(GetU32(bytes, header_layout::DIFAT + 4), 128u);
    EXPECT_EQ(GetU32(bytes, 129 * 512), FATSECT);
    EXPECT_EQ(GetU32(bytes, 129 * 512 + 4), ENDOFCHAIN);
    EXPECT_EQ(bytes.size(), 131u * 512);
    EXPECT_EQ(compound.Reopen(), S_OK);
}

TEST(AllocationTable, ZeroNegativeAndTooLargeRequestsTouchNothing) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    AllocationTable& fat = compound.file->fat;
    const int writes = compound.bytes.Calls(LockBytesCall::WriteAt);
    EXPECT_EQ(NewChain(fat, 0), FREESECT);
    EXPECT_EQ(NewChain(fat, 0xFFFFFFFFu), FREESECT);
    // Sectors 0 to MAXREGSECT exist, 2 are in use: one more than the rest is refused.
    EXPECT_EQ(NewChain(fat, FIRST_MARKER - 2 + 1), FREESECT);
    EXPECT_EQ(compound.bytes.Calls(LockBytesCall::WriteAt), writes);
    EXPECT_EQ(compound.bytes.Calls(LockBytesCall::SetSize), 1);
    EXPECT_EQ(fat.unitCount, 2u);
}

// A refused allocation names its cause, and names no chain.
TEST(AllocationTable, RefusedAllocationReportsItsCause) {
    struct Case {
        const char* what;
        uint32_t count;
        int failedWrite;  // 0: none, else the n-th write from now fails
        uint32_t taken;   // allocated first, so that the next one adds a FAT sector
        HRESULT expected;
    };
    const Case cases[] = {
        {"none asked", 0, 0, 0, E_INVALIDARG},
        {"past 2^32 units", 0xFFFFFFFFu, 0, 0, HR_FILE_TOO_LARGE},
        {"past the last sector number", FIRST_MARKER - 2 + 1, 0, 0, HR_FILE_TOO_LARGE},
        {"table write at the end", 3, 1, 0, E_ACCESSDENIED},
        {"new FAT sector's write", 1, 1, 126, E_ACCESSDENIED},
        {"header write of a new FAT sector", 1, 2, 126, E_ACCESSDENIED},
    };
    for (const Case& row : cases) {
        Compound compound;
        ASSERT_EQ(compound.Create(), S_OK);
        AllocationTable& fat = compound.file->fat;
        if (row.taken) {
            ASSERT_NE(NewChain(fat, row.taken), FREESECT) << row.what;
        }
        if (row.failedWrite) {
            compound.bytes.FailCall(LockBytesCall::WriteAt,
                                    compound.bytes.Calls(LockBytesCall::WriteAt) + row.failedWrite,
                                    E_ACCESSDENIED);
        }
        uint32_t first = 7;
        EXPECT_EQ(fat.AllocateUnits(row.count, &first), row.expected) << row.what;
        EXPECT_EQ(first, FREESECT) << row.what;
    }
}

TEST(AllocationTable, FailedLinkOfFreeSectorsReportsTheWritesCause) {
    Compound compound;
    compound.bytes.bytes = TenSectorFile({3, 5, 7});
    ASSERT_EQ(compound.Open(), S_OK);
    const HRESULT diskFull = HResultFromWin32(112);                // ERROR_DISK_FULL
    compound.bytes.FailCall(LockBytesCall::WriteAt, 1, diskFull);  // the link 3 -> 5
    uint32_t first = 7;
    EXPECT_EQ(compound.file->fat.AllocateUnits(2, &first), diskFull);
    EXPECT_EQ(first, FREESECT);
}

TEST(AllocationTable, LargeSectorsKeepTheSectorLimitAndOffsetsDoNotWrap) {
    // With 2^29-byte sectors the last numbered sector lies near 2^61.
    Compound compound;
    compound.bytes.bytes = NewFileBytes();
    ASSERT_EQ(compound.Open(), S_OK);
    compound.file->header.sectorShift = 29;
    EXPECT_EQ(compound.file->fat.SectorOffset(MAXREGSECT), uint64_t{FIRST_MARKER} << 29);
    EXPECT_EQ(NewChain(compound.file->fat, FIRST_MARKER), FREESECT);
    EXPECT_EQ(compound.bytes.Calls(LockBytesCall::SetSize), 0);
}

TEST(AllocationTable, FreeChainOfMarkersDoesNothing) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    EXPECT_EQ(compound.file->fat.FreeUnitChain(ENDOFCHAIN), S_OK);
    EXPECT_EQ(compound.file->fat.FreeUnitChain(FREESECT), S_OK);
    EXPECT_TRUE(compound.file->fat.freeUnits.Empty());
}

// Damaged chains: each sector enters the free list at most once, and only
// sectors the loaded table describes; table sectors never.
TEST(AllocationTable, FreeChainStopsOnLoopsSelfLinksAndSectorsOutsideTheTable) {
    Compound compound;
    compound.bytes.bytes = TenSectorFile({});
    std::vector<uint8_t>& bytes = compound.bytes.bytes;
    PutU32(bytes, FAT + 4 * 2, 3);  // 2 -> 3 -> 2: a loop
    PutU32(bytes, FAT + 4 * 3, 2);
    PutU32(bytes, FAT + 4 * 4, 4);      // 4 -> 4: a self-link
    PutU32(bytes, FAT + 4 * 5, 90000);  // 5 -> beyond the table
    PutU32(bytes, FAT + 4 * 6, 0);      // 6 -> the FAT sector itself
    ASSERT_EQ(compound.Open(), S_OK);
    AllocationTable& fat = compound.file->fat;
    fat.FreeUnitChain(2);
    fat.FreeUnitChain(4);
    fat.FreeUnitChain(5);
    fat.FreeUnitChain(6);
    fat.FreeUnitChain(3);  // already free
    EXPECT_EQ(FreeList(fat), (std::vector<uint32_t>{2, 3, 4, 5, 6}));
    EXPECT_EQ(fat.NextUnit(0), FATSECT);
}

TEST(AllocationTable, FailedLinkOfTakenSectorsPutsThemAllBackMarkedFree) {
    Compound compound;
    compound.bytes.bytes = TenSectorFile({3, 5, 7});
    ASSERT_EQ(compound.Open(), S_OK);
    AllocationTable& fat = compound.file->fat;
    compound.bytes.FailCall(LockBytesCall::WriteAt, 1, E_ACCESSDENIED);  // the link 3 -> 5
    EXPECT_EQ(NewChain(fat, 2), FREESECT);
    EXPECT_EQ(FreeList(fat), (std::vector<uint32_t>{7, 3, 5}));
    EXPECT_EQ(fat.NextUnit(3), FREESECT);
    EXPECT_EQ(fat.NextUnit(5), FREESECT);
    EXPECT_EQ(GetU32(compound.bytes.bytes, FAT + 4 * 3), FREESECT);
}

TEST(AllocationTable, FailedTableWriteAtTheEndClaimsNothing) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    AllocationTable& fat = compound.file->fat;
    const std::vector<uint8_t> before = compound.bytes.bytes;
    compound.bytes.FailCall(LockBytesCall::WriteAt,
                            compound.bytes.Calls(LockBytesCall::WriteAt) + 1, E_ACCESSDENIED);
    EXPECT_EQ(NewChain(fat, 3), FREESECT);
    EXPECT_EQ(fat.unitCount, 2u);
    for (uint32_t s = 2; s < 5; ++s) EXPECT_EQ(fat.NextUnit(s), FREESECT);
    EXPECT_TRUE(fat.freeUnits.Empty());
    // The byte array keeps its new size; its FAT bytes are those of before.
    EXPECT_EQ(compound.bytes.bytes.size(), 6u * 512);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), compound.bytes.bytes.begin()));
}

TEST(AllocationTable, FailedWriteWhileAddingAFatSectorUndoesIt) {
    for (int nth = 1; nth <= 2; ++nth) {  // the new FAT sector, then the header
        Compound compound;
        ASSERT_EQ(compound.Create(), S_OK);
        AllocationTable& fat = compound.file->fat;
        ASSERT_NE(NewChain(fat, 126), FREESECT);
        const std::vector<uint8_t> before = compound.bytes.bytes;
        const uint32_t freeBefore = static_cast<uint32_t>(fat.freeUnits.Size());
        compound.bytes.FailCall(LockBytesCall::WriteAt,
                                compound.bytes.Calls(LockBytesCall::WriteAt) + nth, E_ACCESSDENIED);
        EXPECT_EQ(NewChain(fat, 1), FREESECT) << nth;
        EXPECT_EQ(fat.unitCount, 128u);
        EXPECT_EQ(fat.TableSectorCount(), 1u);
        EXPECT_EQ(compound.file->header.fatSectorCount, 1u);
        EXPECT_EQ(compound.file->header.difat[1], FREESECT);
        EXPECT_EQ(fat.freeUnits.Size(), freeBefore);
        EXPECT_TRUE(std::equal(before.begin(), before.end(), compound.bytes.bytes.begin())) << nth;
        // The next try succeeds where the failed one would have.
        EXPECT_EQ(NewChain(fat, 1), 129u);
    }
}

TEST(AllocationTable, FailedLinkWhenAppendingRestoresTheChainEnd) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    AllocationTable& fat = compound.file->fat;
    const uint32_t first = NewChain(fat, 1);
    ASSERT_EQ(first, 2u);
    // The new sector's table write succeeds, the link from 2 fails.
    compound.bytes.FailCall(LockBytesCall::WriteAt,
                            compound.bytes.Calls(LockBytesCall::WriteAt) + 2, E_ACCESSDENIED);
    EXPECT_EQ(fat.AppendUnits(first, 1), E_ACCESSDENIED);
    EXPECT_EQ(fat.NextUnit(2), ENDOFCHAIN);
    EXPECT_EQ(fat.NextUnit(3), FREESECT);
    EXPECT_EQ(FreeList(fat), (std::vector<uint32_t>{3}));
}

TEST(AllocationTable, InMemoryMetadataKeepsTableBytesButGrowsTheArray) {
    Compound compound;
    compound.bytes.bytes = NewFileBytes();
    const std::vector<uint8_t> before = compound.bytes.bytes;
    ASSERT_EQ(compound.Open(1), S_OK);
    AllocationTable& fat = compound.file->fat;
    ASSERT_NE(NewChain(fat, 200), FREESECT);  // a second FAT sector too
    EXPECT_EQ(compound.file->header.fatSectorCount, 2u);
    EXPECT_EQ(compound.bytes.bytes.size(), (fat.unitCount + 1) * 512u);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), compound.bytes.bytes.begin()));
    EXPECT_EQ(compound.bytes.Calls(LockBytesCall::WriteAt), 0);
}

TEST(AllocationTable, OffsetsAreFormedIn64BitsAndNothingIsAddressedPastTheLastSector) {
    Compound compound;
    ASSERT_EQ(compound.Create(12), S_OK);
    AllocationTable& fat = compound.file->fat;
    EXPECT_EQ(fat.SectorOffset(0xFFFFF), 0x100000000ull);
    EXPECT_EQ(fat.SectorOffset(MAXREGSECT), uint64_t{FIRST_MARKER} << 12);
    // A damaged count could let a marker pass for a sector; the write past
    // the last sector the format numbers is refused, not wrapped.
    fat.unitCount = 0xFFFFFFFFu;
    const std::vector<uint8_t> before = compound.bytes.bytes;
    uint8_t sector[4096] = {1};
    ULONG done = 0;
    EXPECT_EQ(fat.WriteSector(FIRST_MARKER, sector, &done, 0, 0), E_INVALIDARG);
    EXPECT_EQ(fat.WriteSector(ENDOFCHAIN, sector, &done, 0, 0), E_INVALIDARG);

    EXPECT_EQ(compound.bytes.bytes, before);
}

}  // namespace

// The open's whole-table scans pass blocks of entries at a time; what they
// answer is what one entry at a time gives, wherever the entries that matter
// lie: at a block's edges, at a table sector's first and last slot, before
// and after `from`.
TEST(AllocationTable, TableScansFindEveryEntryThatMattersWhereverItLies) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    AllocationTable& fat = compound.file->fat;
    NewChain(fat, 300);  // three table sectors of 128 entries
    ASSERT_EQ(fat.TableSectorCount(), 3u);
    const uint32_t capacity = static_cast<uint32_t>(fat.TableCapacity());
    auto entry = [&](uint32_t unit) -> uint32_t& {
        return fat.tableSectors[unit / 128].entries[unit % 128];
    };
    std::vector<uint32_t> kept(capacity);
    for (uint32_t u = 0; u < capacity; ++u) kept[u] = entry(u);

    const uint32_t ends[] = {0, 3, 31, 32, 127, 128, 130, 159, 160, 161, 191, 192, 250, 383};
    const uint32_t linked = 160;   // a chain of 10, 11 and 160 reaches it
    const uint32_t started = 250;  // an entry starts its chain there
    auto lay = [&] {
        for (uint32_t u = 0; u < capacity; ++u) entry(u) = FREESECT;
        for (uint32_t u : ends) entry(u) = ENDOFCHAIN;
        entry(10) = 11;
        entry(11) = linked;
    };
    GrowableArray<uint32_t> starts;
    ASSERT_TRUE(starts.Append(started));
    ASSERT_TRUE(starts.Append(FREESECT));  // no chain; must not count as a link
    const uint32_t froms[] = {0, 1, 31, 32, 33, 127, 128, 129, 161, 251, 383, 384, 5000};
    for (uint32_t from : froms) {
        SCOPED_TRACE(from);
        lay();
        uint32_t first = 0;
        ASSERT_EQ(fat.ReadStaleEndsAsFree(from, starts, &first), S_OK);
        uint32_t expectedFirst = FREESECT;
        for (uint32_t u : ends) {
            const bool freed = u >= from && u != linked && u != started;
            EXPECT_EQ(entry(u), freed ? FREESECT : ENDOFCHAIN) << "unit " << u;
            if (freed && expectedFirst == FREESECT) expectedFirst = u;
        }
        EXPECT_EQ(first, expectedFirst);
        EXPECT_EQ(entry(10), 11u);
        EXPECT_EQ(entry(11), linked);
        uint32_t used = 0;
        for (uint32_t u = 0; u < capacity; ++u)
            if (entry(u) != FREESECT) used = u + 1;
        EXPECT_EQ(fat.CountUsedUnits(), used);
    }
    for (uint32_t u = 0; u < capacity; ++u) entry(u) = kept[u];
}
