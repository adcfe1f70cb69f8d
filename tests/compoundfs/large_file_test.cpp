// Files past 2 and 4 GiB over a byte array that stores only what was
// written: opened, changed in place, grown, reopened; and the largest stream
// the format records, 4 GiB - 1 bytes, with one more byte refused.
#include "compound_fixture.h"
#include "support/large_file_layout.h"
#include "support/peer_tools.h"

namespace qxtest {
namespace {

constexpr uint64_t GiB = uint64_t{1} << 30;

class LargeFile : public CompoundFixture {
protected:
    void SetUp() override { verifyAtEnd = false; }  // the image is no contiguous buffer

    HRESULT OpenSparse() {
        Close();
        MakeObject();
        return open->Open(&sparse, 0, 0, 0);
    }

    std::vector<uint8_t> ReadAt(const std::u16string& path, uint64_t position, uint32_t count) {
        const FileSystemHandle h = OpenFile(path, qx::OPEN_EXISTING);
        Seek(h, static_cast<int64_t>(position));
        std::vector<uint8_t> data = Read(h, count);
        CloseFile(h);
        return data;
    }

    void WriteAt(const std::u16string& path, uint64_t position, const std::vector<uint8_t>& data) {
        const FileSystemHandle h = OpenFile(path, qx::OPEN_EXISTING);
        Seek(h, static_cast<int64_t>(position));
        Write(h, data);
        CloseFile(h);
    }

    int64_t StreamSize(const std::u16string& path) {
        const FileSystemHandle h = OpenFile(path, qx::OPEN_EXISTING);
        const int64_t size = Size(h);
        CloseFile(h);
        return size;
    }

    SparseLockBytes sparse;
};

// Two 3 GiB streams fill the file; a small one behind them lies past 6 GiB.
// A put, a write in place there and a growth at the file's end all survive a
// reopen. The big streams are left closed: an open walks the whole chain.
TEST_F(LargeFile, SixGigabyteFilesAreChangedInPlaceGrownAndReopened) {
    for (const uint32_t shift : {9u, 12u}) {
        SCOPED_TRACE(shift);
        sparse = SparseLockBytes();
        const std::vector<LargeStream> streams = {
            {u"A1", 3 * GiB}, {u"A2", 3 * GiB - 4096}, {u"A3", 65536}};
        ASSERT_TRUE(LayOutLargeFile(sparse, shift, streams));
        const uint64_t before = sparse.Size();
        ASSERT_GT(before, 6 * GiB);
        ASSERT_EQ(OpenSparse(), qx::S_OK);
        EXPECT_EQ(ReadAt(u"A3", 0, LARGE_STREAM_MARK), LargeStreamHead(2));
        EXPECT_EQ(ReadAt(u"A3", 65536 - LARGE_STREAM_MARK, LARGE_STREAM_MARK), LargeStreamTail(2));

        const std::vector<uint8_t> note = {'n', 'o', 't', 'e', '\n', 0};
        const std::vector<uint8_t> middle = PatternBytes(10000, 7);
        const std::vector<uint8_t> grown = PatternBytes(70000, 8);
        PutStream(u"note", note);
        WriteAt(u"A3", 20000, middle);
        WriteAt(u"A3", 65536, grown);
        EXPECT_GT(sparse.Size(), before) << "A3 grew at the end of the file";

        ASSERT_EQ(OpenSparse(), qx::S_OK);
        EXPECT_EQ(GetStream(u"note"), note);
        EXPECT_EQ(StreamSize(u"A3"), 65536 + 70000);
        EXPECT_EQ(ReadAt(u"A3", 20000, 10000), middle);
        EXPECT_EQ(ReadAt(u"A3", 65536, 70000), grown);
        EXPECT_EQ(ReadAt(u"A3", 0, LARGE_STREAM_MARK), LargeStreamHead(2));
        Close();
    }
}

// A directory entry records 32 bits of size: growth to 0xFFFFFFFF succeeds,
// a write one byte further fails with ERROR_FILE_TOO_LARGE and changes
// nothing. One handle per phase, and 4096-byte sectors: each open walks the
// whole chain, a million sectors here (eight with 512-byte sectors).
TEST_F(LargeFile, AStreamGrowsToExactly4GiBMinusOneAndNotAByteFurther) {
    {
        const uint32_t shift = 12;
        const uint64_t largest = 0xFFFFFFFFu;
        ASSERT_TRUE(LayOutLargeFile(sparse, shift, {{u"S", largest - 5000}}));
        ASSERT_EQ(OpenSparse(), qx::S_OK);
        const std::vector<uint8_t> end = PatternBytes(5000, 9);
        FileSystemHandle h = OpenFile(u"S", qx::OPEN_EXISTING);
        Seek(h, static_cast<int64_t>(largest - 5000));
        Write(h, end);
        EXPECT_EQ(Size(h), static_cast<int64_t>(largest));

        const SparseLockBytes full = sparse;
        const uint8_t more[2] = {1, 2};
        for (const uint32_t back : {0u, 1u}) {
            Seek(h, static_cast<int64_t>(largest - back));
            uint32_t written = 7;
            EXPECT_EQ(fs->WriteFile(h, more, 1 + back, &written, nullptr), qx::HR_FILE_TOO_LARGE)
                << back;
            EXPECT_EQ(written, 0u);
        }
        EXPECT_EQ(Size(h), static_cast<int64_t>(largest));
        CloseFile(h);
        EXPECT_TRUE(sparse.SameBytes(full)) << "the refused writes changed the file";

        ASSERT_EQ(OpenSparse(), qx::S_OK);
        h = OpenFile(u"S", qx::OPEN_EXISTING);
        EXPECT_EQ(Size(h), static_cast<int64_t>(largest));
        Seek(h, static_cast<int64_t>(largest - 5000));
        EXPECT_EQ(Read(h, 5000), end);
        Seek(h, 0);
        EXPECT_EQ(Read(h, LARGE_STREAM_MARK), LargeStreamHead(0));
        Close();
    }
}

// A table whose count stands at the last sector number (as a file of 2^32
// sectors would): a new stream or a growth is ERROR_FILE_TOO_LARGE, not a
// lack of memory, and nothing is written.
TEST_F(LargeFile, WritesPastTheLastSectorNumberAreFileTooLarge) {
    CreateNew();
    PutStream(u"grows", std::vector<uint8_t>(5000, 1));
    const FileSystemHandle grows = OpenFile(u"grows", qx::OPEN_EXISTING);
    Seek(grows, 5000);
    const FileSystemHandle fresh = OpenFile(u"fresh", qx::CREATE_NEW);
    const std::vector<uint8_t> before = bytes.bytes;
    const uint32_t count = Engine().fat.sectorCount;
    Engine().fat.sectorCount = qx::FIRST_MARKER - 1;
    const std::vector<uint8_t> data(8192, 2);
    for (const FileSystemHandle h : {grows, fresh}) {
        uint32_t written = 7;
        EXPECT_EQ(fs->WriteFile(h, data.data(), 8192, &written, nullptr), qx::HR_FILE_TOO_LARGE);
        EXPECT_EQ(written, 0u);
    }
    Engine().fat.sectorCount = count;
    EXPECT_EQ(bytes.bytes, before);
    CloseFile(fresh);
    CloseFile(grows);
    EXPECT_EQ(GetStream(u"grows"), std::vector<uint8_t>(5000, 1));
    verifyAtEnd = true;
}

}  // namespace
}  // namespace qxtest
