// What a compound file system of the shipped library offers beyond
// IFileSystem: class identifiers and state bits of its entries, the directory
// test and the name of its temporary folder.
#include <algorithm>

#include "views/view_fixture.h"

namespace qxtest {
namespace {

// Tests the class identifiers, state bits, directory test and temporary folder name through the
// storage and file system of the fixture. Values are set through one call and read back through
// another, and the fixture's byte array shows whether a change was written through or held back. A
// null path stands for the root, and a missing name must give HR_FILE_NOT_FOUND. The bytes of this
// identifier all differ, so a swapped or lost one shows in a comparison.
const qx::CLSID SOME_CLASS = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};

TEST_F(CompoundViews, ClassIdOfTheRootIsReadWithANullPath) {
    // Starts with a value other than the expected zeros, so a call that succeeds without storing
    // anything is noticed.
    qx::CLSID got = SOME_CLASS;
    ASSERT_EQ(storage->GetClassId(nullptr, &got), qx::S_OK);
    EXPECT_TRUE(qx::IsEqualGuid(got, qx::CLSID{}));
    ASSERT_EQ(storage->SetClassId(nullptr, &SOME_CLASS), qx::S_OK);
    ASSERT_EQ(storage->GetClassId(nullptr, &got), qx::S_OK);
    EXPECT_TRUE(qx::IsEqualGuid(got, SOME_CLASS));
    // Written through at once: the byte array holds the 16 bytes unchanged.
    const uint8_t* first = reinterpret_cast<const uint8_t*>(&SOME_CLASS);
    EXPECT_NE(std::search(bytes.bytes.begin(), bytes.bytes.end(), first, first + 16),
              bytes.bytes.end());
    EXPECT_EQ(storage->GetClassId(u"none", &got), qx::HR_FILE_NOT_FOUND);
}

TEST_F(CompoundViews, StateBitsChangeOnlyWhereTheMaskSays) {
    PutFile(fs, u"s", "");
    struct Case {
        uint32_t before, value, mask, after;
    };
    // The result is (before & ~mask) | (value & mask). In the first row 0x3 keeps both bits, and
    // 0x5 under 0x4 adds 0x4, which gives 0x7; a zero mask changes nothing.
    const Case cases[] = {
        {0x3, 0x5, 0x4, 0x7},
        {0x3, 0x0, 0x1, 0x2},
        {0x3, 0xFF, 0x0, 0x3},
        {0xF0F0F0F0, 0x12345678, 0xFFFFFFFF, 0x12345678},
    };
    for (const Case& c : cases) {
        // The full mask sets all 32 bits, so no row depends on the one before it.
        ASSERT_EQ(storage->SetStateBits(u"s", c.before, 0xFFFFFFFF), qx::S_OK);
        ASSERT_EQ(storage->SetStateBits(u"s", c.value, c.mask), qx::S_OK);
        uint32_t bits = 0;
        ASSERT_EQ(storage->GetStateBits(u"s", &bits), qx::S_OK);
        EXPECT_EQ(bits, c.after) << c.value << " under " << c.mask;
    }
    EXPECT_EQ(storage->SetStateBits(u"none", 1, 1), qx::HR_FILE_NOT_FOUND);
}

TEST_F(CompoundViews, ClassIdInMemoryMetadataLeavesTheByteArrayUntouched) {
    Create(1);
    PutFile(fs, u"s", "");
    // Taken after the stream is made, so that its own writes are not counted.
    const std::vector<uint8_t> before = bytes.bytes;
    const int writes = bytes.Calls(LockBytesCall::WriteAt);
    ASSERT_EQ(storage->SetClassId(u"s", &SOME_CLASS), qx::S_OK);
    ASSERT_EQ(storage->SetStateBits(nullptr, 0x5, 0x4), qx::S_OK);
    qx::CLSID got{};
    ASSERT_EQ(storage->GetClassId(u"s", &got), qx::S_OK);
    EXPECT_TRUE(qx::IsEqualGuid(got, SOME_CLASS));
    // The count also catches a write that puts back the same bytes, which the comparison of
    // contents below would miss.
    EXPECT_EQ(bytes.Calls(LockBytesCall::WriteAt), writes);
    EXPECT_EQ(bytes.bytes, before);
}

TEST_F(CompoundViews, TemporaryFolderNameAndItsLengths) {
    qx::IFileSystemEx* ex = Query<qx::IFileSystemEx>(fs, qx::IID_IFileSystemEx);
    struct Case {
        uint32_t folder, capacity;
        qx::HRESULT result;
        uint32_t length;
        bool stored;
    };
    // The length goes in as the capacity and comes out as 7, without the NUL, when the name was
    // stored, or as 8, with it, when the buffer is too small. That case still returns S_OK, so a
    // caller has to compare the lengths. An unsupported folder leaves the length as passed.
    const Case cases[] = {
        {qx::SPECIAL_FOLDER_TEMP, 8, qx::S_OK, 7, true},
        {qx::SPECIAL_FOLDER_TEMP, 7, qx::S_OK, 8, false},
        {qx::SPECIAL_FOLDER_TEMP, 0, qx::S_OK, 8, false},
        {45, 8, qx::E_NOTIMPL, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.folder) + " " + std::to_string(c.capacity));
        char16_t wide[10];
        // The filler shows whether the call touched the buffer at all.
        std::fill(std::begin(wide), std::end(wide), u'#');
        uint32_t length = c.capacity;
        EXPECT_EQ(ex->GetSpecialFolderW(c.folder, wide, &length), c.result);
        EXPECT_EQ(length, c.length);
        // Eight characters are compared, so the NUL after the seven letters is checked too.
        EXPECT_EQ(std::u16string(wide, 8), c.stored ? std::u16string(u"XUQTEMP", 8) : u"########");
        char narrow[10];
        std::fill(std::begin(narrow), std::end(narrow), '#');
        // The wide call has overwritten the length, so the capacity is set again.
        length = c.capacity;
        EXPECT_EQ(ex->GetSpecialFolderA(c.folder, narrow, &length), c.result);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(std::string(narrow, 8), c.stored ? std::string("XUQTEMP", 8) : "########");
    }
    // Without a buffer the capacity of 100 doesn't matter: the needed size comes back.
    uint32_t length = 100;
    EXPECT_EQ(ex->GetSpecialFolderW(qx::SPECIAL_FOLDER_TEMP, nullptr, &length), qx::S_OK);
    EXPECT_EQ(length, 8u);
    // A bare name: nothing is created until a caller asks.
    EXPECT_EQ(ex->IsDirectoryW(u"XUQTEMP"), qx::HR_FILE_NOT_FOUND);
    ex->Release();
}

TEST_F(CompoundViews, DirectoryTestOfRootStorageStreamAndMissingPath) {
    PutFile(fs, u"s", "");
    ASSERT_EQ(fs->CreateDirectoryW(u"d", nullptr), qx::S_OK);
    qx::IFileSystemEx* ex = Query<qx::IFileSystemEx>(fs, qx::IID_IFileSystemEx);
    EXPECT_EQ(ex->IsDirectoryW(nullptr), qx::S_OK);
    EXPECT_EQ(ex->IsDirectoryA(nullptr), qx::S_OK);
    EXPECT_EQ(ex->IsDirectoryW(u"d"), qx::S_OK);
    // An existing stream gives E_FAIL, which tells it apart from a path that doesn't exist.
    EXPECT_EQ(ex->IsDirectoryW(u"s"), qx::E_FAIL);
    EXPECT_EQ(ex->IsDirectoryA("s"), qx::E_FAIL);
    EXPECT_EQ(ex->IsDirectoryW(u"none"), qx::HR_FILE_NOT_FOUND);
    ex->Release();
}

}  // namespace
}  // namespace qxtest
