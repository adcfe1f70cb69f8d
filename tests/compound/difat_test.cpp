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
// sectors, all full. The FAT grows a sector at a time here, so that each way
// it grows can be reached exactly; a batch takes the same ways in one growth.
void FillFat(Compound& compound, uint32_t fatSectors) {
    ASSERT_EQ(compound.Create(), S_OK);
    AllocationTable& fat = compound.file->fat;
    fat.fatGrowthLimit = 1;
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

// Each of the ways the FAT grows, one sector or a batch at a time, with each
// of its writes failing or cut short in turn: the caller sees that write's
// status, memory and the bytes the file had are exactly as before (the byte
// array only keeps its new size), and the next try grows the FAT as the
// failed one would have.
TEST(Difat, EveryFailedWriteOfAFatGrowthUndoesExactlyThat) {
    const HRESULT diskFull = static_cast<HRESULT>(0x80030070u);
    struct Case {
        uint32_t fatSectors;  // before the growth
        uint32_t limit;       // fatGrowthLimit
        uint32_t added;       // FAT sectors the growth adds
        int writes;           // the growth's own writes
    } cases[] = {
        {1, 1, 1, 2},          // a header slot: the FAT sector, the header
        {109, 1, 1, 3},        // the first DIFAT sector, the FAT sector, the header
        {110, 1, 1, 3},        // a DIFAT slot: the FAT sector, the DIFAT sector, the header
        {109 + 127, 1, 1, 4},  // a further DIFAT sector, the FAT sector, the last one, the header
        {40, 64, 5, 6},        // header slots: five FAT sectors, the header
        {100, 64, 12, 14},     // the last header slots and the first DIFAT sector
        {120, 64, 15, 17},     // slots of the last DIFAT sector
        {230, 64, 28, 31},     // the last one's free slots and a further DIFAT sector
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> full;
        {
            Compound compound;
            FillFat(compound, c.fatSectors);
            full = compound.bytes.bytes;
        }
        // Of a batch's FAT sectors, the first, one between and the last.
        std::vector<int> writes;
        for (int nth = 1; nth <= c.writes; ++nth)
            if (c.writes <= 6 || nth <= 3 || nth == c.writes / 2 || nth >= c.writes - 2)
                writes.push_back(nth);
        for (int nth : writes) {
            for (bool shortWrite : {false, true}) {
                Compound compound;
                compound.bytes.bytes = full;
                ASSERT_EQ(compound.Open(), S_OK);
                CompoundFile& file = *compound.file;
                AllocationTable& fat = file.fat;
                fat.fatGrowthLimit = c.limit;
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
                const int before = compound.bytes.Calls(LockBytesCall::WriteAt);
                EXPECT_NE(NewChain(fat, 1), FREESECT);
                // The growth's writes and the new sector's link.
                EXPECT_EQ(compound.bytes.Calls(LockBytesCall::WriteAt) - before, c.writes + 1)
                    << c.fatSectors;
                EXPECT_EQ(fat.TableSectorCount(), c.fatSectors + c.added);
                ASSERT_EQ(compound.Reopen(), S_OK) << c.fatSectors << " " << nth;
                EXPECT_EQ(compound.file->fat.TableSectorCount(), c.fatSectors + c.added);
            }
        }
    }
}

// A file that grows to hundreds of FAT sectors gets them in batches of
// adjacent sectors, an eighth of the FAT at a time and at most 64, each batch
// at the end of the file where it grew, with a DIFAT sector right after the
// batch that needed one: the file reopens with every mark in place, and the
// open reads its FAT a batch per call.
TEST(Difat, LargeFilesGrowTheFatInBatchesThatOpenInFewReads) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    AllocationTable& fat = compound.file->fat;
    std::vector<uint32_t> growths;  // FAT sectors after each growth
    while (fat.TableSectorCount() < 600) {
        const uint64_t spare = fat.TableCapacity() - fat.unitCount;
        ASSERT_NE(NewChain(fat, static_cast<uint32_t>(spare ? spare : 1)), FREESECT);
        if ((growths.empty() ? 1u : growths.back()) != fat.TableSectorCount())
            growths.push_back(fat.TableSectorCount());
    }
    uint32_t before = 1;
    size_t runs = 0;
    for (const uint32_t after : growths) {
        const uint32_t batch = std::min(std::max(before / 8, 1u), 64u);
        ASSERT_EQ(after - before, batch) << before;
        // The batch's sectors are adjacent and lie where the FAT was full.
        const uint32_t s = before * 128;
        for (uint32_t k = before; k < after; ++k) {
            EXPECT_EQ(fat.tableSectors[k].sector, s + (k - before));
            EXPECT_EQ(fat.NextUnit(s + (k - before)), FATSECT);
        }
        before = after;
        ++runs;
    }
    const uint32_t fatSectors = fat.TableSectorCount();
    EXPECT_EQ(GetU32(compound.bytes.bytes, header_layout::DIFAT_SECTOR_COUNT),
              (fatSectors - 109 + 126) / 127);
    Compound reopened;
    reopened.bytes.bytes = compound.bytes.bytes;
    ASSERT_EQ(reopened.Open(), S_OK);
    EXPECT_EQ(reopened.file->fat.TableSectorCount(), fatSectors);
    EXPECT_EQ(reopened.file->fat.unitCount, fat.unitCount);
    for (uint32_t k = 0; k < fatSectors; ++k)
        ASSERT_EQ(
            memcmp(reopened.file->fat.tableSectors[k].entries, fat.tableSectors[k].entries, 512), 0)
            << k;
    // A read per batch (two for the batch the header slots end in), one per
    // DIFAT sector at load and again when the marks are checked, and a few
    // for the header, the directory and the mini FAT; one per FAT sector
    // before.
    const uint32_t difatSectors = (fatSectors - 109 + 126) / 127;
    EXPECT_LE(reopened.bytes.Calls(LockBytesCall::ReadAt),
              static_cast<int>(1 + runs + 1 + 2 * difatSectors + 8));
    EXPECT_LT(runs * 4, fatSectors);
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

// A run of adjacent FAT sectors is read in one call, yet refused as a read of
// each sector alone would refuse it; and a run listed before a fault is read
// before the fault is reported, so its failure is what the caller sees.
TEST(Difat, AFatRunIsCheckedAsItsSectorsAndReadBeforeALaterFault) {
    const HRESULT diskFull = static_cast<HRESULT>(0x80030070u);
    Compound grown;
    ASSERT_EQ(grown.Create(), S_OK);
    AllocationTable& fat = grown.file->fat;
    while (fat.TableSectorCount() < 30) ASSERT_NE(NewChain(fat, 128), FREESECT);
    const uint32_t fatSectors = fat.TableSectorCount();
    const uint32_t last = fat.tableSectors[fatSectors - 1].sector;
    ASSERT_EQ(fat.tableSectors[fatSectors - 2].sector, last - 1);  // the last batch is a run
    const std::vector<uint8_t> file = grown.bytes.bytes;

    // The run's last sector lies past the byte array's end.
    Compound cut;
    cut.bytes.bytes.assign(file.begin(), file.begin() + SectorAt(last));
    EXPECT_EQ(cut.Open(), E_INVALIDARG);

    // The last slot names a marker, met while the run before it waits.
    std::vector<uint8_t> marked = file;
    PutU32(marked, header_layout::DIFAT + 4 * (fatSectors - 1), 0xFFFFFFFBu);
    PutU32(marked, header_layout::FAT_SECTOR_COUNT, fatSectors);
    Compound damaged;
    damaged.bytes.bytes = marked;
    EXPECT_EQ(damaged.Open(), BAD_FORMAT);
    const int reads = damaged.bytes.Calls(LockBytesCall::ReadAt);  // the run's read is the last
    for (bool shortRead : {false, true}) {
        Compound failing;
        failing.bytes.bytes = marked;
        if (shortRead) {
            failing.bytes.ShortenCall(LockBytesCall::ReadAt, reads, 100);
        } else {
            failing.bytes.FailCall(LockBytesCall::ReadAt, reads, diskFull);
        }
        EXPECT_EQ(failing.Open(), shortRead ? E_UNEXPECTED : diskFull);
    }
}
