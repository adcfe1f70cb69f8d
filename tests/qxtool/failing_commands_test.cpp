// Commands that fail leave the compound file byte for byte as it was: a
// source that fails while read, the file as its own source or destination, a
// full disk, another program holding the file. And the library's own byte
// array leaves no slack past the last sector.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "hostkit/mapped_file_lock_bytes.h"
#include "qxtool/run_qx.h"

#if !defined(_WIN32)
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#endif

namespace {

namespace fs = std::filesystem;
using qxtooltest::QxRun;
using qxtooltest::ReadBytes;
using qxtooltest::RunQx;
using qxtooltest::WriteBytes;

// Without the i / 509 term every 512-byte block would be alike, since 512 * 13 is a multiple of
// 256, and swapped or repeated sectors would go unseen. With it, seed 1 gives byte 0 the value 1
// and byte 512 the value 2. Different seeds tell two sources apart.
std::string Pattern(size_t size, unsigned seed = 1) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 13 + seed + i / 509) & 0xFF);
    return bytes;
}

// Option sets for With: the first leaves a command as it is, the second adds --via-stream, so one
// loop runs the same case both ways.
const std::vector<std::vector<std::string>> PATHS = {{}, {"--via-stream"}};

// Gives a test its own directory with a source folder, tree, and the compound file packed from it.
// Tests take the bytes of file_ first, run qx as a separate process, then compare.
class FailingCommands : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = qxtooltest::FreshDirectory(
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // An ASSERT inside Pack returns from Pack alone, but its fatal failure still makes gtest
        // skip the test body.
        Pack(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload does not throw, so a directory that cannot be removed does not
        // fail the test.
        fs::remove_all(dir_.parent_path(), ignored);  // this process's, runs included
    }
    // A small file with a mini stream and a regular one, packed into folder.
    void Pack(const fs::path& folder) {
        // 6 bytes fall below the 4096-byte cutoff that compound files commonly use for mini
        // streams, and 9000 lie above it, so both kinds of storage are covered.
        WriteBytes(folder / "tree" / "small.txt", "small\n");
        WriteBytes(folder / "tree" / "docs" / "big.bin", Pattern(9000));
        // A later call for another folder moves file_ there; FullDisk relies on this.
        file_ = (folder / "tree.qx").string();
        const QxRun pack = RunQx({"pack", (folder / "tree").string(), file_});
        ASSERT_EQ(pack.status, 0) << pack.err;
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    static std::vector<std::string> With(std::vector<std::string> arguments,
                                         const std::vector<std::string>& options) {
        // Options go right after the command name: {"put", f, "x"} with {"--via-stream"} becomes
        // {"put", "--via-stream", f, "x"}. The arguments must therefore hold at least the command.
        arguments.insert(arguments.begin() + 1, options.begin(), options.end());
        return arguments;
    }

    fs::path dir_;
    std::string file_;
};

TEST_F(FailingCommands, APutWhoseSourceFailsLeavesTheFileAsItWasAndSaysItIsADirectory) {
    fs::create_directories(dir_ / "folder");
    const std::string before = ReadBytes(file_);
    for (const auto& options : PATHS) {
        // Two streams that exist, one regular and one mini, and one that does not, so both
        // replacing and creating are seen to fail.
        for (const char* inner : {"docs/big.bin", "small.txt", "docs/new.bin"}) {
            const QxRun run = RunQx(With({"put", file_, inner, Path("folder")}, options));
            const std::string label = std::string(inner) + (options.empty() ? "" : " via stream");
            EXPECT_EQ(run.status, 1) << label;
            EXPECT_NE(run.err.find("is a directory"), std::string::npos) << label << run.err;
            // Windows answers an attempt to open a directory as a file with access denied, which
            // would mislead the user here.
            EXPECT_EQ(run.err.find("access denied"), std::string::npos) << label << run.err;
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing the whole binary file.
            EXPECT_TRUE(ReadBytes(file_) == before) << label;
        }
    }
    // After six failed puts the old stream still reads back whole.
    EXPECT_EQ(RunQx({"cat", file_, "docs/big.bin"}).out, Pattern(9000));
}

TEST_F(FailingCommands, TheCompoundFileIsNeverItsOwnSourceOrDestination) {
    const std::string before = ReadBytes(file_);
    // The path is not normalized, so the "." stays in it and the string differs from file_ while
    // naming the same file.
    const std::string spelled = (dir_ / "." / "tree.qx").string();
    // A hard link is a second name for the same file that no tidying of paths can reveal; it takes
    // a comparison of file identity.
    fs::create_hard_link(file_, Path("link.qx"));
    fs::create_directories(dir_ / "out");
    WriteBytes(dir_ / "tree" / "tree.qx", "");  // a stream named as the file
    // The outside file comes last in each row, at index 3, which the messages below print. For get
    // it is the destination, where emptying it before reading would destroy the source.
    const std::vector<std::vector<std::string>> cases = {
        {"put", file_, "self", file_},
        {"put", file_, "small.txt", spelled},
        {"put", file_, "small.txt", Path("link.qx")},
        {"get", file_, "small.txt", file_},
        {"get", file_, "docs/big.bin", Path("link.qx")},
    };
    for (const auto& options : PATHS) {
        for (const auto& arguments : cases) {
            const QxRun run = RunQx(With(arguments, options));
            EXPECT_EQ(run.status, 1) << arguments[0] << " " << arguments[3];
            EXPECT_NE(run.err.find("compound file itself"), std::string::npos) << run.err;
            EXPECT_TRUE(ReadBytes(file_) == before) << arguments[0] << " " << arguments[3];
        }
    }
}

TEST_F(FailingCommands, GetOfAMissingStreamLeavesTheDestinationAlone) {
    // The destination exists beforehand, so a get that emptied it before looking for the stream
    // would be caught.
    WriteBytes(Path("kept"), "precious");
    const QxRun run = RunQx({"get", file_, "no/such", Path("kept")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(ReadBytes(Path("kept")), "precious");
    ASSERT_EQ(RunQx({"get", file_, "small.txt", Path("kept")}).status, 0);  // replaced when whole
    EXPECT_EQ(ReadBytes(Path("kept")), "small\n");
}

TEST_F(FailingCommands, AnExtractThatFailsTakesAwayWhatItMadeAndNothingElse) {
    const fs::path out = dir_ / "out";
    WriteBytes(out / "kept.txt", "kept");
    // The directory is not empty, so it cannot simply be replaced by a file or removed as an empty
    // folder.
    fs::create_directories(out / "small.txt" / "in the way");  // the stream cannot land
    const QxRun run = RunQx({"extract", file_, out.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(fs::exists(out / "docs"));  // made by the extract, before the failure
    EXPECT_EQ(ReadBytes(out / "kept.txt"), "kept");
    EXPECT_TRUE(fs::is_directory(out / "small.txt" / "in the way"));
    // Exactly kept.txt and small.txt remain, so no temporary file was left beside them either.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 2);
    // Neither new nor deeper exists yet, so a successful extract has to make both.
    const QxRun fresh = RunQx({"extract", file_, (dir_ / "new" / "deeper").string()});
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(ReadBytes(dir_ / "new" / "deeper" / "docs" / "big.bin"), Pattern(9000));
}

TEST_F(FailingCommands, APackThatFailsLeavesTheFileOfThatNameAsItWas) {
    const std::string before = ReadBytes(file_);
    const QxRun run = RunQx({"pack", Path("tree/small.txt"), file_});  // not a directory
    EXPECT_EQ(run.status, 1);
    WriteBytes(dir_ / "clash" / "a" / "Name", "1");
    WriteBytes(dir_ / "clash" / "a" / "NAME", "2");
    // Where the file system ignores case, the second write lands in the first file and one entry
    // is counted, so there is no clash to test. With two entries, pack must refuse names that
    // differ only in case.
    if (std::distance(fs::directory_iterator(dir_ / "clash" / "a"), fs::directory_iterator()) ==
        2) {
        EXPECT_EQ(RunQx({"pack", Path("clash"), file_}).status, 1);
    }
    EXPECT_TRUE(ReadBytes(file_) == before);
    // The search covers the whole path and not just the last part, so the directory's own path
    // must not contain this word.
    for (const auto& entry : fs::directory_iterator(dir_))
        EXPECT_EQ(entry.path().string().find("partial"), std::string::npos) << entry.path();
    WriteBytes(dir_ / "other" / "only.txt", "only");
    const QxRun again = RunQx({"pack", Path("other"), file_});  // a pack that succeeds replaces
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(RunQx({"cat", file_, "only.txt"}).out, "only");
}

TEST_F(FailingCommands, ViaStreamLeavesTheFileEndingWhereTheMappedPathEndsIt) {
    // Both targets start from the same bytes, so a difference in length can only come from the
    // commands run on them.
    fs::copy_file(file_, Path("mapped.qx"));
    WriteBytes(Path("src"), Pattern(200000, 7));
    for (const auto& options : PATHS) {
        // The plain commands go to the copy and the --via-stream ones to file_; each file gets the
        // same put and mkdir.
        const std::string target = options.empty() ? Path("mapped.qx") : file_;
        ASSERT_EQ(RunQx(With({"put", target, "grown.bin", Path("src")}, options)).status, 0);
        ASSERT_EQ(RunQx(With({"mkdir", target, "more"}, options)).status, 0);
    }
    EXPECT_EQ(fs::file_size(file_), fs::file_size(Path("mapped.qx")));
    // The file ends on a 512-byte sector boundary, with no slack after the last sector.
    EXPECT_EQ(fs::file_size(file_) % 512, 0u);
    EXPECT_EQ(RunQx({"check", file_}).status, 0);
    const std::string packed = Path("packed.qx");
    ASSERT_EQ(RunQx({"pack", "--via-stream", Path("tree"), packed}).status, 0);
    ASSERT_EQ(RunQx({"pack", Path("tree"), Path("packed-mapped.qx")}).status, 0);
    EXPECT_EQ(fs::file_size(packed), fs::file_size(Path("packed-mapped.qx")));
}

// Another program holding the file: the test process holds it through the
// host kit's mapped byte array while qx, a second process, tries.
struct Contention {
    // The access with which the test process keeps the file open while qx runs.
    qxhost::FileAccess held;
    std::vector<std::string> command;  // FILE stands for the file
    // The exit status expected of qx. A row with 0 must print small.txt, since the loop compares
    // its output with that stream.
    int status;
};

TEST_F(FailingCommands, AFileInUseFailsAtOnceAsInUseAndStaysAsItWas) {
    WriteBytes(Path("src"), "new bytes");
    // A holder that may write shuts out readers and writers alike; a holder that only reads shuts
    // out the commands that change the file and lets cat through.
    const std::vector<Contention> cases = {
        {qxhost::FileAccess::readWrite, {"put", "FILE", "x", Path("src")}, 1},
        {qxhost::FileAccess::readWrite, {"put", "--via-stream", "FILE", "x", Path("src")}, 1},
        {qxhost::FileAccess::readWrite, {"cat", "FILE", "small.txt"}, 1},
        {qxhost::FileAccess::readWrite, {"cat", "--via-stream", "FILE", "small.txt"}, 1},
        {qxhost::FileAccess::readWrite, {"pack", Path("tree"), "FILE"}, 1},
        {qxhost::FileAccess::read, {"put", "FILE", "x", Path("src")}, 1},
        {qxhost::FileAccess::read, {"rm", "--via-stream", "FILE", "small.txt"}, 1},
        {qxhost::FileAccess::read, {"cat", "FILE", "small.txt"}, 0},
        {qxhost::FileAccess::read, {"cat", "--via-stream", "FILE", "small.txt"}, 0},
    };
    const std::string before = ReadBytes(file_);
    // Taken by copy because FILE is replaced in the command, and the table is const.
    for (Contention c : cases) {
        std::string shown;
        for (std::string& argument : c.command) {
            if (argument == "FILE") argument = file_;
            shown += " " + argument.substr(0, 12);
        }
        qxhost::MappedFileLockBytes* holder = nullptr;
        ASSERT_EQ(qxhost::MappedFileLockBytes::Open(file_, c.held, &holder), qx::S_OK) << shown;
        const QxRun run = RunQx(c.command);
        // Let go before the checks, so ReadBytes below does not meet the lock itself.
        holder->Release();
        EXPECT_EQ(run.status, c.status) << shown << ": " << run.err;
        if (c.status) {
            // The low part, 0x20, is 32, the Win32 code for a sharing violation.
            EXPECT_NE(run.err.find("0x80070020"), std::string::npos) << shown << ": " << run.err;
            EXPECT_NE(run.err.find("in use"), std::string::npos) << shown << ": " << run.err;
        } else {
            EXPECT_EQ(run.out, "small\n") << shown;
        }
        EXPECT_TRUE(ReadBytes(file_) == before) << shown;
    }
}

TEST_F(FailingCommands, TwoPutsAtOnceEachEitherLandsWholeOrFailsAsInUse) {
    WriteBytes(Path("a"), Pattern(70000, 3));
    WriteBytes(Path("b"), Pattern(5000, 4));
    for (int round = 0; round < 4; ++round) {
        // Rounds 0 and 2 run the plain way, 1 and 3 with --via-stream.
        const std::vector<std::string> options =
            round % 2 ? std::vector<std::string>{"--via-stream"} : std::vector<std::string>{};
        // Names such as a0 and b0 are new in each round, so a stream from an earlier round cannot
        // pass for a success.
        const std::string first = "a" + std::to_string(round), second = "b" + std::to_string(round);
        QxRun one, two;
        std::thread other([&] { one = RunQx(With({"put", file_, first, Path("a")}, options)); });
        two = RunQx(With({"put", file_, second, Path("b")}, options));
        // The thread writes one while this thread writes two; one may be read only after the join.
        other.join();
        for (const auto& [run, name, source] :
             {std::tuple(&one, first, Path("a")), std::tuple(&two, second, Path("b"))}) {
            // Both puts may succeed if they happen not to overlap, so either outcome is accepted
            // for each, but never a partial stream.
            if (run->status == 0) {
                EXPECT_EQ(RunQx({"cat", file_, name}).out, ReadBytes(source)) << name;
            } else {
                EXPECT_NE(run->err.find("in use"), std::string::npos) << name << run->err;
            }
        }
        const QxRun check = RunQx({"check", file_});
        EXPECT_EQ(check.status, 0) << "round " << round << ": " << check.err;
    }
}

// Classic POSIX record locks belong to the process and would not conflict here; locks tied to the
// open file do.
TEST_F(FailingCommands, TwoByteArraysOfOneProcessAlsoExcludeEachOther) {
    struct Pair {
        qxhost::FileAccess first, second;
        qx::HRESULT expected;
    };
    const std::vector<Pair> pairs = {
        {qxhost::FileAccess::read, qxhost::FileAccess::read, qx::S_OK},
        {qxhost::FileAccess::read, qxhost::FileAccess::readWrite, qx::HR_SHARING_VIOLATION},
        {qxhost::FileAccess::readWrite, qxhost::FileAccess::read, qx::HR_SHARING_VIOLATION},
        {qxhost::FileAccess::readWrite, qxhost::FileAccess::create, qx::HR_SHARING_VIOLATION},
    };
    const std::string before = ReadBytes(file_);
    for (const Pair& pair : pairs) {
        qxhost::MappedFileLockBytes* first = nullptr;
        qxhost::MappedFileLockBytes* second = nullptr;
        ASSERT_EQ(qxhost::MappedFileLockBytes::Open(file_, pair.first, &first), qx::S_OK);
        EXPECT_EQ(qxhost::MappedFileLockBytes::Open(file_, pair.second, &second), pair.expected);
        // Only the pair of two readers is expected to hand out a second array to release.
        if (second) second->Release();
        first->Release();
        EXPECT_TRUE(ReadBytes(file_) == before);  // a refused create empties nothing
    }
}

#if !defined(_WIN32)
// Waiting for a lock and a full disk are seen natively: Wine shows neither.
bool SomeoneWaitsForALock() {
    // Linux marks a blocked request with "->" and names open file description locks OFDLCK. If the
    // file cannot be opened, no line is read and the answer is false.
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line))
        if (line.find("-> OFDLCK") != std::string::npos) return true;
    return false;
}

TEST_F(FailingCommands, WaitWaitsForTheOtherProgramThenChangesTheFile) {
    WriteBytes(Path("src"), "after the wait");
    qxhost::MappedFileLockBytes* holder = nullptr;
    ASSERT_EQ(qxhost::MappedFileLockBytes::Open(file_, qxhost::FileAccess::read, &holder),
              qx::S_OK);
    QxRun run;
    std::thread waiting([&] { run = RunQx({"put", "--wait", file_, "late.txt", Path("src")}); });
    // Released only once qx is seen waiting on the lock, so the order is sure.
    for (int i = 0; i < 100000 && !SomeoneWaitsForALock(); ++i) std::this_thread::yield();
    // An EXPECT and not an ASSERT: returning here would destroy a joinable std::thread, which ends
    // the program, and leave the holder unreleased.
    EXPECT_TRUE(SomeoneWaitsForALock());
    // Must come before the join, since the put cannot finish while this lock is held.
    holder->Release();
    waiting.join();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(RunQx({"cat", file_, "late.txt"}).out, "after the wait");
}

// A 1 MiB file system of its own; skipped where mounting is not allowed.
class FullDisk : public FailingCommands {
protected:
    void SetUp() override {
        FailingCommands::SetUp();
        disk_ = dir_ / "disk";
        fs::create_directories(disk_);
        // The skip returns from SetUp with mounted_ still false. TearDown runs even so and then
        // unmounts nothing.
        if (geteuid() != 0 || ::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=1m") != 0)
            GTEST_SKIP() << "cannot mount a small file system here";
        mounted_ = true;
        // From here file_ is the one on the small disk, while dir_ and Path still refer to the
        // roomy directory around it.
        Pack(disk_);
    }
    void TearDown() override {
        // Unmounted before the base class removes the tree, because a mount point in use cannot be
        // deleted. MNT_DETACH lets this work even if something there is still open.
        if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
        FailingCommands::TearDown();
    }
    fs::path disk_;
    bool mounted_ = false;
};

TEST_F(FullDisk, AChangeTheDiskHasNoRoomForFailsAsDiskFullAndLeavesTheFileAsItWas) {
    // 3u << 20 is 3 MiB, three times what the disk can hold.
    WriteBytes(Path("huge"), Pattern(3u << 20));  // outside the small disk
    const std::string before = ReadBytes(file_);
    for (const auto& options : PATHS) {
        for (const char* inner : {"docs/big.bin", "new.bin"}) {
            const QxRun run = RunQx(With({"put", file_, inner, Path("huge")}, options));
            const std::string label = std::string(inner) + (options.empty() ? "" : " via stream");
            EXPECT_EQ(run.status, 1) << label << ": " << run.err;
            // The low part, 0x70, is 112, the Win32 code for a full disk.
            EXPECT_NE(run.err.find("0x80070070"), std::string::npos) << label << ": " << run.err;
            EXPECT_TRUE(ReadBytes(file_) == before) << label;
            EXPECT_EQ(RunQx({"check", file_}).status, 0) << label;
        }
    }
    fs::create_directories(dir_ / "heavy");
    WriteBytes(dir_ / "heavy" / "huge", Pattern(3u << 20));
    for (const auto& options : PATHS) {
        const QxRun run =
            RunQx(With({"pack", Path("heavy"), (disk_ / "new.qx").string()}, options));
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("0x80070070"), std::string::npos) << run.err;
        // No file of this name existed before, so the failed pack must leave none behind.
        EXPECT_FALSE(fs::exists(disk_ / "new.qx"));
    }
}
#endif

}  // namespace
