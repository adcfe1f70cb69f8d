// Creating, opening, reading, writing, seeking, sizing and closing files
// through the shipped NativeFileSystem.
#include <cstring>

#include "nativefs/native_fs_fixture.h"

using namespace qx;
using qxtest::NativeFs;

namespace {

constexpr uint32_t READ_WRITE = GENERIC_READ | GENERIC_WRITE;

TEST_F(NativeFs, CreateWriteSeekReadRoundTrip) {
    // With a share of 0 nobody else may open the file meanwhile, which is why its content is
    // checked through the host only after the close.
    FileSystemHandle file = Open("a.bin", READ_WRITE, 0, CREATE_NEW);
    uint32_t written = 0;
    ASSERT_EQ(fs_->WriteFile(file, "hello world", 11, &written, nullptr), S_OK);
    EXPECT_EQ(written, 11u);
    int64_t position = -1;
    // The distance is passed as a low and a high 32-bit half; the write left the position at 11,
    // and this moves it back to 6.
    ASSERT_EQ(fs_->SetFilePointerEx(file, 6, 0, &position, FILE_BEGIN), S_OK);
    EXPECT_EQ(position, 6);
    char buffer[16] = {};
    uint32_t read = 0;
    // 16 bytes are asked for but only 11 - 6 = 5 remain. A short read is a success, and the count
    // tells how much of the buffer is valid.
    ASSERT_EQ(fs_->ReadFile(file, buffer, sizeof(buffer), &read, nullptr), S_OK);
    EXPECT_EQ(read, 5u);
    EXPECT_EQ(std::string(buffer, read), "world");
    int64_t size = 0;
    ASSERT_EQ(fs_->GetFileSizeEx(file, &size), S_OK);
    EXPECT_EQ(size, 11);
    EXPECT_EQ(fs_->CloseHandle(file), S_OK);
    EXPECT_EQ(ReadFixture("a.bin"), "hello world");
}

TEST_F(NativeFs, ReadFileAtEndOfFileIsSuccessWithZeroBytes) {
    WriteFixture("short.txt", "abc");
    FileSystemHandle file = Open("short.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    char buffer[8];
    uint32_t read = 99;
    ASSERT_EQ(fs_->ReadFile(file, buffer, sizeof(buffer), &read, nullptr), S_OK);
    EXPECT_EQ(read, 3u);
    // The marker is set again so that the 0 below must have been written by the second call.
    read = 99;
    // The native read reports the end of the file as an error status; here it becomes S_OK with no
    // bytes, so a reading loop has to stop on the count.
    EXPECT_EQ(fs_->ReadFile(file, buffer, sizeof(buffer), &read, nullptr), S_OK);
    EXPECT_EQ(read, 0u);
    fs_->CloseHandle(file);
}

TEST_F(NativeFs, DispositionsZeroAndSixAreRefusedBeforeAnyNativeCall) {
    // A path in a missing directory would give 0x80070003 from the platform.
    const std::u16string path = W("missing-dir/x.txt");
    // These are the values just outside the valid range, which runs from CREATE_NEW (1) to
    // TRUNCATE_EXISTING (5).
    for (uint32_t disposition : {0u, 6u}) {
        // An arbitrary marker: a refused call must leave the caller's handle variable alone.
        FileSystemHandle handle = 0x1234;
        EXPECT_EQ(
            fs_->CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, disposition, 0, 0, &handle),
            E_INVALIDARG)
            << disposition;
        EXPECT_EQ(handle, 0x1234u);
    }
}

// One disposition tried against a present or an absent file. An empty contentAfter means that the
// file exists with no content, which is not the same as null.
struct DispositionCase {
    uint32_t disposition;
    bool exists;
    HRESULT expected;
    const char* contentAfter;  // null: no file afterwards
};

// The parameter comes from WithParamInterface because NativeFs is already a test class;
// TestWithParam would bring in the test base a second time.
class CreateDispositions : public NativeFs,
                           public ::testing::WithParamInterface<DispositionCase> {};

TEST_P(CreateDispositions, BehaveAsTheWindowsCreateFile) {
    const DispositionCase& c = GetParam();
    if (c.exists) WriteFixture("d.txt", "old");
    FileSystemHandle handle = INVALID_HANDLE;
    EXPECT_EQ(
        fs_->CreateFileW(W("d.txt").c_str(), READ_WRITE, 0, nullptr, c.disposition, 0, 0, &handle),
        c.expected);
    // Only a successful call has a handle to close, and the close comes before the content is read
    // because the file was opened with a share of 0.
    if (Succeeded(c.expected)) fs_->CloseHandle(handle);
    if (c.contentAfter)
        EXPECT_EQ(ReadFixture("d.txt"), c.contentAfter);
    else
        EXPECT_FALSE(qxtest::stdfs::exists(Host("d.txt")));
}

// Each of the five dispositions appears twice, without and with the file. The content "old"
// separates those that keep an existing file from those that empty it: OPEN_ALWAYS leaves "old",
// CREATE_ALWAYS leaves nothing, and both return S_OK.
INSTANTIATE_TEST_SUITE_P(
    All, CreateDispositions,
    ::testing::Values(DispositionCase{CREATE_NEW, false, S_OK, ""},
                      DispositionCase{CREATE_NEW, true, HR_ALREADY_EXISTS, "old"},
                      DispositionCase{CREATE_ALWAYS, false, S_OK, ""},
                      DispositionCase{CREATE_ALWAYS, true, S_OK, ""},
                      DispositionCase{OPEN_EXISTING, false, HR_FILE_NOT_FOUND, nullptr},
                      DispositionCase{OPEN_EXISTING, true, S_OK, "old"},
                      DispositionCase{OPEN_ALWAYS, false, S_OK, ""},
                      DispositionCase{OPEN_ALWAYS, true, S_OK, "old"},
                      DispositionCase{TRUNCATE_EXISTING, false, HR_FILE_NOT_FOUND, nullptr},
                      DispositionCase{TRUNCATE_EXISTING, true, S_OK, ""}));

TEST_F(NativeFs, MissingDirectoryOnThePathIsPathNotFound) {
    FileSystemHandle handle = INVALID_HANDLE;
    // A missing directory has a different code from a missing file in a directory that exists, so
    // callers can tell which part of the path to create.
    EXPECT_EQ(fs_->CreateFileW(W("no-such-dir/x.txt").c_str(), GENERIC_READ, 0, nullptr,
                               OPEN_EXISTING, 0, 0, &handle),
              HR_PATH_NOT_FOUND);
    EXPECT_EQ(handle, INVALID_HANDLE);
}

TEST_F(NativeFs, ConflictingShareModeIsASharingViolation) {
    // This handle reads and writes but lets others only read. Each later open is checked both
    // ways: its access against what this one shares, and its own sharing against the access held
    // here.
    FileSystemHandle first = Open("s.txt", READ_WRITE, FILE_SHARE_READ, CREATE_NEW);
    FileSystemHandle second = INVALID_HANDLE;
    EXPECT_EQ(
        fs_->CreateFileW(W("s.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, 0, &second),
        HR_SHARING_VIOLATION);
    // Reading is shared, but the new handle must share the writing the first holds.
    EXPECT_EQ(fs_->CreateFileW(W("s.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, 0, &second),
              HR_SHARING_VIOLATION);
    // Both directions agree now: the access asked for is shared by the first handle, and the
    // reading and writing of the first handle are shared by this one.
    ASSERT_EQ(fs_->CreateFileW(W("s.txt").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, 0, &second),
              S_OK);
    fs_->CloseHandle(second);
    fs_->CloseHandle(first);
}

TEST_F(NativeFs, SetFilePointerExMovesByEachMethod) {
    WriteFixture("p.bin", std::string(100, 'x'));
    FileSystemHandle file = Open("p.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    int64_t position = 0;
    ASSERT_EQ(fs_->SetFilePointerEx(file, 10, 0, &position, FILE_BEGIN), S_OK);
    EXPECT_EQ(position, 10);
    ASSERT_EQ(fs_->SetFilePointerEx(file, 5, 0, &position, FILE_CURRENT), S_OK);
    EXPECT_EQ(position, 15);
    // A negative distance needs its sign in the high half too: -20 is 0xFFFFFFEC with a high part
    // of -1. From the end of 100 bytes that gives 80.
    ASSERT_EQ(fs_->SetFilePointerEx(file, static_cast<uint32_t>(-20), -1, &position, FILE_END),
              S_OK);
    EXPECT_EQ(position, 80);
    // A null out-pointer still moves the position.
    ASSERT_EQ(fs_->SetFilePointerEx(file, 1, 0, nullptr, FILE_CURRENT), S_OK);
    // Moving by zero from the current position is how the position is queried. The move before it
    // reported nothing, yet 80 has become 81.
    ASSERT_EQ(fs_->SetFilePointerEx(file, 0, 0, &position, FILE_CURRENT), S_OK);
    EXPECT_EQ(position, 81);
    position = 7;
    // FILE_END is 2, so 3 names no method. The call fails and the position variable keeps its
    // marker.
    EXPECT_EQ(fs_->SetFilePointerEx(file, 0, 0, &position, 3), E_INVALIDARG);
    EXPECT_EQ(position, 7);
    // Before the start: the platform refuses, the position stays.
    EXPECT_EQ(fs_->SetFilePointerEx(file, static_cast<uint32_t>(-1), -1, &position, FILE_BEGIN),
              E_INVALIDARG);
    EXPECT_EQ(position, 7);
    // Asks the file itself, since the unchanged variable alone would not show that the refused
    // moves left the position at 81.
    ASSERT_EQ(fs_->SetFilePointerEx(file, 0, 0, &position, FILE_CURRENT), S_OK);
    EXPECT_EQ(position, 81);
    fs_->CloseHandle(file);
}

TEST_F(NativeFs, SetEndOfFileTruncatesAndExtendsAtThePosition) {
    WriteFixture("e.bin", "0123456789");
    FileSystemHandle file = Open("e.bin", READ_WRITE, 0, OPEN_EXISTING);
    ASSERT_EQ(fs_->SetFilePointerEx(file, 4, 0, nullptr, FILE_BEGIN), S_OK);
    // The file is cut at the current position, so the size drops from 10 to 4 and the last six
    // digits are gone.
    ASSERT_EQ(fs_->SetEndOfFile(file), S_OK);
    int64_t size = 0;
    ASSERT_EQ(fs_->GetFileSizeEx(file, &size), S_OK);
    EXPECT_EQ(size, 4);
    // Going past the end is allowed and does not change the size; only the SetEndOfFile that
    // follows extends the file.
    ASSERT_EQ(fs_->SetFilePointerEx(file, 0, 1, nullptr, FILE_BEGIN), S_OK);  // 4 GiB
    ASSERT_EQ(fs_->SetEndOfFile(file), S_OK);
    ASSERT_EQ(fs_->GetFileSizeEx(file, &size), S_OK);
    EXPECT_EQ(size, int64_t(1) << 32);
    fs_->CloseHandle(file);
}

TEST_F(NativeFs, SizesAndPositionsAreSixtyFourBit) {
    {
        WriteFixture("big.bin", "");
        // At 5 GiB the size does not fit in 32 bits, so a lost high half would show in each check
        // below.
        qxtest::stdfs::resize_file(Host("big.bin"), 5ull << 30);  // sparse
    }
    FileSystemHandle file = Open("big.bin", READ_WRITE, 0, OPEN_EXISTING);
    int64_t size = 0;
    ASSERT_EQ(fs_->GetFileSizeEx(file, &size), S_OK);
    EXPECT_EQ(size, int64_t(5) << 30);
    int64_t position = 0;
    ASSERT_EQ(fs_->SetFilePointerEx(file, static_cast<uint32_t>(-3), -1, &position, FILE_END),
              S_OK);
    EXPECT_EQ(position, (int64_t(5) << 30) - 3);
    uint32_t written = 0;
    ASSERT_EQ(fs_->WriteFile(file, "xyz", 3, &written, nullptr), S_OK);
    // The write replaced the last three bytes without growing the file, so the same distance from
    // the end leads back to them.
    ASSERT_EQ(fs_->SetFilePointerEx(file, static_cast<uint32_t>(-3), -1, nullptr, FILE_END), S_OK);
    char buffer[4] = {};
    uint32_t read = 0;
    ASSERT_EQ(fs_->ReadFile(file, buffer, 3, &read, nullptr), S_OK);
    EXPECT_EQ(std::string(buffer, read), "xyz");
    fs_->CloseHandle(file);
    FileAttributeData data = {};
    ASSERT_EQ(fs_->GetFileAttributesExW(W("big.bin").c_str(), 0, &data), S_OK);
    // 5 GiB is 0x140000000: the high half is 1 and the low half 0x40000000.
    EXPECT_EQ(data.sizeHigh, 1u);
    EXPECT_EQ(data.sizeLow, 0x40000000u);
}

TEST_F(NativeFs, OverlappedFlagLeavesTheHandleWithoutAFilePosition) {
    WriteFixture("o.txt", "abc");
    FileSystemHandle file =
        Open("o.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
    char buffer[4];
    uint32_t read = 99;
    // Without the synchronous option a read needs an explicit offset.
    EXPECT_EQ(fs_->ReadFile(file, buffer, 3, &read, nullptr), E_INVALIDARG);
    // The count is set to 0 on this failure too, so a caller never sees its old value as bytes
    // read.
    EXPECT_EQ(read, 0u);
    fs_->CloseHandle(file);
}

TEST_F(NativeFs, ClosedAndMadeUpHandlesAreRefused) {
    FileSystemHandle file = Open("c.txt", GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_EQ(fs_->CloseHandle(file), S_OK);
    const HRESULT invalidHandle = HResultFromWin32(6);
    EXPECT_EQ(fs_->CloseHandle(file), invalidHandle);
    // Starts away from 0 to show that the failed write resets the count.
    uint32_t written = 5;
    EXPECT_EQ(fs_->WriteFile(file, "x", 1, &written, nullptr), invalidHandle);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(fs_->CloseHandle(0), invalidHandle);
#if !defined(_WIN32)
    // POSIX layer only: on Windows -1 is the current process's pseudo handle,
    // which ZwClose accepts; here it is never a handle at all.
    EXPECT_EQ(fs_->CloseHandle(INVALID_HANDLE), invalidHandle);
#endif
}

TEST_F(NativeFs, HandlesOutliveTheObjectThatOpenedThem) {
    FileSystemHandle file = Open("h.txt", GENERIC_WRITE, 0, CREATE_NEW);
    IFileSystem* other = nullptr;
    ASSERT_EQ(fs_->QueryInterface(IID_IFileSystem, reinterpret_cast<void**>(&other)), S_OK);
    other->Release();
    uint32_t written = 0;
    EXPECT_EQ(fs_->WriteFile(file, "kept", 4, &written, nullptr), S_OK);
    EXPECT_EQ(fs_->FlushFileBuffers(file), S_OK);
    EXPECT_EQ(fs_->CloseHandle(file), S_OK);
    EXPECT_EQ(ReadFixture("h.txt"), "kept");
}

TEST_F(NativeFs, WritingThroughAReadOnlyHandleIsAccessDenied) {
    WriteFixture("r.txt", "abc");
    FileSystemHandle file = Open("r.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    uint32_t written = 0;
    // The access was fixed when the handle was opened, and it refuses the write whatever the
    // file's own permissions allow.
    EXPECT_EQ(fs_->WriteFile(file, "x", 1, &written, nullptr), E_ACCESSDENIED);
    fs_->CloseHandle(file);
    EXPECT_EQ(ReadFixture("r.txt"), "abc");
}

TEST_F(NativeFs, DeleteOnCloseRemovesTheFileWithItsLastHandle) {
    FileSystemHandle file = Open("t.tmp", GENERIC_WRITE | 0x10000, FILE_SHARE_DELETE, CREATE_NEW,
                                 FILE_FLAG_DELETE_ON_CLOSE);
    // The file is visible under its name while the handle is open. No delete call follows; the
    // close alone removes it.
    EXPECT_TRUE(qxtest::stdfs::exists(Host("t.tmp")));
    fs_->CloseHandle(file);
    EXPECT_FALSE(qxtest::stdfs::exists(Host("t.tmp")));
}

TEST_F(NativeFs, GetFileTypeAndFileTimesAreNotImplementedAndTouchNothing) {
    uint32_t type = 77;
    // Even handle 0 gives E_NOTIMPL and not the invalid handle error, so the handle is not what
    // decides here.
    EXPECT_EQ(fs_->GetFileType(0, &type), E_NOTIMPL);
    EXPECT_EQ(type, 77u);
    FileTime time = {1, 2};
    // One variable serves as all three outputs, so a store through any of them could show up in
    // it.
    EXPECT_EQ(fs_->GetFileTime(0, &time, &time, &time), E_NOTIMPL);
    EXPECT_EQ(time.low, 1u);
    EXPECT_EQ(fs_->SetFileTime(0, &time, nullptr, nullptr), E_NOTIMPL);
}

}  // namespace

namespace {

TEST_F(NativeFs, AFileOpenedAsAReparsePointThatIsNoLinkIsAnOrdinaryFile) {
    WriteFixture("plain.txt", "plain");
    // The flag asks to open a link itself and not its target. For a plain file it must change
    // nothing, neither the access nor the file position.
    FileSystemHandle file = Open("plain.txt", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT);
    char buffer[8];
    uint32_t read = 0;
    ASSERT_EQ(fs_->ReadFile(file, buffer, sizeof(buffer), &read, nullptr), S_OK);
    EXPECT_EQ(std::string(buffer, read), "plain");
    uint32_t written = 0;
    // The write continues where the read stopped, after the five characters of "plain", so the
    // mark is appended and nothing is overwritten.
    EXPECT_EQ(fs_->WriteFile(file, "!", 1, &written, nullptr), S_OK);
    fs_->CloseHandle(file);
    EXPECT_EQ(ReadFixture("plain.txt"), "plain!");
}

}  // namespace
