// The allocation table: sectorCount, allocation order, growth at the end of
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
    for (uint32_t s = first; IsSectorNumber(s) && sectors.size() < 100000; s = fat.NextSector(s)) {
        sectors.push_back(s);
    }
    return sectors;
}

std::vector<uint32_t> FreeList(const AllocationTable& fat) {
    std::vector<uint32_t> list;
    for (size_t i = 0; i < fat.freeSectors.Size(); ++i) list.push_back(fat.freeSectors.At(i));
    return list;
}

TEST(AllocationTable, TrailingFreeEntriesDoNotCountInSectorCount) {
    Compound compound;
    compound.bytes.bytes = TenSectorFile({});
    ASSERT_EQ(compound.Open(), S_OK);
    AllocationTable& fat = compound.file->fat;
    EXPECT_EQ(fat.sectorCount, 10u);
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
    EXPECT_EQ(fat.FreeChain(2), S_OK);
    EXPECT_EQ(fat.FreeChain(6), S_OK);
    EXPECT_EQ(FreeList(fat), (std::vector<uint32_t>{3, 5, 7, 2, 4, 6, 8}));
    const uint32_t first = fat.AllocateSectors(7);
    EXPECT_EQ(Chain(fat, first), (std::vector<uint32_t>{3, 5, 7, 2, 4, 6, 8}));
    EXPECT_EQ(fat.NextSector(8), ENDOFCHAIN);
    EXPECT_EQ(GetU32(compound.bytes.bytes, FAT + 4 * 7), 2u);  // written through
}

TEST(AllocationTable, OneSectorTakesTheLowestFreeSector) {
    Compound compound;
    compound.bytes.bytes = TenSectorFile({6, 4});
    ASSERT_EQ(compound.Open(), S_OK);
    EXPECT_EQ(compound.file->fat.AllocateSectors(1), 4u);
}

TEST(AllocationTable, AllocationBeyondTheFreeListGrowsTheFileAtSectorCount) {
    Compound compound;
    compound.bytes.bytes = TenSectorFile({3});
    ASSERT_EQ(compound.Open(), S_OK);
    AllocationTable& fat = compound.file->fat;
    const uint32_t first = fat.AllocateSectors(3);
    EXPECT_EQ(Chain(fat, first), (std::vector<uint32_t>{3, 10, 11}));
    EXPECT_EQ(fat.sectorCount, 12u);
    EXPECT_EQ(compound.bytes.bytes.size(), 13u * 512);  // cut to exactly the sectors in use
    EXPECT_EQ(GetU32(compound.bytes.bytes, FAT + 4 * 11), ENDOFCHAIN);
}

TEST(AllocationTable, FullFatAddsAFatSectorAtSectorCountFirst) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    AllocationTable& fat = compound.file->fat;
    ASSERT_NE(fat.AllocateSectors(126), FREESECT);
    EXPECT_EQ(fat.sectorCount, 128u);
    EXPECT_EQ(fat.AllocateSectors(1), 129u);
    EXPECT_EQ(fat.NextSector(128), FATSECT);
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
    EXPECT_EQ(fat.AllocateSectors(0), FREESECT);
    EXPECT_EQ(fat.AllocateSectors(0xFFFFFFFFu), FREESECT);
    // Sectors 0 to MAXREGSECT exist, 2 are in use: one more than the rest is refused.
    EXPECT_EQ(fat.AllocateSectors(FIRST_MARKER - 2 + 1), FREESECT);
    EXPECT_EQ(compound.bytes.Calls(LockBytesCall::WriteAt), writes);
    EXPECT_EQ(compound.bytes.Calls(LockBytesCall::SetSize), 1);
    EXPECT_EQ(fat.sectorCount, 2u);
}

TEST(AllocationTable, LargeSectorsKeepTheSectorLimitAndOffsetsDoNotWrap) {
    // With 2^29-byte sectors the last numbered sector lies near 2^61.
    Compound compound;
    compound.bytes.bytes = NewFileBytes();
    ASSERT_EQ(compound.Open(), S_OK);
    compound.file->header.sectorShift = 29;
    EXPECT_EQ(compound.file->fat.SectorOffset(MAXREGSECT), uint64_t{FIRST_MARKER} << 29);
    EXPECT_EQ(compound.file->fat.AllocateSectors(FIRST_MARKER), FREESECT);
    EXPECT_EQ(compound.bytes.Calls(LockBytesCall::SetSize), 0);
}

TEST(AllocationTable, FreeChainOfMarkersDoesNothing) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    EXPECT_EQ(compound.file->fat.FreeChain(ENDOFCHAIN), S_OK);
    EXPECT_EQ(compound.file->fat.FreeChain(FREESECT), S_OK);
    EXPECT_TRUE(compound.file->fat.freeSectors.Empty());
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
    fat.FreeChain(2);
    fat.FreeChain(4);
    fat.FreeChain(5);
    fat.FreeChain(6);
    fat.FreeChain(3);  // already free
    EXPECT_EQ(FreeList(fat), (std::vector<uint32_t>{2, 3, 4, 5, 6}));
    EXPECT_EQ(fat.NextSector(0), FATSECT);
}

TEST(AllocationTable, FailedLinkOfTakenSectorsPutsThemAllBackMarkedFree) {
    Compound compound;
    compound.bytes.bytes = TenSectorFile({3, 5, 7});
    ASSERT_EQ(compound.Open(), S_OK);
    AllocationTable& fat = compound.file->fat;
    compound.bytes.FailCall(LockBytesCall::WriteAt, 1, E_ACCESSDENIED);  // the link 3 -> 5
    EXPECT_EQ(fat.AllocateSectors(2), FREESECT);
    EXPECT_EQ(FreeList(fat), (std::vector<uint32_t>{7, 3, 5}));
    EXPECT_EQ(fat.NextSector(3), FREESECT);
    EXPECT_EQ(fat.NextSector(5), FREESECT);
    EXPECT_EQ(GetU32(compound.bytes.bytes, FAT + 4 * 3), FREESECT);
}

TEST(AllocationTable, FailedTableWriteAtTheEndClaimsNothing) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    AllocationTable& fat = compound.file->fat;
    const std::vector<uint8_t> before = compound.bytes.bytes;
    compound.bytes.FailCall(LockBytesCall::WriteAt,
                            compound.bytes.Calls(LockBytesCall::WriteAt) + 1, E_ACCESSDENIED);
    EXPECT_EQ(fat.AllocateSectors(3), FREESECT);
    EXPECT_EQ(fat.sectorCount, 2u);
    for (uint32_t s = 2; s < 5; ++s) EXPECT_EQ(fat.NextSector(s), FREESECT);
    EXPECT_TRUE(fat.freeSectors.Empty());
    // The byte array keeps its new size; its FAT bytes are those of before.
    EXPECT_EQ(compound.bytes.bytes.size(), 6u * 512);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), compound.bytes.bytes.begin()));
}

TEST(AllocationTable, FailedWriteWhileAddingAFatSectorUndoesIt) {
    for (int nth = 1; nth <= 2; ++nth) {  // the new FAT sector, then the header
        Compound compound;
        ASSERT_EQ(compound.Create(), S_OK);
        AllocationTable& fat = compound.file->fat;
        ASSERT_NE(fat.AllocateSectors(126), FREESECT);
        const std::vector<uint8_t> before = compound.bytes.bytes;
        const uint32_t freeBefore = static_cast<uint32_t>(fat.freeSectors.Size());
        compound.bytes.FailCall(LockBytesCall::WriteAt,
                                compound.bytes.Calls(LockBytesCall::WriteAt) + nth, E_ACCESSDENIED);
        EXPECT_EQ(fat.AllocateSectors(1), FREESECT) << nth;
        EXPECT_EQ(fat.sectorCount, 128u);
        EXPECT_EQ(fat.TableSectorCount(), 1u);
        EXPECT_EQ(compound.file->header.fatSectorCount, 1u);
        EXPECT_EQ(compound.file->header.difat[1], FREESECT);
        EXPECT_EQ(fat.freeSectors.Size(), freeBefore);
        EXPECT_TRUE(std::equal(before.begin(), before.end(), compound.bytes.bytes.begin())) << nth;
        // The next try succeeds where the failed one would have.
        EXPECT_EQ(fat.AllocateSectors(1), 129u);
    }
}

TEST(AllocationTable, FailedLinkWhenAppendingRestoresTheChainEnd) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    AllocationTable& fat = compound.file->fat;
    const uint32_t first = fat.AllocateSectors(1);
    ASSERT_EQ(first, 2u);
    // The new sector's table write succeeds, the link from 2 fails.
    compound.bytes.FailCall(LockBytesCall::WriteAt,
                            compound.bytes.Calls(LockBytesCall::WriteAt) + 2, E_ACCESSDENIED);
    EXPECT_EQ(fat.AppendSectors(first, 1), E_ACCESSDENIED);
    EXPECT_EQ(fat.NextSector(2), ENDOFCHAIN);
    EXPECT_EQ(fat.NextSector(3), FREESECT);
    EXPECT_EQ(FreeList(fat), (std::vector<uint32_t>{3}));
}

TEST(AllocationTable, InMemoryMetadataKeepsTableBytesButGrowsTheArray) {
    Compound compound;
    compound.bytes.bytes = NewFileBytes();
    const std::vector<uint8_t> before = compound.bytes.bytes;
    ASSERT_EQ(compound.Open(1), S_OK);
    AllocationTable& fat = compound.file->fat;
    ASSERT_NE(fat.AllocateSectors(200), FREESECT);  // a second FAT sector too
    EXPECT_EQ(compound.file->header.fatSectorCount, 2u);
    EXPECT_EQ(compound.bytes.bytes.size(), (fat.sectorCount + 1) * 512u);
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
    fat.sectorCount = 0xFFFFFFFFu;
    const std::vector<uint8_t> before = compound.bytes.bytes;
    uint8_t sector[4096] = {1};
    ULONG done = 0;
    EXPECT_EQ(fat.WriteSector(FIRST_MARKER, sector, &done, 0, 0), E_INVALIDARG);
    EXPECT_EQ(fat.WriteSector(ENDOFCHAIN, sector, &done, 0, 0), E_INVALIDARG);

    EXPECT_EQ(compound.bytes.bytes, before);
}

}  // namespace
