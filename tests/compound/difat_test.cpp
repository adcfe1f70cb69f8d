// The DIFAT: 109 FAT sectors in the header, the 110th through the first DIFAT
// sector, a full DIFAT sector followed by the next, and the checks of load and
// FinishOpen.
#include <string.h>

#include <algorithm>

#include "compound_fixture.h"

using namespace qx;
using namespace qxtest;

namespace {

// Grows a new 512-byte-sector file until its FAT has exactly `fatSectors`
// sectors, all full.
void FillFat(Compound& compound, uint32_t fatSectors) {
    ASSERT_EQ(compound.Create(), S_OK);
    AllocationTable& fat = compound.file->fat;
    while (fat.TableSectorCount() < fatSectors || fat.unitCount < fat.TableCapacity()) {
        const uint64_t spare = fat.TableCapacity() - fat.unitCount;
        ASSERT_NE(NewChain(fat, static_cast<int32_t>(spare ? spare : 1)), FREESECT);
    }
    ASSERT_EQ(fat.TableSectorCount(), fatSectors);
}

// An offset into the test's small in-memory image.
size_t SectorAt(uint32_t sector) {
    return (size_t{sector} + 1) * 512;
}

TEST(Difat, OneHundredNineFatSectorsNeedNoDifatSector) {
    Compound compound;
    FillFat(compound, 109);
    const std::vector<uint8_t>& bytes = compound.bytes.bytes;
    EXPECT_EQ(GetU32(bytes, header_layout::FIRST_DIFAT_SECTOR), ENDOFCHAIN);
    EXPECT_EQ(GetU32(bytes, header_layout::DIFAT_SECTOR_COUNT), 0u);
    EXPECT_EQ(GetU32(bytes, header_layout::FAT_SECTOR_COUNT), 109u);
    ASSERT_EQ(compound.Reopen(), S_OK);
    EXPECT_EQ(compound.file->fat.TableSectorCount(), 109u);
    EXPECT_EQ(compound.file->fat.difatSector, ENDOFCHAIN);
}

TEST(Difat, The110thFatSectorCreatesTheFirstDifatSectorRightAfterIt) {
    Compound compound;
    FillFat(compound, 109);
    AllocationTable& fat = compound.file->fat;
    const uint32_t s = fat.unitCount;  // 109 * 128
    EXPECT_EQ(NewChain(fat, 1), s + 2);
    const std::vector<uint8_t>& bytes = compound.bytes.bytes;
    EXPECT_EQ(GetU32(bytes, header_layout::FAT_SECTOR_COUNT), 110u);
    EXPECT_EQ(GetU32(bytes, header_layout::DIFAT_SECTOR_COUNT), 1u);
    EXPECT_EQ(GetU32(bytes, header_layout::FIRST_DIFAT_SECTOR), s + 1);
    EXPECT_EQ(fat.NextUnit(s), FATSECT);
    EXPECT_EQ(fat.NextUnit(s + 1), DIFSECT);
    // The DIFAT sector: slot 0 the 110th FAT sector, free slots, and ENDOFCHAIN
    // in the next-sector slot, as readers of the format expect.
    EXPECT_EQ(GetU32(bytes, SectorAt(s + 1)), s);
    for (uint32_t slot = 1; slot < 127; ++slot)
        EXPECT_EQ(GetU32(bytes, SectorAt(s + 1) + 4 * slot), FREESECT);
    EXPECT_EQ(GetU32(bytes, SectorAt(s + 1) + 4 * 127), ENDOFCHAIN);
    ASSERT_EQ(compound.Reopen(), S_OK);
    EXPECT_EQ(compound.file->fat.TableSectorCount(), 110u);
    EXPECT_EQ(compound.file->fat.difatSector, s + 1);
    EXPECT_EQ(compound.file->fat.difatUsed, 1u);
}

// Each of the four ways the FAT grows, with each of its writes failing or
// cut short in turn: the caller sees that write's status, memory and the
// bytes the file had are exactly as before (the byte array only keeps its
// new size), and the next try grows the FAT as the failed one would have.
TEST(Difat, EveryFailedWriteOfAFatGrowthUndoesExactlyThat) {
    const HRESULT diskFull = static_cast<HRESULT>(0x80030070u);
    struct Case {
        uint32_t fatSectors;  // before the growth
        int writes;           // the growth's own writes
    } cases[] = {
        {1, 2},          // a header slot: the FAT sector, the header
        {109, 3},        // the first DIFAT sector, the FAT sector, the header
        {110, 3},        // a DIFAT slot: the FAT sector, the DIFAT sector, the header
        {109 + 127, 4},  // a further DIFAT sector, the FAT sector, the last one, the header
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> full;
        {
            Compound compound;
            FillFat(compound, c.fatSectors);
            full = compound.bytes.bytes;
        }
        for (int nth = 1; nth <= c.writes; ++nth) {
            for (bool shortWrite : {false, true}) {
                Compound compound;
                compound.bytes.bytes = full;
                ASSERT_EQ(compound.Open(), S_OK);
                CompoundFile& file = *compound.file;
                AllocationTable& fat = file.fat;
                const CompoundHeader header = file.header;
                const uint32_t units = fat.unitCount;
                const uint32_t difatSector = fat.difatSector;
                const uint32_t difatUsed = fat.difatUsed;
                const std::vector<uint32_t> difat(fat.difatBuffer.Data(),
                                                  fat.difatBuffer.Data() + fat.difatBuffer.Size());
                const int call = compound.bytes.Calls(LockBytesCall::WriteAt) + nth;
                if (shortWrite) {
                    compound.bytes.ShortenCall(LockBytesCall::WriteAt, call, 8);
                } else {
                    compound.bytes.FailCall(LockBytesCall::WriteAt, call, diskFull);
                }
                uint32_t first = FREESECT;
                EXPECT_EQ(fat.AllocateUnits(1, &first), shortWrite ? E_UNEXPECTED : diskFull)
                    << c.fatSectors << " " << nth;
                EXPECT_EQ(memcmp(&file.header, &header, sizeof(header)), 0) << c.fatSectors;
                EXPECT_EQ(fat.TableSectorCount(), c.fatSectors);
                EXPECT_EQ(fat.unitCount, units);
                EXPECT_EQ(fat.difatSector, difatSector);
                EXPECT_EQ(fat.difatUsed, difatUsed);
                // A file without DIFAT sectors may keep a buffer of free slots
                // for the first one.
                if (!difat.empty()) {
                    EXPECT_EQ(
                        std::vector<uint32_t>(fat.difatBuffer.Data(),
                                              fat.difatBuffer.Data() + fat.difatBuffer.Size()),
                        difat);
                }
                ASSERT_GE(compound.bytes.bytes.size(), full.size());
                EXPECT_TRUE(std::equal(full.begin(), full.end(), compound.bytes.bytes.begin()))
                    << c.fatSectors << " " << nth << " " << shortWrite;
                EXPECT_NE(NewChain(fat, 1), FREESECT);
                EXPECT_EQ(fat.TableSectorCount(), c.fatSectors + 1);
                ASSERT_EQ(compound.Reopen(), S_OK) << c.fatSectors << " " << nth;
                EXPECT_EQ(compound.file->fat.TableSectorCount(), c.fatSectors + 1);
            }
        }
    }
}

TEST(Difat, DifatSectorCountsTooLargeOrTooSmallAreBadFormat) {
    Compound compound;
    FillFat(compound, 110);
    const std::vector<uint8_t> file = compound.bytes.bytes;
    for (uint32_t count : {0u, 2u, 1000u}) {
        Compound damaged;
        damaged.bytes.bytes = file;
        PutU32(damaged.bytes.bytes, header_layout::DIFAT_SECTOR_COUNT, count);
        EXPECT_EQ(damaged.file->Open(&damaged.bytes, 0), BAD_FORMAT) << count;
    }
    // With 109 FAT sectors the DIFAT must be absent.
    Compound exact;
    FillFat(exact, 109);
    PutU32(exact.bytes.bytes, header_layout::DIFAT_SECTOR_COUNT, 1);
    EXPECT_EQ(exact.Reopen(), BAD_FORMAT);
}

TEST(Difat, FullDifatSectorChainsToTheNext) {
    Compound compound;
    FillFat(compound, 109 + 127);
    AllocationTable& fat = compound.file->fat;
    const uint32_t firstDifat = fat.difatSector;
    EXPECT_EQ(fat.difatUsed, 127u);
    const uint32_t s = fat.unitCount;
    EXPECT_EQ(NewChain(fat, 1), s + 2);
    const std::vector<uint8_t>& bytes = compound.bytes.bytes;
    EXPECT_EQ(GetU32(bytes, SectorAt(firstDifat) + 4 * 127), s + 1);
    EXPECT_EQ(GetU32(bytes, SectorAt(s + 1)), s);
    EXPECT_EQ(GetU32(bytes, SectorAt(s + 1) + 4 * 127), ENDOFCHAIN);
    EXPECT_EQ(GetU32(bytes, header_layout::DIFAT_SECTOR_COUNT), 2u);
    EXPECT_EQ(fat.NextUnit(s + 1), DIFSECT);
    ASSERT_EQ(compound.Reopen(), S_OK);
    EXPECT_EQ(compound.file->fat.TableSectorCount(), 237u);
    EXPECT_EQ(compound.file->fat.difatSector, s + 1);
}

TEST(Difat, FatSectorNotMarkedFatsectFailsFinishOpen) {
    Compound compound;
    compound.bytes.bytes = NewFileBytes();
    PutU32(compound.bytes.bytes, 512, ENDOFCHAIN);
    ASSERT_EQ(compound.file->Open(&compound.bytes, 0), S_OK);
    EXPECT_EQ(compound.file->FinishOpen(), BAD_FORMAT);
    // A DIFAT sector not marked DIFSECT, likewise.
    Compound withDifat;
    FillFat(withDifat, 110);
    const uint32_t difat = withDifat.file->fat.difatSector;
    const uint32_t fatSector = withDifat.file->fat.tableSectors[difat / 128].sector;
    PutU32(withDifat.bytes.bytes, SectorAt(fatSector) + 4 * (difat % 128), ENDOFCHAIN);
    withDifat.file = std::make_unique<CompoundFile>();
    ASSERT_EQ(withDifat.file->Open(&withDifat.bytes, 0), S_OK);
    EXPECT_EQ(withDifat.file->FinishOpen(), BAD_FORMAT);
}

TEST(Difat, FatSectorListedTwiceIsBadFormat) {
    Compound compound;
    FillFat(compound, 2);
    PutU32(compound.bytes.bytes, header_layout::DIFAT + 4, 0);
    EXPECT_EQ(compound.Reopen(), BAD_FORMAT);
}

TEST(Difat, DifatSectorThatIsAlsoAFatSectorIsBadFormat) {
    Compound compound;
    FillFat(compound, 110);
    PutU32(compound.bytes.bytes, header_layout::FIRST_DIFAT_SECTOR, 0);
    EXPECT_EQ(compound.Reopen(), BAD_FORMAT);
}

TEST(Difat, ByteArrayMustHoldMoreSectorsThanTheFat) {
    Compound tooFew;
    tooFew.bytes.bytes = NewFileBytes();
    PutU32(tooFew.bytes.bytes, header_layout::FAT_SECTOR_COUNT, 2);  // 2 sectors behind the header
    EXPECT_EQ(tooFew.Open(), BAD_FORMAT);
    // Below two sectors nothing can be counted: refused before any subtraction.
    for (size_t size : {512u, 600u, 1023u}) {
        Compound tiny;
        tiny.bytes.bytes = NewFileBytes();
        tiny.bytes.bytes.resize(size);
        EXPECT_EQ(tiny.Open(), BAD_FORMAT) << size;
    }
}

// Sizes are counted in 64 bits: 4 GiB and more open, also past the last
// sector the format numbers (those bytes are no sector of the file).
TEST(Difat, ByteArraysOf4GiBAndBeyondOpen) {
    for (uint64_t claim : {1ull << 32, 6ull << 30, 1ull << 45}) {
        Compound compound;
        compound.bytes.bytes = NewFileBytes();
        compound.bytes.ClaimSize(claim);
        EXPECT_EQ(compound.Open(), S_OK) << claim;
        EXPECT_EQ(compound.file->fat.unitCount, 2u) << claim;
    }
}

// A byte array that claims nearly 4 GiB but holds 1536 bytes: the FAT
// count passes the size check, and the load fails on the first short read
// instead of sizing anything by the claim.
TEST(Difat, ClaimedSizeIsNotTrustedForMemory) {
    Compound compound;
    compound.bytes.bytes = NewFileBytes();
    compound.bytes.ClaimSize(0xFFFFFE00ull);
    PutU32(compound.bytes.bytes, header_layout::FAT_SECTOR_COUNT, 8000000);
    PutU32(compound.bytes.bytes, header_layout::DIFAT + 4, 5);
    EXPECT_EQ(compound.Open(), E_UNEXPECTED);
    EXPECT_LE(compound.bytes.Calls(LockBytesCall::ReadAt), 3);
}

}  // namespace

namespace {

// 2^30-byte sectors, a byte array claiming 3 GiB that holds 1536 bytes: no
// sector-sized buffer is allocated for a sector the array does not hold.
TEST(Difat, HugeSectorsOfAShortByteArrayFailOnTheReadNotOnMemory) {
    Compound compound;
    compound.bytes.bytes = NewFileBytes();
    PutU16(compound.bytes.bytes, header_layout::SECTOR_SHIFT, 30);
    compound.bytes.ClaimSize(3ull << 30);
    EXPECT_EQ(compound.Open(), E_UNEXPECTED);
    EXPECT_EQ(compound.file->fat.TableSectorCount(), 0u);
}

}  // namespace
