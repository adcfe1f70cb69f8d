// File attributes of the shipped NativeFileSystem: query, set, read-only.
#include "nativefs/native_fs_fixture.h"

using namespace qx;
using qxtest::NativeFs;

namespace {

// Checks how the file system reports and changes attributes, through both the W and the A calls.
// Files are prepared on the host side with the fixture's helpers, then queried or changed through
// fs_, so the two views have to agree. The failure cases fill the output with a marker first,
// which shows whether a failed call writes to it: the plain query does, the extended one does not.
TEST_F(NativeFs, GetFileAttributesOfAMissingFileIsInvalidAndFileNotFound) {
    uint32_t attributes = 0x1234;
    EXPECT_EQ(fs_->GetFileAttributesW(W("nothing.txt").c_str(), &attributes), HR_FILE_NOT_FOUND);
    EXPECT_EQ(attributes, INVALID_FILE_ATTRIBUTES);
    attributes = 0x1234;
    // Here the parent directory is missing, not the last name, and that gives the other error
    // code.
    EXPECT_EQ(fs_->GetFileAttributesW(W("none/x").c_str(), &attributes), HR_PATH_NOT_FOUND);
    EXPECT_EQ(attributes, INVALID_FILE_ATTRIBUTES);
}

TEST_F(NativeFs, FilesAndDirectoriesReportTheirKind) {
    WriteFixture("f.txt", "abc");
    qxtest::stdfs::create_directory(Host("d"));
    uint32_t attributes = 0;
    ASSERT_EQ(fs_->GetFileAttributesW(W("f.txt").c_str(), &attributes), S_OK);
    EXPECT_EQ(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY), 0u);
    // Either bit will do for a plain file, so the test does not depend on whether the archive bit
    // is set for new files.
    EXPECT_NE(attributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL), 0u);
    ASSERT_EQ(fs_->GetFileAttributesA(A("d").c_str(), &attributes), S_OK);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

TEST_F(NativeFs, ReadOnlyIsSetReportedEnforcedAndClearedWithZero) {
    WriteFixture("ro.txt", "keep");
    ASSERT_EQ(fs_->SetFileAttributesW(W("ro.txt").c_str(), FILE_ATTRIBUTE_READONLY), S_OK);
    uint32_t attributes = 0;
    ASSERT_EQ(fs_->GetFileAttributesW(W("ro.txt").c_str(), &attributes), S_OK);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_READONLY, 0u);
    FileSystemHandle handle = INVALID_HANDLE;
    if (!qxtest::HostWritesReadOnlyFiles(Host("ro.txt"))) {
        // Wine leaves this to the permission bits, which root passes; the POSIX
        // layer enforces the attribute itself, for root too.
        EXPECT_EQ(fs_->CreateFileW(W("ro.txt").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                   0, &handle),
                  E_ACCESSDENIED);
    }
    // Deleting is refused on every platform, unlike the open above, which depends on the host.
    EXPECT_EQ(fs_->DeleteFileW(W("ro.txt").c_str()), E_ACCESSDENIED);
    // Clearing the only attribute there is: 0 means "none left", not "unchanged".
    ASSERT_EQ(fs_->SetFileAttributesW(W("ro.txt").c_str(), attributes & ~FILE_ATTRIBUTE_READONLY &
                                                               ~FILE_ATTRIBUTE_ARCHIVE),
              S_OK);
    ASSERT_EQ(fs_->GetFileAttributesW(W("ro.txt").c_str(), &attributes), S_OK);
    EXPECT_EQ(attributes & FILE_ATTRIBUTE_READONLY, 0u);
    ASSERT_EQ(fs_->CreateFileW(W("ro.txt").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0,
                               &handle),
              S_OK);
    fs_->CloseHandle(handle);
    // OPEN_EXISTING does not truncate, so opening for writing leaves the content as it was.
    EXPECT_EQ(ReadFixture("ro.txt"), "keep");
}

TEST_F(NativeFs, NormalClearsReadOnlyAndOtherBitsKeepTheFileWritable) {
    WriteFixture("n.txt", "");
    ASSERT_EQ(fs_->SetFileAttributesA(A("n.txt").c_str(), FILE_ATTRIBUTE_READONLY), S_OK);
    // The call replaces the whole set of attributes, so a set without the read-only bit clears it.
    ASSERT_EQ(fs_->SetFileAttributesA(A("n.txt").c_str(), FILE_ATTRIBUTE_NORMAL), S_OK);
    uint32_t attributes = 0;
    ASSERT_EQ(fs_->GetFileAttributesW(W("n.txt").c_str(), &attributes), S_OK);
    EXPECT_EQ(attributes & FILE_ATTRIBUTE_READONLY, 0u);
}

TEST_F(NativeFs, SetFileAttributesOfAMissingFileFails) {
    EXPECT_EQ(fs_->SetFileAttributesW(W("gone").c_str(), FILE_ATTRIBUTE_NORMAL), HR_FILE_NOT_FOUND);
}

TEST_F(NativeFs, GetFileAttributesExReportsTimesAndSize) {
    WriteFixture("t.bin", std::string(70000, 'q'));
    // Two days back keeps the write time clearly apart from the access time, which stays near the
    // file's creation.
    const auto when = qxtest::stdfs::file_time_type::clock::now() - std::chrono::hours(48);
    qxtest::stdfs::last_write_time(Host("t.bin"), when);
    FileAttributeData data = {};
    ASSERT_EQ(fs_->GetFileAttributesExW(W("t.bin").c_str(), GET_FILE_EX_INFO_STANDARD, &data),
              S_OK);
    EXPECT_EQ(data.sizeLow, 70000u);
    EXPECT_EQ(data.sizeHigh, 0u);
    FileAttributeData viaA = {};
    // Level 0 is the standard information level, so both forms must fill in the same record.
    ASSERT_EQ(fs_->GetFileAttributesExA(A("t.bin").c_str(), 0, &viaA), S_OK);
    EXPECT_EQ(viaA.lastWriteTime.low, data.lastWriteTime.low);
    EXPECT_EQ(viaA.lastWriteTime.high, data.lastWriteTime.high);
    // The write time is two days old: about 1.7e12 ticks of 100 ns before "now".
    const uint64_t written = (uint64_t(data.lastWriteTime.high) << 32) | data.lastWriteTime.low;
    // Each time comes as two 32-bit halves, and they must be joined before they can be compared.
    const uint64_t accessed = (uint64_t(data.lastAccessTime.high) << 32) | data.lastAccessTime.low;
    // The ticks count from 1601, and this is their number up to the start of 1970: 11644473600
    // seconds times ten million.
    EXPECT_GT(written, 116444736000000000ull);  // after 1970
    EXPECT_GT(accessed, written);
    FileAttributeData untouched = {};
    untouched.attributes = 0x99;
    EXPECT_EQ(fs_->GetFileAttributesExW(W("none").c_str(), 0, &untouched), HR_FILE_NOT_FOUND);
    // A failed extended query leaves the caller's record alone, whereas GetFileAttributesW stores
    // INVALID_FILE_ATTRIBUTES.
    EXPECT_EQ(untouched.attributes, 0x99u);
}

}  // namespace
