// The native file calls themselves, the same tests on both builds: natively
// they run the POSIX layer, under Wine the platform's own ntdll, which is the
// oracle. A behaviour that must differ is named in its test.
#include <cstring>
#include <fstream>

#include "native/nt_status.h"
#include "nativefs/native_fs_fixture.h"
#include "platform/nt.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

using namespace qx;
using qxtest::NativeFs;

namespace {

// A native name for a path of the scratch directory, freed on scope exit.
class Name {
public:
    // The conversion allocates the buffer of name_ itself. When it fails there is no buffer, and
    // ok_ keeps the destructor from freeing one.
    explicit Name(const std::u16string& path) {
        ok_ = nt::RtlDosPathNameToNtPathName_U(path.c_str(), &name_, nullptr, nullptr) != 0;
    }
    ~Name() {
        if (ok_) nt::RtlFreeUnicodeString(&name_);
    }
    bool Ok() const { return ok_; }
    nt::UNICODE_STRING* Get() { return &name_; }
    // Length counts bytes, so it is halved to get UTF-16 units. Using it also avoids relying on a
    // terminator.
    std::u16string Text() const { return std::u16string(name_.Buffer, name_.Length / 2); }

private:
    nt::UNICODE_STRING name_ = {};
    bool ok_ = false;
};

class Fidelity : public NativeFs {
protected:
    // Opens or creates through the native call with a path in DOS form. The default attributes ask
    // for matching that ignores case and the default options for synchronous use with a file
    // position; tests that need something else, such as an exact match or a directory, pass their
    // own. The caller closes the handle after a success.
    nt::NTSTATUS Open(const std::u16string& path, nt::ACCESS_MASK access, nt::ULONG share,
                      nt::ULONG disposition, nt::HANDLE* handle, nt::ULONG attributes = 0x40,
                      nt::ULONG options = nt::FILE_SYNCHRONOUS_IO_NONALERT) {
        // The object attributes only point at this name, so it has to live until the create call
        // has returned.
        Name name(path);
        EXPECT_TRUE(name.Ok());
        nt::OBJECT_ATTRIBUTES object = {
            sizeof(nt::OBJECT_ATTRIBUTES), 0, name.Get(), attributes, nullptr, nullptr};
        nt::IO_STATUS_BLOCK io = {};
        // SYNCHRONIZE is added to every request because the synchronous I/O option is refused
        // without it.
        return nt::ZwCreateFile(handle, access | nt::SYNCHRONIZE, &object, &io, nullptr, 0, share,
                                disposition, options, nullptr, 0);
    }
};

TEST_F(Fidelity, NamesAreMatchedIgnoringCaseWhenAsked) {
    WriteFixture("MixedCase.TXT", "m");
    qxtest::stdfs::create_directory(Host("SubDir"));
    nt::HANDLE handle = 0;
    // A share value of 7 is read, write and delete together (1 + 2 + 4), so sharing cannot be the
    // reason for a failure.
    ASSERT_EQ(Open(W("mixedcase.txt"), nt::GENERIC_READ, 7, nt::FILE_OPEN, &handle),
              nt::STATUS_SUCCESS);
    nt::ZwClose(handle);
    // The directory part is matched ignoring case as well, while the new file keeps the spelling
    // it was asked for. The result is therefore SubDir/NEW.txt and not a second directory named
    // SUBDIR.
    ASSERT_EQ(Open(W("SUBDIR/NEW.txt"), nt::GENERIC_WRITE, 0, nt::FILE_CREATE, &handle),
              nt::STATUS_SUCCESS);
    nt::ZwClose(handle);
    EXPECT_TRUE(qxtest::stdfs::exists(Host("SubDir/NEW.txt")));
}

#if !defined(_WIN32)
// POSIX layer only: without OBJ_CASE_INSENSITIVE the name must match exactly.
// Wine 8 matches ignoring case whatever the attributes say.
TEST_F(Fidelity, PosixOnly_WithoutTheCaseInsensitiveAttributeNamesMatchExactly) {
    WriteFixture("MixedCase.TXT", "m");
    nt::HANDLE handle = 0;
    // The last argument clears the attributes. This is the same request that succeeds in the test
    // above, so the attribute alone makes the difference.
    EXPECT_EQ(Open(W("mixedcase.txt"), nt::GENERIC_READ, 7, nt::FILE_OPEN, &handle, 0),
              nt::STATUS_OBJECT_NAME_NOT_FOUND);
}
#endif

TEST_F(Fidelity, ConflictingOpensAreSharingViolations) {
    WriteFixture("s", "");
    nt::HANDLE first = 0, second = 0;
    // The first handle reads and lets others read only. Both requests that follow share everything
    // themselves and are still refused, because the first handle does not share writing or
    // deleting.
    ASSERT_EQ(Open(W("s"), nt::GENERIC_READ, nt::FILE_SHARE_READ, nt::FILE_OPEN, &first),
              nt::STATUS_SUCCESS);
    EXPECT_EQ(Open(W("s"), nt::GENERIC_WRITE, 7, nt::FILE_OPEN, &second),
              nt::STATUS_SHARING_VIOLATION);
    EXPECT_EQ(Open(W("s"), nt::DELETE, 7, nt::FILE_OPEN, &second), nt::STATUS_SHARING_VIOLATION);
    // Attributes only take no part in sharing.
    ASSERT_EQ(Open(W("s"), nt::FILE_READ_ATTRIBUTES, 0, nt::FILE_OPEN, &second),
              nt::STATUS_SUCCESS);
    nt::ZwClose(second);
    nt::ZwClose(first);
    // A share of 0 succeeds only when no other handle with data access is open, so this also shows
    // that closing the first handle dropped its claim and that the refused opens left none behind.
    ASSERT_EQ(Open(W("s"), nt::GENERIC_WRITE, 0, nt::FILE_OPEN, &second), nt::STATUS_SUCCESS);
    nt::ZwClose(second);
}

TEST_F(Fidelity, ReadOnlyFilesRefuseWritingEvenForRoot) {
    WriteFixture("ro", "r");
    // All three write bits go, since one that stayed could leave the file writable for somebody.
    // Root ignores these bits on a POSIX host, so there the layer has to refuse by itself.
    qxtest::stdfs::permissions(Host("ro"),
                               qxtest::stdfs::perms::owner_write |
                                   qxtest::stdfs::perms::group_write |
                                   qxtest::stdfs::perms::others_write,
                               qxtest::stdfs::perm_options::remove);
    nt::HANDLE handle = 0;
    // The status is kept and not checked at once because the right answer depends on the host,
    // which is asked next.
    const nt::NTSTATUS status = Open(W("ro"), nt::GENERIC_WRITE, 7, nt::FILE_OPEN, &handle);
    if (qxtest::HostWritesReadOnlyFiles(Host("ro"))) {
        // Wine run as root: the permission bits decide, and root passes them.
        EXPECT_EQ(status, nt::STATUS_SUCCESS);
        nt::ZwClose(handle);
        return;
    }
    EXPECT_EQ(status, nt::STATUS_ACCESS_DENIED);
    // Only reading is requested, but this disposition would empty the file. The refusal must come
    // before the truncation, which is why the content is read back afterwards.
    EXPECT_EQ(Open(W("ro"), nt::GENERIC_READ, 7, nt::FILE_OVERWRITE_IF, &handle),
              nt::STATUS_ACCESS_DENIED);
    EXPECT_EQ(ReadFixture("ro"), "r");
}

TEST_F(Fidelity, ADeleteDispositionTakesEffectAtTheLastClose) {
    WriteFixture("doomed", "d");
    nt::HANDLE first = 0, second = 0;
    // Setting the disposition needs DELETE access on this handle. Both opens share everything,
    // otherwise the second one would be a sharing violation.
    ASSERT_EQ(Open(W("doomed"), nt::GENERIC_READ | nt::DELETE, 7, nt::FILE_OPEN, &first),
              nt::STATUS_SUCCESS);
    ASSERT_EQ(Open(W("doomed"), nt::GENERIC_READ, 7, nt::FILE_OPEN, &second), nt::STATUS_SUCCESS);
    // The 1 marks the file for deletion. Nothing is removed yet: the mark belongs to the file and
    // not only to the handle that set it, so the other handle sees it too.
    nt::FILE_DISPOSITION_INFORMATION disposition = {1};
    nt::IO_STATUS_BLOCK io = {};
    ASSERT_EQ(nt::ZwSetInformationFile(first, &io, &disposition, sizeof(disposition),
                                       nt::FileDispositionInformation),
              nt::STATUS_SUCCESS);
#if !defined(_WIN32)
    // POSIX layer only: Wine 8 neither reports the pending delete nor refuses
    // new opens meanwhile (Windows does both, as this layer does).
    nt::FILE_STANDARD_INFORMATION standard = {};
    ASSERT_EQ(nt::ZwQueryInformationFile(second, &io, &standard, sizeof(standard),
                                         nt::FileStandardInformation),
              nt::STATUS_SUCCESS);
    EXPECT_EQ(standard.DeletePending, 1);
    nt::HANDLE third = 0;
    EXPECT_EQ(Open(W("doomed"), nt::GENERIC_READ, 7, nt::FILE_OPEN, &third),
              nt::STATUS_DELETE_PENDING);
#endif
    // Closing the handle that asked for the deletion is not enough. The name stays until the
    // second handle, which never asked for it, is closed as well.
    nt::ZwClose(first);
    EXPECT_TRUE(qxtest::stdfs::exists(Host("doomed")));
    nt::ZwClose(second);
    EXPECT_FALSE(qxtest::stdfs::exists(Host("doomed")));
}

TEST_F(Fidelity, RenameWithoutReplaceNeverReplaces) {
    WriteFixture("a", "A");
    WriteFixture("b", "B");
    nt::HANDLE handle = 0;
    // A rename goes through an open handle to the source, and DELETE is the access it requires.
    ASSERT_EQ(Open(W("a"), nt::DELETE, 7, nt::FILE_OPEN, &handle), nt::STATUS_SUCCESS);
    Name target(W("b"));
    // The record has a variable length: the fields up to FileName, then the name's bytes, then two
    // more for a terminator. The vector starts as zeros, so ReplaceIfExists is off, no root
    // directory is given and the name ends in a NUL.
    std::vector<uint8_t> record(offsetof(nt::FILE_RENAME_INFORMATION, FileName) +
                                target.Get()->Length + 2);
    auto* rename = reinterpret_cast<nt::FILE_RENAME_INFORMATION*>(record.data());
    // This is a count of bytes without the terminator, just as the native string gives it.
    rename->FileNameLength = target.Get()->Length;
    memcpy(rename->FileName, target.Get()->Buffer, target.Get()->Length);
    nt::IO_STATUS_BLOCK io = {};
    EXPECT_EQ(nt::ZwSetInformationFile(handle, &io, rename, static_cast<nt::ULONG>(record.size()),
                                       nt::FileRenameInformation),
              nt::STATUS_OBJECT_NAME_COLLISION);
    // Only this flag changes between the two calls. The second one can succeed only if the
    // collision left both files and the handle as they were.
    rename->ReplaceIfExists = 1;
    EXPECT_EQ(nt::ZwSetInformationFile(handle, &io, rename, static_cast<nt::ULONG>(record.size()),
                                       nt::FileRenameInformation),
              nt::STATUS_SUCCESS);
    nt::ZwClose(handle);
    EXPECT_FALSE(qxtest::stdfs::exists(Host("a")));
    // The target now has the source's content, which tells a real replacement from a rename that
    // merely removed the old name.
    EXPECT_EQ(ReadFixture("b"), "A");
}

TEST_F(Fidelity, DirectoryQueriesKeepTheirFirstExpression) {
    for (const char* name : {"1.txt", "2.log", "3.txt"}) WriteFixture(name, "");
    nt::HANDLE directory = 0;
    // FILE_DIRECTORY_FILE makes the open fail for anything but a directory, and the list access is
    // what the queries below need. The trailing separator is kept by the name conversion.
    ASSERT_EQ(Open(W() + u"\\", nt::FILE_LIST_DIRECTORY, 7, nt::FILE_OPEN, &directory, 0x40,
                   nt::FILE_DIRECTORY_FILE | nt::FILE_SYNCHRONOUS_IO_NONALERT),
              nt::STATUS_SUCCESS);
    // The entries are read in place through a struct with 64-bit fields, so the buffer has to
    // start on an 8-byte boundary.
    alignas(8) uint8_t buffer[1024];
    nt::IO_STATUS_BLOCK io = {};
    nt::UNICODE_STRING expression, other;
    // The pattern is in capitals and the files are not, so the query also has to ignore case.
    nt::RtlInitUnicodeString(&expression, u"*.TXT");
    nt::RtlInitUnicodeString(&other, u"*");
    // Reads the first entry in the buffer, so it must be called before the next query overwrites
    // it. The name has no terminator to rely on; its length is in bytes.
    auto name = [&]() {
        auto* entry = reinterpret_cast<nt::FILE_DIRECTORY_INFORMATION*>(buffer);
        return std::u16string(entry->FileName, entry->FileNameLength / 2);
    };
    // The 1 before the expression asks for a single entry, and the 1 after it starts the scan from
    // the beginning.
    ASSERT_EQ(nt::ZwQueryDirectoryFile(directory, 0, nullptr, nullptr, &io, buffer, sizeof(buffer),
                                       nt::FileDirectoryInformation, 1, &expression, 1),
              nt::STATUS_SUCCESS);
    EXPECT_EQ(name(), u"1.txt");
    // This call continues the scan and passes "*", which must have no effect. If it took hold,
    // 2.log would come next; as the handle still filters by "*.TXT", 3.txt does.
    ASSERT_EQ(nt::ZwQueryDirectoryFile(directory, 0, nullptr, nullptr, &io, buffer, sizeof(buffer),
                                       nt::FileDirectoryInformation, 1, &other, 0),
              nt::STATUS_SUCCESS);
    EXPECT_EQ(name(), u"3.txt");
    // The expression may be null once the scan has begun. Both matching names have been returned,
    // so the scan is at its end.
    EXPECT_EQ(nt::ZwQueryDirectoryFile(directory, 0, nullptr, nullptr, &io, buffer, sizeof(buffer),
                                       nt::FileDirectoryInformation, 1, nullptr, 0),
              nt::STATUS_NO_MORE_FILES);
    // The expression stays with the handle for its lifetime, so trying another one takes a new
    // handle.
    nt::ZwClose(directory);
    ASSERT_EQ(Open(W() + u"\\", nt::FILE_LIST_DIRECTORY, 7, nt::FILE_OPEN, &directory, 0x40,
                   nt::FILE_DIRECTORY_FILE | nt::FILE_SYNCHRONOUS_IO_NONALERT),
              nt::STATUS_SUCCESS);
    nt::RtlInitUnicodeString(&expression, u"*.none");
    // A first query without a match reports that no such file exists, while a scan that has run
    // out of names reports no more files. Code that treats both as the end of a listing must check
    // for both.
    EXPECT_EQ(nt::ZwQueryDirectoryFile(directory, 0, nullptr, nullptr, &io, buffer, sizeof(buffer),
                                       nt::FileDirectoryInformation, 1, &expression, 1),
              nt::STATUS_NO_SUCH_FILE);
    nt::ZwClose(directory);
}

TEST_F(Fidelity, ThePositionLivesInTheHandle) {
    WriteFixture("p", "0123456789");
    nt::HANDLE handle = 0;
    ASSERT_EQ(Open(W("p"), nt::GENERIC_READ, 7, nt::FILE_OPEN, &handle), nt::STATUS_SUCCESS);
    char bytes[4];
    nt::IO_STATUS_BLOCK io = {};
    // With a null offset the read starts at the handle's own position and advances it, here from 0
    // to 4.
    ASSERT_EQ(nt::ZwReadFile(handle, 0, nullptr, nullptr, &io, bytes, 4, nullptr, nullptr),
              nt::STATUS_SUCCESS);
    // An explicit offset overrides the position and also moves it. Only 2 of the 4 bytes asked for
    // exist from offset 8 of a 10-byte file, so the position becomes 8 + 2 = 10, and not 4 + 2.
    nt::LARGE_INTEGER offset = 8;
    ASSERT_EQ(nt::ZwReadFile(handle, 0, nullptr, nullptr, &io, bytes, 4, &offset, nullptr),
              nt::STATUS_SUCCESS);
    EXPECT_EQ(io.Information, 2u);
    nt::FILE_POSITION_INFORMATION position = {};
    ASSERT_EQ(nt::ZwQueryInformationFile(handle, &io, &position, sizeof(position),
                                         nt::FilePositionInformation),
              nt::STATUS_SUCCESS);
    EXPECT_EQ(position.CurrentByteOffset, 10);
    // At the end of the file the native read gives an error status, not a success with no bytes.
    // The ReadFile method of the file system turns this into S_OK with a count of 0.
    EXPECT_EQ(nt::ZwReadFile(handle, 0, nullptr, nullptr, &io, bytes, 4, nullptr, nullptr),
              nt::STATUS_END_OF_FILE);
    nt::ZwClose(handle);
}

TEST_F(Fidelity, ClosedHandlesAndZeroAreRefused) {
    WriteFixture("h", "");
    nt::HANDLE handle = 0;
    ASSERT_EQ(Open(W("h"), nt::GENERIC_READ, 7, nt::FILE_OPEN, &handle), nt::STATUS_SUCCESS);
    EXPECT_EQ(nt::ZwClose(handle), nt::STATUS_SUCCESS);
    // Nothing is opened between the two closes; an open there could be given the same handle
    // value, and the second close would then hit the new file.
    EXPECT_EQ(nt::ZwClose(handle), nt::STATUS_INVALID_HANDLE);
    EXPECT_EQ(nt::ZwClose(0), nt::STATUS_INVALID_HANDLE);
}

// One path and the native name expected for it. Both point to string literals, which live as long
// as the program.
struct DosPathCase {
    const char16_t* dos;
    const char16_t* native;
};

// Conversion works on the text of the path, so these cases need no scratch directory and do
// without the NativeFs fixture.
class DosPaths : public ::testing::TestWithParam<DosPathCase> {};

TEST_P(DosPaths, BecomeTheNativeNameWindowsGives) {
    Name name(GetParam().dos);
    // This has to stop the test, because Text reads the name's buffer and a failed conversion
    // provides none.
    ASSERT_TRUE(name.Ok());
    EXPECT_EQ(name.Text(), GetParam().native);
}

INSTANTIATE_TEST_SUITE_P(
    DriveForms, DosPaths,
    ::testing::Values(
        DosPathCase{u"C:\\a\\b.txt", u"\\??\\C:\\a\\b.txt"},
        DosPathCase{u"C:/a/b", u"\\??\\C:\\a\\b"},
        DosPathCase{u"C:\\a\\.\\b\\..\\c", u"\\??\\C:\\a\\c"},
        DosPathCase{u"C:\\a\\\\b", u"\\??\\C:\\a\\b"}, DosPathCase{u"C:\\a\\", u"\\??\\C:\\a\\"},
        DosPathCase{u"C:\\..\\..\\x", u"\\??\\C:\\x"}, DosPathCase{u"C:\\a\\b\\..", u"\\??\\C:\\a"},
        DosPathCase{u"C:\\a\\b\\..\\", u"\\??\\C:\\a\\"}, DosPathCase{u"C:\\a\\..", u"\\??\\C:\\"},
        DosPathCase{u"\\\\?\\C:\\raw\\..\\x", u"\\??\\C:\\raw\\..\\x"},
        DosPathCase{u"\\\\server\\share\\f", u"\\??\\UNC\\server\\share\\f"}));

#if !defined(_WIN32)
// "C:name" counts from the drive's root here (no current directory per drive).
INSTANTIATE_TEST_SUITE_P(DriveRelativeForms, DosPaths,
                         ::testing::Values(DosPathCase{u"C:", u"\\??\\C:\\"},
                                           DosPathCase{u"C:a:", u"\\??\\C:\\a:"},
                                           DosPathCase{u"C:a\\b:", u"\\??\\C:\\a\\b:"}));
#endif

TEST(DosPathsRefused, AnEmptyPathHasNoNativeName) {
    nt::UNICODE_STRING name = {};
    // An empty path is refused and not taken as the current directory. No buffer is handed out, so
    // there is nothing to free.
    EXPECT_EQ(nt::RtlDosPathNameToNtPathName_U(u"", &name, nullptr, nullptr), 0);
}

// A native status with the two values expected from it: the Win32 error number and the HRESULT
// callers of the file system receive.
struct StatusCase {
    nt::NTSTATUS status;
    uint32_t error;
    HRESULT result;
};

class StatusTable : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusTable, MapsToTheWindowsErrorAndItsHResult) {
    // The two conversions are checked side by side so that they cannot drift apart: a status whose
    // error number changes in one of them fails here.
    EXPECT_EQ(nt::RtlNtStatusToDosError(GetParam().status), GetParam().error);
    EXPECT_EQ(HResultFromNtStatus(GetParam().status), GetParam().result);
}

// Several statuses share one error. A refused access, a file that cannot be deleted, a pending
// delete and a directory opened as a file all become 5, so the original status cannot be recovered
// from the result. Most results place the error number in the low 16 bits under 0x8007, for
// example 3 gives 0x80070003; E_INVALIDARG is the same form for 87, and success stays S_OK.
INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusTable,
    ::testing::Values(StatusCase{nt::STATUS_SUCCESS, 0, S_OK},
                      StatusCase{nt::STATUS_OBJECT_NAME_NOT_FOUND, 2, HR_FILE_NOT_FOUND},
                      StatusCase{nt::STATUS_NO_SUCH_FILE, 2, HR_FILE_NOT_FOUND},
                      StatusCase{nt::STATUS_OBJECT_PATH_NOT_FOUND, 3, HR_PATH_NOT_FOUND},
                      StatusCase{nt::STATUS_SHARING_VIOLATION, 32, HR_SHARING_VIOLATION},
                      StatusCase{nt::STATUS_OBJECT_NAME_COLLISION, 183, HR_ALREADY_EXISTS},
                      StatusCase{nt::STATUS_NO_MORE_FILES, 18, HR_NO_MORE_FILES},
                      StatusCase{nt::STATUS_BUFFER_OVERFLOW, 234, HR_MORE_DATA},
                      StatusCase{nt::STATUS_ACCESS_DENIED, 5, E_ACCESSDENIED},
                      StatusCase{nt::STATUS_CANNOT_DELETE, 5, E_ACCESSDENIED},
                      StatusCase{nt::STATUS_DELETE_PENDING, 5, E_ACCESSDENIED},
                      StatusCase{nt::STATUS_FILE_IS_A_DIRECTORY, 5, E_ACCESSDENIED},
                      StatusCase{nt::STATUS_INVALID_HANDLE, 6, HResultFromWin32(6)},
                      StatusCase{nt::STATUS_NO_MEMORY, 8, HResultFromWin32(8)},
                      StatusCase{nt::STATUS_INVALID_PARAMETER, 87, E_INVALIDARG},
                      StatusCase{nt::STATUS_END_OF_FILE, 38, HResultFromWin32(38)},
                      StatusCase{nt::STATUS_DISK_FULL, 112, HResultFromWin32(112)},
                      StatusCase{nt::STATUS_DIRECTORY_NOT_EMPTY, 145, HResultFromWin32(145)},
                      StatusCase{nt::STATUS_NOT_A_DIRECTORY, 267, HResultFromWin32(267)},
                      StatusCase{nt::STATUS_OBJECT_NAME_INVALID, 123, HResultFromWin32(123)},
                      StatusCase{nt::STATUS_NOT_SAME_DEVICE, 17, HResultFromWin32(17)},
                      StatusCase{nt::STATUS_BUFFER_TOO_SMALL, 122, HResultFromWin32(122)},
                      StatusCase{nt::STATUS_VARIABLE_NOT_FOUND, 203, HResultFromWin32(203)},
                      StatusCase{nt::STATUS_INVALID_DEVICE_REQUEST, 1, HResultFromWin32(1)},
                      StatusCase{nt::STATUS_INFO_LENGTH_MISMATCH, 24, HResultFromWin32(24)},
                      StatusCase{nt::STATUS_NAME_TOO_LONG, 206, HResultFromWin32(206)},
                      StatusCase{nt::STATUS_IO_DEVICE_ERROR, 1117, HResultFromWin32(1117)}));

TEST(EnvironmentQuery, AValueThatFitsOnlyWithoutItsTerminatorIsStoredUnterminated) {
    qxtest::SetProcessVariable("QX_FIDELITY_VALUE", "abcd");
    nt::UNICODE_STRING name, value;
    nt::RtlInitUnicodeString(&name, u"QX_FIDELITY_VALUE");
    char16_t buffer[8];
    // The filler shows later which elements the query wrote.
    for (char16_t& c : buffer) c = u'#';
    value.Buffer = buffer;
    value.Length = 0;
    value.MaximumLength = 8;  // four characters, no room for the NUL
    EXPECT_EQ(nt::RtlQueryEnvironmentVariable_U(nullptr, &name, &value), nt::STATUS_SUCCESS);
    // Length is in bytes and leaves out the terminator: four characters make 8.
    EXPECT_EQ(value.Length, 8);
    EXPECT_EQ(std::u16string(buffer, 4), u"abcd");
    // The fifth element is untouched, so no NUL was stored beyond the stated maximum. A caller has
    // to go by Length and must not scan for a terminator.
    EXPECT_EQ(buffer[4], u'#');
    // Six bytes hold three characters, one too few. The query then fails but still sets Length to
    // the 8 bytes the value needs, again without a terminator.
    value.MaximumLength = 6;
    EXPECT_EQ(nt::RtlQueryEnvironmentVariable_U(nullptr, &name, &value),
              nt::STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(value.Length, 8);
    // Removing the variable cleans up and also sets up the last case, where a missing variable has
    // a status of its own.
    qxtest::SetProcessVariable("QX_FIDELITY_VALUE", nullptr);
    EXPECT_EQ(nt::RtlQueryEnvironmentVariable_U(nullptr, &name, &value),
              nt::STATUS_VARIABLE_NOT_FOUND);
}

#if defined(_WIN32)
// The Windows build's equivalent of the POSIX name round trip: a name outside
// ASCII and the BMP comes back from a query as it was created.
TEST_F(Fidelity, WindowsOnly_UnicodeNamesRoundTrip) {
    // The literal is split because a hex escape takes every hex digit that follows it: written in
    // one piece, the letter e would become part of the escape before it. The last escaped
    // character takes four bytes in UTF-8 and so needs a surrogate pair in UTF-16.
    const std::string name =
        "Gr\xC3\xBC\xC3\x9F"
        "e-\xE6\x97\xA5-\xF0\x9F\x98\x80.txt";
    WriteFixture(name, "u");
    FindData data = {};
    FileSystemHandle find = INVALID_HANDLE;
    // The pattern uses only the ASCII start of the name, so the rest has to come from the
    // directory itself.
    ASSERT_EQ(fs_->FindFirstFileW(W("Gr*").c_str(), &data, &find), S_OK);
    fs_->FindClose(find);
    EXPECT_EQ(std::u16string(data.fileName), qxtest::stdfs::u8path(name).u16string());
    nt::HANDLE handle = 0;
    // Opening by the name just returned proves that it leads back to the file, beyond comparing
    // equal as text.
    ASSERT_EQ(Open(W() + u"\\" + data.fileName, nt::GENERIC_READ, 7, nt::FILE_OPEN, &handle),
              nt::STATUS_SUCCESS);
    nt::ZwClose(handle);
}

// Drive letters under Wine: Z: is the Unix root; an unmapped letter is no path.
TEST_F(Fidelity, WindowsOnly_DriveLettersMapThroughThePrefix) {
    nt::HANDLE handle = 0;
    // An unknown drive counts as a missing path and not as a missing file, although the directory
    // below it does not exist either.
    EXPECT_EQ(Open(u"Q:\\nothing\\here", nt::GENERIC_READ, 7, nt::FILE_OPEN, &handle),
              nt::STATUS_OBJECT_PATH_NOT_FOUND);
}
#else
// Every Linux name, valid UTF-8 or not, survives the way through UTF-16.
TEST_F(Fidelity, PosixOnly_NamesThatAreNotUtf8RoundTrip) {
    // The bytes FF and FE never occur in UTF-8, and C3 announces a second byte that "(" cannot be.
    // The ordinary characters between them must come through unchanged.
    const std::string name = "bad-\xFF\xFE-\xC3(.bin";
    WriteFixture(name, "b");
    FindData data = {};
    FileSystemHandle find = INVALID_HANDLE;
    ASSERT_EQ(fs_->FindFirstFileW(W("bad-*").c_str(), &data, &find), S_OK);
    fs_->FindClose(find);
    // A byte that cannot be decoded becomes 0xDC00 plus its value, so FF turns into 0xDCFF. Valid
    // UTF-8 never yields such a lone low surrogate, and that makes the way back unambiguous.
    EXPECT_EQ(data.fileName[4], 0xDCFF);
    EXPECT_EQ(data.fileName[5], 0xDCFE);
    FileSystemHandle file = INVALID_HANDLE;
    // The returned name is used to open the file, which works only if the surrogates turn back
    // into the exact bytes on disk.
    ASSERT_EQ(fs_->CreateFileW((W() + u"/" + data.fileName).c_str(), GENERIC_READ, 1, nullptr,
                               OPEN_EXISTING, 0, 0, &file),
              S_OK);
    char byte = 0;
    uint32_t read = 0;
    EXPECT_EQ(fs_->ReadFile(file, &byte, 1, &read, nullptr), S_OK);
    EXPECT_EQ(byte, 'b');
    fs_->CloseHandle(file);
    FindDataA narrow = {};
    ASSERT_EQ(fs_->FindFirstFileA(A("bad-*").c_str(), &narrow, &find), S_OK);
    fs_->FindClose(find);
    // The narrow form must return the original bytes, with no replacement characters for the
    // invalid ones.
    EXPECT_EQ(std::string(narrow.fileName), name);
}

// A drive letter stands for the directory its QX_DRIVE_<letter> variable
// names; without the variable the drive does not exist.
TEST_F(Fidelity, PosixOnly_DriveLettersMapThroughTheEnvironment) {
    WriteFixture("on-q.txt", "q");
    setenv("QX_DRIVE_Q", A().c_str(), 1);
    uint32_t attributes = 0;
    // Neither the case of the drive letter nor that of the file name matters, and both kinds of
    // slash work.
    EXPECT_EQ(fs_->GetFileAttributesW(u"q:\\ON-Q.TXT", &attributes), S_OK);
    EXPECT_EQ(fs_->GetFileAttributesW(u"Q:/on-q.txt", &attributes), S_OK);
    // The change counts from the very next call, so a mapping used a moment ago must not be
    // remembered. The file itself is still there, yet the answer is a missing path.
    unsetenv("QX_DRIVE_Q");
    EXPECT_EQ(fs_->GetFileAttributesW(u"Q:\\on-q.txt", &attributes), HR_PATH_NOT_FOUND);
}

// The native name of a POSIX path converts back to the same path.
TEST_F(Fidelity, PosixOnly_PosixPathsBecomeUnixNativeNames) {
    // The usual clean-up applies under the unix prefix as well: x and ".." cancel and the doubled
    // slash collapses.
    Name absolute(u"/tmp/x/../y//z");
    EXPECT_EQ(absolute.Text(), u"\\??\\unix\\tmp\\y\\z");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    Name relative(u"rel\\file");
    std::u16string expected = u"\\??\\unix";
    // Builds the expected name from the working directory, since a relative path counts from
    // there. Widening one byte at a time is right for an ASCII directory name.
    for (const char* c = cwd; *c; ++c) expected += *c == '/' ? u'\\' : static_cast<char16_t>(*c);
    EXPECT_EQ(relative.Text(), expected + u"\\rel\\file");
}
#endif

}  // namespace

namespace {

TEST_F(Fidelity, FileTimesKeepTheirHundredNanosecondTicks) {
    WriteFixture("t", "t");
    nt::HANDLE handle = 0;
    // The query needs the right to read attributes and the update the right to write them; no
    // access to the data is requested.
    ASSERT_EQ(Open(W("t"), nt::FILE_READ_ATTRIBUTES | nt::FILE_WRITE_ATTRIBUTES, 7, nt::FILE_OPEN,
                   &handle),
              nt::STATUS_SUCCESS);
    // The fields left at zero, among them the creation time and the attributes, mean "leave as it
    // is" to this call.
    nt::FILE_BASIC_INFORMATION basic = {};
    // 2021-03-04 05:06:07.1234567 UTC, and a time before 1970.
    basic.LastWriteTime = 132593703671234567LL;
    // The final 1 is a single tick of 100 ns, which coarser storage would lose. Counted from 1970
    // this time is -1644473600 seconds plus one tick, so splitting it into seconds and a remainder
    // must round down and not towards zero.
    basic.LastAccessTime = 100000000000000001LL;
    nt::IO_STATUS_BLOCK io = {};
    ASSERT_EQ(
        nt::ZwSetInformationFile(handle, &io, &basic, sizeof(basic), nt::FileBasicInformation),
        nt::STATUS_SUCCESS);
    // A second, zeroed record receives the answer, so the values compared come from the file and
    // not from the record that was sent.
    nt::FILE_BASIC_INFORMATION read = {};
    ASSERT_EQ(
        nt::ZwQueryInformationFile(handle, &io, &read, sizeof(read), nt::FileBasicInformation),
        nt::STATUS_SUCCESS);
    EXPECT_EQ(read.LastWriteTime, basic.LastWriteTime);
    EXPECT_EQ(read.LastAccessTime, basic.LastAccessTime);
    nt::ZwClose(handle);
}

TEST_F(NativeFs, AnAFormStringTooLongToConvertFailsBeforeAnyCall) {
    const std::string path(40000, 'x');  // 80000 bytes as UTF-16: more than a native string holds
    // A marker: it is still there afterwards only if the call failed without storing a handle.
    FileSystemHandle handle = 0x66;
    EXPECT_EQ(
        fs_->CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, 0, &handle),
        E_INVALIDARG);
    EXPECT_EQ(handle, 0x66u);
    // The too-long path is the second argument this time. The source was never created, so
    // anything but E_INVALIDARG would mean that the copy had begun before both names were
    // converted.
    EXPECT_EQ(fs_->CopyFileA(A("a").c_str(), path.c_str(), 0), E_INVALIDARG);
}

}  // namespace

namespace {

TEST_F(Fidelity, AQueryForManyEntriesChainsThemAsOneAtATimeWould) {
    for (const char* name : {"one", "two", "three", "four"}) WriteFixture(name, "");
    nt::HANDLE directory = 0;
    ASSERT_EQ(Open(W() + u"\\", nt::FILE_LIST_DIRECTORY, 7, nt::FILE_OPEN, &directory, 0x40,
                   nt::FILE_DIRECTORY_FILE | nt::FILE_SYNCHRONOUS_IO_NONALERT),
              nt::STATUS_SUCCESS);
    alignas(8) uint8_t buffer[4096];
    nt::IO_STATUS_BLOCK io = {};
    // A 0 before the expression asks for as many entries as fit, and the null expression lets
    // every name through.
    ASSERT_EQ(nt::ZwQueryDirectoryFile(directory, 0, nullptr, nullptr, &io, buffer, sizeof(buffer),
                                       nt::FileDirectoryInformation, 0, nullptr, 1),
              nt::STATUS_SUCCESS);
    std::vector<std::u16string> names;
    // Each offset counts from the start of its own entry, and 0 marks the last one, so the name
    // has to be taken before the loop may stop.
    for (size_t offset = 0;;) {
        auto* entry = reinterpret_cast<nt::FILE_DIRECTORY_INFORMATION*>(buffer + offset);
        names.emplace_back(entry->FileName, entry->FileNameLength / 2);
        // Steps in multiples of 8 keep the 64-bit fields of every entry aligned, given that the
        // buffer itself is.
        EXPECT_EQ(entry->NextEntryOffset % 8, 0u);
        if (!entry->NextEntryOffset) break;
        offset += entry->NextEntryOffset;
    }
    // Only the number is checked, which leaves the order of the names open.
    EXPECT_EQ(names.size(), 6u);  // ".", ".." and the four files
    EXPECT_LE(io.Information, sizeof(buffer));
    // The first reply held everything, so continuing the scan finds nothing more and must not
    // start over.
    EXPECT_EQ(nt::ZwQueryDirectoryFile(directory, 0, nullptr, nullptr, &io, buffer, sizeof(buffer),
                                       nt::FileDirectoryInformation, 0, nullptr, 0),
              nt::STATUS_NO_MORE_FILES);
    nt::ZwClose(directory);
}

}  // namespace
