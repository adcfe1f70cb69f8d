// FileLockBytes over an in-memory stream: the tracked and exact size modes,
// the Stat record, offsets past 32 bits and the refusal of foreign streams.
#include <cstring>

#include "stream_fixtures.h"

namespace streamtest {
namespace {

using qx::InterfaceRef;

// Fixture with one lock bytes object, seen through both of its interfaces, and the memory stream
// attached to it. Tests call through bytes_ and then look at stream_ directly, which shows where
// the object's idea of the size and the stream's real size part ways.
class LockBytes : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        ASSERT_EQ(qxhost::CreateLibraryObject(host_.Get(), qx::CLSID_FileLockBytes, lockBytes_),
                  qx::S_OK);
        ASSERT_EQ(qxhost::Query(lockBytes_.Get(), bytes_), qx::S_OK);
    }
    // The fixture's references go before the base class tears down, so none of them outlasts the
    // host the object was created from.
    void TearDown() override {
        bytes_.Reset();
        lockBytes_.Reset();
        stream_.Reset();
        HostTest::TearDown();
    }

    // Attaches a new in-memory stream of `size` bytes.
    void Attach(uint32_t size) {
        stream_ = MemoryStream::Create(size);
        ASSERT_EQ(lockBytes_->AttachStream(stream_.Get()), qx::S_OK);
    }
    // The property is set first so that the attach already sees it. It stays on the object, so a
    // later Attach in the same test would be exact as well.
    void AttachExact(uint32_t size) {
        ASSERT_EQ(qxhost::SetUInt32Property(lockBytes_.Get(), qx::PROP_EXACT_SIZE, 1), qx::S_OK);
        Attach(size);
    }
    // Size as the object reports it; in tracked mode this can be less than stream_->size.
    // STATFLAG_NONAME is needed because Stat refuses the default flag.
    uint64_t StatSize() {
        qx::STATSTG stat;
        EXPECT_EQ(bytes_->Stat(&stat, qx::STATFLAG_NONAME), qx::S_OK);
        return stat.size;
    }

    InterfaceRef<qx::IFileLockBytes> lockBytes_;
    InterfaceRef<qx::ILockBytes> bytes_;
    InterfaceRef<MemoryStream> stream_;
};

TEST_F(LockBytes, TrackedReadsStopAtTheLogicalSize) {
    Attach(1000);
    const struct {
        // Of 1000 bytes, a read of 500 at 900 gets the last 100. At the end or past it the read
        // still succeeds, with a count of 0.
        uint32_t offset;
        uint32_t expected;
    } cases[] = {{900, 100}, {1000, 0}, {5000, 0}, {0, 500}};
    for (const auto& c : cases) {
        std::vector<uint8_t> buffer(500);
        // The odd start value proves that ReadAt stores the count even when it is 0.
        qx::ULONG read = 77;
        EXPECT_EQ(bytes_->ReadAt(c.offset, buffer.data(), 500, &read), qx::S_OK) << c.offset;
        EXPECT_EQ(read, c.expected) << c.offset;
        // Nothing was read in the other rows, and offset 5000 would index past the stream's 1000
        // bytes.
        if (c.expected) {
            EXPECT_EQ(buffer[0], stream_->bytes[c.offset]);
        }
    }
}

TEST_F(LockBytes, TrackedGrowthIsHalfAgainAndNeverShrinksTheStream) {
    Attach(1000);
    // The steps build on each other. 4096 exceeds 1000, so the stream grows to 4096 + 2048 = 6144;
    // 5000 then fits without a resize, and 100 lowers the logical size alone.
    const struct {
        uint64_t size;
        uint32_t streamSize;
    } steps[] = {{4096, 6144}, {5000, 6144}, {100, 6144}};
    for (const auto& step : steps) {
        ASSERT_EQ(bytes_->SetSize(step.size), qx::S_OK);
        EXPECT_EQ(stream_->size, step.streamSize) << step.size;
        EXPECT_EQ(StatSize(), step.size);
    }
}

TEST_F(LockBytes, TrackedGrowthOnANearlyFullDiskTakesWhatIsAskedWhenHalfAgainDoesNotFit) {
    Attach(1000);
    stream_->room = 5000;
    ASSERT_EQ(bytes_->SetSize(4096), qx::S_OK);  // 6144 does not fit, 4096 does
    EXPECT_EQ(stream_->size, 4096u);
    EXPECT_EQ(StatSize(), 4096u);
    // Half again would be 9000, so both attempts exceed the room of 5000. Win32 error 112 means a
    // full disk, and the failed call must leave both sizes as they were.
    EXPECT_EQ(bytes_->SetSize(6000), qx::HResultFromWin32(112));  // nor does 6000
    EXPECT_EQ(stream_->size, 4096u);
    EXPECT_EQ(StatSize(), 4096u);
}

TEST_F(LockBytes, TrackedWritesPastTheEndExtendTheLogicalSize) {
    Attach(1000);
    ASSERT_EQ(bytes_->SetSize(4096), qx::S_OK);
    std::vector<uint8_t> data(200, 0x5A);
    qx::ULONG written = 0;
    // The write starts beyond the logical end of 4096 and finishes at 6000 + 200 = 6200, which is
    // also past the 6144 bytes the stream was grown to.
    ASSERT_EQ(bytes_->WriteAt(6000, data.data(), 200, &written), qx::S_OK);
    EXPECT_EQ(written, 200u);
    EXPECT_EQ(StatSize(), 6200u);
    ASSERT_EQ(bytes_->WriteAt(10, data.data(), 200, nullptr), qx::S_OK);
    EXPECT_EQ(StatSize(), 6200u) << "a write inside leaves the size";
}

TEST_F(LockBytes, NullCountsAreNeverPassedDown) {
    Attach(1000);
    uint8_t buffer[16] = {};
    EXPECT_EQ(bytes_->ReadAt(0, buffer, 16, nullptr), qx::S_OK);
    EXPECT_EQ(bytes_->WriteAt(0, buffer, 16, nullptr), qx::S_OK);
    // The same calls are repeated on a new stream in exact mode, since a caller may leave out the
    // count in either mode.
    AttachExact(1000);
    EXPECT_EQ(bytes_->ReadAt(0, buffer, 16, nullptr), qx::S_OK);
    EXPECT_EQ(bytes_->WriteAt(0, buffer, 16, nullptr), qx::S_OK);
}

TEST_F(LockBytes, ExactModeUsesTheStreamsOwnSize) {
    AttachExact(1000);
    std::vector<uint8_t> buffer(500);
    qx::ULONG read = 0;
    // Only 100 bytes follow offset 900, but here the object does not cut the count; the stream
    // itself shortens the read.
    ASSERT_EQ(bytes_->ReadAt(900, buffer.data(), 500, &read), qx::S_OK);
    EXPECT_EQ(stream_->lastReadCount, 500u) << "the full count goes to the stream";
    EXPECT_EQ(read, 100u);
    ASSERT_EQ(bytes_->SetSize(4096), qx::S_OK);
    EXPECT_EQ(stream_->lastSetSize, 4096u);
    ASSERT_EQ(bytes_->SetSize(100), qx::S_OK);
    EXPECT_EQ(stream_->size, 100u) << "the exact mode passes a smaller size on";
    // The stream is changed without the object's knowledge, so the new size can only be reported
    // if Stat asks the stream each time.
    stream_->size = 12345;
    EXPECT_EQ(StatSize(), 12345u);
}

TEST_F(LockBytes, ExactSizeCountsOnlyAsUInt32Value) {
    ASSERT_EQ(qxhost::SetTextProperty(lockBytes_.Get(), qx::PROP_EXACT_SIZE, "1"), qx::S_OK);
    Attach(1000);
    ASSERT_EQ(bytes_->SetSize(4096), qx::S_OK);
    EXPECT_EQ(stream_->size, 6144u) << "tracked mode stays in force";
    ASSERT_EQ(qxhost::SetUInt32Property(lockBytes_.Get(), qx::PROP_EXACT_SIZE, 0), qx::S_OK);
    Attach(1000);
    ASSERT_EQ(bytes_->SetSize(4096), qx::S_OK);
    EXPECT_EQ(stream_->size, 6144u) << "a zero value is the tracked mode";
}

TEST_F(LockBytes, ReattachingRereadsSizeAndMode) {
    Attach(1000);
    // This lowers the logical size to 100 while the stream keeps 1000 bytes. A size carried over
    // the second attach would show up below as 100.
    ASSERT_EQ(bytes_->SetSize(100), qx::S_OK);
    ASSERT_EQ(qxhost::SetUInt32Property(lockBytes_.Get(), qx::PROP_EXACT_SIZE, 1), qx::S_OK);
    ASSERT_EQ(lockBytes_->AttachStream(stream_.Get()), qx::S_OK);
    EXPECT_EQ(StatSize(), 1000u);
}

TEST_F(LockBytes, StatRecordAndFlags) {
    Attach(1000);
    qx::STATSTG stat;
    // Filled with a nonzero pattern so that any checked field Stat fails to write does not pass
    // for zero.
    std::memset(&stat, 0xCC, sizeof stat);
    ASSERT_EQ(bytes_->Stat(&stat, qx::STATFLAG_NONAME), qx::S_OK);
    EXPECT_EQ(stat.name, nullptr);
    EXPECT_EQ(stat.type, qx::STGTY_LOCKBYTES);
    EXPECT_EQ(stat.size, 1000u);
    EXPECT_EQ(stat.mode, 0u);
    EXPECT_EQ(stat.modificationTime.low | stat.creationTime.high | stat.accessTime.low, 0u);
    EXPECT_EQ(bytes_->Stat(&stat, qx::STATFLAG_DEFAULT), qx::E_INVALIDARG);
    EXPECT_EQ(bytes_->Stat(&stat, 2), qx::E_INVALIDARG);
    EXPECT_EQ(bytes_->Stat(nullptr, qx::STATFLAG_NONAME), qx::E_INVALIDARG);
}

TEST_F(LockBytes, HighPartsAreRefused) {
    Attach(1000);
    uint8_t buffer[8] = {};
    // Cut to 32 bits this would be 16, a valid offset in the 1000 bytes, so a lost high part would
    // go unnoticed as a success.
    const uint64_t beyond = (uint64_t(1) << 32) + 16;
    EXPECT_EQ(bytes_->ReadAt(beyond, buffer, 8, nullptr), qx::E_INVALIDARG);
    EXPECT_EQ(bytes_->WriteAt(beyond, buffer, 8, nullptr), qx::E_INVALIDARG);
    EXPECT_EQ(bytes_->SetSize(beyond), qx::E_INVALIDARG);
    EXPECT_EQ(StatSize(), 1000u) << "2^32 + 16 must not become 16";
    // The refusal comes before the stream is asked to resize.
    EXPECT_EQ(stream_->setSizeCalls, 0u);
    // The offset itself fits in 32 bits, but 0xFFFFFFF0 + 32 is 0x100000010, so the end has to be
    // checked too.
    EXPECT_EQ(bytes_->WriteAt(0xFFFFFFF0u, buffer, 32, nullptr), qx::E_INVALIDARG)
        << "a write may not end past 32 bits";
    AttachExact(1000);
    EXPECT_EQ(bytes_->SetSize(beyond), qx::E_INVALIDARG);
    EXPECT_EQ(stream_->size, 1000u);
}

TEST_F(LockBytes, OffsetsFromTwoGigabytesUpAreReached) {
    Attach(0);
    // Half again is 0xF0000000, which still fits in 32 bits. The read offset below would be
    // negative as a signed 32-bit distance.
    ASSERT_EQ(bytes_->SetSize(0xA0000000u), qx::S_OK);
    uint8_t buffer[8] = {};
    ASSERT_EQ(bytes_->ReadAt(0x90000000u, buffer, 8, nullptr), qx::S_OK);
    EXPECT_EQ(stream_->position, 0x90000008u);
}

// The headroom is formed in 64 bits; a stream that cannot take it (here one
// of 32-bit sizes) is given exactly the size asked for instead.
TEST_F(LockBytes, GrowthOfOneAndAHalfTimesFallsBackToTheSizeAskedWhenRefused) {
    Attach(1000);
    // The largest sizes matter here: 0xAAAAAAA9 plus its half, rounded down to 0x55555554, is
    // 0xFFFFFFFD, just inside 32 bits. For 0xC0000000 the sum is 0x120000000.
    ASSERT_EQ(bytes_->SetSize(0xAAAAAAA9u), qx::S_OK);
    EXPECT_EQ(stream_->size, 0xFFFFFFFDu);
    Attach(1000);
    ASSERT_EQ(bytes_->SetSize(0xC0000000u), qx::S_OK);
    EXPECT_EQ(stream_->size, 0xC0000000u) << "1.5 times is past 32 bits";
    EXPECT_EQ(StatSize(), 0xC0000000u);
    stream_->size = 0xB0000000u;
    Attach(0xB0000000u);
    EXPECT_EQ(bytes_->SetSize(0xAAAAAAAAu), qx::S_OK) << "no growth needed, no limit";
    EXPECT_EQ(stream_->size, 0xB0000000u);
}

TEST_F(LockBytes, NullAndForeignStreamsAreRefusedAndNeverCalled) {
    Attach(1000);
    ForeignObject foreign;
    EXPECT_EQ(lockBytes_->AttachStream(nullptr), qx::E_INVALIDARG);
    // A refused attach must neither call into the object nor drop the stream already held.
    EXPECT_EQ(lockBytes_->AttachStream(&foreign), qx::E_INVALIDARG);
    EXPECT_FALSE(foreign.used);
    EXPECT_EQ(StatSize(), 1000u) << "the attached stream stays";
}

TEST_F(LockBytes, WithoutAStreamEveryOperationIsUnexpected) {
    uint8_t buffer[8] = {};
    qx::STATSTG stat;
    EXPECT_EQ(bytes_->ReadAt(0, buffer, 8, nullptr), qx::E_UNEXPECTED);
    EXPECT_EQ(bytes_->WriteAt(0, buffer, 8, nullptr), qx::E_UNEXPECTED);
    EXPECT_EQ(bytes_->Flush(), qx::E_UNEXPECTED);
    EXPECT_EQ(bytes_->SetSize(10), qx::E_UNEXPECTED);
    EXPECT_EQ(bytes_->Stat(&stat, qx::STATFLAG_NONAME), qx::E_UNEXPECTED);
}

TEST_F(LockBytes, LockingIsNotImplementedAndFlushReachesTheStream) {
    Attach(10);
    EXPECT_EQ(bytes_->LockRegion(0, 1, 0), qx::STG_E_UNIMPLEMENTEDFUNCTION);
    EXPECT_EQ(bytes_->UnlockRegion(0, 1, 0), qx::STG_E_UNIMPLEMENTEDFUNCTION);
    EXPECT_EQ(bytes_->Flush(), qx::S_OK);
    EXPECT_EQ(stream_->flushCalls, 1u);
}

TEST_F(LockBytes, InterfacesInTableOrderAndTheStreamHeldOnce) {
    Attach(10);
    InterfaceRef<qx::IUnknown> identity;
    ASSERT_EQ(bytes_->QueryInterface(qx::IID_IUnknown, identity.PutVoid()), qx::S_OK);
    EXPECT_EQ(identity.Get(), static_cast<qx::IUnknown*>(lockBytes_.Get()));
    // Attaching the same stream again must replace the held reference, not add one; a leaked
    // reference would make the count below 4.
    ASSERT_EQ(lockBytes_->AttachStream(stream_.Get()), qx::S_OK);
    const qx::ULONG count = stream_->AddRef();
    stream_->Release();
    EXPECT_EQ(count, 3u) << "ours, the lock bytes' one, and the AddRef";
}

}  // namespace
}  // namespace streamtest
