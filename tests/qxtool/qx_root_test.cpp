// qx --root INNER: every command run inside one storage of the file, as if it
// were the root; a path that would climb out of it is refused; and stat shows
// the class identifier and state bits a file's entries carry.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "compound/compound_file_system.h"
#include "framework/class_table.h"
#include "qxtool/run_qx.h"
#include "support/memory_lock_bytes.h"

namespace {

namespace fs = std::filesystem;
using qxtooltest::QxRun;
using qxtooltest::ReadBytes;
using qxtooltest::RunQx;
using qxtooltest::WriteBytes;

// Collects the "path" of each item in a JSON array. The set makes the comparison independent of
// the order qx prints; malformed JSON or an item without a path throws, which fails the test.
std::set<std::string> Paths(const std::string& json) {
    std::set<std::string> paths;
    for (const auto& item : nlohmann::json::parse(json))
        paths.insert(item.at("path").get<std::string>());
    return paths;
}

class QxRoot : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = qxtooltest::FreshDirectory(
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        WriteBytes(dir_ / "tree" / "top.txt", "top\n");
        WriteBytes(dir_ / "tree" / "docs" / "letter.txt", "dear\n");
        WriteBytes(dir_ / "tree" / "docs" / "drafts" / "todo.md", "- one\n");
        file_ = (dir_ / "tree.qx").string();
        const QxRun pack = RunQx({"pack", (dir_ / "tree").string(), file_});
        ASSERT_EQ(pack.status, 0) << pack.err;
    }
    void TearDown() override {
        std::error_code ignored;
        // This removes the folder above dir_ too, with whatever else is in it. The error code
        // overload keeps a failed removal from throwing.
        fs::remove_all(dir_.parent_path(), ignored);
    }
    // Lists the whole file, or one storage when given {"--root", name}; the option has to be added
    // before the file. The status is checked with EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    std::set<std::string> Tree(const std::vector<std::string>& root = {}) {
        std::vector<std::string> arguments = {"tree", "--json"};
        arguments.insert(arguments.end(), root.begin(), root.end());
        arguments.push_back(file_);
        const QxRun run = RunQx(arguments);
        EXPECT_EQ(run.status, 0) << run.err;
        return Paths(run.out);
    }

    fs::path dir_;
    std::string file_;
};

TEST_F(QxRoot, ReadingCommandsSeeOnlyTheStorage) {
    EXPECT_EQ(Tree({"--root", "docs"}),
              (std::set<std::string>{"letter.txt", "drafts", "drafts/todo.md"}));
    const QxRun ls = RunQx({"ls", "--json", "--root", "DOCS", file_});
    ASSERT_EQ(ls.status, 0) << ls.err;
    EXPECT_EQ(Paths(ls.out), (std::set<std::string>{"letter.txt", "drafts"}));
    const QxRun cat = RunQx({"cat", "--root", "docs/drafts", file_, "todo.md"});
    ASSERT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, "- one\n");
    const QxRun extract = RunQx({"extract", "--root", "docs", file_, (dir_ / "out").string()});
    ASSERT_EQ(extract.status, 0) << extract.err;
    EXPECT_EQ(ReadBytes(dir_ / "out" / "drafts" / "todo.md"), "- one\n");
    EXPECT_FALSE(fs::exists(dir_ / "out" / "top.txt"));
    EXPECT_EQ(RunQx({"check", "--root", "docs", file_}).status, 0);
    // Seen from the whole file docs is a storage, but inside the view "/" is the root and has to
    // be reported as one.
    const QxRun stat = RunQx({"stat", "--json", "--root", "docs", file_, "/"});
    ASSERT_EQ(stat.status, 0) << stat.err;
    EXPECT_EQ(nlohmann::json::parse(stat.out).at("type"), "root");
}

TEST_F(QxRoot, ChangingCommandsWorkInsideTheStorage) {
    WriteBytes(dir_ / "src.txt", "new\n");
    // The order matters: mkdir has to make "made" before mv can move letter.txt into it. Each
    // command works on the file the one before it left.
    const std::vector<std::vector<std::string>> commands = {
        {"put", "--root", "docs", file_, "added.txt", (dir_ / "src.txt").string()},
        {"mkdir", "--root", "docs", file_, "made"},
        {"mv", "--root", "docs", file_, "letter.txt", "made/letter.txt"},
        {"rm", "--root", "docs", "-r", file_, "drafts"},
        {"put", "--root", "fresh/", file_, "x", (dir_ / "src.txt").string()},  // made as needed
    };
    for (const auto& command : commands) {
        const QxRun run = RunQx(command);
        EXPECT_EQ(run.status, 0) << command[0] << ": " << run.err;
    }
    // Listed without a root, so that a change landing outside docs would show as well: top.txt
    // must still be there, and fresh must stand beside docs, not in it.
    EXPECT_EQ(Tree(), (std::set<std::string>{"top.txt", "docs", "docs/added.txt", "docs/made",
                                             "docs/made/letter.txt", "fresh", "fresh/x"}));
    EXPECT_EQ(RunQx({"check", file_}).status, 0);
    // Here the root is a storage of the new file, not of the source: the whole tree on disk lands
    // under inner. That tree still has drafts, which was removed from file_ only.
    const QxRun pack =
        RunQx({"pack", "--root", "inner", (dir_ / "tree").string(), (dir_ / "packed.qx").string()});
    ASSERT_EQ(pack.status, 0) << pack.err;
    const QxRun tree = RunQx({"tree", "--json", (dir_ / "packed.qx").string()});
    EXPECT_EQ(Paths(tree.out).count("inner/docs/drafts/todo.md"), 1u) << tree.out;
}

TEST_F(QxRoot, RootsAndPathsThatLeaveTheStorageFailAndChangeNothing) {
    const std::string before = ReadBytes(file_);
    struct Case {
        std::vector<std::string> arguments;
        std::string status;  // in the one error line
    };
    // In the second case x/.. leads back to docs/drafts, and the two further steps up would reach
    // the file's real root. The third does the same with a backslash. All three end in access
    // denied, though top.txt exists.
    const std::vector<Case> cases = {
        {{"cat", "--root", "docs", file_, "../top.txt"}, "0x80070005"},
        {{"cat", "--root", "docs/drafts", file_, "x/../../../top.txt"}, "0x80070005"},
        {{"rm", "--root", "docs", file_, "..\\top.txt"}, "0x80070005"},
        {{"ls", "--root", "missing", file_}, "0x80070002"},  // a reader creates no root
        {{"ls", "--root", "top.txt", file_}, "0x80070057"},  // a stream is no root
        {{"rm", "--root", "docs", file_, "/"}, "0x80070057"},
    };
    for (const Case& c : cases) {
        const QxRun run = RunQx(c.arguments);
        EXPECT_EQ(run.status, 1) << c.arguments[0] << " " << c.arguments[4];
        EXPECT_NE(run.err.find(c.status), std::string::npos) << run.err;
    }
    // Compared once after all the cases, byte for byte, so a refused command may not even rewrite
    // the file with equal meaning.
    EXPECT_EQ(ReadBytes(file_), before);
}

// A file made by the library with a class identifier and state bits set on a
// storage: qx shows them, also for the root of a sub-view.
TEST_F(QxRoot, StatShowsClassIdAndStateBits) {
    qxtest::MemoryLockBytes bytes;
    {
        void* out = nullptr;
        ASSERT_EQ(qx::CreateCompoundFileSystem(nullptr, nullptr, qx::IID_IFileSystem, &out),
                  qx::S_OK);
        // The void pointer was filled with an IFileSystem, so it has to be cast back to that
        // first; going straight to the class could give a wrong address.
        auto* cfs = static_cast<qx::CompoundFileSystem*>(static_cast<qx::IFileSystem*>(out));
        ASSERT_EQ(cfs->Create(&bytes, 0, 0, 9, 6, 4096, 0), qx::S_OK);
        ASSERT_EQ(cfs->CreateDirectoryW(u"s", nullptr), qx::S_OK);
        // The first three fields are numbers, the last eight bytes a plain sequence. Printing the
        // identifier's raw little-endian bytes in order would start with 67452301 and fail the
        // comparison below.
        const qx::CLSID id = {
            0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
        ASSERT_EQ(cfs->SetClassId(u"s", &id), qx::S_OK);
        // The top bit is set on purpose: the value is 2147483653, which a signed 32-bit printout
        // would show as -2147483643. The full mask lets every bit be set.
        ASSERT_EQ(cfs->SetStateBits(u"s", 0x80000005, 0xFFFFFFFF), qx::S_OK);
        // Released before the bytes are copied to disk, so the copy also has whatever is written
        // when the file system closes.
        static_cast<qx::IFileSystem*>(out)->Release();
    }
    const fs::path file = dir_ / "classes.qx";
    WriteBytes(file, std::string(bytes.bytes.begin(), bytes.bytes.end()));
    // The same entry is reached in two ways, by its path from the file's root and as "/" of a view
    // rooted at it; both must show the same values.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"stat", "--json", file.string(), "s"},
          std::vector<std::string>{"stat", "--json", "--root", "s", file.string(), "/"}}) {
        const QxRun run = RunQx(arguments);
        ASSERT_EQ(run.status, 0) << run.err;
        const auto entry = nlohmann::json::parse(run.out);
        EXPECT_EQ(entry.at("classId"), "{01234567-89AB-CDEF-0123-456789ABCDEF}");
        EXPECT_EQ(entry.at("stateBits"), 0x80000005u);  // unsigned, as stored
    }
    const QxRun text = RunQx({"stat", file.string(), "s"});
    EXPECT_NE(text.out.find("{01234567-89AB-CDEF-0123-456789ABCDEF}"), std::string::npos)
        << text.out;
}

}  // namespace
