// FileStream over the native file system: the stream operations and their
// refusals, the mode table, reopening (SetMode, Rename), Delete, the
// read-only attribute and temporary files.
#include "disk_fixtures.h"

#if !defined(_WIN32)
#include "platform/posix/heap_testing.h"
#endif

namespace streamtest {
namespace {

using qx::InterfaceRef;

// Mode bits, named briefly for the tables below. They differ from the state bits GetState returns,
// where input is 1, output is 2 and modified is 0x100.
constexpr uint32_t READ = qx::STREAM_MODE_INPUT;
constexpr uint32_t WRITE = qx::STREAM_MODE_OUTPUT;
constexpr uint32_t READ_WRITE = READ | WRITE;
constexpr uint32_t CREATE = qx::STREAM_MODE_CREATE;
constexpr uint32_t KEEP = qx::STREAM_MODE_KEEP;
constexpr uint32_t TEMPORARY = qx::STREAM_MODE_TEMPORARY;

// Fixture helpers that check each call's result and join the 32-bit halves, so tests can compare
// plain 64-bit positions and sizes.
class FileStreamTest : public DiskTest {
protected:
    uint64_t Position(qx::IFileStream* stream) {
        // The high half starts at 7 so that a call which fails to store it gives a visibly wrong
        // result. It is widened before the shift, because shifting a 32-bit value by 32 is
        // undefined.
        uint32_t low = 0, high = 7;
        EXPECT_EQ(stream->GetPosition(&low, &high), qx::S_OK);
        return uint64_t{high} << 32 | low;
    }
    uint64_t Size(qx::IFileStream* stream) {
        uint32_t low = 0, high = 7;
        EXPECT_EQ(stream->GetSize(&low, &high), qx::S_OK);
        return uint64_t{high} << 32 | low;
    }
    // Makes a single Read and trims the buffer to the count returned, so a short read appears as a
    // shorter vector.
    std::vector<uint8_t> ReadAll(qx::IFileStream* stream, uint32_t count) {
        std::vector<uint8_t> bytes(count);
        uint32_t read = 0;
        EXPECT_EQ(stream->Read(bytes.data(), count, &read), qx::S_OK);
        bytes.resize(read);
        return bytes;
    }
    // Another opener of the file that lets others read only.
    qx::FileSystemHandle LockAgainstWriters(const std::string& name) {
        // Sharing only reads makes a later open for writing fail with a sharing violation for as
        // long as this handle is open. The caller has to close it.
        qx::FileSystemHandle handle = qx::INVALID_HANDLE;
        EXPECT_EQ(
            fs_->CreateFileA(Path(name).c_str(), qx::GENERIC_READ, qx::FILE_SHARE_READ, nullptr,
                             qx::OPEN_EXISTING, qx::FILE_ATTRIBUTE_NORMAL, 0, &handle),
            qx::S_OK);
        return handle;
    }
};

TEST_F(FileStreamTest, ZeroCountsSucceedWithNullBuffersButOnlyWithAFile) {
    InterfaceRef<qx::IFileStream> stream = NewStream();
    // The start value shows that Read clears the count even when it fails for want of a file.
    uint32_t count = 99;
    EXPECT_EQ(stream->Read(nullptr, 0, &count), qx::E_HANDLE);
    EXPECT_EQ(count, 0u);
    // The missing file is reported before the zero count is accepted as nothing to do.
    EXPECT_EQ(stream->Write(nullptr, 0, nullptr), qx::E_HANDLE);
    ASSERT_EQ(Open(stream.Get(), "a.bin", READ_WRITE | CREATE), qx::S_OK);
    EXPECT_EQ(stream->Read(nullptr, 0, &count), qx::S_OK);
    EXPECT_EQ(stream->Write(nullptr, 0, nullptr), qx::S_OK);
    // A null buffer is refused only when bytes are wanted, and reading and writing report
    // different errors.
    EXPECT_EQ(stream->Read(nullptr, 4, nullptr), qx::HR_NOACCESS);
    EXPECT_EQ(stream->Write(nullptr, 4, nullptr), qx::HR_INVALID_USER_BUFFER);
    // These are Win32 errors 998 (0x3E6) and 1784 (0x6F8) in HRESULT form.
    EXPECT_EQ(static_cast<uint32_t>(qx::HR_NOACCESS), 0x800703E6u);
    EXPECT_EQ(static_cast<uint32_t>(qx::HR_INVALID_USER_BUFFER), 0x800706F8u);
}

TEST_F(FileStreamTest, WithoutAFileTheOtherOperationsAreUnexpected) {
    InterfaceRef<qx::IFileStream> stream = NewStream();
    uint32_t low = 0;
    // Unlike Read and Write, which answer E_HANDLE, these calls answer E_UNEXPECTED when no file
    // is open.
    EXPECT_EQ(stream->Flush(), qx::E_UNEXPECTED);
    EXPECT_EQ(stream->Seek(0, nullptr, 0), qx::E_UNEXPECTED);
    EXPECT_EQ(stream->GetPosition(&low, nullptr), qx::E_UNEXPECTED);
    EXPECT_EQ(stream->GetSize(&low, nullptr), qx::E_UNEXPECTED);
    EXPECT_EQ(stream->SetSize(0, nullptr), qx::E_UNEXPECTED);
    InterfaceRef<qx::IFileStreamControl> control = Control(stream.Get());
    const qx::PathRecord name = {qx::PATH_KIND_MULTIBYTE, 0, "x"};
    EXPECT_EQ(control->SetMode(READ), qx::E_UNEXPECTED) << "no stored path";
    EXPECT_EQ(control->Delete(), qx::E_UNEXPECTED);
    EXPECT_EQ(control->Rename(&name), qx::E_UNEXPECTED);
    // Closing a stream that has nothing open is not an error.
    EXPECT_EQ(control->Close(), qx::S_OK);
}

TEST_F(FileStreamTest, ReadWriteSeekAndSizeRoundTrip) {
    InterfaceRef<qx::IFileStream> stream = NewStream();
    ASSERT_EQ(Open(stream.Get(), "a.bin", READ_WRITE | CREATE), qx::S_OK);
    EXPECT_EQ(stream->GetState(), qx::STREAM_STATE_INPUT | qx::STREAM_STATE_OUTPUT);
    const std::vector<uint8_t> data = Pattern(1000);
    uint32_t written = 0;
    ASSERT_EQ(stream->Write(data.data(), 1000, &written), qx::S_OK);
    EXPECT_EQ(written, 1000u);
    EXPECT_EQ(stream->GetState() & qx::STREAM_STATE_MODIFIED, qx::STREAM_STATE_MODIFIED);
    EXPECT_EQ(Position(stream.Get()), 1000u);
    ASSERT_EQ(stream->Seek(100, nullptr, qx::STREAM_SEEK_SET), qx::S_OK);
    EXPECT_EQ(ReadAll(stream.Get(), 50),
              std::vector<uint8_t>(data.begin() + 100, data.begin() + 150));
    uint8_t byte = 0;
    // The previous read of 50 bytes from offset 100 left the position at 150, so this one byte
    // must be data[150].
    ASSERT_EQ(stream->Read(&byte, 1, nullptr), qx::S_OK) << "the count is optional";
    EXPECT_EQ(byte, data[150]);
    // The position was 151, inside the new size, and SetSize still moves it to the end. Code that
    // goes on reading or writing after a resize must seek first.
    ASSERT_EQ(stream->SetSize(600, nullptr), qx::S_OK);
    EXPECT_EQ(Position(stream.Get()), 600u) << "left at the new end";
    EXPECT_EQ(Size(stream.Get()), 600u);
    ASSERT_EQ(stream->Flush(), qx::S_OK);
    InterfaceRef<qx::IFileStreamControl> control = Control(stream.Get());
    // Closing clears the whole state, the modified bit included, and comes before the file's bytes
    // are compared.
    ASSERT_EQ(control->Close(), qx::S_OK);
    EXPECT_EQ(stream->GetState(), 0u);
    EXPECT_EQ(FileBytes("a.bin"), std::vector<uint8_t>(data.begin(), data.begin() + 600));
}

TEST_F(FileStreamTest, SeekDistancesAreSignedAndHighPartsMakeThemSixtyFourBits) {
    MakeFile("a.bin", Pattern(100));
    InterfaceRef<qx::IFileStream> stream = NewStream();
    ASSERT_EQ(Open(stream.Get(), "a.bin", READ_WRITE), qx::S_OK);
    // Without a high part the low part is a signed distance: 100 - 10 gives 90, then 90 - 5 gives
    // 85.
    ASSERT_EQ(stream->Seek(-10, nullptr, qx::STREAM_SEEK_END), qx::S_OK);
    EXPECT_EQ(Position(stream.Get()), 90u);
    ASSERT_EQ(stream->Seek(-5, nullptr, qx::STREAM_SEEK_CUR), qx::S_OK);
    EXPECT_EQ(Position(stream.Get()), 85u);
    // Taken as signed this is -2^31 from the start, a target before the file begins. The failed
    // seek must leave the position at 85.
    EXPECT_LT(stream->Seek(static_cast<int32_t>(0x80000000u), nullptr, qx::STREAM_SEEK_SET), 0)
        << "0x80000000 alone is a negative distance";
    EXPECT_EQ(Position(stream.Get()), 85u);
    // With a high part present, the low part is just the lower 32 bits of a signed 64-bit
    // distance. A high part of zero therefore turns 0x80000000 into a positive offset.
    const uint32_t zero = 0, one = 1, minusOne = 0xFFFFFFFFu;
    const struct {
        int32_t low;
        const uint32_t* high;
        uint32_t method;
        uint64_t position;
    } moves[] = {
        {3, &zero, qx::STREAM_SEEK_SET, 3},
        {3, &one, qx::STREAM_SEEK_SET, 0x100000003ull},
        {-2, &minusOne, qx::STREAM_SEEK_CUR, 0x100000001ull},
        {static_cast<int32_t>(0x80000000u), &zero, qx::STREAM_SEEK_SET, 0x80000000u},
    };
    // The rows run in order, because the third is relative: its halves form -2, which takes
    // 0x100000003 back to 0x100000001. All targets lie past the 100 bytes of the file, except the
    // first.
    for (const auto& m : moves) {
        ASSERT_EQ(stream->Seek(m.low, m.high, m.method), qx::S_OK) << m.position;
        EXPECT_EQ(Position(stream.Get()), m.position);
    }
    // The halves make 2^32 + 16. The file is then cut back to 100 bytes, and its first contents
    // must have survived both changes.
    ASSERT_EQ(stream->SetSize(16, &one), qx::S_OK);
    EXPECT_EQ(Size(stream.Get()), 0x100000010ull);
    EXPECT_EQ(Position(stream.Get()), 0x100000010ull) << "left at the new end";
    ASSERT_EQ(stream->SetSize(100, &zero), qx::S_OK);
    EXPECT_EQ(Size(stream.Get()), 100u);
    EXPECT_EQ(FileBytes("a.bin"), Pattern(100));
}

TEST_F(FileStreamTest, SizeOfAFiveGigabyteFileReportsBothHalves) {
    qx::FileSystemHandle handle = qx::INVALID_HANDLE;
    ASSERT_EQ(fs_->CreateFileA(Path("big.bin").c_str(), qx::GENERIC_WRITE, 0, nullptr,
                               qx::CREATE_ALWAYS, qx::FILE_ATTRIBUTE_NORMAL, 0, &handle),
              qx::S_OK);
    // Low half 0x40000000 and high half 1 make 0x140000000, which is 5 * 2^30. Setting the end of
    // file there gives the size without writing any data.
    ASSERT_EQ(fs_->SetFilePointerEx(handle, 0x40000000u, 1, nullptr, qx::FILE_BEGIN), qx::S_OK);
    ASSERT_EQ(fs_->SetEndOfFile(handle), qx::S_OK);
    // The handle was opened with no sharing, so it must be closed before the stream can open the
    // file.
    ASSERT_EQ(fs_->CloseHandle(handle), qx::S_OK);
    InterfaceRef<qx::IFileStream> stream = NewStream();
    ASSERT_EQ(Open(stream.Get(), "big.bin", READ), qx::S_OK);
    EXPECT_EQ(Size(stream.Get()), 5ull << 30);
}

TEST_F(FileStreamTest, ModeWordsMapToAccessAndDisposition) {
    // A file of 300 bytes tells the outcomes apart: 300 afterwards means the contents were kept, 0
    // means the file was truncated or newly made.
    const std::vector<uint8_t> old = Pattern(300);
    // CREATE allows a missing file to be made and, without KEEP, empties an existing one. A mode
    // without any access bit opens for input, hence state 1 for mode 0.
    const struct {
        uint32_t mode;
        bool fileExists;
        HRESULT opened;
        uint32_t state;
        size_t sizeAfter;
    } cases[] = {
        {READ_WRITE | CREATE, true, qx::S_OK, 3, 0},           // 0x302 truncates
        {READ_WRITE | CREATE | KEEP, true, qx::S_OK, 3, 300},  // 0x303 keeps
        {READ_WRITE | CREATE | KEEP, false, qx::S_OK, 3, 0},   // 0x303 creates
        {READ_WRITE, true, qx::S_OK, 3, 300},
        {READ_WRITE, false, qx::HR_FILE_NOT_FOUND, 0, 0},  // 0x300 needs the file
        {READ, true, qx::S_OK, 1, 300},
        {0, true, qx::S_OK, 1, 300},
        {WRITE, true, qx::S_OK, 2, 300},
        {WRITE | KEEP, false, qx::HR_FILE_NOT_FOUND, 0, 0},  // KEEP alone opens existing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "mode 0x" << std::hex << c.mode << " exists " << c.fileExists);
        // Clears what the previous row left, so that fileExists alone decides whether the file is
        // there.
        std::remove(Path("m.bin").c_str());
        if (c.fileExists) MakeFile("m.bin", old);
        InterfaceRef<qx::IFileStream> stream = NewStream();
        EXPECT_EQ(Open(stream.Get(), "m.bin", c.mode), c.opened);
        EXPECT_EQ(stream->GetState(), c.state);
        // The stream is released before the file is measured; rows whose open failed have no file
        // to measure.
        stream.Reset();
        if (qx::Succeeded(c.opened)) {
            EXPECT_EQ(FileBytes("m.bin").size(), c.sizeAfter);
        }
    }
}

TEST_F(FileStreamTest, WidePathsUseTheWideCalls) {
    InterfaceRef<qx::IFileStream> stream = NewStream();
    ASSERT_EQ(OpenWide(stream.Get(), "wide.bin", READ_WRITE | CREATE), qx::S_OK);
    // The bag keeps the path in the width it was opened with, here as a wide string.
    const qx::PROPVARIANT* path = qxhost::GetProperty(stream.Get(), qx::PROP_FILE_PATH);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->vt, qx::VT_LPWSTR);
    EXPECT_EQ(std::u16string(path->pwszVal), WidePath("wide.bin"));
    // The secondary name is present in the bag but holds a null string, so readers of it must
    // check the pointer as well as the type.
    const qx::PROPVARIANT* secondary = qxhost::GetProperty(stream.Get(), qx::PROP_SECONDARY_NAME);
    ASSERT_NE(secondary, nullptr);
    EXPECT_EQ(secondary->vt, qx::VT_LPSTR);
    EXPECT_EQ(secondary->pszVal, nullptr);
    stream.Reset();
    EXPECT_TRUE(FileExists("wide.bin"));
}

TEST_F(FileStreamTest, OpenNeedsAFileSystemInterfaceValueAndAPath) {
    InterfaceRef<qx::IFileStream> stream;
    // Created straight from the library, so its bag has no file system yet. The steps below then
    // supply a wrong type, a wrong object and finally a usable one.
    ASSERT_EQ(qxhost::CreateLibraryObject(host_.Get(), qx::CLSID_FileStream, stream), qx::S_OK);
    EXPECT_EQ(Open(stream.Get(), "a.bin", READ_WRITE | CREATE), qx::HR_NOT_FOUND)
        << "the bag's failure, unchanged";
    // A non-interface value is never taken for an interface pointer.
    qx::PROPVARIANT number = {};
    number.vt = qx::VT_UI4;
    // The number carries the address of a real file system, so only the type tag shows that it is
    // not an interface. Code that looked at the bits alone would appear to work.
    number.uhVal = reinterpret_cast<uintptr_t>(fs_.Get());
    InterfaceRef<qx::IHostPropertyBag> bag;
    ASSERT_EQ(qxhost::Query(stream.Get(), bag), qx::S_OK);
    ASSERT_EQ(bag->SetProperty(qx::PROP_FILE_SYSTEM, &number), qx::S_OK);
    EXPECT_EQ(Open(stream.Get(), "a.bin", READ_WRITE | CREATE), qx::E_INVALIDARG);
    ASSERT_EQ(qxhost::SetInterfaceProperty(stream.Get(), qx::PROP_FILE_SYSTEM, host_.Get()),
              qx::S_OK);
    EXPECT_EQ(Open(stream.Get(), "a.bin", READ_WRITE | CREATE), qx::E_INVALIDARG)
        << "an object without IFileSystem";
    ASSERT_EQ(qxhost::SetInterfaceProperty(stream.Get(), qx::PROP_FILE_SYSTEM, fs_.Get()),
              qx::S_OK);
    InterfaceRef<qx::IFileStreamOpen> opener;
    ASSERT_EQ(qxhost::Query(stream.Get(), opener), qx::S_OK);
    // With the file system now in place, the missing text is the only reason left for the open to
    // fail.
    const qx::PathRecord noText = {qx::PATH_KIND_MULTIBYTE, 0, nullptr};
    EXPECT_EQ(opener->Open(&noText, READ), qx::E_UNEXPECTED);
    // None of the failed opens may have created the file, although three of them asked for CREATE.
    EXPECT_FALSE(FileExists("a.bin"));
}

TEST_F(FileStreamTest, ReadOnlyBitIsClearedForOutputAndAlwaysPutBack) {
    // The bit has to come back on both ways out: through an explicit Close and through the last
    // release of a stream still open.
    for (const bool closeFirst : {true, false}) {
        SCOPED_TRACE(closeFirst ? "Close" : "final release");
        MakeFile("ro.bin", Pattern(10));
        SetReadOnly("ro.bin", true);
        InterfaceRef<qx::IFileStream> stream = NewStream();
        ASSERT_EQ(Open(stream.Get(), "ro.bin", READ_WRITE), qx::S_OK);
        // The bit is off on disk while the stream is open for output, which other programs can
        // see.
        EXPECT_EQ(Attributes("ro.bin") & qx::FILE_ATTRIBUTE_READONLY, 0u);
        ASSERT_EQ(stream->Write("x", 1, nullptr), qx::S_OK);
        if (closeFirst) {
            ASSERT_EQ(Control(stream.Get())->Close(), qx::S_OK);
        }
        stream.Reset();
        EXPECT_EQ(Attributes("ro.bin") & qx::FILE_ATTRIBUTE_READONLY, qx::FILE_ATTRIBUTE_READONLY);
        EXPECT_EQ(FileBytes("ro.bin")[0], 'x');
        // Made writable again so that the next pass can recreate the file.
        SetReadOnly("ro.bin", false);
    }
}

TEST_F(FileStreamTest, ReadOnlyBitSurvivesReopeningAndAFailedOpen) {
    MakeFile("ro.bin", Pattern(10));
    SetReadOnly("ro.bin", true);
    InterfaceRef<qx::IFileStream> stream = NewStream();
    ASSERT_EQ(Open(stream.Get(), "ro.bin", READ_WRITE), qx::S_OK);
    InterfaceRef<qx::IFileStreamControl> control = Control(stream.Get());
    // Each SetMode here reopens the file. If a reopen saved the attributes it finds while the bit
    // is cleared, the final Close would put back a file that is no longer read-only.
    ASSERT_EQ(control->SetMode(READ), qx::S_OK) << "a reopen must not save the cleared bits";
    ASSERT_EQ(control->SetMode(READ_WRITE), qx::S_OK);
    ASSERT_EQ(control->Close(), qx::S_OK);
    EXPECT_EQ(Attributes("ro.bin") & qx::FILE_ATTRIBUTE_READONLY, qx::FILE_ATTRIBUTE_READONLY);

    // Another opener keeps writers out: the open fails after the bit was cleared.
    const qx::FileSystemHandle other = LockAgainstWriters("ro.bin");
    // The failing open has to undo its own change, as no later Close will do so for a file that
    // was never opened.
    EXPECT_EQ(Open(stream.Get(), "ro.bin", READ_WRITE), qx::HR_SHARING_VIOLATION);
    EXPECT_EQ(Attributes("ro.bin") & qx::FILE_ATTRIBUTE_READONLY, qx::FILE_ATTRIBUTE_READONLY);
    fs_->CloseHandle(other);
}

TEST_F(FileStreamTest, SetModeZeroClearsOnlyTheModifiedBit) {
    InterfaceRef<qx::IFileStream> stream = NewStream();
    ASSERT_EQ(Open(stream.Get(), "a.bin", READ_WRITE | CREATE), qx::S_OK);
    ASSERT_EQ(stream->Write("abcdef", 6, nullptr), qx::S_OK);
    // 0x103 is input (1), output (2) and modified (0x100).
    EXPECT_EQ(stream->GetState(), 0x103u);
    InterfaceRef<qx::IFileStreamControl> control = Control(stream.Get());
    // On an open stream a mode of 0 only resets the modified mark; the file stays open and its
    // position stays at 6.
    ASSERT_EQ(control->SetMode(0), qx::S_OK);
    EXPECT_EQ(stream->GetState(), 0x3u);
    EXPECT_EQ(Position(stream.Get()), 6u) << "no reopen";
}

TEST_F(FileStreamTest, ReopeningNeverTruncates) {
    InterfaceRef<qx::IFileStream> stream = NewStream();
    ASSERT_EQ(Open(stream.Get(), "a.bin", READ_WRITE | CREATE), qx::S_OK);
    ASSERT_EQ(stream->Write("abcdef", 6, nullptr), qx::S_OK);
    InterfaceRef<qx::IFileStreamControl> control = Control(stream.Get());
    ASSERT_EQ(control->Close(), qx::S_OK);
    // The stored mode holds CREATE without KEEP, which empties an existing file in a first open. A
    // reopen must not apply that, or the six bytes just written would be lost.
    ASSERT_EQ(control->SetMode(0), qx::S_OK) << "reopens the closed stream with its mode";
    EXPECT_EQ(Size(stream.Get()), 6u);
    // The same holds when the caller passes CREATE to SetMode explicitly.
    ASSERT_EQ(control->SetMode(READ | CREATE), qx::S_OK);
    EXPECT_EQ(Size(stream.Get()), 6u);
    EXPECT_EQ(stream->GetState(), qx::STREAM_STATE_INPUT);
}

TEST_F(FileStreamTest, SetModeFallsBackToTheOldModeAtTheSamePosition) {
    MakeFile("a.bin", Pattern(100));
    InterfaceRef<qx::IFileStream> stream = NewStream();
    ASSERT_EQ(Open(stream.Get(), "a.bin", READ), qx::S_OK);
    // A position other than 0 shows whether the reopen restores it, since a freshly opened file
    // starts at 0.
    ASSERT_EQ(stream->Seek(42, nullptr, qx::STREAM_SEEK_SET), qx::S_OK);
    const qx::FileSystemHandle other = LockAgainstWriters("a.bin");
    InterfaceRef<qx::IFileStreamControl> control = Control(stream.Get());
    // The caller still gets the error, though the stream is usable again in its old mode. A
    // failure here does not mean the stream is closed.
    EXPECT_EQ(control->SetMode(READ_WRITE), qx::HR_SHARING_VIOLATION);
    EXPECT_EQ(stream->GetState(), qx::STREAM_STATE_INPUT) << "open again with the old mode";
    EXPECT_EQ(Position(stream.Get()), 42u);
    fs_->CloseHandle(other);
    // With the other opener gone the same request succeeds, again at position 42.
    ASSERT_EQ(control->SetMode(READ_WRITE), qx::S_OK);
    EXPECT_EQ(Position(stream.Get()), 42u);
    EXPECT_EQ(stream->GetState(), qx::STREAM_STATE_INPUT | qx::STREAM_STATE_OUTPUT);
}

TEST_F(FileStreamTest, RenameOfAnOpenStreamKeepsContentsAndPosition) {
    InterfaceRef<qx::IFileStream> stream = NewStream();
    ASSERT_EQ(Open(stream.Get(), "old.bin", READ_WRITE | CREATE), qx::S_OK);
    const std::vector<uint8_t> data = Pattern(500);
    ASSERT_EQ(stream->Write(data.data(), 500, nullptr), qx::S_OK);
    // Moved away from the end, so that the position found after the rename must have been carried
    // over on purpose.
    ASSERT_EQ(stream->Seek(123, nullptr, qx::STREAM_SEEK_SET), qx::S_OK);
    InterfaceRef<qx::IFileStreamControl> control = Control(stream.Get());
    const std::u16string wideName = WidePath("new.bin");
    // The stream was opened with a multibyte path, so the old and new names differ in width and
    // one has to be converted for the move.
    const qx::PathRecord name = {qx::PATH_KIND_WIDE, 0, wideName.c_str()};
    ASSERT_EQ(control->Rename(&name), qx::S_OK) << "a wide name for a multibyte path";
    EXPECT_EQ(Position(stream.Get()), 123u);
    EXPECT_EQ(Size(stream.Get()), 500u);
    EXPECT_FALSE(FileExists("old.bin"));
    // The stored path takes the new name's type, so later reopens go to the renamed file.
    const qx::PROPVARIANT* path = qxhost::GetProperty(stream.Get(), qx::PROP_FILE_PATH);
    EXPECT_EQ(path->vt, qx::VT_LPWSTR);
    ASSERT_EQ(control->Close(), qx::S_OK);
    EXPECT_EQ(FileBytes("new.bin"), data);

    const std::string narrowName = Path("third.bin");
    const qx::PathRecord closedName = {qx::PATH_KIND_MULTIBYTE, 0, narrowName.c_str()};
    // Here the move works from the path in the bag alone, as no file is open.
    ASSERT_EQ(control->Rename(&closedName), qx::S_OK) << "a closed stream moves too";
    EXPECT_EQ(FileBytes("third.bin"), data);
    const qx::PathRecord noText = {qx::PATH_KIND_MULTIBYTE, 0, nullptr};
    EXPECT_EQ(control->Rename(&noText), qx::E_UNEXPECTED);
}

TEST_F(FileStreamTest, FailedRenameLeavesTheStreamClosedOnItsOldPath) {
    // The target name is already in use, which makes the rename fail.
    MakeFile("taken.bin", Pattern(5));
    InterfaceRef<qx::IFileStream> stream = NewStream();
    ASSERT_EQ(Open(stream.Get(), "a.bin", READ_WRITE | CREATE), qx::S_OK);
    ASSERT_EQ(stream->Write("abc", 3, nullptr), qx::S_OK);
    InterfaceRef<qx::IFileStreamControl> control = Control(stream.Get());
    const std::string taken = Path("taken.bin");
    const qx::PathRecord name = {qx::PATH_KIND_MULTIBYTE, 0, taken.c_str()};
    EXPECT_LT(control->Rename(&name), 0);
    // The stream is closed for the move and is not opened again when the move fails. Only the two
    // open bits are tested, so the modified bit plays no part.
    EXPECT_EQ(stream->GetState() & (qx::STREAM_STATE_INPUT | qx::STREAM_STATE_OUTPUT), 0u);
    EXPECT_STREQ(qxhost::GetProperty(stream.Get(), qx::PROP_FILE_PATH)->pszVal,
                 Path("a.bin").c_str());
    // The stored path was not changed, so a mode of 0 is enough to get the stream back with its
    // old mode and its three bytes.
    ASSERT_EQ(control->SetMode(0), qx::S_OK) << "reopens the old path";
    EXPECT_EQ(Size(stream.Get()), 3u);
    EXPECT_EQ(FileBytes("taken.bin"), Pattern(5));
}

TEST_F(FileStreamTest, DeleteEndsInTheDeletedState) {
    MakeFile("a.bin", Pattern(10));
    SetReadOnly("a.bin", true);
    InterfaceRef<qx::IFileStream> stream = NewStream();
    // Opened for input only, so the read-only bit is still set on the file when Delete is called.
    ASSERT_EQ(Open(stream.Get(), "a.bin", READ), qx::S_OK);
    InterfaceRef<qx::IFileStreamControl> control = Control(stream.Get());
    ASSERT_EQ(control->Delete(), qx::S_OK) << "a read-only file is deleted too";
    // The deleted bit stands alone: nothing of the input state remains.
    EXPECT_EQ(stream->GetState(), qx::STREAM_STATE_DELETED);
    EXPECT_FALSE(FileExists("a.bin"));
    uint8_t byte;
    // After Delete the stream behaves as one without a file, as Read's E_HANDLE shows.
    EXPECT_EQ(stream->Read(&byte, 1, nullptr), qx::E_HANDLE);
    // CREATE is needed because the file is gone. Reopening may therefore create a missing file,
    // even though it never empties an existing one.
    ASSERT_EQ(control->SetMode(READ_WRITE | CREATE), qx::S_OK) << "the path stays in the bag";
    EXPECT_TRUE(FileExists("a.bin"));
}

TEST_F(FileStreamTest, TemporaryFilesGoWhenTheStreamIsDoneWithThem) {
    InterfaceRef<qx::IFileStream> stream = NewStream();
    ASSERT_EQ(Open(stream.Get(), "temp.bin", READ_WRITE | CREATE | TEMPORARY), qx::S_OK);
    InterfaceRef<qx::IFileStreamControl> control = Control(stream.Get());
    ASSERT_EQ(control->Close(), qx::S_OK);
    EXPECT_TRUE(FileExists("temp.bin")) << "Close keeps it: SetMode may reopen it";
    // Opening another file on the same stream must neither lose the pending deletion of temp.bin
    // nor pass it on to plain.bin. The test looks only after the release, so it does not fix which
    // step deletes the file.
    ASSERT_EQ(Open(stream.Get(), "plain.bin", READ_WRITE | CREATE), qx::S_OK);
    stream.Reset();
    EXPECT_FALSE(FileExists("temp.bin"));
    EXPECT_TRUE(FileExists("plain.bin")) << "a later ordinary file is not deleted";

    stream = NewStream();
    ASSERT_EQ(Open(stream.Get(), "temp2.bin", READ_WRITE | CREATE | TEMPORARY), qx::S_OK);
    // Opening the same path without TEMPORARY withdraws the pending deletion, so the release
    // leaves the file alone.
    ASSERT_EQ(Open(stream.Get(), "temp2.bin", READ_WRITE), qx::S_OK);
    stream.Reset();
    EXPECT_TRUE(FileExists("temp2.bin")) << "reopened as an ordinary file";

    stream = NewStream();
    ASSERT_EQ(Open(stream.Get(), "temp3.bin", READ_WRITE | CREATE | TEMPORARY), qx::S_OK);
    // Released while still open: the file has to be closed and then deleted without a Close call
    // from the user.
    stream.Reset();
    EXPECT_FALSE(FileExists("temp3.bin"));
}

TEST_F(FileStreamTest, InterfacesInTableOrderWithTheBagBeyond) {
    InterfaceRef<qx::IFileStream> stream = NewStream();
    InterfaceRef<qx::IFileStreamControl> control = Control(stream.Get());
    InterfaceRef<qx::IUnknown> identity;
    // COM identity: asking any interface of an object for IUnknown must give the same pointer,
    // here the one reached through IFileStream.
    ASSERT_EQ(control->QueryInterface(qx::IID_IUnknown, identity.PutVoid()), qx::S_OK);
    EXPECT_EQ(identity.Get(), static_cast<qx::IUnknown*>(stream.Get()));
    InterfaceRef<qx::IHostPropertyBag> bag;
    // The property bag must be reachable from the control interface too, not only from the
    // stream's first interface.
    EXPECT_EQ(control->QueryInterface(qx::IID_IHostPropertyBag, bag.PutVoid()), qx::S_OK);
}

#if !defined(_WIN32)
// Open, a write, a rename that converts the name and a temporary file's
// deletion, with each of their allocations failing in turn: every failure is
// reported, nothing leaks, and no file is left behind but the one renamed.
TEST_F(FileStreamTest, EveryAllocationFailureOfTheStreamIsSurvived) {
    // Built before the blocks are counted and before failures are armed, so the test's own string
    // disturbs neither.
    const std::u16string wideName = WidePath("renamed.bin");
    // Round n makes the n-th allocation fail. There is no fixed limit: the loop ends in the first
    // round that needs fewer than n allocations, so added allocations are covered without a change
    // here.
    for (uint64_t nth = 1;; ++nth) {
        SCOPED_TRACE(testing::Message() << "failing allocation " << nth);
        std::remove(Path("renamed.bin").c_str());
        // Counted before the stream exists and compared after its release, so anything the stream
        // still holds counts as a leak.
        const size_t before = LiveHeapBlocks();
        InterfaceRef<qx::IFileStream> stream = NewStream();
        // Armed only after the stream has been created, so creation itself is not among the steps
        // tested.
        qx::posix::HeapFailAllocation(nth);
        HRESULT hr = Open(stream.Get(), "a.bin", READ_WRITE | CREATE | TEMPORARY);
        if (qx::Succeeded(hr)) hr = stream->Write("abc", 3, nullptr);
        const qx::PathRecord name = {qx::PATH_KIND_WIDE, 0, wideName.c_str()};
        // Each step runs only if the one before it succeeded, so hr ends up holding the first
        // failure, or success for the whole sequence.
        if (qx::Succeeded(hr)) hr = Control(stream.Get())->Rename(&name);
        stream.Reset();
        // Noted before the call with 0 switches the failures off, which in turn comes before the
        // checks that may allocate themselves.
        const bool delivered = qx::posix::HeapFailureDelivered();
        qx::posix::HeapFailAllocation(0);
        EXPECT_EQ(LiveHeapBlocks(), before);
        // No allocation failed in this round, so the whole sequence must have succeeded. The
        // temporary mark must also have followed the file to its new name, as the release deletes
        // it there.
        if (!delivered) {
            EXPECT_EQ(hr, qx::S_OK);
            EXPECT_FALSE(FileExists("renamed.bin")) << "the temporary file went at release";
            break;
        }
        // Together with the removal at the top of the loop, this lets the next round start with
        // neither file present.
        std::remove(Path("a.bin").c_str());
    }
}
#endif

}  // namespace
}  // namespace streamtest
