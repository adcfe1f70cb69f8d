// Stream data access through IFileSystem handles: the move across the
// cutoff, growth, seeks, exact multiples, shrinking, damaged locations, and
// the sharing of one stream's state by all its handles.
#include "compound_fixture.h"
#include "support/peer_tools.h"

namespace qxtest {
namespace {

using qx::ENDOFCHAIN;

class StreamIo : public CompoundFixture {
protected:
    void SetUp() override { CreateNew(); }
};

TEST_F(StreamIo, CutoffMinusOneMovesToRegularSectorsByOneByteAndBack) {
    const std::vector<uint8_t> data = PatternBytes(4095, 1);
    PutStream(u"s", data);
    EXPECT_EQ(Entry(u"s")->sizeLow, 4095u);
    const uint32_t miniStart = Entry(u"s")->startSector;

    const FileSystemHandle h = OpenFile(u"s");
    Seek(h, 0, qx::FILE_END);
    Write(h, {0xAB});
    EXPECT_EQ(Entry(u"s")->sizeLow, 4096u);
    EXPECT_LT(Entry(u"s")->startSector, Engine().fat.unitCount);  // a regular sector now
    ExpectSound();

    Seek(h, 4095);
    ASSERT_EQ(fs->SetEndOfFile(h), qx::S_OK);
    EXPECT_EQ(Entry(u"s")->sizeLow, 4095u);
    EXPECT_EQ(Entry(u"s")->startSector, miniStart);  // the freed mini sectors came back first
    CloseFile(h);
    EXPECT_EQ(GetStream(u"s"), data);
    ExpectSound();
    ASSERT_EQ(Reopen(), qx::S_OK);
    EXPECT_EQ(GetStream(u"s"), data);
}

TEST_F(StreamIo, GrowthBySeekPastTheEndKeepsOldBytesAndZeroesTheGap) {
    // Sectors that held another stream's bytes must not show through the gap.
    PutStream(u"old", std::vector<uint8_t>(6000, 0xEE));
    ASSERT_EQ(fs->DeleteFileW(u"old"), qx::S_OK);
    const std::vector<uint8_t> head = PatternBytes(100, 2);
    PutStream(u"s", head);
    const FileSystemHandle h = OpenFile(u"s");
    Seek(h, 5000);
    Write(h, std::vector<uint8_t>(10, 0x5A));
    EXPECT_EQ(Size(h), 5010);
    CloseFile(h);
    const std::vector<uint8_t> all = GetStream(u"s");
    ASSERT_EQ(all.size(), 5010u);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), all.begin()));
    EXPECT_TRUE(
        std::all_of(all.begin() + 100, all.begin() + 5000, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(all.begin() + 5000, all.end(), [](uint8_t b) { return b == 0x5A; }));
    ExpectSound();
}

TEST_F(StreamIo, SetEndOfFileGrowthReadsAsZeroes) {
    PutStream(u"old", std::vector<uint8_t>(300, 0xEE));
    ASSERT_EQ(fs->DeleteFileW(u"old"), qx::S_OK);
    const FileSystemHandle h = OpenFile(u"s");
    Seek(h, 200);
    ASSERT_EQ(fs->SetEndOfFile(h), qx::S_OK);
    Seek(h, 0);
    EXPECT_EQ(Read(h, 1000), std::vector<uint8_t>(200, 0));
    ExpectSound();
}

TEST_F(StreamIo, WritingZeroBytesBeyondTheEndChangesNothing) {
    PutStream(u"s", PatternBytes(10, 3));
    const std::vector<uint8_t> before = bytes.bytes;
    const FileSystemHandle h = OpenFile(u"s");
    Seek(h, 100000);
    uint32_t written = 7;
    EXPECT_EQ(fs->WriteFile(h, nullptr, 0, &written, nullptr), qx::S_OK);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(Size(h), 10);
    EXPECT_EQ(bytes.bytes, before);
}

TEST_F(StreamIo, SeekBeforeTheStartFailsAndKeepsThePosition) {
    const FileSystemHandle h = OpenFile(u"s");
    Write(h, PatternBytes(20, 4));
    Seek(h, 5);
    EXPECT_EQ(fs->SetFilePointerEx(h, 0xFFFFFFFFu, -1, nullptr, qx::FILE_BEGIN), qx::E_INVALIDARG);
    EXPECT_EQ(fs->SetFilePointerEx(h, static_cast<uint32_t>(-6), -1, nullptr, qx::FILE_CURRENT),
              qx::E_INVALIDARG);
    EXPECT_EQ(fs->SetFilePointerEx(h, 0, 1, nullptr, qx::FILE_BEGIN), qx::E_INVALIDARG);  // 2^32
    int64_t position = -1;
    ASSERT_EQ(fs->SetFilePointerEx(h, 0, 0, &position, qx::FILE_CURRENT), qx::S_OK);
    EXPECT_EQ(position, 5);
}

TEST_F(StreamIo, ReadsAtAndBeyondTheEnd) {
    const FileSystemHandle h = OpenFile(u"s");
    Write(h, PatternBytes(16, 5));
    uint8_t buffer[8];
    uint32_t read = 9;
    EXPECT_EQ(fs->ReadFile(h, buffer, 8, &read, nullptr), qx::S_OK);  // at the end
    EXPECT_EQ(read, 0u);
    // Far beyond a small stream: compared as unsigned, never read out of bounds.
    for (uint32_t position : {17u, 0x7FFFFFFFu, 0x90000000u, 0xFFFFFFFFu}) {
        Seek(h, position);
        EXPECT_EQ(fs->ReadFile(h, buffer, 8, &read, nullptr), qx::HResultFromWin32(25)) << position;
        EXPECT_EQ(read, 0u);
    }
}

TEST_F(StreamIo, ExactMultiplesOfTheUnitNeedExactlyThatManyUnits) {
    struct Case {
        uint32_t size;
        bool mini;
        uint32_t units;
    } cases[] = {{64, true, 1}, {640, true, 10}, {4096, false, 8}, {8192, false, 16}};
    for (const Case& c : cases) {
        const std::vector<uint8_t> data = PatternBytes(c.size, c.size);
        PutStream(u"s", data);
        const qx::DirectoryEntry* e = Entry(u"s");
        uint32_t unit = e->startSector, count = 0;
        while (unit != ENDOFCHAIN && count < 100) {
            unit = c.mini ? Engine().miniFat.NextUnit(unit) : Engine().fat.NextUnit(unit);
            ++count;
        }
        EXPECT_EQ(count, c.units) << c.size;
        EXPECT_EQ(GetStream(u"s"), data) << c.size;
    }
    ExpectSound();
}

TEST_F(StreamIo, ShrinkingWithinTheSameUnitsChangesOnlyTheSize) {
    PutStream(u"s", PatternBytes(5000, 6));  // ten regular sectors
    const std::vector<uint32_t> fatBefore(Engine().fat.tableSectors[0].entries,
                                          Engine().fat.tableSectors[0].entries + 128);
    const uint32_t start = Entry(u"s")->startSector;
    const FileSystemHandle h = OpenFile(u"s");
    Seek(h, 4700);  // still ten sectors
    ASSERT_EQ(fs->SetEndOfFile(h), qx::S_OK);
    EXPECT_EQ(Entry(u"s")->sizeLow, 4700u);
    EXPECT_EQ(Entry(u"s")->startSector, start);
    EXPECT_EQ(std::vector<uint32_t>(Engine().fat.tableSectors[0].entries,
                                    Engine().fat.tableSectors[0].entries + 128),
              fatBefore);
    ExpectSound();
}

TEST_F(StreamIo, TwoHandlesOnOneStreamShareItsSizeAndUnits) {
    const FileSystemHandle a = OpenFile(u"s");
    const FileSystemHandle b = OpenFile(u"s");
    Write(a, PatternBytes(100, 7));
    EXPECT_EQ(Size(b), 100);
    Seek(a, 0);
    Write(a, PatternBytes(5000, 8));  // moves to regular sectors
    EXPECT_EQ(Size(b), 5000);
    EXPECT_EQ(Read(b, 5000), PatternBytes(5000, 8));
    Seek(b, 10);
    ASSERT_EQ(fs->SetEndOfFile(b), qx::S_OK);  // back into the mini stream through the other
    Seek(a, 0);
    const std::vector<uint8_t> large = PatternBytes(5000, 8);
    EXPECT_EQ(Read(a, 100), std::vector<uint8_t>(large.begin(), large.begin() + 10));
    Write(a, PatternBytes(3, 9));
    EXPECT_EQ(Size(b), 13);
    ExpectSound();
}

// Damaged locations met at open: each refused with 0x8007000B, nothing
// allocated for a size the file cannot hold.
TEST_F(StreamIo, DamagedLocationsAreRefusedAtOpen) {
    constexpr uint32_t KEEP = 0xABCD0000u;  // keep the stream's own start
    struct Case {
        const char* what;
        uint32_t start;
        uint32_t size;
    } cases[] = {
        {"start is a marker", qx::FREESECT, 10},
        {"size needing more units than the file has", KEEP, 0xFFFFFFFFu},
        {"chain shorter than the size", KEEP, 3000},
    };
    verifyAtEnd = false;  // the last case stays damaged
    for (const Case& c : cases) {
        CreateNew();
        PutStream(u"s", PatternBytes(100, 1));
        const uint32_t index = EntryIndex(u"s");
        const uint32_t start = c.start == KEEP ? Entry(u"s")->startSector : c.start;
        ASSERT_EQ(Engine().directory.SetEntryLocation(index, start, c.size), qx::S_OK);
        ASSERT_EQ(Reopen(), qx::S_OK);
        FileSystemHandle h = 0;
        EXPECT_EQ(fs->CreateFileW(u"s", qx::GENERIC_READ, 0, nullptr, qx::OPEN_EXISTING, 0, 0, &h),
                  qx::HResultFromWin32(11))
            << c.what;
        EXPECT_EQ(h, qx::INVALID_HANDLE);
    }
}

TEST_F(StreamIo, AChainLongerThanTheSizeStillOpens) {
    // What a shrink whose cut failed leaves behind: the size is committed,
    // the chain keeps its old length.
    PutStream(u"s", PatternBytes(5000, 10));
    const FileSystemHandle h = OpenFile(u"s");
    Seek(h, 4096);
    bytes.FailCall(LockBytesCall::WriteAt, bytes.Calls(LockBytesCall::WriteAt) + 2, qx::E_FAIL);
    EXPECT_EQ(fs->SetEndOfFile(h), qx::E_FAIL);  // size written, cut refused
    CloseFile(h);
    ASSERT_EQ(Reopen(), qx::S_OK);
    const std::vector<uint8_t> data = GetStream(u"s");
    ASSERT_EQ(data.size(), 4096u);
    const std::vector<uint8_t> written = PatternBytes(5000, 10);
    EXPECT_EQ(data, std::vector<uint8_t>(written.begin(), written.begin() + 4096));
    ExpectSound(true);
    endCheck.allowUnreferenced = true;
}

TEST_F(StreamIo, FourKilobyteSectorsWork) {
    CreateNew(12, 6, 4096);
    const std::vector<uint8_t> small = PatternBytes(3000, 11), large = PatternBytes(70000, 12);
    PutStream(u"small", small);
    PutStream(u"large", large);
    ASSERT_EQ(Reopen(), qx::S_OK);
    EXPECT_EQ(GetStream(u"small"), small);
    EXPECT_EQ(GetStream(u"large"), large);
    ExpectSound();
}

// A write past the end whose byte array fails on the way, at each of its
// calls in turn: the reopened stream holds the bytes that arrived and ends
// where they end (never past them, where units would show what they held).
TEST_F(StreamIo, AWriteThatFailsPastTheEndKeepsOnlyTheBytesThatArrived) {
    verifyAtEnd = false;  // each round checks its own file
    const std::vector<uint8_t> old = PatternBytes(1000, 3), data = PatternBytes(9000, 4);
    for (int nth = 1; nth <= 40; ++nth) {
        CreateNew();
        PutStream(u"s", old);
        // Units freed by a deleted stream hold its bytes: the growth reuses them.
        PutStream(u"stale", PatternBytes(12000, 5));
        ASSERT_EQ(fs->DeleteFileW(u"stale"), qx::S_OK);
        const FileSystemHandle h = OpenFile(u"s", qx::OPEN_EXISTING);
        Seek(h, 1000);
        bytes.FailCall(LockBytesCall::WriteAt, bytes.Calls(LockBytesCall::WriteAt) + nth,
                       qx::E_FAIL);
        uint32_t written = 0;
        const HRESULT hr = fs->WriteFile(h, data.data(), 9000, &written, nullptr);
        CloseFile(h);
        ASSERT_EQ(Reopen(), qx::S_OK) << nth;
        ExpectSound(true);
        const std::vector<uint8_t> now = GetStream(u"s");
        std::vector<uint8_t> expected = old;
        expected.insert(expected.end(), data.begin(),
                        data.begin() + (qx::Succeeded(hr) ? 9000 : written));
        EXPECT_EQ(now.size(), expected.size()) << nth;
        EXPECT_TRUE(now == expected) << "write call " << nth;
    }
}

}  // namespace
}  // namespace qxtest
