// CopyFile, MoveFile, DeleteFile, CreateDirectory and RemoveDirectory of the
// shipped NativeFileSystem.
#include "nativefs/native_fs_fixture.h"

using namespace qx;
using qxtest::NativeFs;
namespace stdfs = qxtest::stdfs;

namespace {

// Changes files and directories through fs_ and checks the outcome on the host side, by content,
// existence and link type. Pattern supplies the bytes for the copy tests of different sizes, and
// the other tests write short texts whose place after the call shows what was copied, moved or
// left alone. Failure cases check the error code and also that source and target survive. Handles
// opened by a test are closed before the step that depends on their being gone, because sharing
// modes and pending deletes are part of what is tested.
std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    // The letters step by 7, and one more every 251 bytes, so the pattern repeats after 251 * 26 =
    // 6526 bytes. A 4096 or 65536 byte block copied to the wrong place therefore does not match.
    // For example, byte 251 is 'q', where the plain step would give 'p'.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

// Joins the fixture with a size parameter, so each size runs as a test of its own.
class CopySizes : public NativeFs, public ::testing::WithParamInterface<size_t> {};

TEST_P(CopySizes, CopiesEveryByte) {
    const std::string bytes = Pattern(GetParam());
    WriteFixture("src.bin", bytes);
    ASSERT_EQ(fs_->CopyFileW(W("src.bin").c_str(), W("dst.bin").c_str(), 1), S_OK);
    EXPECT_EQ(ReadFixture("dst.bin"), bytes);
}

// 1000 bytes is no whole sector; 64 KiB + 1 spans a step of the copy loop.
INSTANTIATE_TEST_SUITE_P(Sizes, CopySizes,
                         ::testing::Values(0, 1, 1000, 4096, 65536, 65537, 300000));

TEST_F(NativeFs, CopyKeepsTimesAndAttributes) {
    WriteFixture("src.txt", "data");
    // With a write time 400 days old, a copy stamped with the current time cannot pass.
    const auto when = stdfs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    stdfs::last_write_time(Host("src.txt"), when);
    // A read-only source also shows that the copy can write its data and still end up read-only.
    ASSERT_EQ(fs_->SetFileAttributesW(W("src.txt").c_str(), FILE_ATTRIBUTE_READONLY), S_OK);
    ASSERT_EQ(fs_->CopyFileA(A("src.txt").c_str(), A("dst.txt").c_str(), 0), S_OK);
    FileAttributeData source = {}, copy = {};
    ASSERT_EQ(fs_->GetFileAttributesExW(W("src.txt").c_str(), 0, &source), S_OK);
    ASSERT_EQ(fs_->GetFileAttributesExW(W("dst.txt").c_str(), 0, &copy), S_OK);
    EXPECT_EQ(copy.attributes, source.attributes);
    EXPECT_NE(copy.attributes & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_EQ(copy.lastWriteTime.low, source.lastWriteTime.low);
    EXPECT_EQ(copy.lastWriteTime.high, source.lastWriteTime.high);
    EXPECT_EQ(ReadFixture("dst.txt"), "data");
}

TEST_F(NativeFs, CopyWithFailIfExistsLeavesAnExistingTargetUnchanged) {
    WriteFixture("src.txt", "new");
    WriteFixture("dst.txt", "old");
    // The last argument is the fail-if-exists flag: 1 refuses the existing target, and 0 below
    // overwrites it.
    EXPECT_EQ(fs_->CopyFileW(W("src.txt").c_str(), W("dst.txt").c_str(), 1), HR_ALREADY_EXISTS);
    EXPECT_EQ(ReadFixture("dst.txt"), "old");
    ASSERT_EQ(fs_->CopyFileW(W("src.txt").c_str(), W("dst.txt").c_str(), 0), S_OK);
    EXPECT_EQ(ReadFixture("dst.txt"), "new");
}

TEST_F(NativeFs, CopyOfAMissingSourceCreatesNothing) {
    EXPECT_EQ(fs_->CopyFileW(W("none").c_str(), W("dst").c_str(), 0), HR_FILE_NOT_FOUND);
    // A target created before the source was found missing would be left behind here.
    EXPECT_FALSE(stdfs::exists(Host("dst")));
}

TEST_F(NativeFs, CopyOfAFiveGibibyteSparseFileIsExact) {
    WriteFixture("sparse.bin", "head");
    // Growing the file leaves a hole after "head". At 5 GiB the size no longer fits 32 bits, and
    // cut to 32 bits it would be 1 GiB.
    stdfs::resize_file(Host("sparse.bin"), 5ull << 30);
    {
        FileSystemHandle file = Open("sparse.bin", GENERIC_WRITE, 0, OPEN_EXISTING);
        // The distance is split in two: low half 0xFFFFFFFC and high half -1 together make -4. The
        // four bytes written there end exactly at the old end, so the size stays 5 GiB.
        ASSERT_EQ(fs_->SetFilePointerEx(file, static_cast<uint32_t>(-4), -1, nullptr, FILE_END),
                  S_OK);
        uint32_t written = 0;
        ASSERT_EQ(fs_->WriteFile(file, "tail", 4, &written, nullptr), S_OK);
        // The handle was opened with no sharing, so it must be closed before the copy can open the
        // source.
        fs_->CloseHandle(file);
    }
    ASSERT_EQ(fs_->CopyFileW(W("sparse.bin").c_str(), W("copy.bin").c_str(), 1), S_OK);
    EXPECT_EQ(stdfs::file_size(Host("copy.bin")), 5ull << 30);
    FileSystemHandle copy = Open("copy.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    char buffer[8] = {};
    uint32_t read = 0;
    ASSERT_EQ(fs_->ReadFile(copy, buffer, 4, &read, nullptr), S_OK);
    EXPECT_EQ(std::string(buffer, read), "head");
    // 1 GiB lies inside the hole, which must read as zeros in the copy.
    ASSERT_EQ(fs_->SetFilePointerEx(copy, 1u << 30, 0, nullptr, FILE_BEGIN), S_OK);
    ASSERT_EQ(fs_->ReadFile(copy, buffer, 4, &read, nullptr), S_OK);
    EXPECT_EQ(std::string(buffer, read), std::string(4, '\0'));
    ASSERT_EQ(fs_->SetFilePointerEx(copy, static_cast<uint32_t>(-4), -1, nullptr, FILE_END), S_OK);
    // Eight bytes are asked for but four remain: the read succeeds and reports 4.
    ASSERT_EQ(fs_->ReadFile(copy, buffer, 8, &read, nullptr), S_OK);
    EXPECT_EQ(std::string(buffer, read), "tail");
    fs_->CloseHandle(copy);
}

TEST_F(NativeFs, MoveRenamesAFileAndADirectory) {
    WriteFixture("a.txt", "content");
    ASSERT_EQ(fs_->MoveFileW(W("a.txt").c_str(), W("b.txt").c_str()), S_OK);
    EXPECT_FALSE(stdfs::exists(Host("a.txt")));
    EXPECT_EQ(ReadFixture("b.txt"), "content");
    stdfs::create_directory(Host("dir"));
    WriteFixture("dir/inner", "i");
    ASSERT_EQ(fs_->MoveFileA(A("dir").c_str(), A("moved").c_str()), S_OK);
    // The directory moved with its content, so the file is reached under the new name.
    EXPECT_EQ(ReadFixture("moved/inner"), "i");
}

TEST_F(NativeFs, MoveOntoAnExistingNameFailsAndChangesNothing) {
    WriteFixture("a.txt", "A");
    WriteFixture("b.txt", "B");
    // MoveFile has no replace option, so an existing target is always an error.
    EXPECT_EQ(fs_->MoveFileW(W("a.txt").c_str(), W("b.txt").c_str()), HR_ALREADY_EXISTS);
    EXPECT_EQ(ReadFixture("a.txt"), "A");
    EXPECT_EQ(ReadFixture("b.txt"), "B");
}

TEST_F(NativeFs, MoveOfAReadOnlyFileKeepsItReadOnly) {
    WriteFixture("ro.txt", "R");
    ASSERT_EQ(fs_->SetFileAttributesW(W("ro.txt").c_str(), FILE_ATTRIBUTE_READONLY), S_OK);
    ASSERT_EQ(fs_->MoveFileW(W("ro.txt").c_str(), W("ro2.txt").c_str()), S_OK);
    uint32_t attributes = 0;
    ASSERT_EQ(fs_->GetFileAttributesW(W("ro2.txt").c_str(), &attributes), S_OK);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_READONLY, 0u);
}

#if !defined(_WIN32)
// POSIX layer only: Wine 8 keeps the old spelling when a rename changes only
// the case of a name; Windows (and this layer) take the new one.
TEST_F(NativeFs, PosixOnly_MoveChangingOnlyTheCaseOfTheName) {
    WriteFixture("name.txt", "n");
    // When names are compared without case, the target is the source itself, and the move must not
    // take it for an existing file.
    ASSERT_EQ(fs_->MoveFileW(W("name.txt").c_str(), W("NAME.txt").c_str()), S_OK);
    FindData data = {};
    FileSystemHandle find = INVALID_HANDLE;
    // Enumeration reports the stored spelling, which opening the file by name would not reveal.
    ASSERT_EQ(fs_->FindFirstFileW(W("*.txt").c_str(), &data, &find), S_OK);
    EXPECT_EQ(std::u16string(data.fileName), u"NAME.txt");
    // One entry only: the old spelling is gone.
    EXPECT_EQ(fs_->FindNextFileW(find, &data), HR_NO_MORE_FILES);
    fs_->FindClose(find);
}
#endif

TEST_F(NativeFs, DeleteFileRemovesAFileAndReportsAMissingOne) {
    WriteFixture("x.txt", "");
    EXPECT_EQ(fs_->DeleteFileW(W("x.txt").c_str()), S_OK);
    EXPECT_FALSE(stdfs::exists(Host("x.txt")));
    EXPECT_EQ(fs_->DeleteFileA(A("x.txt").c_str()), HR_FILE_NOT_FOUND);
}

TEST_F(NativeFs, DeleteOfAnOpenFileWaitsForItsLastHandle) {
    WriteFixture("open.txt", "o");
    // Delete sharing is what lets DeleteFile succeed while this handle is open.
    FileSystemHandle file =
        Open("open.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING);
    ASSERT_EQ(fs_->DeleteFileW(W("open.txt").c_str()), S_OK);
    EXPECT_TRUE(stdfs::exists(Host("open.txt")));
#if !defined(_WIN32)
    // Delete pending: the name is still there, but nothing opens it any more
    // (STATUS_DELETE_PENDING). POSIX layer only: Wine 8 opens it again.
    FileSystemHandle again = INVALID_HANDLE;
    // 7 shares reading, writing and deleting, so the refusal comes from the pending delete and not
    // from a sharing conflict.
    EXPECT_EQ(fs_->CreateFileW(W("open.txt").c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, 0,
                               &again),
              E_ACCESSDENIED);
#endif
    // Closing the last handle carries out the delete.
    fs_->CloseHandle(file);
    EXPECT_FALSE(stdfs::exists(Host("open.txt")));
}

TEST_F(NativeFs, DeleteOfAFileOpenWithoutDeleteSharingIsASharingViolation) {
    WriteFixture("locked.txt", "l");
    FileSystemHandle file = Open("locked.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    // The refused delete must leave nothing pending, so the file is still there after the close
    // below.
    EXPECT_EQ(fs_->DeleteFileW(W("locked.txt").c_str()), HR_SHARING_VIOLATION);
    fs_->CloseHandle(file);
    EXPECT_TRUE(stdfs::exists(Host("locked.txt")));
}

TEST_F(NativeFs, CreateAndRemoveDirectory) {
    ASSERT_EQ(fs_->CreateDirectoryW(W("new").c_str(), nullptr), S_OK);
    EXPECT_TRUE(stdfs::is_directory(Host("new")));
    EXPECT_EQ(fs_->CreateDirectoryW(W("new").c_str(), nullptr), HR_ALREADY_EXISTS);
    // Only the last component is created; a missing parent is an error.
    EXPECT_EQ(fs_->CreateDirectoryA(A("none/new").c_str(), nullptr), HR_PATH_NOT_FOUND);
    WriteFixture("new/file", "");
    EXPECT_EQ(fs_->RemoveDirectoryW(W("new").c_str()), HResultFromWin32(145));  // not empty
    // Emptied from the host side, the directory can now be removed.
    stdfs::remove(Host("new/file"));
    EXPECT_EQ(fs_->RemoveDirectoryA(A("new").c_str()), S_OK);
    EXPECT_FALSE(stdfs::exists(Host("new")));
    EXPECT_EQ(fs_->RemoveDirectoryW(W("new").c_str()), HR_FILE_NOT_FOUND);
}

TEST_F(NativeFs, RemoveDirectoryOfAFileIsRefused) {
    WriteFixture("plain", "");
    EXPECT_EQ(fs_->RemoveDirectoryW(W("plain").c_str()), HResultFromWin32(267));  // ERROR_DIRECTORY
    EXPECT_TRUE(stdfs::exists(Host("plain")));
}

#if !defined(_WIN32)
// POSIX only (creating links needs privileges on Windows): the link itself is
// acted on, never the file or directory it points to.
TEST_F(NativeFs, PosixOnly_DeleteMoveAndRemoveActOnTheLinkNotItsTarget) {
    WriteFixture("target.txt", "t");
    stdfs::create_directory(Host("targetdir"));
    stdfs::create_symlink(Host("target.txt"), Host("link.txt"));
    stdfs::create_directory_symlink(Host("targetdir"), Host("linkdir"));
    ASSERT_EQ(fs_->DeleteFileW(W("link.txt").c_str()), S_OK);
    // The test is is_symlink because exists would follow the link and answer for the target.
    EXPECT_FALSE(stdfs::is_symlink(Host("link.txt")));
    EXPECT_EQ(ReadFixture("target.txt"), "t");
    // The link goes, and the directory behind it stays.
    ASSERT_EQ(fs_->RemoveDirectoryW(W("linkdir").c_str()), S_OK);
    EXPECT_FALSE(stdfs::is_symlink(Host("linkdir")));
    EXPECT_TRUE(stdfs::is_directory(Host("targetdir")));
    stdfs::create_symlink(Host("target.txt"), Host("link2.txt"));
    ASSERT_EQ(fs_->MoveFileW(W("link2.txt").c_str(), W("renamed.txt").c_str()), S_OK);
    // A move that followed the link would have renamed target.txt and left a plain file here.
    EXPECT_TRUE(stdfs::is_symlink(Host("renamed.txt")));
    EXPECT_TRUE(stdfs::exists(Host("target.txt")));
}
#endif

}  // namespace
