// HeadBufferedStream over the native file system: the head in memory, the
// rest in a backing file made only when needed, the merge at Flush, sizes
// and positions across the head's end, and a full disk at Flush.
#include "temp_stream_fixtures.h"

#if !defined(_WIN32)
#include <sys/statvfs.h>

#include <cstdlib>
#include <fstream>

#include "platform/posix/heap_testing.h"
#endif

namespace streamtest {
namespace {

using qx::InterfaceRef;

// The sizes in the tests are chosen around this value: 100 and 300 bytes stay inside the head, and
// 1000 bytes split into 512 in memory and 488 in the file.
constexpr uint32_t HEAD = 512;

// Tests compare up to three views of one stream: the size and position it reports, the bytes it
// reads back, and the raw bytes of its backing file. Before Flush, the file holds only what lies
// past the head, or does not exist at all.
class HeadBufferedStreamTest : public TempStreamTest {
protected:
    // The head is set here, before any write, because SetHeadBufferSize is refused once the
    // backing file exists.
    InterfaceRef<qx::IFileStream> NewHeadStream(uint32_t head = HEAD,
                                                qx::IHostContext* host = nullptr) {
        InterfaceRef<qx::IFileStream> stream =
            NewTempStream(qx::CLSID_HeadBufferedStream, "t.bin", TEMP_READ_WRITE, host);
        if (stream) {
            // EXPECT is used because googletest's fatal ASSERT macros only compile in functions
            // that return void.
            EXPECT_EQ(HeadBuffer(stream.Get())->SetHeadBufferSize(head), qx::S_OK);
        }
        return stream;
    }
    // The head interface is queried from the stream itself, so a size set through it acts on that
    // same object.
    InterfaceRef<qx::IStreamHeadBuffer> HeadBuffer(qx::IFileStream* stream) {
        InterfaceRef<qx::IStreamHeadBuffer> head;
        EXPECT_EQ(qx::QueryInto(stream, qx::IID_IStreamHeadBuffer, head), qx::S_OK);
        return head;
    }
    // What Flush leaves on disk for `content`: the whole head is written, so
    // a shorter content is followed by zeros up to the head's size.
    static std::vector<uint8_t> Flushed(std::vector<uint8_t> content) {
        // A content of 60 bytes grows to 512 with 452 zeros, while one of 650 bytes is returned
        // unchanged.
        if (content.size() < HEAD) content.resize(HEAD, 0);
        return content;
    }
};

TEST_F(HeadBufferedStreamTest, BytesWithinTheHeadStayInMemoryAndMakeNoFile) {
    InterfaceRef<qx::IFileStream> stream = NewHeadStream();
    const std::vector<uint8_t> data = Pattern(300);
    WriteBytes(stream.Get(), data);
    EXPECT_EQ(Size(stream.Get()), 300u);
    SeekTo(stream.Get(), 0);
    EXPECT_EQ(ReadBytes(stream.Get(), 512), data) << "a read stops at the length";
    // Checked last, so that it covers the write, the size query, the seek and the read: none of
    // them may create the file.
    EXPECT_FALSE(FileExists("t.bin"));
}

TEST_F(HeadBufferedStreamTest, BytesPastTheHeadGoShiftedIntoTheFile) {
    InterfaceRef<qx::IFileStream> stream = NewHeadStream();
    const std::vector<uint8_t> data = Pattern(1000);
    WriteBytes(stream.Get(), data);
    // File offset 0 holds stream position 512. The file carries no gap for the head, which is why
    // Flush later has to move these bytes.
    EXPECT_EQ(FileBytes("t.bin"), std::vector<uint8_t>(data.begin() + HEAD, data.end()));
    EXPECT_EQ(Size(stream.Get()), 1000u);
    EXPECT_EQ(Position(stream.Get()), 1000u);
    // Starting at 100 makes a single read cross the head's end. It returns 412 + 488 = 900 bytes
    // although 1000 are asked for.
    SeekTo(stream.Get(), 100);
    EXPECT_EQ(ReadBytes(stream.Get(), 1000), std::vector<uint8_t>(data.begin() + 100, data.end()))
        << "412 bytes of the head, then the 488 of the file";
}

TEST_F(HeadBufferedStreamTest, FlushMergesHeadAndFileThenPassesEverythingThrough) {
    InterfaceRef<qx::IFileStream> stream = NewHeadStream();
    std::vector<uint8_t> data = Pattern(1000);
    WriteBytes(stream.Get(), data);
    // Until now the file held 488 bytes from offset 0. Merging has to shift them up by 512 and put
    // the head in front, without moving the stream's position.
    ASSERT_EQ(stream->Flush(), qx::S_OK);
    EXPECT_EQ(FileBytes("t.bin"), data);
    EXPECT_EQ(Position(stream.Get()), 1000u);
    // No seek comes before this write, so it lands at 1000 only if Flush kept the position. The
    // file is then compared without a second Flush.
    const std::vector<uint8_t> more = Pattern(10, 9);
    WriteBytes(stream.Get(), more);
    data.insert(data.end(), more.begin(), more.end());
    EXPECT_EQ(FileBytes("t.bin"), data) << "the next write goes straight to the file";
    EXPECT_EQ(HeadBuffer(stream.Get())->SetHeadBufferSize(HEAD), qx::E_UNEXPECTED)
        << "a new head would reinterpret the file";
}

TEST_F(HeadBufferedStreamTest, FlushOfAShortContentWritesTheWholeHeadWithZeros) {
    InterfaceRef<qx::IFileStream> stream = NewHeadStream();
    const std::vector<uint8_t> data = Pattern(100);
    WriteBytes(stream.Get(), data);
    ASSERT_EQ(stream->Flush(), qx::S_OK);
    EXPECT_EQ(FileBytes("t.bin"), Flushed(data));
    // The position stays after the 100 bytes written and does not follow the zeros to the file's
    // end at 512.
    EXPECT_EQ(Position(stream.Get()), 100u);
}

TEST_F(HeadBufferedStreamTest, CloseDropsTheHeadAndWritesNothing) {
    InterfaceRef<qx::IFileStream> stream = NewHeadStream();
    WriteBytes(stream.Get(), Pattern(100));
    // Close is reached through a second interface, and the stream reference stays alive so that
    // the closed stream can still be questioned.
    InterfaceRef<qx::IFileStreamControl> control = Control(stream.Get());
    ASSERT_EQ(control->Close(), qx::S_OK);
    EXPECT_EQ(stream->GetState(), 0u);
    EXPECT_FALSE(FileExists("t.bin"));
    uint32_t low = 0;
    EXPECT_EQ(stream->GetPosition(&low, nullptr), qx::E_UNEXPECTED) << "no head, no file";
}

TEST_F(HeadBufferedStreamTest, TheFinalReleaseDeletesTheFlushedFile) {
    InterfaceRef<qx::IFileStream> stream = NewHeadStream();
    WriteBytes(stream.Get(), Pattern(100));
    ASSERT_EQ(stream->Flush(), qx::S_OK);
    EXPECT_TRUE(FileExists("t.bin"));
    // This drops the last reference, since the temporary ones taken for the head interface are
    // already gone. An extra reference kept in the test would delay the deletion checked next.
    stream.Reset();
    EXPECT_FALSE(FileExists("t.bin"));
}

TEST_F(HeadBufferedStreamTest, WithoutHeadOrFileReadsGiveNothingAndPositionsAreUnexpected) {
    // Created without NewHeadStream, which would have set a head. The stream therefore has neither
    // place to keep bytes.
    InterfaceRef<qx::IFileStream> stream =
        NewTempStream(qx::CLSID_HeadBufferedStream, "t.bin", TEMP_READ_WRITE);
    uint8_t byte = 0;
    // The starting value 9 lets the test see that Read writes the count itself, even when it
    // delivers nothing.
    uint32_t read = 9;
    EXPECT_EQ(stream->Read(&byte, 1, &read), qx::S_OK);
    EXPECT_EQ(read, 0u);
    uint32_t low = 0;
    EXPECT_EQ(stream->GetPosition(&low, nullptr), qx::E_UNEXPECTED);
    EXPECT_EQ(stream->GetSize(&low, nullptr), qx::E_UNEXPECTED);
    EXPECT_EQ(stream->Seek(0, nullptr, qx::STREAM_SEEK_SET), qx::E_UNEXPECTED);
    EXPECT_EQ(stream->SetSize(0, nullptr), qx::E_UNEXPECTED);
}

TEST_F(HeadBufferedStreamTest, SeekRefusesAnUnknownMethodAsUnexpected) {
    InterfaceRef<qx::IFileStream> stream = NewHeadStream();
    // The standard COM seek origins are 0, 1 and 2, so 3 is the first value that names none.
    EXPECT_EQ(stream->Seek(0, nullptr, 3), qx::E_UNEXPECTED);
    // A high half of 1 asks for position 4 GiB, the first that 32 bits cannot hold.
    const uint32_t high = 1;
    EXPECT_EQ(stream->Seek(0, &high, qx::STREAM_SEEK_SET), qx::E_INVALIDARG)
        << "positions are 32-bit";
}

// A write past a seek beyond the head makes the head's unwritten rest part
// of the content, as zeros, so that size and Flush keep the bytes.
TEST_F(HeadBufferedStreamTest, AWriteAfterASeekPastTheHeadKeepsTheGapAsZeros) {
    InterfaceRef<qx::IFileStream> stream = NewHeadStream();
    const std::vector<uint8_t> first = Pattern(100), second = Pattern(50, 5);
    WriteBytes(stream.Get(), first);
    // Position 600 puts the gap on both sides of the head's end: 412 bytes from 100 to 511 in
    // memory, and 88 more at the start of the file.
    SeekTo(stream.Get(), 600);
    EXPECT_EQ(Size(stream.Get()), 100u) << "a seek alone changes no size";
    WriteBytes(stream.Get(), second);
    EXPECT_EQ(Size(stream.Get()), 650u);
    EXPECT_EQ(Position(stream.Get()), 650u);
    std::vector<uint8_t> content = first;
    // The expected content is 100 bytes of data, 500 zeros and 50 bytes of data. At 650 bytes it
    // is longer than the head, so Flush adds no padding and the file can be compared with it
    // directly.
    content.resize(600, 0);
    content.insert(content.end(), second.begin(), second.end());
    SeekTo(stream.Get(), 0);
    EXPECT_EQ(ReadBytes(stream.Get(), 1000), content);
    ASSERT_EQ(stream->Flush(), qx::S_OK);
    EXPECT_EQ(FileBytes("t.bin"), content);
}

// SetSize leaves the position at the new end and GetSize reports the size
// set, on either side of the head's end; the next write continues there.
TEST_F(HeadBufferedStreamTest, SetSizeReportsTheSizeSetAndTheNextWriteContinuesAtIt) {
    // The pairs cover shrinking and growing inside the head, growing out of it, cutting the file
    // back into the head or exactly to its end, and shrinking or growing the file itself.
    const struct {
        uint32_t written;
        uint32_t size;
    } cases[] = {
        {100, 50}, {100, 512}, {100, 700}, {1000, 50}, {1000, 512}, {1000, 700}, {1000, 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.written << " bytes written, size " << c.size);
        // Each turn has its own stream, whose release at the end of the turn removes the file, so
        // the next pair starts without one.
        InterfaceRef<qx::IFileStream> stream = NewHeadStream();
        std::vector<uint8_t> content = Pattern(c.written);
        WriteBytes(stream.Get(), content);
        ASSERT_EQ(stream->SetSize(c.size, nullptr), qx::S_OK);
        // The model follows SetSize both ways: 1000 to 50 keeps the first 50 bytes, and 100 to 700
        // appends 600 zeros.
        content.resize(c.size, 0);
        EXPECT_EQ(Size(stream.Get()), c.size);
        EXPECT_EQ(Position(stream.Get()), c.size);
        const std::vector<uint8_t> tail = Pattern(10, 3);
        WriteBytes(stream.Get(), tail);
        content.insert(content.end(), tail.begin(), tail.end());
        EXPECT_EQ(Size(stream.Get()), content.size());
        SeekTo(stream.Get(), 0);
        // The largest content is 2010 bytes, so asking for 4000 would also reveal bytes returned
        // beyond the end.
        EXPECT_EQ(ReadBytes(stream.Get(), 4000), content);
        ASSERT_EQ(stream->Flush(), qx::S_OK);
        // After 1000 bytes are cut to 50 and 10 are added, the content is 60 bytes, but the head
        // once held data up to 511. Flush must write zeros from 60 on, not those old bytes.
        EXPECT_EQ(FileBytes("t.bin"), Flushed(content));
    }
}

TEST_F(HeadBufferedStreamTest, ANewHeadSizeIsRefusedOnceTheFileExists) {
    InterfaceRef<qx::IFileStream> stream = NewHeadStream();
    const std::vector<uint8_t> data = Pattern(1000);
    WriteBytes(stream.Get(), data);
    // The file's first byte belongs at position 512. With a head of 256 it would be read as
    // position 256, so the call is refused and the old head must go on working, as the read below
    // shows.
    EXPECT_EQ(HeadBuffer(stream.Get())->SetHeadBufferSize(256), qx::E_UNEXPECTED);
    EXPECT_EQ(Size(stream.Get()), 1000u);
    SeekTo(stream.Get(), 0);
    EXPECT_EQ(ReadBytes(stream.Get(), 1000), data);
}

// The disk fills up during Flush: the file grows to its final size before a
// byte moves, so whatever room is left, the content survives the failure
// and a later Flush with room merges it.
TEST_F(HeadBufferedStreamTest, AFlushThatFindsTheDiskFullLosesNothing) {
    // Each room covers what the file already holds but not its final size. Of 1000 bytes 488 are
    // in the file and 1000 are needed, so even 999 fails. Of 5000 bytes 4488 are there, and 4600
    // is too little. The 100 bytes have no file yet and need the full 512.
    const struct {
        uint32_t written;
        uint32_t room;
    } cases[] = {{1000, 488}, {1000, 700}, {1000, 999}, {5000, 4600}, {100, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.written << " bytes, room " << c.room);
        // Declared before the stream so that it is destroyed after it, because the stream works
        // through this host.
        LimitedDiskHost disk(host_.Get());
        InterfaceRef<qx::IFileStream> stream = NewHeadStream(HEAD, &disk);
        const std::vector<uint8_t> data = Pattern(c.written);
        WriteBytes(stream.Get(), data);
        // A position away from both ends shows whether a failed Flush puts it back after its work
        // on the file.
        SeekTo(stream.Get(), 40);
        // The limit comes only after the write, so the spill succeeds and Flush is the call that
        // fails.
        disk.room = c.room;
        EXPECT_EQ(stream->Flush(), HR_DISK_FULL);
        EXPECT_EQ(Size(stream.Get()), c.written);
        EXPECT_EQ(Position(stream.Get()), 40u);
        // For 1000 bytes this is 488, and the expected file starts at data offset 512. For 100
        // bytes it is 0, and the expected content is empty.
        const size_t spilled = c.written > HEAD ? c.written - HEAD : 0;
        EXPECT_EQ(FileBytes("t.bin"),
                  std::vector<uint8_t>(data.begin() + (c.written - spilled), data.end()))
            << "the file is as it was";
        SeekTo(stream.Get(), 0);
        EXPECT_EQ(ReadBytes(stream.Get(), c.written), data);
        // The same stream is flushed again, which can only give the full content if the head was
        // kept in memory after the failure.
        disk.room = LimitedDiskHost::UNLIMITED;
        ASSERT_EQ(stream->Flush(), qx::S_OK);
        EXPECT_EQ(FileBytes("t.bin"), Flushed(data));
        stream.Reset();
        // The stream is released first, so the one count left is the host's own and the stream has
        // returned what it took.
        EXPECT_EQ(disk.references, 1u);
    }
}

TEST_F(HeadBufferedStreamTest, AWriteThatFailsPastTheHeadReportsWhatTheHeadTook) {
    LimitedDiskHost disk(host_.Get());
    // Creating the stream and setting its head need no disk room, so the first byte past the head
    // is the first to fail.
    disk.room = 0;
    InterfaceRef<qx::IFileStream> stream = NewHeadStream(HEAD, &disk);
    const std::vector<uint8_t> data = Pattern(1000);
    uint32_t written = 0;
    EXPECT_EQ(stream->Write(data.data(), 1000, &written), HR_DISK_FULL);
    // The call fails and still reports 512 bytes taken, so a caller has to look at the count even
    // on an error. Size and content agree with that count.
    EXPECT_EQ(written, HEAD);
    EXPECT_EQ(Size(stream.Get()), HEAD);
    SeekTo(stream.Get(), 0);
    EXPECT_EQ(ReadBytes(stream.Get(), 1000),
              std::vector<uint8_t>(data.begin(), data.begin() + HEAD));
}

TEST_F(HeadBufferedStreamTest, AFileFailureAfterHeadBytesMakesAShortRead) {
    LimitedDiskHost disk(host_.Get());
    InterfaceRef<qx::IFileStream> stream = NewHeadStream(HEAD, &disk);
    const std::vector<uint8_t> data = Pattern(1000);
    WriteBytes(stream.Get(), data);
    SeekTo(stream.Get(), 500);
    // The read starts 12 bytes before the head's end. Those 12 arrive, the file read then fails,
    // and the call hands over the 12 bytes without the error.
    disk.failReadAt = 1;
    EXPECT_EQ(ReadBytes(stream.Get(), 100),
              std::vector<uint8_t>(data.begin() + 500, data.begin() + HEAD));
    // The failure is set again because it strikes once: the last read of this test succeeds
    // without it being cleared.
    disk.failReadAt = 1;
    uint8_t byte = 0;
    EXPECT_EQ(stream->Read(&byte, 1, nullptr), qx::E_FAIL) << "nothing had arrived";
    // This read starts at 512, so the failed one before it did not move the position.
    EXPECT_EQ(ReadBytes(stream.Get(), 100),
              std::vector<uint8_t>(data.begin() + HEAD, data.begin() + HEAD + 100));
}

#if !defined(_WIN32)
// A small file system of its own, mounted for one test (as root) and
// unmounted when the test is done with it.
class SmallFileSystem {
public:
    // The shell command succeeds only if both the directory and the mount do. Error output is
    // discarded, so a run without root just leaves the object unmounted and the test skips itself.
    explicit SmallFileSystem(const std::string& directory) : directory_(directory) {
        const std::string command = "mkdir -p '" + directory +
                                    "' && mount -t tmpfs -o size=1m tmpfs '" + directory +
                                    "' 2>/dev/null";
        mounted_ = std::system(command.c_str()) == 0;
    }
    // Unmounting fails while a file on the mount is open, so streams on it must be gone by now. A
    // test gets this order by declaring this object first.
    ~SmallFileSystem() {
        if (mounted_) std::system(("umount '" + directory_ + "'").c_str());
    }
    bool Mounted() const { return mounted_; }
    // Counts the blocks open to ordinary users, in units of the fragment size, and gives 0 when
    // the query fails.
    uint64_t FreeBytes() const {
        struct statvfs info = {};
        if (statvfs(directory_.c_str(), &info) != 0) return 0;
        return uint64_t(info.f_bavail) * info.f_frsize;
    }

private:
    std::string directory_;
    bool mounted_ = false;
};

// The same on a real full disk: less room is left than the head needs.
TEST_F(HeadBufferedStreamTest, AFlushOnARealFullDiskFailsAndLosesNothing) {
    SmallFileSystem disk(Path("small"));
    if (!disk.Mounted()) GTEST_SKIP() << "mounting a small file system needs root";
    // Of the 600 KiB written, 536 KiB go to the file. Both that and the merged 600 KiB fit in the
    // 1 MiB mount until the filler takes the room.
    constexpr uint32_t head = 64 * 1024;
    const std::vector<uint8_t> data = Pattern(600 * 1024);
    InterfaceRef<qx::IFileStream> stream =
        NewTempStream(qx::CLSID_HeadBufferedStream, "small/t.bin", TEMP_READ_WRITE);
    ASSERT_EQ(HeadBuffer(stream.Get())->SetHeadBufferSize(head), qx::S_OK);
    WriteBytes(stream.Get(), data);
    {
        std::ofstream filler(Path("small/filler"), std::ios::binary);
        // Leaves about 16 KiB free, while the merge has to grow the file by 64 KiB. The enclosing
        // block closes the filler before Flush runs.
        const std::vector<char> bytes(disk.FreeBytes() - 16 * 1024, 'x');
        filler.write(bytes.data(), std::streamsize(bytes.size()));
        ASSERT_TRUE(filler.good());
    }
    // Failing HRESULTs are negative, so any error code is accepted here.
    EXPECT_LT(stream->Flush(), 0);
    EXPECT_EQ(Size(stream.Get()), data.size());
    EXPECT_EQ(FileBytes("small/t.bin").size(), data.size() - head) << "cut back to what it held";
    SeekTo(stream.Get(), 0);
    EXPECT_EQ(ReadBytes(stream.Get(), uint32_t(data.size())), data);
    // Deleting the filler gives the room back, and the second Flush must merge from what the first
    // left behind.
    std::remove(Path("small/filler").c_str());
    ASSERT_EQ(stream->Flush(), qx::S_OK);
    EXPECT_EQ(FileBytes("small/t.bin"), data);
    stream.Reset();
    EXPECT_FALSE(FileExists("small/t.bin"));
}

TEST_F(HeadBufferedStreamTest, AHeadThatCannotBeAllocatedLeavesNoHead) {
    InterfaceRef<qx::IFileStream> stream =
        NewTempStream(qx::CLSID_HeadBufferedStream, "t.bin", TEMP_READ_WRITE);
    // Armed after creation, so that the allocation to fail is the one for the head. Passing 0
    // below switches the failure off again.
    qx::posix::HeapFailAllocation(1);
    EXPECT_EQ(HeadBuffer(stream.Get())->SetHeadBufferSize(HEAD), qx::E_OUTOFMEMORY);
    qx::posix::HeapFailAllocation(0);
    uint32_t low = 0;
    EXPECT_EQ(stream->GetPosition(&low, nullptr), qx::E_UNEXPECTED);
}

// Every allocation of a spill and a Flush may fail; each failure is either
// reported or survived with the content intact, and nothing leaks.
TEST_F(HeadBufferedStreamTest, EveryAllocationFailureOfASpillAndFlushIsSurvived) {
    const std::vector<uint8_t> data = Pattern(1000);
    // Each turn fails one allocation later than the last. The loop ends when a run finishes before
    // reaching its nth allocation.
    for (uint64_t nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        // Created before the failure is armed, so only Write and Flush are counted.
        InterfaceRef<qx::IFileStream> stream = NewHeadStream();
        qx::posix::HeapFailAllocation(nth);
        uint32_t written = 0;
        HRESULT result = stream->Write(data.data(), 1000, &written);
        if (qx::Succeeded(result)) result = stream->Flush();
        const bool delivered = qx::posix::HeapFailureDelivered();
        qx::posix::HeapFailAllocation(0);
        // Success is allowed even when an allocation failed, but then the file must hold the whole
        // content.
        if (qx::Succeeded(result)) {
            EXPECT_EQ(FileBytes("t.bin"), data);
        }
        // No failure struck this run, so it must succeed, and a larger number would not be reached
        // either.
        if (!delivered) {
            EXPECT_EQ(result, qx::S_OK);
            break;
        }
    }
}
#endif

}  // namespace
}  // namespace streamtest
