// The header: what a new file's header holds, and every rule that refuses a
// header read from a byte array.
#include <string.h>

#include "compound_fixture.h"

using namespace qx;
using namespace qxtest;

namespace {

// Both sector sizes go through one set of checks. Sector 0 is the FAT, so the first DIFAT slot
// holds 0, and sector 1 is the directory, so FIRST_DIRECTORY_SECTOR holds 1.
TEST(CompoundHeader, NewFileHeaderHoldsOwnSignatureVersion3AndSizes) {
    for (uint32_t shift : {9u, 12u}) {
        const std::vector<uint8_t> bytes = NewFileBytes(shift);
        // Fatal on purpose: memcmp and the field reads below would run past the end of a vector
        // shorter than the 512-byte header.
        ASSERT_GE(bytes.size(), 512u);
        EXPECT_EQ(memcmp(bytes.data(), OWN_SIGNATURE, 8), 0);
        EXPECT_EQ(GetU16(bytes, header_layout::MINOR_VERSION), 0x003E);
        EXPECT_EQ(GetU16(bytes, header_layout::MAJOR_VERSION), 3);
        EXPECT_EQ(GetU16(bytes, header_layout::BYTE_ORDER_MARK), 0xFFFE);
        EXPECT_EQ(GetU16(bytes, header_layout::SECTOR_SHIFT), shift);
        // The directory has one sector at both sizes, but the count is recorded just for the
        // larger one. With 512-byte sectors it must stay 0, and HEADER_FAULTS has a row that sets
        // it to 1 and expects a refusal.
        EXPECT_EQ(GetU32(bytes, header_layout::DIRECTORY_SECTOR_COUNT), shift == 9 ? 0u : 1u);
        EXPECT_EQ(GetU32(bytes, header_layout::FAT_SECTOR_COUNT), 1u);
        EXPECT_EQ(GetU32(bytes, header_layout::FIRST_DIRECTORY_SECTOR), 1u);
        EXPECT_EQ(GetU32(bytes, header_layout::FIRST_MINI_FAT_SECTOR), ENDOFCHAIN);
        EXPECT_EQ(GetU32(bytes, header_layout::FIRST_DIFAT_SECTOR), ENDOFCHAIN);
        EXPECT_EQ(GetU32(bytes, header_layout::DIFAT), 0u);
        // Slot 0 names the one FAT sector. Every later slot has to be FREESECT, since 0 there
        // would name sector 0 a second time.
        for (uint32_t k = 1; k < HEADER_DIFAT_SLOTS; ++k) {
            EXPECT_EQ(GetU32(bytes, header_layout::DIFAT + 4 * k), FREESECT);
        }
    }
}

// One broken field per row; each is refused with 0x8007000B.
struct HeaderFault {
    const char* what;
    size_t offset;
    // Bytes to patch: 1, 2 or 4. A row with another width would patch nothing and hand an intact
    // header to Open.
    int width;
    uint32_t value;
};

// Each row breaks one field of an otherwise valid 512-byte-sector file, so a refusal can come from
// that field alone. The mini sector shift of 10 is wrong because the sector shift is 9. Shifts 31
// and 32 lie on both sides of a language limit: 1u << 31 still fits 32 bits, while shifting a
// 32-bit value by 32 is undefined, so the range must be checked before the shift is used.
const HeaderFault HEADER_FAULTS[] = {
    {"signature", header_layout::SIGNATURE, 1, 'X'},
    {"class identifier", header_layout::CLASS_ID + 15, 1, 1},
    {"major version 2", header_layout::MAJOR_VERSION, 2, 2},
    {"major version 5", header_layout::MAJOR_VERSION, 2, 5},
    {"sector shift 6", header_layout::SECTOR_SHIFT, 2, 6},
    {"sector shift 31", header_layout::SECTOR_SHIFT, 2, 31},
    {"sector shift 32", header_layout::SECTOR_SHIFT, 2, 32},
    {"mini sector shift above the sector shift", header_layout::MINI_SECTOR_SHIFT, 2, 10},
    {"16-bit reserved word", header_layout::RESERVED16, 2, 1},
    {"32-bit reserved word", header_layout::RESERVED32, 4, 1},
    {"directory sector count with 512-byte sectors", header_layout::DIRECTORY_SECTOR_COUNT, 4, 1},
    {"zero FAT sector count", header_layout::FAT_SECTOR_COUNT, 4, 0},
    {"first DIFAT slot a marker", header_layout::DIFAT, 4, 0xFFFFFFFA},
    {"first directory sector a marker", header_layout::FIRST_DIRECTORY_SECTOR, 4, 0xFFFFFFFA},
};

TEST(CompoundHeader, EachHeaderRuleGivesBadFormat) {
    for (const HeaderFault& fault : HEADER_FAULTS) {
        // A fresh file for each row keeps one row's damage out of the next.
        Compound compound;
        compound.bytes.bytes = NewFileBytes();
        if (fault.width == 1)
            compound.bytes.bytes[fault.offset] = static_cast<uint8_t>(fault.value);
        if (fault.width == 2)
            PutU16(compound.bytes.bytes, fault.offset, static_cast<uint16_t>(fault.value));
        if (fault.width == 4) PutU32(compound.bytes.bytes, fault.offset, fault.value);
        EXPECT_EQ(compound.file->Open(&compound.bytes, 0), BAD_FORMAT) << fault.what;
    }
}

// The counterpart of HEADER_FAULTS: each field gets a value a new file does not hold, one field at
// a time, and Open must still succeed. A check added for one of these fields would turn such files
// away.
TEST(CompoundHeader, FieldsNotCheckedAreAccepted) {
    // Byte order, minor version, cutoff, a transaction signature (writers that
    // support transactions set one; peers read such files), version 4 with
    // 512-byte sectors.
    const struct {
        size_t offset;
        int width;
        uint32_t value;
    } accepted[] = {{header_layout::BYTE_ORDER_MARK, 2, 0x1234},
                    {header_layout::MINOR_VERSION, 2, 0x7777},
                    {header_layout::MINI_STREAM_CUTOFF, 4, 1},
                    {header_layout::TRANSACTION_SIGNATURE, 4, 9},
                    {header_layout::MAJOR_VERSION, 2, 4}};
    for (const auto& field : accepted) {
        Compound compound;
        compound.bytes.bytes = NewFileBytes();
        if (field.width == 2)
            PutU16(compound.bytes.bytes, field.offset, static_cast<uint16_t>(field.value));
        if (field.width == 4) PutU32(compound.bytes.bytes, field.offset, field.value);
        EXPECT_EQ(compound.Open(), S_OK) << field.offset;
    }
}

TEST(CompoundHeader, StandardSignatureVersion4With4096ByteSectorsOpensWhateverItsDirectoryCount) {
    Compound compound;
    compound.bytes.bytes = NewFileBytes(12);
    memcpy(compound.bytes.bytes.data(), STANDARD_SIGNATURE, 8);
    PutU16(compound.bytes.bytes, header_layout::MAJOR_VERSION, 4);
    // The directory here is one sector long, so 77 is wrong by far. Open succeeds all the same,
    // which means the count is not held against the real chain at this sector size.
    PutU32(compound.bytes.bytes, header_layout::DIRECTORY_SECTOR_COUNT, 77);
    EXPECT_EQ(compound.Open(), S_OK);
    // Opening never changes the signature, nor anything else.
    EXPECT_EQ(memcmp(compound.bytes.bytes.data(), STANDARD_SIGNATURE, 8), 0);
    EXPECT_EQ(compound.bytes.Calls(LockBytesCall::WriteAt), 0);
    EXPECT_EQ(compound.bytes.Calls(LockBytesCall::SetSize), 0);
}

// The upper limit of the mini sector shift: at 9 and 9 a mini sector is as large as a sector, 512
// bytes, and one fills the other. One step more, 9 and 10, is refused by both Create and Open.
TEST(CompoundHeader, EqualSectorAndMiniSectorShiftsAreAccepted) {
    Compound compound;
    ASSERT_EQ(compound.Create(9, 9), S_OK);
    EXPECT_EQ(compound.Reopen(), S_OK);
}

TEST(CompoundHeader, HeaderOf511BytesIsBadFormatNeverAPartialHeader) {
    // 511 is one byte less than a full header, and 0 is an empty array.
    for (size_t size : {0u, 1u, 100u, 511u}) {
        Compound compound;
        compound.bytes.bytes = NewFileBytes();
        compound.bytes.bytes.resize(size);
        EXPECT_EQ(compound.file->Open(&compound.bytes, 0), BAD_FORMAT) << size;
    }
    // A short header whose shift field holds anything: nothing is read into
    // a sector's worth of it (a fuzzed input once did).
    Compound garbage;
    // 200 bytes are enough to contain the sector shift field, which would read as 0xFFFF. The
    // length must therefore be judged before the shift is used.
    garbage.bytes.bytes.assign(200, 0xFF);
    EXPECT_EQ(garbage.file->Open(&garbage.bytes, 0), BAD_FORMAT);
}

TEST(CompoundHeader, ShortHeaderReadIsBadFormatAndAFailingReadPassesItsStatus) {
    Compound shortened;
    shortened.bytes.bytes = NewFileBytes();
    // Here the array has its full size and just the first read comes back one byte short, unlike
    // the truncated arrays of the test above. A short read of the header means bad format; a short
    // read of a later sector gives E_UNEXPECTED instead.
    shortened.bytes.ShortenCall(LockBytesCall::ReadAt, 1, 511);
    EXPECT_EQ(shortened.file->Open(&shortened.bytes, 0), BAD_FORMAT);

    Compound failing;
    failing.bytes.bytes = NewFileBytes();
    failing.bytes.FailCall(LockBytesCall::ReadAt, 1, static_cast<HRESULT>(0x8003001Du));
    EXPECT_EQ(failing.file->Open(&failing.bytes, 0), static_cast<HRESULT>(0x8003001Du));
}

TEST(CompoundHeader, CreateRefusesShiftsOutsideWhatTheFormatCanHold) {
    const struct {
        uint32_t shift, miniShift;
    } refused[] = {{7, 6}, {8, 6}, {31, 6}, {32, 6}, {65545, 6}, {9, 0}, {9, 10}, {12, 13}};
    for (const auto& sizes : refused) {
        Compound compound;
        EXPECT_EQ(compound.file->Create(&compound.bytes, sizes.shift, sizes.miniShift, 4096, 0),
                  E_INVALIDARG)
            << sizes.shift << "/" << sizes.miniShift;
        // The arguments are judged before the byte array is touched, so a refused Create neither
        // resizes nor writes it and keeps no reference to it.
        EXPECT_EQ(compound.bytes.Calls(LockBytesCall::SetSize), 0);
        EXPECT_EQ(compound.bytes.Calls(LockBytesCall::WriteAt), 0);
        EXPECT_EQ(compound.bytes.References(), 0);
    }
}

TEST(CompoundHeader, FailedWriteOfTheHeaderGivesItsStatusAndAShortOneUnexpected) {
    Compound failing;
    failing.bytes.FailCall(LockBytesCall::WriteAt, 1, E_ACCESSDENIED);
    EXPECT_EQ(failing.Create(), E_ACCESSDENIED);
    Compound shortened;
    shortened.bytes.ShortenCall(LockBytesCall::WriteAt, 1, 100);
    EXPECT_EQ(shortened.Create(), E_UNEXPECTED);
    Compound noSize;
    noSize.bytes.FailCall(LockBytesCall::SetSize, 1, E_OUTOFMEMORY);
    EXPECT_EQ(noSize.Create(), E_OUTOFMEMORY);
    // The array is sized before the first write, so a failed SetSize leaves no partly written
    // file.
    EXPECT_EQ(noSize.bytes.Calls(LockBytesCall::WriteAt), 0);
}

// A file an older build of this library made with 256-byte sectors: the
// header overlaps sector 0. It is read, never changed.
TEST(CompoundHeader, SmallSectorFileOpensReadOnly) {
    Compound compound;
    std::vector<uint8_t>& bytes = compound.bytes.bytes;
    bytes = NewFileBytes();
    // Lay out the same file with shift 8: FAT sector at 256, directory at 512.
    std::vector<uint8_t> small(768, 0);
    // All 512 header bytes are copied first, then the FAT replaces the upper half. DIFAT slots
    // from number 45 on, at 76 + 4 * 45 = 256, now share their bytes with FAT entries and cannot
    // be read as slots.
    memcpy(small.data(), bytes.data(), 512);
    PutU16(small, header_layout::SECTOR_SHIFT, 8);
    for (uint32_t i = 0; i < 64; ++i) PutU32(small, 256 + 4 * i, FREESECT);
    PutU32(small, 256, FATSECT);
    PutU32(small, 260, ENDOFCHAIN);
    // 256 bytes hold two directory entries of 128 bytes: the root and one free entry.
    memcpy(small.data() + 512, bytes.data() + 1024, 256);
    bytes = small;
    ASSERT_EQ(compound.Open(), S_OK);
    EXPECT_TRUE(compound.file->readOnly);
    // FREESECT is how NewChain reports that nothing was allocated.
    EXPECT_EQ(NewChain(compound.file->fat, 1), FREESECT);
    EXPECT_EQ(compound.file->directory.SetEntryChild(0, NOSTREAM), E_ACCESSDENIED);
    EXPECT_EQ(bytes, small);
}

}  // namespace

namespace {

// With shift 0 a mini sector would be a single byte. Create refuses that value, but an existing
// file with it can still be opened for reading; allocation then fails and the bytes stay as they
// were.
TEST(CompoundHeader, MiniSectorShiftZeroOpensReadOnly) {
    Compound compound;
    compound.bytes.bytes = NewFileBytes();
    PutU16(compound.bytes.bytes, header_layout::MINI_SECTOR_SHIFT, 0);
    const std::vector<uint8_t> before = compound.bytes.bytes;
    ASSERT_EQ(compound.Open(), S_OK);
    EXPECT_TRUE(compound.file->readOnly);
    EXPECT_EQ(NewChain(compound.file->miniFat, 1), FREESECT);
    EXPECT_EQ(compound.bytes.bytes, before);
}

}  // namespace
