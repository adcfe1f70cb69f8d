// CopyOnWriteStream over the reference host's item source: exactly which
// source calls the cache and its read-ahead make, the copy into a file on the
// first change or the ninth backward read, and copies that fail halfway.
#include "temp_stream_fixtures.h"

#if !defined(_WIN32)
#include "platform/posix/heap_testing.h"
#endif

namespace streamtest {
namespace {

using qx::InterfaceRef;
using Request = qxhost::MemoryItemSource::ReadRequest;

// Longer than two 4096-byte stretches, so offsets 0 and 8000 can never sit in the cache together;
// the backward-read test depends on that.
constexpr uint32_t ITEM_SIZE = 10000;

// Each test gets a source with two items of different content and length, and compares the
// source's call log with what a stream delivers. NewCopyStream opens and binds in one step; a test
// that needs another order, or a binding that may be refused, calls Bind itself.
class CopyOnWriteStreamTest : public TempStreamTest {
protected:
    void SetUp() override {
        TempStreamTest::SetUp();
        source_ = qxhost::MemoryItemSource::Create();
        source_->AddItem(Pattern(5));  // the item of interest is not number 0
        item_ = Pattern(ITEM_SIZE, 7);
        id_ = source_->AddItem(item_);
    }
    void TearDown() override {
        // Undoes SetUp in reverse: the source is let go before the base fixture takes down what it
        // set up first.
        source_.Reset();
        TempStreamTest::TearDown();
    }

    // Opens first and binds afterwards, because Open undoes an earlier binding. A failed creation
    // comes back as a null reference without a Bind on it. Tests that inject disk faults pass
    // their own host.
    InterfaceRef<qx::IFileStream> NewCopyStream(uint32_t mode = TEMP_READ_WRITE,
                                                qx::IHostContext* host = nullptr) {
        InterfaceRef<qx::IFileStream> stream =
            NewTempStream(qx::CLSID_CopyOnWriteStream, "c.bin", mode, host);
        if (stream) {
            EXPECT_EQ(Bind(stream.Get(), id_), qx::S_OK);
        }
        return stream;
    }
    // The result goes back to the caller instead of being checked here, since some tests expect a
    // refusal. The size is told to the stream separately from the item, so a caller that binds
    // another item must pass that item's length too.
    HRESULT Bind(qx::IFileStream* stream, uint32_t item, uint32_t size = ITEM_SIZE) {
        InterfaceRef<qx::IItemSourceBinding> binding;
        EXPECT_EQ(qx::QueryInto(stream, qx::IID_IItemSourceBinding, binding), qx::S_OK);
        return binding->BindSource(size, source_.Get(), item, qx::BACKWARD_ACCESS_LIMIT);
    }
    // The range must lie inside the item: from + count may not exceed ITEM_SIZE, as nothing here
    // clamps it.
    std::vector<uint8_t> ItemRange(uint32_t from, uint32_t count) const {
        return std::vector<uint8_t>(item_.begin() + from, item_.begin() + from + count);
    }
    Request At(uint32_t offset, uint32_t count) const { return {id_, offset, count}; }

    InterfaceRef<qxhost::MemoryItemSource> source_;
    std::vector<uint8_t> item_;
    uint32_t id_ = 0;
};

TEST_F(CopyOnWriteStreamTest, SmallSequentialReadsCostOneSourceCallPer4096Bytes) {
    InterfaceRef<qx::IFileStream> stream = NewCopyStream();
    EXPECT_EQ(ReadBytes(stream.Get(), 100), ItemRange(0, 100));
    // The read itself asks for just its 100 bytes; the read-ahead then fills the rest of the 4096:
    // 100 + 3996 = 4096.
    EXPECT_EQ(source_->Reads(), (std::vector<Request>{At(0, 100), At(100, 3996)}));
    for (uint32_t i = 1; i < 40; ++i)
        EXPECT_EQ(ReadBytes(stream.Get(), 100), ItemRange(i * 100, 100));
    EXPECT_EQ(source_->ReadCalls(), 2u) << "39 reads served by the cache";
    // This read straddles the cache's end. Bytes 4000 to 4095 come from the cache, the last 4 from
    // the source at 4096, and a new read-ahead of 3996 follows from 4100.
    EXPECT_EQ(ReadBytes(stream.Get(), 100), ItemRange(4000, 100));
    EXPECT_EQ(source_->Reads(),
              (std::vector<Request>{At(0, 100), At(100, 3996), At(4096, 4), At(4100, 3996)}));
    EXPECT_EQ(source_->CopyCalls(), 0u);
    EXPECT_FALSE(FileExists("c.bin"));
}

TEST_F(CopyOnWriteStreamTest, ALargeReadIsOneSourceCallAndItsLast4096BytesStayCached) {
    InterfaceRef<qx::IFileStream> stream = NewCopyStream();
    EXPECT_EQ(ReadBytes(stream.Get(), 5000), ItemRange(0, 5000));
    EXPECT_EQ(source_->Reads(), std::vector<Request>{At(0, 5000)}) << "no read-ahead";
    // 5000 - 4096 = 904, the first offset still cached. One byte earlier would lie before the
    // cache and need the source again.
    SeekTo(stream.Get(), 5000 - 4096);
    EXPECT_EQ(ReadBytes(stream.Get(), 4096), ItemRange(5000 - 4096, 4096));
    EXPECT_EQ(source_->ReadCalls(), 1u);
}

TEST_F(CopyOnWriteStreamTest, TheNinthReadBeforeTheCacheCopiesTheItemAndEndsTheSourceCalls) {
    InterfaceRef<qx::IFileStream> stream = NewCopyStream();
    // Each round goes forward to 8000, out of reach of a cache near 0, and then back to 0, which
    // lies before the cache. That makes one backward read per round, and eight of them are still
    // served by the source.
    for (int backward = 1; backward <= 8; ++backward) {
        SeekTo(stream.Get(), 8000);
        EXPECT_EQ(ReadBytes(stream.Get(), 100), ItemRange(8000, 100));
        SeekTo(stream.Get(), 0);
        EXPECT_EQ(ReadBytes(stream.Get(), 100), ItemRange(0, 100));
    }
    EXPECT_EQ(source_->CopyCalls(), 0u);
    EXPECT_FALSE(FileExists("c.bin"));
    SeekTo(stream.Get(), 8000);
    ReadBytes(stream.Get(), 100);
    SeekTo(stream.Get(), 0);
    // Taken after the forward read at 8000, so the comparison below sees only what the ninth
    // backward read does.
    const uint32_t readsBefore = source_->ReadCalls();
    EXPECT_EQ(ReadBytes(stream.Get(), 100), ItemRange(0, 100));
    EXPECT_EQ(source_->CopyCalls(), 1u);
    EXPECT_EQ(source_->ReadCalls(), readsBefore) << "read from the copy";
    EXPECT_EQ(FileBytes("c.bin"), item_);
    SeekTo(stream.Get(), 8000);
    EXPECT_EQ(ReadBytes(stream.Get(), 100), ItemRange(8000, 100));
    // Calls counts the copy as well as the reads, hence the + 1. The total has not moved although
    // 8000 was read again, so that read came from the file too.
    EXPECT_EQ(source_->Calls(), readsBefore + 1);
}

TEST_F(CopyOnWriteStreamTest, ASeekBeyondTheSizeReadsNothingAndCallsNothing) {
    InterfaceRef<qx::IFileStream> stream = NewCopyStream();
    SeekTo(stream.Get(), 20000);
    EXPECT_EQ(Position(stream.Get()), 20000u);
    uint8_t byte = 0;
    // Starts at a value other than 0, so the check below proves that Read stored the count.
    // Reading past the end is a success with no bytes, not an error.
    uint32_t read = 9;
    EXPECT_EQ(stream->Read(&byte, 1, &read), qx::S_OK);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(source_->Calls(), 0u);
}

TEST_F(CopyOnWriteStreamTest, SeekRefusesNegativePositionsAndUnknownMethods) {
    InterfaceRef<qx::IFileStream> stream = NewCopyStream();
    EXPECT_EQ(stream->Seek(-1, nullptr, qx::STREAM_SEEK_SET), qx::E_INVALIDARG);
    // One more than the size: 10000 - 10001 = -1, so the end-relative method is checked on the
    // resulting position and not on the offset's sign.
    EXPECT_EQ(stream->Seek(-10001, nullptr, qx::STREAM_SEEK_END), qx::E_INVALIDARG);
    EXPECT_EQ(stream->Seek(0, nullptr, 3), qx::E_INVALIDARG);
    // A negative offset is fine as long as the result is not: 10000 - 10 = 9990.
    ASSERT_EQ(stream->Seek(-10, nullptr, qx::STREAM_SEEK_END), qx::S_OK);
    EXPECT_EQ(Position(stream.Get()), ITEM_SIZE - 10);
}

TEST_F(CopyOnWriteStreamTest, ACutToNothingMakesAnEmptyFileWithoutCopying) {
    InterfaceRef<qx::IFileStream> stream = NewCopyStream();
    // No byte of the item survives a cut to 0, so the file is made without asking the source for a
    // copy.
    ASSERT_EQ(stream->SetSize(0, nullptr), qx::S_OK);
    EXPECT_EQ(source_->CopyCalls(), 0u);
    EXPECT_TRUE(FileExists("c.bin"));
    EXPECT_EQ(FileBytes("c.bin").size(), 0u);
    EXPECT_EQ(Size(stream.Get()), 0u);
}

TEST_F(CopyOnWriteStreamTest, AOneByteWriteCopiesTheItemAndLandsAtThePosition) {
    InterfaceRef<qx::IFileStream> stream = NewCopyStream();
    SeekTo(stream.Get(), 5000);
    // Flipping every bit guarantees a value unlike the item's own, so the write cannot pass
    // unnoticed.
    const uint8_t byte = static_cast<uint8_t>(item_[5000] ^ 0xFF);
    uint32_t written = 0;
    ASSERT_EQ(stream->Write(&byte, 1, &written), qx::S_OK);
    EXPECT_EQ(written, 1u);
    EXPECT_EQ(source_->CopyCalls(), 1u);
    EXPECT_EQ(Position(stream.Get()), 5001u);
    EXPECT_EQ(Size(stream.Get()), ITEM_SIZE);
    std::vector<uint8_t> expected = item_;
    expected[5000] = byte;
    EXPECT_EQ(FileBytes("c.bin"), expected);
    EXPECT_EQ(stream->GetState() & qx::STREAM_STATE_MODIFIED, qx::STREAM_STATE_MODIFIED);
    stream.Reset();
    EXPECT_FALSE(FileExists("c.bin")) << "the copy goes with the stream";
}

// The stream fills its own file whatever access it was opened with, so a
// stream opened for reading can still be flushed and can still read past
// its ninth backward jump.
TEST_F(CopyOnWriteStreamTest, FlushOfAStreamOpenedForReadingCopiesTheItem) {
    InterfaceRef<qx::IFileStream> stream = NewCopyStream(TEMP_READ);
    EXPECT_EQ(ReadBytes(stream.Get(), 100), ItemRange(0, 100));
    uint32_t written = 0;
    const uint8_t byte = 0;
    // The mode still governs the caller's writes; only the stream's own filling of the file is
    // exempt from it.
    EXPECT_EQ(stream->Write(&byte, 1, &written), qx::E_ACCESSDENIED);
    ASSERT_EQ(stream->Flush(), qx::S_OK);
    EXPECT_EQ(FileBytes("c.bin"), item_);
    // Filling the file must not disturb the caller's position: the next read goes on at 100, now
    // from the copy.
    EXPECT_EQ(Position(stream.Get()), 100u);
    EXPECT_EQ(ReadBytes(stream.Get(), 100), ItemRange(100, 100));
    // A copy alone is no change of content, so the modified flag stays clear.
    EXPECT_EQ(stream->GetState() & qx::STREAM_STATE_MODIFIED, 0u);
}

TEST_F(CopyOnWriteStreamTest, ABindingBeforeOpenIsUndoneByOpen) {
    InterfaceRef<qx::IFileStream> stream;
    // Built by hand because NewCopyStream would bind only after opening, and this test needs the
    // opposite order.
    ASSERT_EQ(qxhost::CreateLibraryObject(host_.Get(), qx::CLSID_CopyOnWriteStream, stream),
              qx::S_OK);
    ASSERT_EQ(qxhost::SetInterfaceProperty(stream.Get(), qx::PROP_FILE_SYSTEM, fs_.Get()),
              qx::S_OK);
    uint32_t low = 0;
    EXPECT_EQ(stream->GetSize(&low, nullptr), qx::E_UNEXPECTED) << "not opened";
    ASSERT_EQ(Bind(stream.Get(), id_), qx::S_OK);
    ASSERT_EQ(Open(stream.Get(), "c.bin", TEMP_READ_WRITE), qx::S_OK);
    uint8_t byte = 0;
    EXPECT_EQ(stream->Read(&byte, 1, nullptr), qx::E_UNEXPECTED);
    EXPECT_EQ(source_->Calls(), 0u);
}

TEST_F(CopyOnWriteStreamTest, NoItemMeansUnexpectedAndNoFile) {
    InterfaceRef<qx::IFileStream> stream = NewCopyStream();
    // Replaces the binding made by NewCopyStream, which is allowed as long as nothing has been
    // copied.
    ASSERT_EQ(Bind(stream.Get(), qx::NO_ITEM), qx::S_OK);
    uint8_t byte = 0;
    EXPECT_EQ(stream->Read(&byte, 1, nullptr), qx::E_UNEXPECTED);
    EXPECT_EQ(stream->Write(&byte, 1, nullptr), qx::E_UNEXPECTED);
    EXPECT_FALSE(FileExists("c.bin"));
}

// A copy that breaks off leaves no file the stream would later read as the
// item: the stream goes on reading the source, and the next change copies
// the item again from the start.
TEST_F(CopyOnWriteStreamTest, ACopyThatFailsHalfwayIsDroppedAndTheNextStartsOver) {
    // Each row injects one fault. The loop looks at failSeekAt first, then at room; a row with
    // both at 0 makes the source's copy fail after copiedFirst bytes, which may be 0.
    const struct {
        const char* fault;
        uint32_t copiedFirst;  // bytes a failing CopyItemTo writes
        uint32_t failSeekAt;   // else the backing Seek that fails
        uint32_t room;         // else the room of the disk
        HRESULT failure;
    } cases[] = {
        {"copy breaks off", 3000, 0, 0, qx::E_FAIL},
        {"copy fails at once", 0, 0, 0, qx::E_FAIL},
        {"seek fails", 0, 1, 0, qx::E_FAIL},
        {"disk full", 0, 0, 7000, HR_DISK_FULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // Declared before the stream so that it outlives it, as the stream is created on this
        // host.
        LimitedDiskHost disk(host_.Get());
        InterfaceRef<qx::IFileStream> stream = NewCopyStream(TEMP_READ_WRITE, &disk);
        // The fault is set only after the stream is open and bound, so it strikes the first change
        // and not the setup.
        if (c.failSeekAt) {
            disk.failSeekAt = c.failSeekAt;
        } else if (c.room) {
            // 7000 bytes of room are too few for the 10000-byte item, so the disk fills up in the
            // middle of the copy.
            disk.room = c.room;
        } else {
            source_->FailCopies(1, qx::E_FAIL, c.copiedFirst);
        }
        SeekTo(stream.Get(), 5000);
        const uint8_t byte = 0xAB;
        EXPECT_EQ(stream->Write(&byte, 1, nullptr), c.failure);
        // Without this the retry below would run out of room again.
        disk.room = LimitedDiskHost::UNLIMITED;
        EXPECT_FALSE(FileExists("c.bin"));
        EXPECT_EQ(Size(stream.Get()), ITEM_SIZE);
        EXPECT_EQ(Position(stream.Get()), 5000u);
        EXPECT_EQ(ReadBytes(stream.Get(), 100), ItemRange(5000, 100)) << "still the source";
        SeekTo(stream.Get(), 5000);
        ASSERT_EQ(stream->Write(&byte, 1, nullptr), qx::S_OK);
        std::vector<uint8_t> expected = item_;
        expected[5000] = byte;
        EXPECT_EQ(FileBytes("c.bin"), expected);
        // One backing for the copy that was dropped and one for the retry: a failed backing is not
        // used again.
        EXPECT_EQ(disk.backingsCreated, 2u);
        stream.Reset();
        // Back to a single reference once the stream is gone, so neither the failed copy nor the
        // good one still holds the host.
        EXPECT_EQ(disk.references, 1u);
    }
}

#if !defined(_WIN32)
// Every allocation of a first change may fail: the change either succeeds
// with the whole item copied or fails leaving no file, the source still read.
TEST_F(CopyOnWriteStreamTest, EveryAllocationFailureOfTheCopyLeavesTheItemOrNoFile) {
    std::vector<uint8_t> expected = item_;
    const uint8_t byte = 0xAB;
    expected[5000] = byte;
    // Fails the first allocation of the write, then the second, and so on. The loop ends at the
    // first nth that the write no longer reaches.
    for (uint64_t nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        InterfaceRef<qx::IFileStream> stream = NewCopyStream();
        SeekTo(stream.Get(), 5000);
        // Armed just before the write and disarmed right after it, because the stream's setup and
        // the checks below allocate memory as well. Whether the failure was delivered is asked
        // before disarming.
        qx::posix::HeapFailAllocation(nth);
        const HRESULT result = stream->Write(&byte, 1, nullptr);
        const bool delivered = qx::posix::HeapFailureDelivered();
        qx::posix::HeapFailAllocation(0);
        // A delivered failure does not have to fail the write, so both outcomes are accepted, each
        // with its own check of the file.
        if (qx::Succeeded(result)) {
            EXPECT_EQ(FileBytes("c.bin"), expected);
        } else {
            EXPECT_FALSE(FileExists("c.bin"));
            // The range 4990 to 5009 surrounds the offset of the failed write, so a byte that
            // slipped through would show.
            SeekTo(stream.Get(), 4990);
            EXPECT_EQ(ReadBytes(stream.Get(), 20), ItemRange(4990, 20));
        }
        if (!delivered) {
            // With no failure delivered the write has to succeed, so the loop cannot end on an
            // unrelated error.
            EXPECT_EQ(result, qx::S_OK);
            break;
        }
    }
}
#endif

TEST_F(CopyOnWriteStreamTest, ASourceFailureAfterBytesArrivedMakesAShortReadNotAFailedOne) {
    InterfaceRef<qx::IFileStream> stream = NewCopyStream();
    source_->FailReadCall(2);  // the first read's read-ahead
    EXPECT_EQ(ReadBytes(stream.Get(), 100), ItemRange(0, 100));
    EXPECT_EQ(ReadBytes(stream.Get(), 100), ItemRange(100, 100)) << "the cache had only the 100";
    // The refused read-ahead is in the log too. The second read therefore asks the source at 100,
    // and its read-ahead reaches 200 + 3996 = 4196.
    EXPECT_EQ(source_->Reads(),
              (std::vector<Request>{At(0, 100), At(100, 3996), At(100, 100), At(200, 3996)}));

    SeekTo(stream.Get(), 4100);  // the cache holds [100, 4196): 96 bytes left
    source_->FailReadCall(1);
    // 96 bytes come from the cache before the source fails, so the caller gets those 96 and the
    // error is not reported.
    EXPECT_EQ(ReadBytes(stream.Get(), 200), ItemRange(4100, 96));
    // The position is now 4196, exactly the cache's end, so this read has nothing to deliver and
    // must pass on the source's error.
    source_->FailReadCall(1, qx::E_ACCESSDENIED);
    uint8_t buffer[10];
    EXPECT_EQ(stream->Read(buffer, 10, nullptr), qx::E_ACCESSDENIED) << "nothing had arrived";
    // The failed read left the position at 4196, and the source is asked afresh.
    EXPECT_EQ(ReadBytes(stream.Get(), 10), ItemRange(4196, 10));
}

TEST_F(CopyOnWriteStreamTest, ABindingIsRefusedOnceTheItemIsCopied) {
    InterfaceRef<qx::IFileStream> stream = NewCopyStream();
    ASSERT_EQ(stream->Flush(), qx::S_OK);
    EXPECT_EQ(Bind(stream.Get(), 0), qx::E_UNEXPECTED);
    // The second flush finds the copy already made; the count below stays at 1.
    ASSERT_EQ(stream->Flush(), qx::S_OK);
    EXPECT_EQ(FileBytes("c.bin"), item_) << "the copy is the content";
    EXPECT_EQ(source_->CopyCalls(), 1u);
}

TEST_F(CopyOnWriteStreamTest, ANewBindingEmptiesTheCache) {
    InterfaceRef<qx::IFileStream> stream = NewCopyStream();
    EXPECT_EQ(ReadBytes(stream.Get(), 100), ItemRange(0, 100));
    // Item 0 is the 5-byte one from SetUp, with its own size given.
    ASSERT_EQ(Bind(stream.Get(), 0, 5), qx::S_OK);
    SeekTo(stream.Get(), 0);
    // A request for 100 bytes yields 5, the bound size. Leftover cache from the first item would
    // show as its bytes instead.
    EXPECT_EQ(ReadBytes(stream.Get(), 100), Pattern(5));
}

}  // namespace
}  // namespace streamtest
