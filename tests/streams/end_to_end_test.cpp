// The whole chain of a typical request: NativeFileSystem -> FileStream ->
// FileLockBytes -> CompoundFileSystem, on disk and nested (a compound file
// kept as a stream of another), and the peers reading what it wrote.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "disk_fixtures.h"
#include "support/shipped_library.h"

namespace streamtest {
namespace {

using qx::InterfaceRef;

constexpr uint32_t READ_WRITE = qx::STREAM_MODE_INPUT | qx::STREAM_MODE_OUTPUT;
constexpr uint32_t CREATE = qx::STREAM_MODE_CREATE;
// Mini sectors of 1 << 6 = 64 bytes.
constexpr uint32_t MINI_SECTOR_SHIFT = 6;
// Streams shorter than this live in the mini stream: small_ with 100 bytes does, big_ with 150000
// does not.
constexpr uint32_t MINI_STREAM_CUTOFF = 4096;

// One chain over a file of some file system; released in reverse order.
struct Chain {
    // The order of the members matters. Destruction runs backwards through them, so a Chain that
    // simply goes out of scope lets go of the compound file system first and the stream last, as
    // Release does.
    InterfaceRef<qx::IFileStream> stream;
    InterfaceRef<qx::ILockBytes> bytes;
    InterfaceRef<qx::IFileSystem> compound;

    void Release() {
        compound.Reset();
        bytes.Reset();
        stream.Reset();
    }
};

class EndToEnd : public DiskTest {
protected:
    // Opens `path` of `fs` as a stream and binds a compound file system to it:
    // a new compound file when `sectorShift` is given, else the existing one.
    void OpenChain(qx::IFileSystem* fs, const std::u16string& path, uint32_t sectorShift,
                   Chain& chain) {
        OpenChainOf(host_.Get(), fs, path, sectorShift, chain);
    }
    // Builds the chain from the file upwards, each layer over the one before. sectorShift also
    // selects the mode: nonzero creates the file and a compound file with sectors of 1 <<
    // sectorShift bytes, 0 opens what is there. The host is a parameter so that the same steps can
    // run on the classes of another library.
    void OpenChainOf(qx::IHostContext* host, qx::IFileSystem* fs, const std::u16string& path,
                     uint32_t sectorShift, Chain& chain) {
        const uint32_t mode = sectorShift ? READ_WRITE | CREATE : READ_WRITE;
        ASSERT_EQ(qxhost::OpenFileStream(host, fs, path.c_str(), mode, chain.stream), qx::S_OK);
        ASSERT_EQ(qxhost::CreateLockBytes(host, chain.stream.Get(), chain.bytes), qx::S_OK);
        ASSERT_EQ(qxhost::CreateLibraryObject(host, qx::CLSID_CompoundFileSystem, chain.compound),
                  qx::S_OK);
        InterfaceRef<qx::ICompoundFileOpen> opener;
        ASSERT_EQ(qx::QueryInto(chain.compound.Get(), qx::IID_ICompoundFileOpen, opener), qx::S_OK);
        if (sectorShift) {
            ASSERT_EQ(opener->Create(chain.bytes.Get(), 0, 0, sectorShift, MINI_SECTOR_SHIFT,
                                     MINI_STREAM_CUTOFF, 0),
                      qx::S_OK);
        } else {
            ASSERT_EQ(opener->Open(chain.bytes.Get(), 0, 0, 0), qx::S_OK);
        }
    }

    // Writes everything in a single call and closes the handle, checking each step. The
    // disposition decides what happens to an existing stream; the callers here pass CREATE_NEW.
    static void WriteStream(qx::IFileSystem* fs, const char16_t* path,
                            const std::vector<uint8_t>& bytes, uint32_t disposition) {
        qx::FileSystemHandle handle = qx::INVALID_HANDLE;
        ASSERT_EQ(fs->CreateFileW(path, qx::GENERIC_WRITE, 0, nullptr, disposition, 0, 0, &handle),
                  qx::S_OK);
        uint32_t written = 0;
        ASSERT_EQ(fs->WriteFile(handle, bytes.data(), uint32_t(bytes.size()), &written, nullptr),
                  qx::S_OK);
        EXPECT_EQ(written, bytes.size());
        ASSERT_EQ(fs->CloseHandle(handle), qx::S_OK);
    }

    // Reads a whole stream through a fresh handle, sized by what the file system reports. A failed
    // open is recorded as a test failure and yields an empty vector, so the caller's comparison
    // still runs.
    static std::vector<uint8_t> ReadStream(qx::IFileSystem* fs, const char16_t* path) {
        qx::FileSystemHandle handle = qx::INVALID_HANDLE;
        EXPECT_EQ(
            fs->CreateFileW(path, qx::GENERIC_READ, 0, nullptr, qx::OPEN_EXISTING, 0, 0, &handle),
            qx::S_OK);
        if (handle == qx::INVALID_HANDLE) return {};
        int64_t size = 0;
        EXPECT_EQ(fs->GetFileSizeEx(handle, &size), qx::S_OK);
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        uint32_t read = 0;
        // An empty stream skips the read, because an empty vector may have no buffer to pass.
        if (size) {
            EXPECT_EQ(fs->ReadFile(handle, bytes.data(), uint32_t(size), &read, nullptr), qx::S_OK);
        }
        EXPECT_EQ(read, size);
        fs->CloseHandle(handle);
        return bytes;
    }

    // A storage with a large stream and a small one (which lives in the mini stream).
    void FillDocument(qx::IFileSystem* compound) {
        // The directory has to exist before a stream can be made in it.
        ASSERT_EQ(compound->CreateDirectoryW(u"Storage", nullptr), qx::S_OK);
        WriteStream(compound, u"Storage\\Big", big_, qx::CREATE_NEW);
        WriteStream(compound, u"Small", small_, qx::CREATE_NEW);
    }
    void CheckDocument(qx::IFileSystem* compound) {
        EXPECT_EQ(ReadStream(compound, u"Storage\\Big"), big_);
        EXPECT_EQ(ReadStream(compound, u"Small"), small_);
    }

    // Spans many sectors at either size tested: 293 of 512 bytes or 37 of 4096. Different seeds
    // keep the two contents from being mistaken for each other.
    const std::vector<uint8_t> big_ = Pattern(150000, 3);
    const std::vector<uint8_t> small_ = Pattern(100, 4);
};

TEST_F(EndToEnd, CompoundFileOnDiskReadsBackThroughANewChain) {
    // Shifts 9 and 12 give sectors of 512 and 4096 bytes.
    for (const uint32_t shift : {9u, 12u}) {
        SCOPED_TRACE(testing::Message() << "sector shift " << shift);
        const std::string name = "doc" + std::to_string(shift) + ".cfs";
        Chain chain;
        OpenChain(fs_.Get(), WidePath(name), shift, chain);
        FillDocument(chain.compound.Get());
        // The whole chain is let go before the file is examined, so the bytes on disk are what a
        // finished writer leaves behind.
        chain.Release();

        const std::vector<uint8_t> disk = FileBytes(name);
        // The comparison below reads 8 bytes, so a shorter file has to stop the test here.
        ASSERT_GE(disk.size(), 8u);
        EXPECT_EQ(std::memcmp(disk.data(), "TQFS\x13\0\0\0", 8), 0) << "the library's signature";

        Chain reopened;
        // A shift of 0 opens the existing file; sector size and contents must now come from the
        // file itself.
        OpenChain(fs_.Get(), WidePath(name), 0, reopened);
        CheckDocument(reopened.compound.Get());
    }
}

// The byte array over a disk file (sparse here) reaches past 4 GiB: what is
// written at 5 GiB reads back, also through a new chain on the same file.
TEST_F(EndToEnd, ByteArrayOverADiskFileReachesPastFourGigabytes) {
    // The shift is done in 64 bits. The offset is 5368709123; cut to 32 bits it would be
    // 1073741827, so a layer that drops the high half would write at 1 GiB + 3 and the size check
    // would notice. The odd 3 keeps the offset off any block boundary.
    const uint64_t far = (uint64_t{5} << 30) + 3;
    const std::vector<uint8_t> mark = Pattern(600, 5);
    // The first pass creates the file and writes the mark; the second opens the same file without
    // CREATE and only reads.
    for (const uint32_t mode : {READ_WRITE | CREATE, READ_WRITE}) {
        InterfaceRef<qx::IFileStream> stream;
        ASSERT_EQ(qxhost::OpenFileStream(host_.Get(), fs_.Get(), WidePath("big.bin").c_str(), mode,
                                         stream),
                  qx::S_OK);
        InterfaceRef<qx::ILockBytes> bytes;
        ASSERT_EQ(qxhost::CreateLockBytes(host_.Get(), stream.Get(), bytes), qx::S_OK);
        if (mode & CREATE) {
            qx::ULONG written = 0;
            ASSERT_EQ(bytes->WriteAt(far, mark.data(), 600, &written), qx::S_OK);
            EXPECT_EQ(written, 600u);
        }
        qx::STATSTG stat;
        ASSERT_EQ(bytes->Stat(&stat, qx::STATFLAG_NONAME), qx::S_OK);
        // The size is the end of the mark, not the number of bytes written: the gap before it
        // counts.
        EXPECT_EQ(stat.size, far + 600);
        std::vector<uint8_t> back(600);
        qx::ULONG read = 0;
        ASSERT_EQ(bytes->ReadAt(far, back.data(), 600, &read), qx::S_OK);
        EXPECT_EQ(read, 600u);
        EXPECT_EQ(back, mark);
    }
}

TEST_F(EndToEnd, CompoundFileInsideAStreamOfAnotherIsChangedInPlace) {
    Chain outer;
    OpenChain(fs_.Get(), WidePath("outer.cfs"), 9, outer);
    WriteStream(outer.compound.Get(), u"Before", small_, qx::CREATE_NEW);
    {
        // The inner file is a stream of the outer compound file, so this chain must be gone before
        // the outer one is released. The enclosing block sees to that.
        Chain inner;
        OpenChain(outer.compound.Get(), u"inner.cfs", 9, inner);
        FillDocument(inner.compound.Get());
    }
    {
        Chain inner;
        OpenChain(outer.compound.Get(), u"inner.cfs", 0, inner);
        CheckDocument(inner.compound.Get());
        // In place: overwrite a range of the big stream and add a stream.
        qx::FileSystemHandle handle = qx::INVALID_HANDLE;
        // Opened directly rather than through WriteStream, which has no way to write at an offset.
        ASSERT_EQ(inner.compound->CreateFileW(u"Storage\\Big", qx::GENERIC_WRITE, 0, nullptr,
                                              qx::OPEN_EXISTING, 0, 0, &handle),
                  qx::S_OK);
        ASSERT_EQ(inner.compound->SetFilePointerEx(handle, 70000, 0, nullptr, qx::FILE_BEGIN),
                  qx::S_OK);
        // Seven characters without the terminating zero replace bytes 70000 to 70006. That is well
        // inside the stream, so its length stays the same.
        ASSERT_EQ(inner.compound->WriteFile(handle, "CHANGED", 7, nullptr, nullptr), qx::S_OK);
        inner.compound->CloseHandle(handle);
        // 9000 bytes are above the cutoff, so the nested file has to take on new ordinary sectors,
        // not just space in the mini stream.
        WriteStream(inner.compound.Get(), u"Added", Pattern(9000, 9), qx::CREATE_NEW);
    }
    // Both inner chains have ended by now. What follows reads through new objects only, so nothing
    // can be answered from the memory of the old ones.
    outer.Release();

    Chain outerAgain;
    OpenChain(fs_.Get(), WidePath("outer.cfs"), 0, outerAgain);
    EXPECT_EQ(ReadStream(outerAgain.compound.Get(), u"Before"), small_);
    // Declared after outerAgain and therefore destroyed before it, as the nested chain needs.
    Chain inner;
    OpenChain(outerAgain.compound.Get(), u"inner.cfs", 0, inner);
    // The expected stream is the original with the same seven bytes replaced, so damage on either
    // side of the overwritten range would show as well.
    std::vector<uint8_t> expected = big_;
    std::memcpy(expected.data() + 70000, "CHANGED", 7);
    EXPECT_EQ(ReadStream(inner.compound.Get(), u"Storage\\Big"), expected);
    EXPECT_EQ(ReadStream(inner.compound.Get(), u"Added"), Pattern(9000, 9));
    EXPECT_EQ(ReadStream(inner.compound.Get(), u"Small"), small_);
}

// A FileStream reaches a compound file's streams as it reaches disk files:
// rename while open, then delete.
TEST_F(EndToEnd, FileStreamRenamesAndDeletesInsideACompoundFile) {
    Chain outer;
    OpenChain(fs_.Get(), WidePath("outer.cfs"), 9, outer);
    InterfaceRef<qx::IFileStream> stream;
    ASSERT_EQ(qxhost::OpenFileStream(host_.Get(), outer.compound.Get(), u"first",
                                     READ_WRITE | CREATE, stream),
              qx::S_OK);
    ASSERT_EQ(stream->Write(big_.data(), uint32_t(big_.size()), nullptr), qx::S_OK);
    // The write left the position at the end, 150000. Moving it to 10 gives the rename a position
    // to preserve that is neither the start nor the end.
    ASSERT_EQ(stream->Seek(10, nullptr, qx::STREAM_SEEK_SET), qx::S_OK);
    InterfaceRef<qx::IFileStreamControl> control;
    ASSERT_EQ(qxhost::Query(stream.Get(), control), qx::S_OK);
    const qx::PathRecord name = {qx::PATH_KIND_WIDE, 0, u"second"};
    ASSERT_EQ(control->Rename(&name), qx::S_OK);
    uint32_t position = 0;
    ASSERT_EQ(stream->GetPosition(&position, nullptr), qx::S_OK);
    EXPECT_EQ(position, 10u);
    // Read by the new name through a second handle while the renamed stream is still open.
    EXPECT_EQ(ReadStream(outer.compound.Get(), u"second"), big_);
    ASSERT_EQ(control->Delete(), qx::S_OK);
    // Compared as a whole, not masked, so no other state flag may remain set after the delete.
    EXPECT_EQ(stream->GetState(), qx::STREAM_STATE_DELETED);
    uint32_t attributes = 0;
    EXPECT_EQ(outer.compound->GetFileAttributesW(u"second", &attributes), qx::HR_FILE_NOT_FOUND);
}

// The same chain with every class taken from the shipped binary (qx.dll under
// Wine, libqx.so natively), as a host that loads the library builds it.
TEST_F(EndToEnd, ChainOfTheShippedLibraryRoundTrips) {
    QXGetClassObjectFn shipped = qxtest::ShippedGetClassObject();
    ASSERT_NE(shipped, nullptr);
    InterfaceRef<qx::IHostContext> host;
    // The host context gets the shipped library's entry point, and the objects below are created
    // through this host instead of the fixture's host_.
    ASSERT_EQ(qxhost::CreateHostContext(shipped, host.Put()), qx::S_OK);
    // Used in place of the fixture's fs_, which was created through host_ and would mix the two
    // libraries in one chain.
    InterfaceRef<qx::IFileSystem> disk;
    ASSERT_EQ(qxhost::CreateLibraryObject(host.Get(), qx::CLSID_NativeFileSystem, disk), qx::S_OK);
    // The first pass creates the file with 4096-byte sectors, the second opens and checks it. The
    // chain is local to the loop body, so the writer is gone before the reader starts.
    for (const uint32_t shift : {12u, 0u}) {
        Chain chain;
        OpenChainOf(host.Get(), disk.Get(), WidePath("shipped.cfs"), shift, chain);
        if (shift)
            FillDocument(chain.compound.Get());
        else
            CheckDocument(chain.compound.Get());
    }
}

#if !defined(_WIN32)
// Returns what the command prints to standard output, or an empty string if it cannot be started.
// Its exit status is not looked at, so callers judge by the output.
std::string RunCommand(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    return output;
}

// The peers know only the standard signature; a copy carries it.
TEST_F(EndToEnd, PeersReadTheDiskFileWithTheStandardSignature) {
    // The tool is optional on a test machine; without it the test is skipped and not failed.
    if (std::system("command -v gsf >/dev/null 2>&1") != 0) GTEST_SKIP() << "gsf not installed";
    Chain chain;
    OpenChain(fs_.Get(), WidePath("doc.cfs"), 9, chain);
    FillDocument(chain.compound.Get());
    chain.Release();

    std::vector<uint8_t> copy = FileBytes("doc.cfs");
    const uint8_t standard[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    // Only the first 8 bytes differ from what the library wrote. The rest of the file goes to the
    // peers as it is, so they check the library's own layout.
    std::memcpy(copy.data(), standard, 8);
    MakeFile("standard.cfs", copy);
    const std::string file = Path("standard.cfs");

    // Error text is merged in so that it appears in the failure message. The commands below that
    // print contents leave it out, since their output is compared byte for byte.
    const std::string listing = RunCommand("gsf list '" + file + "' 2>&1");
    EXPECT_NE(listing.find("Big"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Small"), std::string::npos) << listing;
    // The contents as strings, because that is what RunCommand returns; the conversion keeps zero
    // bytes.
    const std::string big(big_.begin(), big_.end());
    EXPECT_EQ(RunCommand("gsf cat '" + file + "' Storage/Big"), big);
    const std::string small(small_.begin(), small_.end());
    EXPECT_EQ(RunCommand("gsf cat '" + file + "' Small"), small);

    // A second, independent reader. It writes to sys.stdout.buffer because the text layer of
    // Python's standard output does not take raw bytes. The stream's path is appended as the last
    // argument.
    const std::string olefile =
        "/usr/bin/python3 -c 'import olefile,sys; o=olefile.OleFileIO(sys.argv[1]); "
        "sys.stdout.buffer.write(o.openstream(sys.argv[2]).read())' '" +
        file + "' ";
    EXPECT_EQ(RunCommand(olefile + "Storage/Big"), big);
    EXPECT_EQ(RunCommand(olefile + "Small"), small);
}
#endif

}  // namespace
}  // namespace streamtest
