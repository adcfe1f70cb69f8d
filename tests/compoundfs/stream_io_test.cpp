// Stream data access through IFileSystem handles: the move across the
// cutoff, growth, seeks, exact multiples, shrinking, damaged locations, the
// sharing of one stream's state by all its handles, and runs of adjacent
// sectors moved in one call.
#include <random>

#include "compound_fixture.h"
#include "support/peer_tools.h"

namespace qxtest {
namespace {

using qx::ENDOFCHAIN;

class StreamIo : public CompoundFixture {
protected:
    void SetUp() override { CreateNew(); }

    // Reads `count` bytes at `at`; the byte-array calls it took.
    int ReadCalls(FileSystemHandle h, uint32_t at, uint32_t count, std::vector<uint8_t>* out) {
        Seek(h, at);
        const int before = bytes.Calls(LockBytesCall::ReadAt);
        *out = Read(h, count);
        return bytes.Calls(LockBytesCall::ReadAt) - before;
    }

    static std::vector<uint8_t> Slice(const std::vector<uint8_t>& data, size_t at, size_t count) {
        const size_t end = at + count < data.size() ? at + count : data.size();
        return std::vector<uint8_t>(data.begin() + static_cast<long>(at),
                                    data.begin() + static_cast<long>(end));
    }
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

// Two streams grown in turn a sector at a time: "a" is one run of 8 sectors
// and then 20 runs of one. Each read takes one call per run it touches,
// wherever it starts and ends, and returns the stream's bytes.
TEST_F(StreamIo, AFragmentedStreamReadsInOneCallPerRunAtAnyPosition) {
    std::vector<uint8_t> a = PatternBytes(4096, 20), b = PatternBytes(4096, 21);
    PutStream(u"a", a);
    PutStream(u"b", b);
    const FileSystemHandle ha = OpenFile(u"a"), hb = OpenFile(u"b");
    Seek(ha, 0, qx::FILE_END);
    Seek(hb, 0, qx::FILE_END);
    for (uint32_t i = 0; i < 20; ++i) {
        const std::vector<uint8_t> pa = PatternBytes(512, 100 + i), pb = PatternBytes(512, 200 + i);
        Write(ha, pa);
        Write(hb, pb);
        a.insert(a.end(), pa.begin(), pa.end());
        b.insert(b.end(), pb.begin(), pb.end());
    }
    ASSERT_EQ(Reopen(), qx::S_OK);
    const FileSystemHandle h = OpenFile(u"a", qx::OPEN_EXISTING);
    const uint32_t size = static_cast<uint32_t>(a.size());
    struct Case {
        const char* what;
        uint32_t at, count;
        int calls;
    } cases[] = {
        {"the whole stream", 0, size, 21},
        {"the long run alone", 0, 4096, 1},
        {"inside the long run", 100, 10, 1},
        {"from the long run into the next", 4096 - 100, 200, 2},
        {"two bytes across the edge", 4095, 2, 2},
        {"one short run exactly", 4096 + 512, 512, 1},
        {"across three short runs", 4096 + 512 * 5 + 10, 1100, 3},
        {"the last byte", size - 1, 1, 1},
        {"past the end, from the last run", size - 300, 5000, 1},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> got;
        EXPECT_EQ(ReadCalls(h, c.at, c.count, &got), c.calls) << c.what;
        EXPECT_TRUE(got == Slice(a, c.at, c.count)) << c.what;
    }
    EXPECT_EQ(GetStream(u"b"), b);
    ExpectSound();
}

// Sectors freed right behind a stream's last one continue its last run when
// it grows into them; sectors elsewhere start a new run.
TEST_F(StreamIo, GrowthIntoTheFreeSectorsBehindTheLastRunKeepsOneRun) {
    std::vector<uint8_t> a = PatternBytes(4096, 30);
    PutStream(u"a", a);
    PutStream(u"b", PatternBytes(4096, 31));  // the sectors right behind a's
    PutStream(u"c", PatternBytes(4096, 32));  // keeps b's sectors from the file's end
    ASSERT_EQ(fs->DeleteFileW(u"b"), qx::S_OK);
    const FileSystemHandle h = OpenFile(u"a", qx::OPEN_EXISTING);
    Seek(h, 0, qx::FILE_END);
    const std::vector<uint8_t> more = PatternBytes(4096, 33);
    Write(h, more);
    a.insert(a.end(), more.begin(), more.end());
    std::vector<uint8_t> got;
    EXPECT_EQ(ReadCalls(h, 0, 8192, &got), 1);
    EXPECT_EQ(got, a);

    Write(h, PatternBytes(512, 34));  // no free sector left: past c's, at the end
    a.resize(8192 + 512);
    const std::vector<uint8_t> last = PatternBytes(512, 34);
    std::copy(last.begin(), last.end(), a.begin() + 8192);
    EXPECT_EQ(ReadCalls(h, 0, 9000, &got), 2);
    EXPECT_EQ(got, a);
    ExpectSound();
    ASSERT_EQ(Reopen(), qx::S_OK);
    const FileSystemHandle again = OpenFile(u"a", qx::OPEN_EXISTING);
    EXPECT_EQ(ReadCalls(again, 0, 9000, &got), 2);
    EXPECT_EQ(got, a);
}

// One call moves at most a megabyte, and a write over a run is one call too.
// (4096-byte sectors: their FAT sectors lie 4 MiB apart, so the stream is
// one run.)
TEST_F(StreamIo, AContiguousStreamMovesAMegabyteACall) {
    CreateNew(12);
    const uint32_t size = (5u << 20) / 2;
    const std::vector<uint8_t> data = PatternBytes(size, 35);
    PutStream(u"s", data);
    const FileSystemHandle h = OpenFile(u"s", qx::OPEN_EXISTING);
    std::vector<uint8_t> got;
    EXPECT_EQ(ReadCalls(h, 0, size, &got), 3);
    EXPECT_TRUE(got == data);
    Seek(h, 1000);
    const int before = bytes.Calls(LockBytesCall::WriteAt);
    Write(h, PatternBytes(100000, 36));
    EXPECT_EQ(bytes.Calls(LockBytesCall::WriteAt) - before, 1);
    ExpectSound();
}

// Mini sectors next to each other move together within the regular sector
// that holds them: eight of 64 bytes to a call with 512-byte sectors.
TEST_F(StreamIo, AdjacentMiniSectorsMoveASectorAtATime) {
    const std::vector<uint8_t> data = PatternBytes(4000, 38);  // 63 mini sectors
    PutStream(u"m", data);
    const FileSystemHandle h = OpenFile(u"m", qx::OPEN_EXISTING);
    struct Case {
        uint32_t at, count;
        int calls;
    } cases[] = {{0, 4000, 8}, {100, 600, 2}, {512, 512, 1}, {3990, 100, 1}};
    for (const Case& c : cases) {
        std::vector<uint8_t> got;
        EXPECT_EQ(ReadCalls(h, c.at, c.count, &got), c.calls) << c.at;
        EXPECT_TRUE(got == Slice(data, c.at, c.count)) << c.at;
    }
    Seek(h, 0);
    const int before = bytes.Calls(LockBytesCall::WriteAt);
    Write(h, PatternBytes(4000, 39));
    EXPECT_EQ(bytes.Calls(LockBytesCall::WriteAt) - before, 8);
    CloseFile(h);
    EXPECT_EQ(GetStream(u"m"), PatternBytes(4000, 39));
    ExpectSound();
}

// A run moves in one call, yet what a short or failed call moved is all that
// counts, and a sector the file does not hold is refused before anything of
// it moves, as when each sector had its own call.
TEST_F(StreamIo, ARunReadThatFailsPartWayCountsOnlyWhatMoved) {
    const std::vector<uint8_t> data = PatternBytes(8192, 37);
    PutStream(u"s", data);
    const FileSystemHandle h = OpenFile(u"s", qx::OPEN_EXISTING);
    struct Case {
        const char* what;
        bool shorten;
        qx::HRESULT result;
        uint32_t read;
    } cases[] = {
        {"a short call", true, qx::E_UNEXPECTED, 700},
        {"a failed call", false, qx::E_FAIL, 0},
    };
    for (const Case& c : cases) {
        Seek(h, 0);
        const int next = bytes.Calls(LockBytesCall::ReadAt) + 1;
        if (c.shorten)
            bytes.ShortenCall(LockBytesCall::ReadAt, next, 700);
        else
            bytes.FailCall(LockBytesCall::ReadAt, next, qx::E_FAIL);
        std::vector<uint8_t> out(8192);
        uint32_t read = 1;
        EXPECT_EQ(fs->ReadFile(h, out.data(), 8192, &read, nullptr), c.result) << c.what;
        EXPECT_EQ(read, c.read) << c.what;
        out.resize(read);
        EXPECT_TRUE(out == Slice(data, 0, read)) << c.what;
    }
    // As if the file ended three sectors into the stream.
    Seek(h, 100);
    qx::AllocationTable& fat = Engine().fat;
    const uint32_t held = fat.unitCount;
    fat.unitCount = Entry(u"s")->startSector + 3;
    std::vector<uint8_t> out(8192);
    uint32_t read = 0;
    EXPECT_EQ(fs->ReadFile(h, out.data(), 8000, &read, nullptr), qx::E_INVALIDARG);
    fat.unitCount = held;
    EXPECT_EQ(read, 3u * 512 - 100);
    out.resize(read);
    EXPECT_TRUE(out == Slice(data, 100, read));
}

// Two streams changed in turn, so that their units interleave: writes at any
// position (past the end too), growth and shrinking across the mini cutoff,
// reads from anywhere. Both read back as their models at every step, the
// file stays sound, and a reopened file holds the same.
TEST_F(StreamIo, InterleavedChangesAcrossTheCutoffKeepBothStreamsExact) {
    std::mt19937 random(15);
    auto below = [&random](size_t n) { return static_cast<uint32_t>(random() % n); };
    std::vector<uint8_t> models[2];
    const FileSystemHandle h[2] = {OpenFile(u"x"), OpenFile(u"y")};
    for (uint32_t step = 0; step < 400; ++step) {
        const int s = static_cast<int>(step % 2);
        std::vector<uint8_t>& model = models[s];
        const uint32_t op = below(4);
        if (op < 2) {
            const uint32_t at = below(model.size() + 3000);
            const std::vector<uint8_t> data = PatternBytes(1 + below(2500), step);
            Seek(h[s], at);
            Write(h[s], data);
            if (model.size() < at + data.size()) model.resize(at + data.size(), 0);
            std::copy(data.begin(), data.end(), model.begin() + at);
        } else if (op == 2) {
            const uint32_t size = below(12000);
            Seek(h[s], size);
            ASSERT_EQ(fs->SetEndOfFile(h[s]), qx::S_OK) << "step " << step;
            model.resize(size, 0);
        } else {
            const uint32_t at = below(model.size() + 1), count = below(6000);
            Seek(h[s], at);
            ASSERT_TRUE(Read(h[s], count) == Slice(model, at, count)) << "step " << step;
        }
        if (step % 25 == 24) {
            for (int t = 0; t < 2; ++t) {
                Seek(h[t], 0);
                ASSERT_TRUE(Read(h[t], 20000) == models[t]) << "step " << step;
            }
            ExpectSound();
        }
    }
    ASSERT_EQ(Reopen(), qx::S_OK);
    EXPECT_TRUE(GetStream(u"x") == models[0]);
    EXPECT_TRUE(GetStream(u"y") == models[1]);
}

}  // namespace
}  // namespace qxtest
