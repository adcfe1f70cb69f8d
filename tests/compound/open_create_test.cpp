// Opening and creating: the new file byte for byte, the statuses of open and
// create, and the state after FinishOpen.
#include <string.h>

#include "compound_fixture.h"

using namespace qx;
using namespace qxtest;

namespace {

// Builds the expected image with literal offsets instead of the header_layout names, so a wrong
// constant there cannot hide by being used on both sides of the comparison.
std::vector<uint8_t> ExpectedNewFile(uint32_t shift) {
    const uint32_t size = 1u << shift;
    // Three sectors' worth: the header, the FAT and the directory. That is 3 * 512 = 1536 or 3 *
    // 4096 = 12288 bytes. Fields not set below are expected to be zero.
    std::vector<uint8_t> bytes(3 * size, 0);
    memcpy(bytes.data(), OWN_SIGNATURE, 8);
    PutU16(bytes, 0x18, 0x003E);
    PutU16(bytes, 0x1A, 3);
    PutU16(bytes, 0x1C, 0xFFFE);
    PutU16(bytes, 0x1E, static_cast<uint16_t>(shift));
    PutU16(bytes, 0x20, 6);
    PutU32(bytes, 0x28, shift == 9 ? 0 : 1);
    PutU32(bytes, 0x2C, 1);
    PutU32(bytes, 0x30, 1);
    PutU32(bytes, 0x38, 4096);
    PutU32(bytes, 0x3C, ENDOFCHAIN);
    PutU32(bytes, 0x44, ENDOFCHAIN);
    PutU32(bytes, 0x4C, 0);
    // Slot 0 holds sector 0, the FAT; the other 108 of the 109 slots are unused.
    for (uint32_t k = 1; k < 109; ++k) PutU32(bytes, 0x4C + 4 * k, FREESECT);
    // FAT at sector 0: FATSECT, ENDOFCHAIN, the rest FREESECT.
    for (uint32_t i = 0; i < size / 4; ++i) PutU32(bytes, size + 4 * i, FREESECT);
    PutU32(bytes, size, FATSECT);
    PutU32(bytes, size + 4, ENDOFCHAIN);
    // Directory at sector 1: the root "R", then free entries with NOSTREAM links.
    for (uint32_t e = 0; e < size / 128; ++e) {
        // The header fills the first sector-sized block and the FAT the second, so the directory
        // starts at 2 * size, with entries of 128 bytes.
        const size_t at = 2 * size + 128 * e;
        PutU32(bytes, at + 0x44, NOSTREAM);
        PutU32(bytes, at + 0x48, NOSTREAM);
        PutU32(bytes, at + 0x4C, NOSTREAM);
    }
    PutU16(bytes, 2 * size, u'R');
    // The name length is in bytes and includes the terminator: one letter and one zero, two bytes
    // each, make 4.
    PutU16(bytes, 2 * size + 0x40, 4);
    bytes[2 * size + 0x42] = ENTRY_ROOT;
    // The root has no mini stream yet, so its start is ENDOFCHAIN and its size stays 0.
    PutU32(bytes, 2 * size + 0x74, ENDOFCHAIN);
    return bytes;
}

TEST(CompoundFile, NewFileIs1536BytesExactlyAndReopensWithAnEmptyRoot) {
    Compound compound;
    ASSERT_EQ(compound.Create(9, 6, 4096), S_OK);
    EXPECT_EQ(compound.bytes.bytes, ExpectedNewFile(9));
    EXPECT_EQ(compound.file->fat.unitCount, 2u);
    EXPECT_TRUE(compound.file->fat.freeUnits.Empty());
    // 512 / 128 = 4 entries, less the root, leave 3 free ones, with entry 1 first in line. After
    // the reopening below, the same list has to come from the directory bytes alone.
    EXPECT_EQ(compound.file->directory.freeEntries.Size(), 3u);
    EXPECT_EQ(compound.file->directory.freeEntries.Front(), 1u);
    ASSERT_EQ(compound.Reopen(), S_OK);
    EXPECT_EQ(compound.file->directory.GetEntry(0).child, NOSTREAM);
    EXPECT_EQ(compound.file->directory.freeEntries.Size(), 3u);
    EXPECT_EQ(compound.file->miniFat.unitCount, 0u);
    EXPECT_EQ(compound.file->miniFat.miniStreamSectors, 0u);
}

TEST(CompoundFile, NewFileWith4096ByteSectorsIs12288Bytes) {
    Compound compound;
    ASSERT_EQ(compound.Create(12, 6, 4096), S_OK);
    EXPECT_EQ(compound.bytes.bytes.size(), 12288u);
    EXPECT_EQ(compound.bytes.bytes, ExpectedNewFile(12));
    // 4096 / 128 = 32 entries, less the root.
    EXPECT_EQ(compound.file->directory.freeEntries.Size(), 31u);
    EXPECT_EQ(compound.Reopen(), S_OK);
}

TEST(CompoundFile, CreatingInMemoryLeavesTheByteArrayUntouched) {
    Compound compound;
    // The last argument, 1, keeps the metadata in memory: the tables exist and count two sectors,
    // but neither a write nor a resize reaches the array.
    ASSERT_EQ(compound.Create(9, 6, 4096, 1), S_OK);
    EXPECT_TRUE(compound.bytes.bytes.empty());
    EXPECT_EQ(compound.bytes.Calls(LockBytesCall::WriteAt), 0);
    EXPECT_EQ(compound.bytes.Calls(LockBytesCall::SetSize), 0);
    EXPECT_EQ(compound.file->fat.unitCount, 2u);
}

TEST(CompoundFile, OpenWritesNothingEvenWithMetadataWrittenThrough) {
    Compound compound;
    compound.bytes.bytes = NewFileBytes();
    ASSERT_EQ(compound.Open(0), S_OK);
    EXPECT_EQ(compound.bytes.Calls(LockBytesCall::WriteAt), 0);
    EXPECT_EQ(compound.bytes.Calls(LockBytesCall::SetSize), 0);
}

TEST(CompoundFile, ByteArrayIsHeldOnceAndReleasedWithTheEngine) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    EXPECT_EQ(compound.bytes.References(), 1);
    // Opening the array already held must end with one reference, not two, or the count would not
    // return to 0 when the engine is destroyed.
    ASSERT_EQ(compound.file->Open(&compound.bytes, 0), S_OK);  // the same array again
    EXPECT_EQ(compound.bytes.References(), 1);
    compound.file.reset();
    EXPECT_EQ(compound.bytes.References(), 0);
}

TEST(CompoundFile, NoByteArrayIsInvalidArgument) {
    CompoundFile file;
    EXPECT_EQ(file.Open(nullptr, 0), E_INVALIDARG);
    EXPECT_EQ(file.Create(nullptr, 9, 6, 4096, 0), E_INVALIDARG);
    // Without an array there is nothing to finish, and the call has to say so instead of working
    // on empty tables.
    EXPECT_EQ(file.FinishOpen(), E_UNEXPECTED);
}

TEST(CompoundFile, SecondOpenStartsFromEmptyTables) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    // Three sectors on top of the FAT and the directory make the 5 units expected after the second
    // Open. Tables that were appended to instead of emptied would show two directory sectors and
    // two FAT sectors.
    ASSERT_NE(NewChain(compound.file->fat, 3), FREESECT);
    ASSERT_EQ(compound.Open(), S_OK);
    EXPECT_EQ(compound.file->directory.DirectorySectorCount(), 1u);
    EXPECT_EQ(compound.file->fat.TableSectorCount(), 1u);
    EXPECT_EQ(compound.file->fat.unitCount, 5u);
}

TEST(CompoundFile, FinishOpenRunsOncePerFile) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    EXPECT_TRUE(compound.file->finished);
    const uint32_t taken = compound.file->directory.freeEntries.Front();
    uint32_t popped = 0;
    // Taking an entry off the list by hand leaves a mark: a second build of the list would find
    // entry 1 still free in the directory and bring the size back to 3.
    compound.file->directory.freeEntries.Pop(&popped);
    EXPECT_EQ(compound.file->FinishOpen(), S_OK);  // does not rebuild
    EXPECT_EQ(compound.file->directory.freeEntries.Size(), 2u);
    EXPECT_EQ(popped, taken);
}

TEST(CompoundFile, CreateFailuresPassTheByteArrayStatus) {
    // The writes of create: header, FAT sector, directory sector.
    for (int nth = 1; nth <= 3; ++nth) {
        Compound failing;
        failing.bytes.FailCall(LockBytesCall::WriteAt, nth, E_ACCESSDENIED);
        EXPECT_EQ(failing.Create(), E_ACCESSDENIED) << nth;
        Compound shortened;
        // A write that succeeds but stores just 4 bytes counts as a failure, with E_UNEXPECTED
        // because the array gave no error status to pass on.
        shortened.bytes.ShortenCall(LockBytesCall::WriteAt, nth, 4);
        EXPECT_EQ(shortened.Create(), E_UNEXPECTED) << nth;
    }
}

TEST(CompoundFile, OpenFailuresOfTheByteArray) {
    Compound stat;
    stat.bytes.bytes = NewFileBytes();
    stat.bytes.FailCall(LockBytesCall::Stat, 1, E_ACCESSDENIED);
    EXPECT_EQ(stat.Open(), E_ACCESSDENIED);
    // Reads: header, FAT sector, directory sector; the later ones read short.
    for (int nth = 2; nth <= 3; ++nth) {
        // The loop starts at the second read because a short first read, the header, gives
        // BAD_FORMAT instead.
        Compound shortened;
        shortened.bytes.bytes = NewFileBytes();
        shortened.bytes.ShortenCall(LockBytesCall::ReadAt, nth, 10);
        EXPECT_EQ(shortened.Open(), E_UNEXPECTED) << nth;
        Compound failing;
        failing.bytes.bytes = NewFileBytes();
        failing.bytes.FailCall(LockBytesCall::ReadAt, nth, E_ACCESSDENIED);
        EXPECT_EQ(failing.Open(), E_ACCESSDENIED) << nth;
    }
}

TEST(CompoundFile, OpensFilesMadeByAPeer) {
    Compound compound;
    compound.bytes.bytes = PeerFileWithStorage();
    // Checked first so that an absent or changed fixture is reported as such, not as a failure to
    // open.
    ASSERT_EQ(compound.bytes.bytes.size(), 8192u) << "the fixture under tests/data";
    ASSERT_EQ(compound.Open(), S_OK);
    Directory& directory = compound.file->directory;
    const uint32_t sub = directory.FindChild(0, u"sub");
    ASSERT_NE(sub, NOSTREAM);
    EXPECT_EQ(directory.GetEntry(sub).objectType, ENTRY_STORAGE);
    EXPECT_NE(directory.FindChild(sub, u"INNER.TXT"), NOSTREAM);
    const uint32_t small = directory.FindChild(0, u"a.txt");
    ASSERT_NE(small, NOSTREAM);
    // Twelve zeroed bytes for an 11-byte read: the last one stays zero and ends the string for the
    // comparison.
    char text[12] = {};
    ULONG done = 0;
    // The start sector of a small stream is an index into the mini FAT, not a regular sector, so
    // it is read through miniFat, here 11 bytes from offset 0.
    ASSERT_EQ(compound.file->miniFat.ReadMiniSector(directory.GetEntry(small).startSector, text,
                                                    &done, 0, 11),
              S_OK);
    EXPECT_STREQ(text, "hello world");
    EXPECT_EQ(directory.FindChild(0, u"big.bin") == NOSTREAM, false);
}

}  // namespace

namespace {

TEST(CompoundFile, InMemoryMetadataLeavesHeaderTablesAndDirectoryBytesWhileTheArrayGrows) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    ASSERT_NE(AddChild(*compound.file, 0, u"before"), NOSTREAM);
    const std::vector<uint8_t> before = compound.bytes.bytes;
    ASSERT_EQ(compound.Reopen(1), S_OK);
    // Taken after the reopening, so the writes of Create and of the first AddChild are left out of
    // the difference checked below.
    const int writesBefore = compound.bytes.Calls(LockBytesCall::WriteAt);
    CompoundFile& file = *compound.file;
    // One FAT sector describes 128 sectors, so 300 more need further FAT sectors. Likewise 200
    // mini sectors need more than one mini FAT sector of 128 entries.
    ASSERT_NE(NewChain(file.fat, 300), FREESECT);  // a new FAT sector too
    ASSERT_NE(NewChain(file.miniFat, 200), FREESECT);
    for (int i = 0; i < 10; ++i) {
        // 40 characters take 80 bytes, more than the 64 in front of the name length at 0x40 of an
        // entry, so each of the ten names has a rest stored elsewhere. That accounts for the ten
        // writes expected below. The differing letter keeps the names distinct.
        ASSERT_NE(AddChild(file, 0, std::u16string(40, static_cast<char16_t>(u'a' + i))), NOSTREAM);
    }
    EXPECT_GT(compound.bytes.bytes.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), compound.bytes.bytes.begin()));
    // Only the long names' rests, which live in the mini stream, were written.
    EXPECT_EQ(compound.bytes.Calls(LockBytesCall::WriteAt) - writesBefore, 10);
    // This reopening reads the metadata from the array again, so the ten children and the new
    // chains, which were in memory only, are gone.
    ASSERT_EQ(compound.Reopen(), S_OK);
    EXPECT_EQ(ChildrenInOrder(*compound.file, 0), (std::vector<std::u16string>{u"before"}));
}

TEST(CompoundFile, CreatedInMemoryAnEmptyArrayStillReceivesDataSectors) {
    Compound compound;
    ASSERT_EQ(compound.Create(9, 6, 4096, 1), S_OK);
    // Sectors 0 and 1 belong to the FAT and the directory even though the array is still empty, so
    // the first data sector is 2.
    ASSERT_EQ(NewChain(compound.file->fat, 2), 2u);
    // The header and sectors 0 to 3 make five blocks of 512 bytes. The array is grown to cover the
    // new sectors without a single write, so the header and tables are still not stored in it.
    EXPECT_EQ(compound.bytes.bytes.size(), 5u * 512);
    EXPECT_EQ(compound.bytes.Calls(LockBytesCall::WriteAt), 0);
}

}  // namespace
