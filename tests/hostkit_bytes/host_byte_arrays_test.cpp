// The host kit's fast byte arrays keep the ILockBytes contract the compound
// file engine relies on: short reads at the end, writes that extend, sizes
// that cut and grow with zeros, and (for the mapped file) the disk file holding
// exactly the logical bytes once flushed or released.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "hostkit/mapped_file_lock_bytes.h"
#include "hostkit/memory_lock_bytes_growable.h"
#include "hostkit/restorable_lock_bytes.h"
#include "hostkit/windowed_file_lock_bytes.h"

namespace {

using qxhost::FileAccess;
using qxhost::MappedFileLockBytes;
using qxhost::WindowedFileLockBytes;

// Several checkouts may run this suite at once: the files are this process's,
// in a directory removed when the program ends.
struct ProcessDirectory {
    std::filesystem::path path;
    ProcessDirectory() {
        // The clock is mixed into the seed because the standard lets random_device be a
        // deterministic generator, and two processes would then draw the same id and share a
        // directory.
        std::random_device seed;
        const auto id =
            static_cast<unsigned long>(seed()) ^
            static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count());
        path = std::filesystem::temp_directory_path() / ("qx_hostkit_bytes_" + std::to_string(id));
        std::filesystem::create_directories(path);
    }
    ~ProcessDirectory() {
        // The error_code overload of remove_all reports a failure instead of throwing it; an
        // exception leaving this destructor, which runs at program exit, would terminate the
        // process.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// The directory is made on the first call and removed when static objects are destroyed. All tests
// share it, so two tests whose files exist at the same time need different names.
std::string TempPath(const std::string& name) {
    static const ProcessDirectory dir;
    return (dir.path / name).string();
}

// Reads through a stream of its own, so a test sees what the disk file holds and not what a byte
// array believes it wrote. A file that cannot be opened gives an empty vector, the same answer as
// an empty file.
std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The stream is closed when the function returns, so the bytes have left its buffer before a test
// opens a byte array on the same path.
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// One row of the contract suite. The name becomes both the suffix of the test's name and the start
// of its file name, so it must be unique and fit for both. The caller owns the reference that make
// returns.
struct ArrayKind {
    const char* name;
    std::function<qx::ILockBytes*(const std::string& path)> make;
};

// The path is ignored, as this array has no file. TearDown still removes that path, which is
// harmless: removing a file that does not exist is not an error for std::filesystem::remove.
qx::ILockBytes* MakeMemory(const std::string&) {
    return qxhost::GrowableMemoryLockBytes::Create();
}

// EXPECT is used because ASSERT needs a function returning void. After a failed Open the null
// pointer is returned, and the ASSERT_NE in SetUp stops the test there.
qx::ILockBytes* MakeMapped(const std::string& path) {
    MappedFileLockBytes* bytes = nullptr;
    EXPECT_EQ(MappedFileLockBytes::Open(path, FileAccess::create, &bytes), qx::S_OK);
    return bytes;
}

qx::ILockBytes* MakeWindowed(const std::string& path) {
    WindowedFileLockBytes* bytes = nullptr;
    EXPECT_EQ(WindowedFileLockBytes::Open(path, FileAccess::create, &bytes), qx::S_OK);
    return bytes;
}

// Runs each test below once per ArrayKind, on a new empty array. Size, Read and Write check the
// result codes and counts of every call they make, so the tests can state just the bytes and sizes
// they expect.
class ByteArrayContract : public ::testing::TestWithParam<ArrayKind> {
protected:
    // Tests of one kind use the same path one after the other, which works because TearDown
    // deletes the file before the next SetUp creates it.
    void SetUp() override {
        path_ = TempPath(std::string(GetParam().name) + "_contract");
        bytes_ = GetParam().make(path_);
        ASSERT_NE(bytes_, nullptr);
    }
    // googletest calls TearDown even when SetUp failed fatally, hence the null check. The release
    // comes before the removal because an array over a disk file still trims that file as it is
    // released.
    void TearDown() override {
        if (bytes_) bytes_->Release();
        std::filesystem::remove(path_);
    }
    // STATFLAG_NONAME asks Stat to leave out the name, so there is no string for the caller to
    // free.
    uint64_t Size() {
        qx::STATSTG stat;
        EXPECT_EQ(bytes_->Stat(&stat, qx::STATFLAG_NONAME), qx::S_OK);
        EXPECT_EQ(stat.type, qx::STGTY_LOCKBYTES);
        return stat.size;
    }
    // A short read is still S_OK, and the count tells how much came; the result is cut to it. The
    // odd starting count makes a ReadAt that forgets to store it show up as 12345 bytes, and 0xEE
    // marks bytes it counted but did not fill.
    std::vector<uint8_t> Read(uint64_t offset, qx::ULONG count) {
        std::vector<uint8_t> out(count, 0xEE);
        qx::ULONG read = 12345;
        EXPECT_EQ(bytes_->ReadAt(offset, out.data(), count, &read), qx::S_OK);
        out.resize(read);
        return out;
    }
    // A failing ASSERT leaves this helper but not the test that called it, so the test goes on to
    // its next line after a failed write.
    void Write(uint64_t offset, const std::vector<uint8_t>& data) {
        qx::ULONG written = 0;
        ASSERT_EQ(
            bytes_->WriteAt(offset, data.data(), static_cast<qx::ULONG>(data.size()), &written),
            qx::S_OK);
        ASSERT_EQ(written, data.size());
    }

    std::string path_;
    // The fixture's own reference, taken from make and given back in TearDown.
    qx::ILockBytes* bytes_ = nullptr;
};

TEST_P(ByteArrayContract, StartsEmptyAndReadsNothing) {
    EXPECT_EQ(Size(), 0u);
    EXPECT_TRUE(Read(0, 16).empty());
}

// Three bytes at 1000 end at 1003. The read at 998 takes the last two bytes of the gap and the
// three written, so an error of one byte at the join would be seen.
TEST_P(ByteArrayContract, WritePastTheEndExtendsAndTheGapReadsZero) {
    Write(1000, {1, 2, 3});
    EXPECT_EQ(Size(), 1003u);
    EXPECT_EQ(Read(998, 5), (std::vector<uint8_t>{0, 0, 1, 2, 3}));
    EXPECT_EQ(Read(0, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
}

// With four bytes held, ten asked for at 2 give two, and at 4, exactly the end, give none. At
// UINT64_MAX - 1 the sum of offset and count wraps round to 8, so an array must not decide by that
// sum alone whether a read lies past its end.
TEST_P(ByteArrayContract, ReadAcrossTheEndIsShortAndReadPastItIsEmpty) {
    Write(0, {9, 8, 7, 6});
    EXPECT_EQ(Read(2, 10), (std::vector<uint8_t>{7, 6}));
    EXPECT_TRUE(Read(4, 10).empty());
    EXPECT_TRUE(Read(UINT64_MAX - 1, 10).empty());
}

// After 4096 to 100 to 200, bytes 98 and 99 keep 0xAB while 100 and 101 must be zero, though 0xAB
// stood there before the cut. The write at 3000 then grows the array a second time, and byte 2999,
// also once 0xAB, must be zero too.
TEST_P(ByteArrayContract, CutThenGrowReadsZerosWhereBytesWere) {
    Write(0, std::vector<uint8_t>(4096, 0xAB));
    ASSERT_EQ(bytes_->SetSize(100), qx::S_OK);
    EXPECT_EQ(Size(), 100u);
    ASSERT_EQ(bytes_->SetSize(200), qx::S_OK);
    EXPECT_EQ(Read(98, 4), (std::vector<uint8_t>{0xAB, 0xAB, 0, 0}));
    Write(3000, {5});
    EXPECT_EQ(Read(2999, 2), (std::vector<uint8_t>{0, 5}));
}

TEST_P(ByteArrayContract, CutOfManyMegabytesThenGrowReadsZeros) {
    Write(0, std::vector<uint8_t>(6u << 20, 0xCD));
    ASSERT_EQ(bytes_->SetSize(10), qx::S_OK);
    ASSERT_EQ(bytes_->SetSize(6u << 20), qx::S_OK);
    // Offset 8 takes the last two bytes that survived the cut to 10. The others probe the zeros
    // near the start, far inside and at the very end of the 6 MiB.
    for (uint64_t at : {uint64_t{8}, uint64_t{4096}, uint64_t{5} << 20, (uint64_t{6} << 20) - 2})
        EXPECT_EQ(Read(at, 2),
                  (at < 10 ? std::vector<uint8_t>{0xCD, 0xCD} : std::vector<uint8_t>{0, 0}))
            << at;
}

// Each sector is filled with the low byte of its index, so neighbours differ: 2047 holds 0xFF and
// 2048, which starts the second MiB, holds 0. A growth that lost or shifted earlier sectors would
// change one of the sampled values.
TEST_P(ByteArrayContract, ManySectorWritesGrowAcrossSeveralSteps) {
    std::vector<uint8_t> sector(512);
    for (uint32_t i = 0; i < 8192; ++i) {  // 4 MiB, more than one growth step
        std::memset(sector.data(), static_cast<int>(i & 0xFF), sector.size());
        Write(uint64_t{i} * 512, sector);
    }
    EXPECT_EQ(Size(), 8192u * 512);
    for (uint32_t i : {0u, 1u, 2047u, 2048u, 8191u})
        EXPECT_EQ(Read(uint64_t{i} * 512, 1)[0], i & 0xFF) << i;
}

// A byte at UINT64_MAX would end at 2^64, which no 64-bit size can hold. The count starts at 7 to
// prove that a refused write also stores 0 in it.
TEST_P(ByteArrayContract, OverflowingOffsetIsRefused) {
    const uint8_t byte = 1;
    qx::ULONG written = 7;
    EXPECT_EQ(bytes_->WriteAt(UINT64_MAX, &byte, 1, &written), qx::E_INVALIDARG);
    EXPECT_EQ(written, 0u);
}

// A successful QueryInterface adds a reference, which is released at once so that the fixture's
// stays the last. The pointer left in out is not null, so the null after the refused interface
// shows that a failure clears it.
TEST_P(ByteArrayContract, AnswersIUnknownAndILockBytesOnly) {
    void* out = nullptr;
    ASSERT_EQ(bytes_->QueryInterface(qx::IID_ILockBytes, &out), qx::S_OK);
    EXPECT_EQ(out, bytes_);
    static_cast<qx::IUnknown*>(out)->Release();
    EXPECT_EQ(bytes_->QueryInterface(qx::IID_IClassFactory, &out), qx::E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(bytes_->LockRegion(0, 1, 0), qxhost::STG_E_INVALIDFUNCTION);
}

// The lambda turns the kind's name into the test's suffix, so a failure names memory, mapped or
// windowed in place of an index.
INSTANTIATE_TEST_SUITE_P(HostByteArrays, ByteArrayContract,
                         ::testing::Values(ArrayKind{"memory", MakeMemory},
                                           ArrayKind{"mapped", MakeMapped},
                                           ArrayKind{"windowed", MakeWindowed}),
                         [](const auto& test) { return std::string(test.param.name); });

// Five bytes at 10 make a size of 15, and the cut to 12 leaves ten zeros, 1 and 2. The file must
// have those 12 bytes, whatever the 65536 given to Create and whatever lay past the cut.
TEST(GrowableMemoryLockBytes, WriteToFileHoldsExactlyTheLogicalBytes) {
    auto* bytes = qxhost::GrowableMemoryLockBytes::Create(1u << 16);
    const std::vector<uint8_t> data{1, 2, 3, 4, 5};
    ASSERT_EQ(bytes->WriteAt(10, data.data(), 5, nullptr), qx::S_OK);
    ASSERT_EQ(bytes->SetSize(12), qx::S_OK);
    const std::string path = TempPath("memory_out");
    ASSERT_EQ(bytes->WriteToFile(path), qx::S_OK);
    EXPECT_EQ(FileBytes(path), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}));
    bytes->Release();
    std::filesystem::remove(path);
}

// The byte arrays over a disk file answer alike.
template <class T>
class DiskByteArray : public ::testing::Test {};
using DiskByteArrays = ::testing::Types<MappedFileLockBytes, WindowedFileLockBytes>;
// googletest calls GetName with the type and its index to name each typed suite. The index is not
// needed, as the type alone tells the two apart.
struct DiskByteArrayName {
    template <class T>
    static std::string GetName(int) {
        return std::is_same<T, MappedFileLockBytes>::value ? "mapped" : "windowed";
    }
};
TYPED_TEST_SUITE(DiskByteArray, DiskByteArrays, DiskByteArrayName);

// Gives the test files the same words as the suites, so the two instantiations of a test use
// different files in the shared directory.
template <class T>
std::string TypeName() {
    return DiskByteArrayName::GetName<T>(0);
}

// Three bytes at 5 make 8 in all. The file is read while the array is still open, so Flush alone
// must have brought the file to that size; the second read comes after the release and covers the
// other way there.
TYPED_TEST(DiskByteArray, FlushLeavesTheFileAtTheLogicalSizeWithTheBytesWritten) {
    const std::string path = TempPath(TypeName<TypeParam>() + "_flush");
    TypeParam* bytes = nullptr;
    ASSERT_EQ(TypeParam::Open(path, FileAccess::create, &bytes), qx::S_OK);
    const uint8_t data[3] = {7, 8, 9};
    ASSERT_EQ(bytes->WriteAt(5, data, 3, nullptr), qx::S_OK);
    ASSERT_EQ(bytes->Flush(), qx::S_OK);
    EXPECT_EQ(FileBytes(path), (std::vector<uint8_t>{0, 0, 0, 0, 0, 7, 8, 9}));
    // Writing after a flush grows the file again; the release trims it.
    ASSERT_EQ(bytes->WriteAt(8, data, 1, nullptr), qx::S_OK);
    bytes->Release();
    EXPECT_EQ(FileBytes(path), (std::vector<uint8_t>{0, 0, 0, 0, 0, 7, 8, 9, 7}));
    std::filesystem::remove(path);
}

// The last argument of Open, 1 MiB here, must not show in Size, in reads or in the final file. Two
// bytes at 3 make a size of 5, so a read of four at 4 gets one byte, and the released file is 5
// bytes long.
TYPED_TEST(DiskByteArray, ExpectedSizeOfANewFileIsSetAsideButNeverShown) {
    const std::string path = TempPath(TypeName<TypeParam>() + "_expected");
    TypeParam* bytes = nullptr;
    ASSERT_EQ(TypeParam::Open(path, FileAccess::create, &bytes, 1u << 20), qx::S_OK);
    EXPECT_EQ(bytes->Size(), 0u);
    const uint8_t data[2] = {4, 2};
    ASSERT_EQ(bytes->WriteAt(3, data, 2, nullptr), qx::S_OK);
    uint8_t out[4];
    qx::ULONG read = 9;
    ASSERT_EQ(bytes->ReadAt(4, out, 4, &read), qx::S_OK);
    EXPECT_EQ(read, 1u);
    bytes->Release();
    EXPECT_EQ(FileBytes(path), (std::vector<uint8_t>{0, 0, 0, 4, 2}));
    std::filesystem::remove(path);
}

// Opening with readWrite must keep the old content. Four bytes asked for at 1 give 20, 30 and 40.
// Then byte 0 is overwritten and the size cut to 2, which leaves 99 and 20 on disk.
TYPED_TEST(DiskByteArray, ReopenedFileReadsAndChangesInPlace) {
    const std::string path = TempPath(TypeName<TypeParam>() + "_reopen");
    WriteFileBytes(path, {10, 20, 30, 40});
    TypeParam* bytes = nullptr;
    ASSERT_EQ(TypeParam::Open(path, FileAccess::readWrite, &bytes), qx::S_OK);
    EXPECT_EQ(bytes->Size(), 4u);
    uint8_t out[4] = {};
    qx::ULONG read = 0;
    ASSERT_EQ(bytes->ReadAt(1, out, 4, &read), qx::S_OK);
    EXPECT_EQ(read, 3u);
    EXPECT_EQ(out[0], 20);
    const uint8_t one = 99;
    ASSERT_EQ(bytes->WriteAt(0, &one, 1, nullptr), qx::S_OK);
    ASSERT_EQ(bytes->SetSize(2), qx::S_OK);
    bytes->Release();
    EXPECT_EQ(FileBytes(path), (std::vector<uint8_t>{99, 20}));
    std::filesystem::remove(path);
}

// Writes and cuts are refused with the storage error for access denied and the write count is set
// to 0, but Flush succeeds, as there is nothing to write. A host may therefore flush without
// asking how the file was opened.
TYPED_TEST(DiskByteArray, ReadOnlyFileRefusesChangesAndStaysAsItWas) {
    const std::string path = TempPath(TypeName<TypeParam>() + "_readonly");
    WriteFileBytes(path, {1, 2, 3});
    TypeParam* bytes = nullptr;
    ASSERT_EQ(TypeParam::Open(path, FileAccess::read, &bytes), qx::S_OK);
    const uint8_t one = 9;
    qx::ULONG written = 5;
    EXPECT_EQ(bytes->WriteAt(0, &one, 1, &written), qxhost::STG_E_ACCESSDENIED);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(bytes->SetSize(1), qxhost::STG_E_ACCESSDENIED);
    EXPECT_EQ(bytes->Flush(), qx::S_OK);
    bytes->Release();
    EXPECT_EQ(FileBytes(path), (std::vector<uint8_t>{1, 2, 3}));
    std::filesystem::remove(path);
}

TYPED_TEST(DiskByteArray, MissingFileOrFolderIsReportedWithItsWindowsError) {
    // A pointer that is not null and is never followed: it must be null after the failed Open,
    // which proves that Open sets it on failure too.
    TypeParam* bytes = reinterpret_cast<TypeParam*>(1);
    EXPECT_EQ(TypeParam::Open(TempPath(TypeName<TypeParam>() + "_no_such_file"), FileAccess::read,
                              &bytes),
              qx::HR_FILE_NOT_FOUND);
    EXPECT_EQ(bytes, nullptr);
    // A folder is not a file to open. Any failure will do here, as no particular code is part of
    // the contract.
    EXPECT_TRUE(qx::Failed(TypeParam::Open(std::filesystem::temp_directory_path().string(),
                                           FileAccess::read, &bytes)));
}

// Bytes of a disk file at any offset, read without the byte arrays.
std::vector<uint8_t> FileBytesAt(const std::string& path, uint64_t offset, size_t count) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<uint8_t> out(count);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count));
    // A read that meets the end of the file delivers fewer bytes, and gcount tells how many, so
    // the result is short instead of padded with zeros.
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
}

// Transfers over a sparse file many views long, each across the edge of two
// views, visited out of order: each lands where it was written, the disk
// file holds them after the release, and no more than the window's views
// are ever mapped. Offsets past 4 GiB reach their bytes, also in a 32-bit
// process.
TEST(WindowedFileLockBytes, TransfersAcrossViewEdgesAnywhereInAFileKeepTheWindowBounded) {
    constexpr uint64_t VIEW = WindowedFileLockBytes::VIEW_BYTES;
    const std::string path = TempPath("windowed_sparse");
    // The 100 bytes past 5 GiB leave room for the transfers at the last edge, which end at most 4
    // bytes after it, so no write grows the file and no read comes back short.
    const uint64_t length = (uint64_t{5} << 30) + 100;
    { std::ofstream(path, std::ios::binary); }
    std::filesystem::resize_file(path, length);
    // VIEW stands at index 1 and again at index 4, so that edge is written twice, with other views
    // visited in between.
    const std::vector<uint64_t> edges = {
        3 * VIEW, VIEW, 9 * VIEW, 2 * VIEW, VIEW, uint64_t{1} << 32, (uint64_t{5} << 30)};
    WindowedFileLockBytes* bytes = nullptr;
    ASSERT_EQ(WindowedFileLockBytes::Open(path, FileAccess::readWrite, &bytes), qx::S_OK);
    ASSERT_EQ(bytes->Size(), length);
    for (size_t i = 0; i < edges.size(); ++i) {
        // Three bytes fall before the edge and three after it. The last is the index of the visit,
        // which tells which write a place holds.
        const uint8_t mark[6] = {1, 2, 3, 4, 5, static_cast<uint8_t>(i)};
        qx::ULONG written = 0;
        ASSERT_EQ(bytes->WriteAt(edges[i] - 3, mark, 6, &written), qx::S_OK) << i;
        EXPECT_EQ(written, 6u);
        EXPECT_LE(bytes->MappedViews(), WindowedFileLockBytes::VIEWS);
    }
    for (size_t i = 0; i < edges.size(); ++i) {
        uint8_t out[8] = {};
        qx::ULONG read = 0;
        // One byte more than was written is read on either side; both must still be zero, so a
        // mark that landed a byte off is caught.
        ASSERT_EQ(bytes->ReadAt(edges[i] - 4, out, 8, &read), qx::S_OK);
        EXPECT_EQ(read, 8u);
        // The edge at VIEW was written at visits 1 and 4, and the later one must win: its last
        // byte is 4 for both indexes.
        const uint8_t last = edges[i] == VIEW ? 4 : static_cast<uint8_t>(i);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 8),
                  (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, last, 0}))
            << i;
    }
    EXPECT_EQ(bytes->Size(), length);
    bytes->Release();
    EXPECT_EQ(std::filesystem::file_size(path), length);
    // The edge at 4 GiB is index 5 and the one at 9 * VIEW is index 2, hence the last marks 5 and
    // 2. A 32-bit offset would have turned 4 GiB into 0.
    EXPECT_EQ(FileBytesAt(path, (uint64_t{1} << 32) - 3, 6),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 5}));
    EXPECT_EQ(FileBytesAt(path, 9 * VIEW - 4, 8), (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 2, 0}));
    std::filesystem::remove(path);
}

// A file opened to read only is read through a buffer: reads in order, a
// jump back, reads across the buffer's edge and the file's end, one larger
// than the buffer, and a reader of long runs turning into a reader of
// sectors and back all give the file's bytes.
TEST(WindowedFileLockBytes, ReadsOfAReadOnlyFileInAnyOrderGiveTheFilesBytes) {
    const std::string path = TempPath("windowed_read_only");
    std::vector<uint8_t> bytes((3u << 20) + 1000);
    // i * 7 alone repeats every 256 bytes, so data misplaced by a whole sector would look right.
    // The slow term i / 509 breaks that: byte 0 is 0 while byte 512 is 1.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 509);
    WriteFileBytes(path, bytes);
    struct Read {
        uint64_t offset;
        uint32_t count;
    };
    std::vector<Read> reads;
    for (uint64_t at = 0; at < (1u << 20) + 2048; at += 512) reads.push_back({at, 512});
    // A reader of sectors on to the end of the file, where its growing fills
    // end short.
    for (uint64_t at = bytes.size() - 300000; at < bytes.size() + 1024; at += 512)
        reads.push_back({at, 512});
    // The read of 3 MiB starts past the first MiB and so comes back short at the file's end. The
    // two reads around bytes.size() give 300 bytes and none. From 2 MiB on, each read starts where
    // the one before it ended, 40000, 40100, 40200, 110200, while the lengths switch between long
    // and short.
    reads.insert(reads.end(), {{100, 4000},
                               {(1u << 20) - 10, 20},
                               {(1u << 20) + 10, 3u << 20},
                               {bytes.size() - 300, 512},
                               {bytes.size() - 300 + 512, 512},
                               {5, 1},
                               {6, 1},
                               {7, (2u << 20)},
                               {2u << 20, 40000},
                               {(2u << 20) + 40000, 100},
                               {(2u << 20) + 40100, 100},
                               {(2u << 20) + 40200, 70000},
                               {(2u << 20) + 110200, 512}});
    WindowedFileLockBytes* array = nullptr;
    ASSERT_EQ(WindowedFileLockBytes::Open(path, FileAccess::read, &array), qx::S_OK);
    std::vector<uint8_t> out;
    for (const Read& r : reads) {
        out.assign(r.count, 0xEE);
        qx::ULONG read = 0;
        ASSERT_EQ(array->ReadAt(r.offset, out.data(), r.count, &read), qx::S_OK) << r.offset;
        const uint64_t expected =
            r.offset >= bytes.size() ? 0 : std::min<uint64_t>(r.count, bytes.size() - r.offset);
        ASSERT_EQ(read, expected) << r.offset;
        // At or past the end there is nothing to compare, and bytes.begin() + at would point
        // outside the vector.
        if (read == 0) continue;
        const size_t at = static_cast<size_t>(r.offset);  // below bytes.size(): bytes came
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + read, bytes.begin() + at))
            << r.offset << " +" << r.count;
    }
    // Reads of a file opened to read only map no view at all, not even for the runs longer than
    // the buffer.
    EXPECT_EQ(array->MappedViews(), 0u);
    array->Release();
    std::filesystem::remove(path);
}

// A file written front to back, far past the window, then read back whole:
// every byte as written.
TEST(WindowedFileLockBytes, AStreamOfWritesFarPastTheWindowReadsBackWhole) {
    const std::string path = TempPath("windowed_stream");
    WindowedFileLockBytes* bytes = nullptr;
    ASSERT_EQ(WindowedFileLockBytes::Open(path, FileAccess::create, &bytes), qx::S_OK);
    // Twice what all views together can cover, so early views have to make way while the stream
    // goes on.
    const uint64_t total = WindowedFileLockBytes::VIEWS * WindowedFileLockBytes::VIEW_BYTES * 2;
    // The odd length makes the chunks drift against the view edges, so writes meet those edges at
    // many different places.
    std::vector<uint8_t> chunk(65536 + 7);
    uint64_t at = 0;
    for (uint32_t n = 0; at < total; ++n) {
        // The value follows from the place in the file: a chunk that landed one chunk away, 65543
        // bytes, would be off by 7 * 31 = 217 in every byte.
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>((at + i) * 31);
        ASSERT_EQ(bytes->WriteAt(at, chunk.data(), static_cast<qx::ULONG>(chunk.size()), nullptr),
                  qx::S_OK);
        at += chunk.size();
    }
    ASSERT_EQ(bytes->Flush(), qx::S_OK);
    // The loop stops at the first multiple of the chunk size that is not below total, so the
    // expected size is at and not total.
    EXPECT_EQ(std::filesystem::file_size(path), at);
    // Wrong bytes are counted and tested once, so that a failure prints one number instead of a
    // message for each byte.
    uint64_t wrong = 0;
    for (uint64_t from = 0; from < at; from += chunk.size()) {
        qx::ULONG read = 0;
        ASSERT_EQ(bytes->ReadAt(from, chunk.data(), static_cast<qx::ULONG>(chunk.size()), &read),
                  qx::S_OK);
        for (size_t i = 0; i < read; ++i)
            wrong += chunk[i] != static_cast<uint8_t>((from + i) * 31);
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_LE(bytes->MappedViews(), WindowedFileLockBytes::VIEWS);
    bytes->Release();
    std::filesystem::remove(path);
}

// A file opened to change hands its writes to the disk every few megabytes
// while the writer goes on (on Linux, behind it on a thread of its own):
// every Flush and the release still leave the disk file exactly the bytes
// written, cut and grown in between.
TEST(WindowedFileLockBytes, AFileChangedByManyMegabytesIsWholeOnDiskAtEachFlushAndAtRelease) {
    const std::string path = TempPath("windowed_write_behind");
    WriteFileBytes(path, {});
    WindowedFileLockBytes* bytes = nullptr;
    ASSERT_EQ(WindowedFileLockBytes::Open(path, FileAccess::readWrite, &bytes), qx::S_OK);
    constexpr uint32_t PIECE = 1u << 20;
    // What the file ought to hold. Each write and cut is made to the array and to this vector
    // alike, and the disk file is compared with it.
    std::vector<uint8_t> model;
    std::vector<uint8_t> piece(PIECE);
    // Count must not exceed PIECE, the length of the shared buffer. A write that starts past the
    // model's end leaves zeros between, as resize fills with them. A failing ASSERT leaves the
    // lambda, not the test.
    const auto write = [&](size_t at, uint32_t count, uint8_t value) {
        std::fill(piece.begin(), piece.begin() + count, value);
        ASSERT_EQ(bytes->WriteAt(at, piece.data(), count, nullptr), qx::S_OK);
        if (model.size() < at + count) model.resize(at + count);
        std::fill(model.begin() + static_cast<long>(at),
                  model.begin() + static_cast<long>(at + count), value);
    };
    // Opens the file afresh while the array still holds it, so the answer shows what Flush has
    // brought to the file.
    const auto onDisk = [&] {
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> file(static_cast<size_t>(std::filesystem::file_size(path)));
        in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size()));
        return file;
    };
    for (uint32_t n = 0; n < 24; ++n) {
        write(size_t{n} * PIECE, PIECE, static_cast<uint8_t>(n + 1));
        // The small writes return to eight places in the first piece, long after it was written:
        // offset 0 gets 100, then 108, then 116. An older copy of that region reaching the disk
        // last would bring back an earlier value.
        write(512u * (n % 8), 128, static_cast<uint8_t>(n + 100));  // a table entry, in a view
        if (n == 11) {
            ASSERT_EQ(bytes->Flush(), qx::S_OK);
            // EXPECT_TRUE over == is used because EXPECT_EQ would try to print the contents of two
            // vectors of many megabytes.
            EXPECT_TRUE(onDisk() == model);
        }
        // The cut takes half a piece and 3 bytes off 20 MiB, an uneven end. The next piece still
        // starts at 20 MiB, so it leaves a gap of 524291 bytes that must be zero on disk although
        // data had been written there.
        if (n == 19) {
            model.resize(model.size() - PIECE / 2 - 3);
            ASSERT_EQ(bytes->SetSize(model.size()), qx::S_OK);
        }
    }
    ASSERT_EQ(bytes->Flush(), qx::S_OK);
    EXPECT_TRUE(onDisk() == model);
    // No Flush follows this last append, so the release alone has to bring it to the file.
    write(model.size(), PIECE, 0xEE);
    bytes->Release();
    EXPECT_TRUE(onDisk() == model);
    std::filesystem::remove(path);
}

// A change of a writable window, applied to it and to a model in memory.
struct WindowStep {
    enum Kind { write, resize, flush } kind;
    uint64_t offset;  // write: where; resize: the new size
    uint32_t count;   // write: how many bytes
};

// The window's bytes and size equal the model's, read in pieces of every
// size through the window and, after the release, from the disk.
void ExpectWindowHolds(WindowedFileLockBytes* bytes, const std::vector<uint8_t>& model,
                       const std::string& what) {
    // The size is checked first, since the loop below runs over the model's length and would not
    // notice extra bytes in the window.
    ASSERT_EQ(bytes->Size(), model.size()) << what;
    std::vector<uint8_t> out;
    // The piece is added to at before it changes. Lengths run 1, 5, 25, 125, 625, 3125, 15625,
    // then 78125 % 70001 = 8124, and so on. 70001 is no multiple of 5, so the length never becomes
    // 0 and the loop moves on.
    for (uint64_t at = 0, piece = 1; at < model.size(); at += piece, piece = piece * 5 % 70001) {
        out.assign(static_cast<size_t>(piece), 0xEE);
        qx::ULONG read = 0;
        ASSERT_EQ(bytes->ReadAt(at, out.data(), static_cast<qx::ULONG>(piece), &read), qx::S_OK);
        // The last piece usually reaches past the end, so its count is what remains of the model.
        ASSERT_EQ(read, std::min<uint64_t>(piece, model.size() - at)) << what;
        ASSERT_TRUE(
            std::equal(out.begin(), out.begin() + read, model.begin() + static_cast<ptrdiff_t>(at)))
            << what << ": bytes at " << at;
    }
}

// Applies each step to a window over a new file and to the model, compares the two as it goes, and
// compares the disk file after the release. The name goes into the file's path and into each
// message, where the step number tells which change broke the match.
void RunWindowSteps(const std::string& name, const std::vector<WindowStep>& steps) {
    const std::string path = TempPath("windowed_model_" + name);
    // The file holds data before it is opened to change, as a compound
    // file does: bytes past it that no write reached must read as zero,
    // and bytes inside it must stay as they were.
    std::vector<uint8_t> model(300000);
    for (size_t i = 0; i < model.size(); ++i) model[i] = static_cast<uint8_t>(i * 13 + i / 4093);
    WriteFileBytes(path, model);
    WindowedFileLockBytes* bytes = nullptr;
    ASSERT_EQ(WindowedFileLockBytes::Open(path, FileAccess::readWrite, &bytes), qx::S_OK);
    // Grows with each write, so the data of two writes to the same place differ and bytes left
    // from the earlier one are found.
    uint8_t mark = 1;
    for (size_t n = 0; n < steps.size(); ++n) {
        const WindowStep& step = steps[n];
        const std::string what = name + " step " + std::to_string(n);
        if (step.kind == WindowStep::write) {
            std::vector<uint8_t> data(step.count);
            for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(mark + i * 7);
            ++mark;
            qx::ULONG written = 0;
            ASSERT_EQ(bytes->WriteAt(step.offset, data.data(), step.count, &written), qx::S_OK)
                << what;
            ASSERT_EQ(written, step.count) << what;
            const size_t end = static_cast<size_t>(step.offset) + data.size();
            // The zeros put in here are the rule for a write past the end: the bytes between the
            // old end and the offset must read as zero.
            if (end > model.size()) model.resize(end, 0);
            std::copy(data.begin(), data.end(),
                      model.begin() + static_cast<ptrdiff_t>(step.offset));
        } else if (step.kind == WindowStep::resize) {
            ASSERT_EQ(bytes->SetSize(step.offset), qx::S_OK) << what;
            model.resize(static_cast<size_t>(step.offset), 0);
        } else {
            ASSERT_EQ(bytes->Flush(), qx::S_OK) << what;
        }
        // Short lists are checked after each step. A long list is checked after steps 9, 19, 29
        // and so on and after the last, since a check reads the whole file, and since its reads go
        // through the window too: between checks the changes follow each other undisturbed.
        if (steps.size() <= 10 || n % 10 == 9 || n + 1 == steps.size())
            ExpectWindowHolds(bytes, model, what);
    }
    bytes->Release();
    EXPECT_EQ(std::filesystem::file_size(path), model.size()) << name;
    EXPECT_TRUE(FileBytesAt(path, 0, model.size()) == model) << name << ": the disk file";
    std::filesystem::remove(path);
}

// Large writes go straight to the file and small ones through views that
// were never read in ahead of them: whatever the order, no write leaves
// stale bytes or zeros over data it did not reach, inside the old data,
// past it after a growth, and past a cut that grew again.
TEST(WindowedFileLockBytes, WritesOfEverySizeBesideViewsNeverLoseOrStaleAByte) {
    using S = WindowStep;
    constexpr uint64_t VIEW = WindowedFileLockBytes::VIEW_BYTES;
    // Each case starts from the 300000 bytes that RunWindowSteps writes, and its offsets are
    // chosen against that end. In the small cut, bytes from 200003 on held data and must be zero
    // after the growth to 290000. In the last case the write at 299990 covers the old end, 10
    // bytes before it and 20 after.
    const struct {
        const char* name;
        std::vector<WindowStep> steps;
    } cases[] = {
        {"partial_overwrite_of_old_data",
         {{S::write, VIEW + 100, 6}, {S::write, VIEW + 50, 9000}, {S::write, VIEW + 8000, 3}}},
        {"large_write_across_a_dirty_view",
         {{S::write, 2 * VIEW - 10, 20},
          {S::write, VIEW + 333, 2 * 65536},
          {S::write, 2 * VIEW + 1, 1}}},
        {"growth_then_partial_writes",
         {{S::resize, 700000, 0},
          {S::write, 500001, 5000},
          {S::write, 650000, 10},
          {S::write, 690000, 20000}}},
        {"write_past_the_end_leaves_zeros_between",
         {{S::write, 400000, 4097}, {S::write, 300010, 40}}},
        {"small_cut_then_grow_reads_zeros",
         {{S::write, 250000, 20000}, {S::resize, 200003, 0}, {S::resize, 290000, 0}}},
        {"large_cut_then_grow_reads_zeros",
         {{S::resize, 5u << 20, 0},
          {S::write, (5u << 20) - 70000, 70000},
          {S::resize, 1000, 0},
          {S::resize, 5u << 20, 0},
          {S::write, 900, 5000}}},
        {"flushed_between",
         {{S::write, 100, 10}, {S::flush, 0, 0}, {S::write, 50, 100000}, {S::flush, 0, 0}}},
        // The views in use outlast a growth; the one cut short at the old
        // end must not serve a write past it.
        {"views_outlast_a_growth_but_not_the_short_one_at_the_end",
         {{S::write, 290000, 10},
          {S::write, 100, 10},
          {S::write, 2u << 20, 5000},
          {S::write, 310000, 20},
          {S::write, 120, 10},
          {S::write, 299990, 30},
          {S::write, (2u << 20) + 6000, 8}}},
    };
    for (const auto& c : cases) RunWindowSteps(c.name, c.steps);
    // And a long run of changes of every kind at random places.
    std::mt19937 random(20261224);
    // The standard fixes the sequence mt19937 gives for a seed, so the steps are the same on every
    // run and a failing step number can be found again.
    const auto below = [&random](uint64_t n) { return static_cast<uint32_t>(random() % n); };
    std::vector<WindowStep> steps;
    // Follows the size the file will have after each step, and must start at the length of the
    // data RunWindowSteps puts in the file.
    uint64_t size = 300000;
    for (int n = 0; n < 120; ++n) {
        const uint32_t pick = below(10);
        if (pick < 7) {
            // Half the writes are small, 1 to 600 bytes, and half run from 4000 bytes to about
            // three views, so the small and the large path take turns over the same data.
            const uint32_t count = below(2) ? 1 + below(600) : 4000 + below(3 * VIEW);
            // Offsets reach up to 99999 bytes past the end, so some writes leave a gap that must
            // read as zero.
            const uint64_t offset = below(size + 100000);
            steps.push_back({S::write, offset, count});
            size = std::max<uint64_t>(size, offset + count);
        } else if (pick < 9) {
            // Either a cut to about half, from 300000 to between 150000 and 150999, or a growth by
            // less than 200000. Cuts keep the size from running away over the 120 steps.
            size = below(2) ? size / 2 + below(1000) : size + below(200000);
            steps.push_back({S::resize, size, 0});
        } else {
            steps.push_back({S::flush, 0, 0});
        }
    }
    RunWindowSteps("random", steps);
}

}  // namespace

// Changes of every shape over a byte array of 1300 bytes, then Restore: the
// bytes and the size are exactly the old ones, and only overwritten bytes of
// the old array were kept.
struct Change {
    const char* name;
    std::function<void(qx::ILockBytes*)> apply;
    // The most old bytes KeptBytes may report after the change, before Restore.
    uint64_t keptAtMost;
};

TEST(RestorableLockBytes, RestorePutsBackEveryByteAndTheSizeWhateverChanged) {
    const auto write = [](qx::ILockBytes* bytes, uint64_t offset, size_t count) {
        const std::vector<uint8_t> data(count, 0xA5);
        ASSERT_EQ(bytes->WriteAt(offset, data.data(), static_cast<qx::ULONG>(count), nullptr),
                  qx::S_OK);
    };
    // The bounds follow from 1300 old bytes kept in blocks of at most 512. A write from 1200 may
    // keep 1300 - 512 = 788, so the first block must stay out. One at 4096 overwrites nothing old
    // and keeps nothing. Two writes to one block must not keep it twice, and a cut to 100 may need
    // the whole array.
    const std::vector<Change> changes = {
        {"nothing", [](qx::ILockBytes*) {}, 0},
        {"one byte inside", [&](qx::ILockBytes* b) { write(b, 700, 1); }, 512},
        {"across the old end", [&](qx::ILockBytes* b) { write(b, 1200, 5000); }, 788},
        {"appended only", [&](qx::ILockBytes* b) { write(b, 4096, 100); }, 0},
        {"the same block twice", [&](qx::ILockBytes* b) { write(b, 0, 10), write(b, 5, 10); }, 512},
        {"cut, then grown", [](qx::ILockBytes* b) { b->SetSize(100), b->SetSize(9000); }, 1300},
    };
    for (const Change& change : changes) {
        qx::ILockBytes* inner = qxhost::GrowableMemoryLockBytes::Create();
        std::vector<uint8_t> before(1300);
        for (size_t i = 0; i < before.size(); ++i) before[i] = static_cast<uint8_t>(i * 7);
        ASSERT_EQ(inner->WriteAt(0, before.data(), 1300, nullptr), qx::S_OK);
        qxhost::RestorableLockBytes* bytes = qxhost::RestorableLockBytes::Over(inner);
        ASSERT_NE(bytes, nullptr);
        change.apply(bytes);
        EXPECT_LE(bytes->KeptBytes(), change.keptAtMost) << change.name;
        EXPECT_EQ(bytes->Restore(), qx::S_OK) << change.name;
        // The wrapper goes first, and the size and bytes are then read from inner itself, so the
        // check does not depend on what the wrapper would answer. The test's own reference keeps
        // inner alive until its release below.
        bytes->Release();
        qx::STATSTG stat{};
        ASSERT_EQ(inner->Stat(&stat, qx::STATFLAG_NONAME), qx::S_OK);
        EXPECT_EQ(stat.size, 1300u) << change.name;
        std::vector<uint8_t> after(1300);
        ASSERT_EQ(inner->ReadAt(0, after.data(), 1300, nullptr), qx::S_OK);
        EXPECT_TRUE(after == before) << change.name;
        inner->Release();
    }
}

TEST(RestorableLockBytes, KeepLetsTheChangeStandAndAFailureBeneathIsRemembered) {
    const std::string path = TempPath("restorable_keep");
    WriteFileBytes(path, std::vector<uint8_t>(600, 1));
    MappedFileLockBytes* mapped = nullptr;
    ASSERT_EQ(MappedFileLockBytes::Open(path, FileAccess::read, &mapped), qx::S_OK);
    qxhost::RestorableLockBytes* bytes = qxhost::RestorableLockBytes::Over(mapped);
    const uint8_t two = 2;
    // The array beneath is read-only. The wrapper hands its error on to the caller and also keeps
    // it for LastFailure, where a host can find it when the code in between has reported something
    // else.
    EXPECT_EQ(bytes->WriteAt(0, &two, 1, nullptr), qxhost::STG_E_ACCESSDENIED);
    EXPECT_EQ(bytes->LastFailure(), qxhost::STG_E_ACCESSDENIED);
    bytes->Release();
    mapped->Release();

    ASSERT_EQ(MappedFileLockBytes::Open(path, FileAccess::readWrite, &mapped), qx::S_OK);
    bytes = qxhost::RestorableLockBytes::Over(mapped);
    // The first write changes the last old byte and the second adds one after it, so both an
    // overwrite and a growth, from 600 to 601 bytes, have to stand after Keep.
    EXPECT_EQ(bytes->WriteAt(599, &two, 1, nullptr), qx::S_OK);
    EXPECT_EQ(bytes->WriteAt(600, &two, 1, nullptr), qx::S_OK);
    bytes->Keep();
    EXPECT_EQ(bytes->KeptBytes(), 0u);
    bytes->Release();
    mapped->Release();
    const std::vector<uint8_t> after = FileBytes(path);
    ASSERT_EQ(after.size(), 601u);
    EXPECT_EQ(after[599], 2);
    EXPECT_EQ(after[600], 2);
}

// A host that keeps one array for many changes (a mount) keeps after each:
// a later Restore then returns to the bytes and the size at that Keep, not to
// those the array was wrapped with, and nothing kept before it is held.
TEST(RestorableLockBytes, KeepIsThePointALaterRestoreReturnsTo) {
    qx::ILockBytes* inner = qxhost::GrowableMemoryLockBytes::Create();
    std::vector<uint8_t> first(1300);
    for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(inner->WriteAt(0, first.data(), 1300, nullptr), qx::S_OK);
    qxhost::RestorableLockBytes* bytes = qxhost::RestorableLockBytes::Over(inner);
    ASSERT_NE(bytes, nullptr);
    const std::vector<uint8_t> marks(3000, 0x5A);
    ASSERT_EQ(bytes->WriteAt(700, marks.data(), 1, nullptr), qx::S_OK);
    // The array ends at 1300 before this write, so bytes 1300 to 1999 become a gap of zeros that
    // belongs to the state Keep fixes.
    ASSERT_EQ(bytes->WriteAt(2000, marks.data(), 100, nullptr), qx::S_OK);  // grows it to 2100
    bytes->Keep();
    EXPECT_EQ(bytes->KeptBytes(), 0u);
    // Taken from the inner array right after Keep: the state each Restore below must return to,
    // with the mark at 700 and the grown end.
    std::vector<uint8_t> kept(2100);
    ASSERT_EQ(inner->ReadAt(0, kept.data(), 2100, nullptr), qx::S_OK);
    // The second round shows that Restore leaves the wrapper ready for use: changes made after it
    // are again recorded against the same 2100 bytes.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(bytes->WriteAt(0, marks.data(), 10, nullptr), qx::S_OK);
        // The cut drops bytes 500 to 2099, and the next write grows the array to 3000 over a gap
        // of zeros. Restore must bring back the dropped bytes as well as the size of 2100.
        ASSERT_EQ(bytes->SetSize(500), qx::S_OK);
        ASSERT_EQ(bytes->WriteAt(2500, marks.data(), 500, nullptr), qx::S_OK);
        EXPECT_LE(bytes->KeptBytes(), 2100u);  // this round's, never the first change's
        ASSERT_EQ(bytes->Restore(), qx::S_OK);
        qx::STATSTG stat{};
        ASSERT_EQ(inner->Stat(&stat, qx::STATFLAG_NONAME), qx::S_OK);
        EXPECT_EQ(stat.size, 2100u);
        std::vector<uint8_t> after(2100);
        ASSERT_EQ(inner->ReadAt(0, after.data(), 2100, nullptr), qx::S_OK);
        EXPECT_TRUE(after == kept) << "round " << round;
    }
    bytes->Release();
    inner->Release();
}

TEST(RestorableLockBytes, KeepForgetsTheLastFailureBeneath) {
    const std::string path = TempPath("restorable_forget");
    WriteFileBytes(path, std::vector<uint8_t>(600, 1));
    MappedFileLockBytes* mapped = nullptr;
    ASSERT_EQ(MappedFileLockBytes::Open(path, FileAccess::read, &mapped), qx::S_OK);
    qxhost::RestorableLockBytes* bytes = qxhost::RestorableLockBytes::Over(mapped);
    const uint8_t two = 2;
    EXPECT_EQ(bytes->SetSize(9000), qxhost::STG_E_ACCESSDENIED);
    EXPECT_EQ(bytes->LastFailure(), qxhost::STG_E_ACCESSDENIED);
    // Keep starts a new stretch of changes, and a failure from before must not be charged to it.
    // The read that follows succeeds and leaves S_OK in place, while the next refused write is
    // remembered afresh.
    bytes->Keep();
    EXPECT_EQ(bytes->LastFailure(), qx::S_OK);
    uint8_t read = 0;
    EXPECT_EQ(bytes->ReadAt(0, &read, 1, nullptr), qx::S_OK);
    EXPECT_EQ(bytes->LastFailure(), qx::S_OK);
    EXPECT_EQ(bytes->WriteAt(0, &two, 1, nullptr), qxhost::STG_E_ACCESSDENIED);
    EXPECT_EQ(bytes->LastFailure(), qxhost::STG_E_ACCESSDENIED);
    bytes->Release();
    mapped->Release();
}

TEST(GrowableMemoryLockBytes, WriteToFileOfAFileInUseFailsAndLeavesItsBytes) {
    const std::string path = TempPath("memory_in_use");
    WriteFileBytes(path, {1, 2, 3});
    auto* bytes = qxhost::GrowableMemoryLockBytes::Create();
    const uint8_t nine = 9;
    ASSERT_EQ(bytes->WriteAt(0, &nine, 1, nullptr), qx::S_OK);
    // A holder that merely reads the file is enough to block the write, just as one that changes
    // it.
    for (FileAccess held : {FileAccess::read, FileAccess::readWrite}) {
        MappedFileLockBytes* holder = nullptr;
        ASSERT_EQ(MappedFileLockBytes::Open(path, held, &holder), qx::S_OK);
        EXPECT_EQ(bytes->WriteToFile(path), qx::HR_SHARING_VIOLATION);
        holder->Release();
        // Still the old three bytes: WriteToFile has to find out that the file is in use before it
        // cuts or overwrites anything.
        EXPECT_EQ(FileBytes(path), (std::vector<uint8_t>{1, 2, 3}));
    }
    // With the holders gone the same call succeeds, and the one logical byte replaces all three,
    // so the old tail does not remain.
    EXPECT_EQ(bytes->WriteToFile(path), qx::S_OK);
    EXPECT_EQ(FileBytes(path), (std::vector<uint8_t>{9}));
    bytes->Release();
}
