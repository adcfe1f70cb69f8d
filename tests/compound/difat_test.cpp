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

namespace {

// A file as other writers lay it out: its FAT in the sectors `fat` (listed in
// that order by the header), its directory, a new file's, in `directory`,
// every other sector free. Sectors of 2^shift bytes; at most 109 FAT sectors.
std::vector<uint8_t> FileWithFatAt(const std::vector<uint32_t>& fat, uint32_t directory,
                                   uint32_t shift = 9) {
    const std::vector<uint8_t> fresh = NewFileBytes(shift);
    const size_t size = size_t{1} << shift;
    const size_t entries = size / 4;
    auto at = [&](uint32_t sector) { return (size_t{sector} + 1) * size; };
    uint32_t sectors = directory + 1;
    for (uint32_t s : fat) sectors = std::max(sectors, s + 1);
    // FAT sectors past the header's slots are listed in DIFAT sectors after
    // every other sector.
    const uint32_t perDifat = static_cast<uint32_t>(entries) - 1;
    const uint32_t listed = static_cast<uint32_t>(fat.size());
    const uint32_t difatSectors =
        listed > HEADER_DIFAT_SLOTS ? (listed - HEADER_DIFAT_SLOTS + perDifat - 1) / perDifat : 0;
    const uint32_t firstDifat = sectors;
    sectors += difatSectors;
    std::vector<uint8_t> bytes(at(sectors), 0);
    std::copy(fresh.begin(), fresh.begin() + static_cast<ptrdiff_t>(size), bytes.begin());
    const size_t oldDirectory = at(GetU32(fresh, header_layout::FIRST_DIRECTORY_SECTOR));
    std::copy(fresh.begin() + static_cast<ptrdiff_t>(oldDirectory),
              fresh.begin() + static_cast<ptrdiff_t>(oldDirectory + size),
              bytes.begin() + static_cast<ptrdiff_t>(at(directory)));
    PutU32(bytes, header_layout::FAT_SECTOR_COUNT, static_cast<uint32_t>(fat.size()));
    PutU32(bytes, header_layout::FIRST_DIRECTORY_SECTOR, directory);
    for (uint32_t k = 0; k < HEADER_DIFAT_SLOTS; ++k)
        PutU32(bytes, header_layout::DIFAT + 4 * k, k < fat.size() ? fat[k] : FREESECT);
    auto link = [&](uint32_t unit, uint32_t value) {
        PutU32(bytes, at(fat[unit / entries]) + 4 * (unit % entries), value);
    };
    for (uint32_t unit = 0; unit < fat.size() * entries; ++unit) link(unit, FREESECT);
    for (uint32_t s : fat) link(s, FATSECT);
    link(directory, ENDOFCHAIN);
    PutU32(bytes, header_layout::FIRST_DIFAT_SECTOR, difatSectors ? firstDifat : ENDOFCHAIN);
    PutU32(bytes, header_layout::DIFAT_SECTOR_COUNT, difatSectors);
    for (uint32_t d = 0; d < difatSectors; ++d) {
        link(firstDifat + d, DIFSECT);
        for (uint32_t i = 0; i < perDifat; ++i) {
            const uint32_t k = HEADER_DIFAT_SLOTS + d * perDifat + i;
            PutU32(bytes, at(firstDifat + d) + 4 * i, k < listed ? fat[k] : FREESECT);
        }
        PutU32(bytes, at(firstDifat + d) + 4 * perDifat,
               d + 1 < difatSectors ? firstDifat + d + 1 : ENDOFCHAIN);
    }
    return bytes;
}

std::vector<uint32_t> Sectors(uint32_t first, uint32_t count) {
    std::vector<uint32_t> sectors(count);
    for (uint32_t k = 0; k < count; ++k) sectors[k] = first + k;
    return sectors;
}

std::vector<uint32_t> Joined(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// FAT sectors that lie next to each other in the file, in the order the
// header lists them, are read in one byte-array call per run (a run of at
// most 256 KiB), and the table reads as each sector alone would give it.
TEST(Difat, AdjacentFatSectorsOpenInOneReadPerRun) {
    struct Case {
        const char* layout;
        uint32_t shift;
        std::vector<uint32_t> fat;
        uint32_t directory;
        int runs;
    } cases[] = {
        {"one FAT sector", 9, {0}, 1, 1},
        {"eight adjacent, as other writers lay them", 9, Sectors(0, 8), 8, 1},
        {"a run, the directory, a run", 9, Joined(Sectors(0, 5), Sectors(6, 3)), 5, 2},
        {"adjacent, listed out of order", 9, Joined(Sectors(3, 3), Sectors(0, 3)), 6, 2},
        {"none adjacent", 9, {0, 2, 4, 6}, 1, 4},
        {"109 adjacent", 9, Sectors(0, 109), 109, 1},
        {"70 adjacent 4096-byte sectors: 64, then 6", 12, Sectors(0, 70), 70, 2},
        {"one 4096-byte sector", 12, {0}, 1, 1},
    };
    int others[2] = {-1, -1};  // the open's other reads, for each sector size
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        Compound compound;
        compound.bytes.bytes = FileWithFatAt(c.fat, c.directory, c.shift);
        ASSERT_EQ(compound.Open(), S_OK);
        const AllocationTable& fat = compound.file->fat;
        ASSERT_EQ(fat.TableSectorCount(), c.fat.size());
        for (size_t k = 0; k < c.fat.size(); ++k) {
            EXPECT_EQ(fat.tableSectors[k].sector, c.fat[k]);
            EXPECT_EQ(fat.NextUnit(c.fat[k]), FATSECT);
        }
        EXPECT_EQ(fat.NextUnit(c.directory), ENDOFCHAIN);
        const int reads = compound.bytes.Calls(LockBytesCall::ReadAt);
        int& other = others[c.shift == 9 ? 0 : 1];
        if (other < 0) other = reads - c.runs;  // the one-sector case comes first
        EXPECT_EQ(reads, other + c.runs);
    }
}

// The table's memory comes in a few blocks, not a block per sector: for a
// FAT the header lists as an eighth of a megabyte or more, blocks of 2 MiB,
// the size of a huge page. 4,200 FAT sectors of 512 bytes lie in two, side by
// side within each; read 256 KiB a call within a block (and a call per DIFAT
// sector), they read as each sector alone would.
TEST(Difat, ALargeFatIsHeldInAFewBlocksEachReadARunACall) {
    const uint32_t fatSectors = 4200;
    Compound compound;
    compound.bytes.bytes = FileWithFatAt(Sectors(0, fatSectors), fatSectors);
    ASSERT_EQ(compound.Open(), S_OK);
    const AllocationTable& fat = compound.file->fat;
    ASSERT_EQ(fat.TableSectorCount(), fatSectors);
    std::vector<size_t> blockStarts = {0};
    for (size_t k = 1; k < fatSectors; ++k) {
        EXPECT_EQ(fat.tableSectors[k].sector, k);
        if (fat.tableSectors[k].entries != fat.tableSectors[k - 1].entries + 128)
            blockStarts.push_back(k);
    }
    EXPECT_EQ(blockStarts, (std::vector<size_t>{0, 4096}));
    for (uint32_t unit = 0; unit < fatSectors; ++unit) ASSERT_EQ(fat.NextUnit(unit), FATSECT);
    EXPECT_EQ(fat.NextUnit(fatSectors), ENDOFCHAIN);
    EXPECT_EQ(fat.NextUnit(fatSectors + 1), DIFSECT);
    EXPECT_EQ(fat.NextUnit(fatSectors * 128 - 1), FREESECT);
    // The open's other reads, as a file of one FAT sector shows them.
    Compound small;
    small.bytes.bytes = FileWithFatAt({0}, 1);
    ASSERT_EQ(small.Open(), S_OK);
    const int others = small.bytes.Calls(LockBytesCall::ReadAt) - 1;
    // 8 runs of 512 sectors and one of 104, and the 33 DIFAT sectors, read
    // as they list and again as their chain is checked.
    EXPECT_EQ(compound.bytes.Calls(LockBytesCall::ReadAt), others + 9 + 2 * 33);
}

// A run is read in one call, yet refused as a read of each sector alone would
// refuse it; and a run listed before a fault is read before the fault is
// reported, so its failure is what the caller sees.
TEST(Difat, AFatRunIsCheckedAsItsSectorsAndReadBeforeALaterFault) {
    const HRESULT diskFull = static_cast<HRESULT>(0x80030070u);
    const uint32_t fatSectors = 30;
    // Free sectors before the run: the cut file still holds more sectors
    // than the FAT has.
    const std::vector<uint8_t> file = FileWithFatAt(Sectors(3, fatSectors), 0);
    {
        Compound whole;
        whole.bytes.bytes = file;
        ASSERT_EQ(whole.Open(), S_OK);
    }

    // The run's last sector lies past the byte array's end.
    Compound cut;
    cut.bytes.bytes.assign(file.begin(),
                           file.begin() + static_cast<ptrdiff_t>(SectorAt(3 + fatSectors - 1)));
    EXPECT_EQ(cut.Open(), E_INVALIDARG);

    // The last slot names a marker, met while the run before it waits.
    std::vector<uint8_t> marked = file;
    PutU32(marked, header_layout::DIFAT + 4 * (fatSectors - 1), 0xFFFFFFFBu);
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

}  // namespace
