// qx on 6 GiB files (sparse on disk, so they cost their tables only): puts
// into such a file, one of them growing it, through the mapped byte array and
// through the library's own chain; the file then reopens both ways,
// (natively) passes the verifier and reads the same in gsf. Under
// Wine the 32-bit build cannot map such a file whole, so it goes through the
// chain (--via-stream) there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qxtool/run_qx.h"
#include "support/large_file_layout.h"
#include "support/peer_tools.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "verify_compound_file.h"
#endif

namespace {

namespace fs = std::filesystem;
using qxtooltest::QxRun;
using qxtooltest::ReadBytes;
using qxtooltest::RunQx;
using qxtooltest::WriteBytes;

constexpr uint64_t GiB = uint64_t{1} << 30;

std::string Text(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

#if !defined(_WIN32)
std::string VerifyOnDisk(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "cannot open";
    const off_t size = ::lseek(fd, 0, SEEK_END);
    void* data = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (data == MAP_FAILED) return "cannot map";
    const qxverify::VerifyReport report = qxverify::VerifyCompoundFile(
        static_cast<const uint8_t*>(data), static_cast<size_t>(size), qxverify::VerifyOptions());
    ::munmap(data, static_cast<size_t>(size));
    return report.ok ? "" : report.fault;
}
#endif

class QxLargeFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = qxtooltest::FreshDirectory(
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_.parent_path(), ignored);  // as the other qx tests leave it
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

// Three 2 GiB streams behind the tables and a short run of free sectors. The
// put of a small stream (through the chain) finds room in that run; a 400 KB
// stream (through the mapping) outgrows it and extends the file past its old
// end. gsf reads files past 4 GiB through a 32-bit size: it lists such a
// file while every stream is smaller than the size's low 32 bits, and reads
// the small streams that live in the mini stream.
TEST_F(QxLargeFile, SixGigabyteFilesTakeAPutAndAGrowingStreamAndStaySound) {
    const std::vector<std::string> chain = {"--via-stream"};
#if defined(_WIN32)
    const std::vector<std::string> mapped = chain;
#else
    const std::vector<std::string> mapped = {};
#endif
    for (const uint32_t shift : {9u, 12u}) {
        SCOPED_TRACE(shift);
        const std::string file = Path("big.ole");
        {
            qxtest::SparseLockBytes bytes;
            qxtest::LargeRoom room;
            room.freeSectors = 64;
            room.spareEntries = 2048;
            ASSERT_TRUE(qxtest::LayOutLargeFile(
                bytes, shift, {{u"A1", 2 * GiB}, {u"A2", 2 * GiB}, {u"A3", 2 * GiB}}, room));
            ASSERT_TRUE(bytes.SaveTo(file));
        }
        const uint64_t before = fs::file_size(file);
        ASSERT_GT(before, 6 * GiB);
        const std::string note = "three\n";
        const std::string grown = Text(qxtest::PatternBytes(400000, shift));
        WriteBytes(Path("note.txt"), note);
        WriteBytes(Path("grown.bin"), grown);

        const auto put = [&](const std::vector<std::string>& how, const std::string& inner,
                             const std::string& source) {
            std::vector<std::string> arguments = {"put"};
            arguments.insert(arguments.end(), how.begin(), how.end());
            arguments.insert(arguments.end(), {file, inner, Path(source)});
            return RunQx(arguments);
        };
        QxRun run = put(chain, "note", "note.txt");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(fs::file_size(file), before) << "the free run held the new stream";
        run = put(mapped, "grown", "grown.bin");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_GT(fs::file_size(file), before) << "the stream outgrew the free run";
        // The chain grows its file by half again ahead of the writes; at close
        // the file is cut back to its last sector, past 4 GiB as below.
        run = put(chain, "grown again", "grown.bin");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_LT(fs::file_size(file), before + 2 * 1024 * 1024) << "cut back at close";
        EXPECT_EQ(fs::file_size(file) % (uint64_t{1} << shift), 0u);

        // Each stream read back the other way it was written.
        run = RunQx({"cat", "--via-stream", file, "grown"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.out == grown) << "grown reads back as written";
        std::vector<std::string> cat = {"cat"};
        cat.insert(cat.end(), mapped.begin(), mapped.end());
        cat.insert(cat.end(), {file, "note"});
        run = RunQx(cat);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, note);
#if !defined(_WIN32)
        EXPECT_EQ(VerifyOnDisk(file), "");
        if (qxtest::HaveGsf()) {
            std::string listing;
            qxtest::RunCommand("gsf list " + qxtest::ShellQuote(file) + " 2>/dev/null", &listing);
            for (const char* line : {"2147483648 A1", "2147483648 A2", "2147483648 A3", "6 note",
                                     "400000 grown", "400000 grown again"})
                EXPECT_NE(listing.find(line), std::string::npos) << line << " in\n" << listing;
            std::string out;
            qxtest::RunCommand("gsf cat " + qxtest::ShellQuote(file) + " note 2>/dev/null", &out);
            EXPECT_EQ(out, note);
        }
#endif
        fs::remove(file);
    }
}

// A source of 4 GiB (sparse) cannot become a stream: put and pack refuse it
// before writing anything, with ERROR_FILE_TOO_LARGE.
TEST_F(QxLargeFile, SourcesOf4GiBAreRefusedBeforeAnythingIsWritten) {
    const fs::path tree = dir_ / "tree";
    fs::create_directories(tree);
    WriteBytes(tree / "small.txt", "small\n");
    const std::string file = Path("tree.qx");
    QxRun run = RunQx({"pack", tree.string(), file});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string before = ReadBytes(file);
    std::ofstream(tree / "four.bin").close();
    fs::resize_file(tree / "four.bin", uint64_t{1} << 32);

    run = RunQx({"put", file, "four", (tree / "four.bin").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("0x800700DF"), std::string::npos) << run.err;
    EXPECT_TRUE(ReadBytes(file) == before) << "the file is as it was";
    const std::string packed = Path("packed.qx");
    run = RunQx({"pack", tree.string(), packed});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("0x800700DF"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(packed));
}

}  // namespace
