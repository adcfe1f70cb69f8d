// IFileSystemEx of the shipped NativeFileSystem: directory tests, the
// temporary folder, and the reserved slots.
#include <cstring>

#include "nativefs/native_fs_fixture.h"

using namespace qx;
using qxtest::NativeFs;

namespace {

// Each test here rewrites TMP for the whole process, so the fixture saves the value first and puts
// it back afterwards. Without that, later tests in the same run would see a test's value or none.
class SpecialFolder : public NativeFs {
protected:
    void SetUp() override {
        NativeFs::SetUp();
        // The text is copied into a string because a later change to the environment may
        // invalidate the pointer getenv returned.
        const char* tmp = getenv("TMP");
        // Keeps an unset variable apart from one set to an empty string; both would leave
        // savedTmp_ empty.
        hadTmp_ = tmp != nullptr;
        if (tmp) savedTmp_ = tmp;
    }
    void TearDown() override {
        // A null value removes the variable, so a TMP that was unset before the test is unset
        // again and not left empty.
        qxtest::SetProcessVariable("TMP", hadTmp_ ? savedTmp_.c_str() : nullptr);
        NativeFs::TearDown();
    }
    bool hadTmp_ = false;
    std::string savedTmp_;
};

TEST_F(NativeFs, IsDirectoryAnswersForDirectoriesFilesAndMissingPaths) {
    WriteFixture("file", "");
    EXPECT_EQ(ex_->IsDirectoryW(W().c_str()), S_OK);
    EXPECT_EQ(ex_->IsDirectoryA(A().c_str()), S_OK);
    // An existing file gives E_FAIL while a missing path gives its own code, so a caller can tell
    // the two apart.
    EXPECT_EQ(ex_->IsDirectoryW(W("file").c_str()), E_FAIL);
    EXPECT_EQ(ex_->IsDirectoryA(A("file").c_str()), E_FAIL);
    EXPECT_EQ(ex_->IsDirectoryW(W("missing").c_str()), HR_FILE_NOT_FOUND);
}

TEST_F(NativeFs, ReservedSlotsAreNotImplementedWhateverTheirArguments) {
    EXPECT_EQ(ex_->Reserved1(1, 2, 3), E_NOTIMPL);
    EXPECT_EQ(ex_->Reserved2(0xFFFFFFFF, 0), E_NOTIMPL);
    EXPECT_EQ(ex_->Reserved3(0, 7), E_NOTIMPL);
    EXPECT_EQ(ex_->Reserved4(42), E_NOTIMPL);
    EXPECT_EQ(ex_->Reserved5(0), E_NOTIMPL);
}

TEST_F(SpecialFolder, TenCharacterValueFitsInElevenAndNotInTenOrZero) {
    qxtest::SetProcessVariable("TMP", "C:\\tmpdir0");  // 10 characters
    char16_t buffer[16];
    for (char16_t& c : buffer) c = u'#';
    // The length goes in as the capacity in characters, terminator included, and comes out as the
    // count without it: 10 characters and a NUL need 11, and 10 is reported.
    uint32_t length = 11;
    ASSERT_EQ(ex_->GetSpecialFolderW(SPECIAL_FOLDER_TEMP, buffer, &length), S_OK);
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(std::u16string(buffer), u"C:\\tmpdir0");
    for (char16_t& c : buffer) c = u'#';
    length = 10;
    EXPECT_EQ(ex_->GetSpecialFolderW(SPECIAL_FOLDER_TEMP, buffer, &length), S_FALSE);
    EXPECT_EQ(length, 11u);
    // With a capacity of 10, elements 10 to 15 lie outside what the caller offered and must keep
    // their filler. What the first ten hold after S_FALSE is left open.
    for (int i = 10; i < 16; ++i) EXPECT_EQ(buffer[i], u'#') << i;
    length = 0;
    EXPECT_EQ(ex_->GetSpecialFolderW(SPECIAL_FOLDER_TEMP, buffer, &length), S_FALSE);
    EXPECT_EQ(length, 11u);
}

TEST_F(SpecialFolder, ANullBufferStoresNothingAndReportsTheCountNeeded) {
    qxtest::SetProcessVariable("TMP", "C:\\tmpdir0");
    // 500 would be ample room, so the S_FALSE comes from the null buffer alone, and the 11 shows
    // that the incoming value is replaced.
    uint32_t length = 500;
    EXPECT_EQ(ex_->GetSpecialFolderW(SPECIAL_FOLDER_TEMP, nullptr, &length), S_FALSE);
    EXPECT_EQ(length, 11u);
    length = 500;
    EXPECT_EQ(ex_->GetSpecialFolderA(SPECIAL_FOLDER_TEMP, nullptr, &length), S_FALSE);
    EXPECT_EQ(length, 11u);
}

TEST_F(SpecialFolder, AnUnsetVariableIsAnEmptyResult) {
    qxtest::SetProcessVariable("TMP", nullptr);
    char16_t wide[8] = {u'#', u'#'};
    uint32_t length = 8;
    EXPECT_EQ(ex_->GetSpecialFolderW(SPECIAL_FOLDER_TEMP, wide, &length), S_OK);
    EXPECT_EQ(length, 0u);
    // With no value the count stays 0 even when there is no room for a terminator; the set value
    // above counts its terminator and gives 11.
    length = 0;
    EXPECT_EQ(ex_->GetSpecialFolderW(SPECIAL_FOLDER_TEMP, wide, &length), S_FALSE);
    EXPECT_EQ(length, 0u);
    // The A form never converts what the W form did not write.
    char narrow[8];
    // The filler makes the final check meaningful: a NUL in the first element can only have been
    // stored by the call.
    memset(narrow, '#', sizeof(narrow));
    length = 8;
    EXPECT_EQ(ex_->GetSpecialFolderA(SPECIAL_FOLDER_TEMP, narrow, &length), S_OK);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(narrow[0], '\0');
}

TEST_F(SpecialFolder, AFormConvertsTheValue) {
    qxtest::SetProcessVariable("TMP", "C:\\tmpdir0");
    char narrow[16];
    memset(narrow, '#', sizeof(narrow));
    uint32_t length = 16;
    ASSERT_EQ(ex_->GetSpecialFolderA(SPECIAL_FOLDER_TEMP, narrow, &length), S_OK);
    EXPECT_EQ(length, 10u);
    EXPECT_STREQ(narrow, "C:\\tmpdir0");
    length = 10;
    EXPECT_EQ(ex_->GetSpecialFolderA(SPECIAL_FOLDER_TEMP, narrow, &length), S_FALSE);
    EXPECT_EQ(length, 11u);
}

#if UINTPTR_MAX == 0xFFFFFFFFu
// On the 32-bit build a capacity this large makes its wide buffer's size wrap
// to a few bytes; the allocation must be refused, not made small and overrun.
TEST_F(SpecialFolder, AFormRefusesACapacityWhoseWideBufferCannotExist) {
    qxtest::SetProcessVariable("TMP", "C:\\tmpdir0");
    char narrow[16];
    // Two bytes for each character make 0x100000002, which is 2 once cut to 32 bits.
    uint32_t length = 0x80000001u;
    EXPECT_EQ(ex_->GetSpecialFolderA(SPECIAL_FOLDER_TEMP, narrow, &length), E_OUTOFMEMORY);
}
#endif

TEST_F(SpecialFolder, OtherIdentifiersAreNotImplementedAndKeepTheLength) {
    char16_t buffer[4];
    uint32_t length = 4;
    // The length keeps the caller's 4, so an unknown identifier is not mistaken for an empty
    // result.
    EXPECT_EQ(ex_->GetSpecialFolderW(45, buffer, &length), E_NOTIMPL);
    EXPECT_EQ(length, 4u);
    char narrow[4];
    EXPECT_EQ(ex_->GetSpecialFolderA(45, narrow, &length), E_NOTIMPL);
    EXPECT_EQ(length, 4u);
}

}  // namespace
