// One failing system call at a time, through the POSIX layer's system-call
// table, and the HRESULT the library answers with.
#include <errno.h>

#include <functional>

#include "platform/posix/syscalls.h"
#include "posixlayer/posix_layer_fixture.h"

using namespace qx;
using qx::posix::Syscalls;
using qxtest::PosixLayer;

namespace {

// The tests open what they need with the real calls, replace entries of the table, run the
// operation, and restore the table before they close handles or look at the result on disk.
class SyscallFaults : public PosixLayer {
protected:
    // OPEN_ALWAYS creates a missing file, which the write tests rely on, and opens a fixture
    // already written. Call it before a fault is installed, since it needs a working open. A
    // failure is recorded but does not stop the test, which then goes on with INVALID_HANDLE.
    FileSystemHandle OpenFixture(const char* name, uint32_t access) {
        FileSystemHandle handle = INVALID_HANDLE;
        EXPECT_EQ(fs_->CreateFileW(W(name).c_str(), access, 7, nullptr, OPEN_ALWAYS, 0, 0, &handle),
                  S_OK);
        return handle;
    }
};

TEST_F(SyscallFaults, AFailedReadIsTheDeviceErrorOfItsErrno) {
    WriteFixture("r", "abc");
    FileSystemHandle file = OpenFixture("r", GENERIC_READ);
    Syscalls().pread = [](int, void*, size_t, off_t) -> ssize_t {
        errno = EIO;
        return -1;
    };
    char buffer[4];
    // Starts at 9 so that the 0 expected below proves the failed read cleared the count; the write
    // test does the same.
    uint32_t read = 9;
    EXPECT_EQ(fs_->ReadFile(file, buffer, 3, &read, nullptr), HResultFromWin32(1117));
    EXPECT_EQ(read, 0u);
    // Restored first, so that the close runs on the real system calls.
    qx::posix::RestoreSyscalls();
    fs_->CloseHandle(file);
}

TEST_F(SyscallFaults, AFullDiskFailsTheWrite) {
    FileSystemHandle file = OpenFixture("w", GENERIC_WRITE);
    Syscalls().pwrite = [](int, const void*, size_t, off_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    uint32_t written = 9;
    EXPECT_EQ(fs_->WriteFile(file, "x", 1, &written, nullptr), HResultFromWin32(112));
    EXPECT_EQ(written, 0u);
    qx::posix::RestoreSyscalls();
    fs_->CloseHandle(file);
}

// An errno that open fails with, and the HRESULT CreateFileW must make of it.
struct OpenFault {
    int error;
    HRESULT expected;
};

class OpenFaults : public SyscallFaults, public ::testing::WithParamInterface<OpenFault> {};

// The fakes capture nothing, so what they need from a test, here the errno of the current case,
// reaches them through variables at namespace scope.
int openError = 0;

TEST_P(OpenFaults, AFailedOpenIsReportedAndLeavesTheHandle) {
    openError = GetParam().error;
    Syscalls().open = [](const char*, int, mode_t) -> int {
        errno = openError;
        return -1;
    };
    // An arbitrary mark: finding it again shows that the failed call wrote nothing to its out
    // parameter, not even INVALID_HANDLE.
    FileSystemHandle handle = 0x55;
    EXPECT_EQ(
        fs_->CreateFileW(W("o").c_str(), GENERIC_READ, 0, nullptr, CREATE_ALWAYS, 0, 0, &handle),
        GetParam().expected);
    EXPECT_EQ(handle, 0x55u);
}

INSTANTIATE_TEST_SUITE_P(Errors, OpenFaults,
                         ::testing::Values(OpenFault{EMFILE, HResultFromWin32(4)},
                                           OpenFault{EACCES, E_ACCESSDENIED},
                                           OpenFault{ENOSPC, HResultFromWin32(112)},
                                           OpenFault{EROFS, HResultFromWin32(19)},
                                           OpenFault{ENAMETOOLONG, HResultFromWin32(206)}));

TEST_F(SyscallFaults, EachCallFailsItsOperation) {
    WriteFixture("f", "data");
    // One row of the table: `fail` installs the fault, then `run` makes the call that must answer
    // with `expected`.
    struct Case {
        const char* what;
        std::function<void()> fail;
        std::function<HRESULT()> run;
        HRESULT expected;
    };
    // Opened before any fault and kept open through all cases, because the fsync and ftruncate
    // rows work on this handle. Share mode 7 (read, write and delete) lets the other rows use "f"
    // by name meanwhile.
    FileSystemHandle file = OpenFixture("f", GENERIC_READ | GENERIC_WRITE);
    const Case cases[] = {
        {"statx",
         [] {
             Syscalls().statx = [](int, const char*, int, unsigned, struct statx*) {
                 errno = EIO;
                 return -1;
             };
         },
         [&] {
             uint32_t a;
             return fs_->GetFileAttributesW(W("f").c_str(), &a);
         },
         HResultFromWin32(1117)},
        {"fsync",
         [] {
             Syscalls().fsync = [](int) {
                 errno = EIO;
                 return -1;
             };
         },
         [&] { return fs_->FlushFileBuffers(file); }, HResultFromWin32(1117)},
        {"ftruncate",
         [] {
             // EFBIG is answered with the same code as a full disk, 112.
             Syscalls().ftruncate = [](int, off_t) {
                 errno = EFBIG;
                 return -1;
             };
         },
         [&] { return fs_->SetEndOfFile(file); }, HResultFromWin32(112)},
        {"mkdir",
         [] {
             Syscalls().mkdir = [](const char*, mode_t) {
                 errno = ENOSPC;
                 return -1;
             };
         },
         [&] { return fs_->CreateDirectoryW(W("d").c_str(), nullptr); }, HResultFromWin32(112)},
        {"renameNoReplace",
         [] {
             // This move has to fail for the chmod row too: had "f" become "g", that row would
             // find no file to change.
             Syscalls().renameNoReplace = [](const char*, const char*) {
                 errno = EXDEV;
                 return -1;
             };
         },
         [&] { return fs_->MoveFileW(W("f").c_str(), W("g").c_str()); }, HResultFromWin32(17)},
        {"opendir",
         [] {
             Syscalls().opendir = [](const char*) -> DIR* {
                 errno = ENOMEM;
                 return nullptr;
             };
         },
         [&] {
             FindData data;
             FileSystemHandle find;
             return fs_->FindFirstFileW(W("*").c_str(), &data, &find);
         },
         HResultFromWin32(8)},
        {"getcwd",
         [] {
             // Only a relative path needs the current directory, so this row passes one instead of
             // a path from W().
             Syscalls().getcwd = [](char*, size_t) -> char* {
                 errno = ERANGE;
                 return nullptr;
             };
         },
         [&] {
             uint32_t a;
             return fs_->GetFileAttributesW(u"relative.txt", &a);
         },
         HR_PATH_NOT_FOUND},
        {"chmod",
         [] {
             Syscalls().chmod = [](const char*, mode_t) {
                 errno = EPERM;
                 return -1;
             };
         },
         [&] { return fs_->SetFileAttributesW(W("f").c_str(), FILE_ATTRIBUTE_READONLY); },
         E_ACCESSDENIED},
    };
    for (const Case& c : cases) {
        c.fail();
        EXPECT_EQ(c.run(), c.expected) << c.what;
        // Restored after each row, so that a fault never carries over into the next one.
        qx::posix::RestoreSyscalls();
    }
    fs_->CloseHandle(file);
}

// How many more pwrite calls reach the disk. From 2, the first two calls see 2 and 1 and pass; the
// third sees 0 and fails with ENOSPC.
int writesAllowed = 0;

TEST_F(SyscallFaults, ACopyThatFailsRemovesTheTargetItCreated) {
    // The source must be large enough for the copy to need a third write. If the copy came to move
    // 300000 bytes in two writes or fewer, the fault would not be reached and the test would fail.
    WriteFixture("src", std::string(300000, 's'));
    writesAllowed = 2;
    Syscalls().pwrite = [](int fd, const void* buffer, size_t count, off_t offset) -> ssize_t {
        if (writesAllowed-- > 0) return ::pwrite(fd, buffer, count, offset);
        errno = ENOSPC;
        return -1;
    };
    // The last argument, 1, refuses an existing target, so the "dst" that has to disappear can
    // only be one this copy made.
    EXPECT_EQ(fs_->CopyFileW(W("src").c_str(), W("dst").c_str(), 1), HResultFromWin32(112));
    qx::posix::RestoreSyscalls();
    EXPECT_FALSE(std::filesystem::exists(Host("dst")));
    EXPECT_EQ(std::filesystem::file_size(Host("src")), 300000u);
}

TEST_F(SyscallFaults, AShortWriteIsCompletedNotReportedAsDone) {
    FileSystemHandle file = OpenFixture("short", GENERIC_WRITE);
    Syscalls().pwrite = [](int fd, const void* buffer, size_t count, off_t offset) -> ssize_t {
        // Ten bytes then need at least four calls, for example 3, 3, 3 and 1 at offsets 0, 3, 6
        // and 9. Taking the first short count for the whole would leave a file of three bytes.
        return ::pwrite(fd, buffer, count > 3 ? 3 : count, offset);  // three bytes at a time
    };
    uint32_t written = 0;
    EXPECT_EQ(fs_->WriteFile(file, "0123456789", 10, &written, nullptr), S_OK);
    EXPECT_EQ(written, 10u);
    qx::posix::RestoreSyscalls();
    fs_->CloseHandle(file);
    EXPECT_EQ(std::filesystem::file_size(Host("short")), 10u);
}

// Counts the pread and statx calls made while the fakes are in place; the open comes before them
// and is not counted.
int dataCalls = 0;

// The position lives in the handle: a seek is no system call, a read is one.
TEST_F(SyscallFaults, SeeksMakeNoSystemCallAndAReadMakesOne) {
    WriteFixture("p", std::string(1 << 17, 'p'));
    FileSystemHandle file = OpenFixture("p", GENERIC_READ);
    dataCalls = 0;
    Syscalls().pread = [](int fd, void* buffer, size_t count, off_t offset) -> ssize_t {
        ++dataCalls;
        return ::pread(fd, buffer, count, offset);
    };
    // A seek that asked the system for the file's size would be counted here and would fail as
    // well.
    Syscalls().statx = [](int, const char*, int, unsigned, struct statx*) {
        ++dataCalls;
        errno = EIO;
        return -1;
    };
    int64_t position = 0;
    // The two seeks add up to 8192. The read then ends at 8192 + 65536 = 73728, well inside the
    // 131072 bytes of the file, so one pread can fill the buffer without meeting the end.
    ASSERT_EQ(fs_->SetFilePointerEx(file, 4096, 0, &position, FILE_BEGIN), S_OK);
    ASSERT_EQ(fs_->SetFilePointerEx(file, 4096, 0, &position, FILE_CURRENT), S_OK);
    EXPECT_EQ(dataCalls, 0);
    static char buffer[65536];
    uint32_t read = 0;
    ASSERT_EQ(fs_->ReadFile(file, buffer, sizeof(buffer), &read, nullptr), S_OK);
    EXPECT_EQ(read, sizeof(buffer));
    EXPECT_EQ(dataCalls, 1);
    qx::posix::RestoreSyscalls();
    fs_->CloseHandle(file);
}

}  // namespace

namespace {

int anyCalls = 0;

// The path is relative on purpose: resolving it before checking the disposition would call getcwd
// and be counted.
TEST_F(SyscallFaults, InvalidDispositionsMakeNoSystemCall) {
    anyCalls = 0;
    Syscalls().open = [](const char*, int, mode_t) {
        ++anyCalls;
        return -1;
    };
    Syscalls().statx = [](int, const char*, int, unsigned, struct statx*) {
        ++anyCalls;
        return -1;
    };
    Syscalls().getcwd = [](char*, size_t) -> char* {
        ++anyCalls;
        return nullptr;
    };
    // The Win32 dispositions run from 1 (CREATE_NEW) to 5 (TRUNCATE_EXISTING), so 0 and 6 are the
    // nearest values outside and 0xFFFFFFFF the largest.
    for (uint32_t disposition : {0u, 6u, 0xFFFFFFFFu}) {
        FileSystemHandle handle = 0x99;
        EXPECT_EQ(
            fs_->CreateFileW(u"relative/x", GENERIC_READ, 0, nullptr, disposition, 0, 0, &handle),
            E_INVALIDARG);
        EXPECT_EQ(handle, 0x99u);
    }
    EXPECT_EQ(anyCalls, 0);
}

}  // namespace

namespace {

// Only open is replaced, so the real mkdir makes the folder and the fault strikes afterwards. The
// call must then report the failure and take its own folder away, or a retry would find the name
// in use.
TEST_F(SyscallFaults, ADirectoryThatCannotBeOpenedAfterItsCreationIsRemovedAgain) {
    Syscalls().open = [](const char*, int, mode_t) {
        errno = EMFILE;
        return -1;
    };
    EXPECT_EQ(fs_->CreateDirectoryW(W("made").c_str(), nullptr), HResultFromWin32(4));
    qx::posix::RestoreSyscalls();
    EXPECT_FALSE(std::filesystem::exists(Host("made")));
}

// The delete of a file or directory happens at its last close; a system that
// refuses it there makes the call fail, and the element stays.
TEST_F(SyscallFaults, ADeleteTheSystemRefusesAtTheCloseFailsTheCall) {
    const struct {
        const char* name;
        bool directory;
    } cases[] = {{"refused file", false}, {"refused directory", true}};
    for (const auto& c : cases) {
        if (c.directory) {
            std::filesystem::create_directory(Host(c.name));
            // Each kind has its own removal call, rmdir for a directory and unlink for a file, so
            // only the matching one is made to fail.
            Syscalls().rmdir = [](const char*) {
                errno = EIO;
                return -1;
            };
            EXPECT_TRUE(Failed(fs_->RemoveDirectoryW(W(c.name).c_str()))) << c.name;
        } else {
            WriteFixture(c.name, "abc");
            Syscalls().unlink = [](const char*) {
                errno = EIO;
                return -1;
            };
            EXPECT_TRUE(Failed(fs_->DeleteFileW(W(c.name).c_str()))) << c.name;
        }
        qx::posix::RestoreSyscalls();
        // std::filesystem does not go through the table, so this looks at the real disk.
        EXPECT_TRUE(std::filesystem::exists(Host(c.name))) << c.name;
    }
}

// The counterpart of the removal after a failed creation: an element that was there before the
// call must survive. OPEN_ALWAYS matters most, since it may create and so could mistake an
// existing element for its own.
TEST_F(SyscallFaults, AFailedOpenOfAnExistingElementLeavesItThere) {
    std::filesystem::create_directory(Host("kept"));  // empty: rmdir would take it
    WriteFixture("kept.txt", "");
    for (const char* name : {"kept", "kept.txt"}) {
        for (uint32_t disposition : {OPEN_EXISTING, OPEN_ALWAYS}) {
            Syscalls().open = [](const char*, int, mode_t) {
                errno = EMFILE;
                return -1;
            };
            FileSystemHandle handle = INVALID_HANDLE;
            // Win32 opens a directory only with FILE_FLAG_BACKUP_SEMANTICS; passing it for the
            // file too keeps one call for both.
            EXPECT_EQ(fs_->CreateFileW(W(name).c_str(), GENERIC_READ, 7, nullptr, disposition,
                                       FILE_FLAG_BACKUP_SEMANTICS, 0, &handle),
                      HResultFromWin32(4))
                << name;
            qx::posix::RestoreSyscalls();
            EXPECT_TRUE(std::filesystem::exists(Host(name))) << name << " " << disposition;
        }
    }
}

}  // namespace
