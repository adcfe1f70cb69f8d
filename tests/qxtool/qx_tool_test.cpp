// The qx command line as a person and a script use it: every command on a
// small packed tree, the JSON contract, exit statuses and the one-line error
// format, damaged files, and (natively) agreement with gsf and olefile.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "qxtool/run_qx.h"
#include "support/foreign_files.h"

namespace {

namespace fs = std::filesystem;
using qxtooltest::QxRun;
using qxtooltest::ReadBytes;
using qxtooltest::RunQx;
using qxtooltest::WriteBytes;

// Byte i is (i * 7 + i / 251) mod 256. The first term alone repeats every 256 bytes, so two
// swapped sectors or pages would look alike; the second shifts each block. Byte 0 is 0, byte 512
// is 3584 + 2 = 3586, which leaves 2, and byte 4096 is 16. Size 0 gives an empty string.
std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

// The packed fixture: a mini-stream file, a regular-sector file, an empty
// file, nesting, and an empty directory.
const std::map<std::string, std::string>& TreeFiles() {
    // Built once and shared, so the reference handed out stays valid for the whole run. The 6
    // bytes of hello.txt lie below the format's 4096-byte mini-stream cutoff and the 5000 of
    // letter.txt above it, which puts the two in different kinds of storage.
    static const std::map<std::string, std::string> files = {
        {"hello.txt", "hello\n"},
        {"docs/letter.txt", Pattern(5000)},
        {"docs/drafts/todo.md", "- one\n- two\n"},
        {"data/zero.bin", ""},
    };
    return files;
}

using Entry = std::tuple<std::string, std::string, uint64_t>;  // path, type, size

// What a listing of the packed fixture must hold: four storages and four streams, without the
// root. The storages are written out by hand because TreeFiles names files only, and "empty" could
// not be derived from it.
std::set<Entry> ExpectedEntries() {
    std::set<Entry> entries = {{"docs", "storage", 0},
                               {"docs/drafts", "storage", 0},
                               {"data", "storage", 0},
                               {"empty", "storage", 0}};
    for (const auto& [path, bytes] : TreeFiles()) entries.insert({path, "stream", bytes.size()});
    return entries;
}

// Turns the JSON array that tree and ls print into a set, so comparisons ignore listing order.
// Text that is not JSON, or an item without path, type or size, throws, and gtest reports that as
// a failure.
std::set<Entry> EntriesOf(const std::string& json) {
    std::set<Entry> entries;
    for (const auto& item : nlohmann::json::parse(json))
        entries.insert({item.at("path").get<std::string>(), item.at("type").get<std::string>(),
                        item.at("size").get<uint64_t>()});
    return entries;
}

// Holds when the text starts with "qx: " and its single newline is its last character. rfind with
// position 0 can match only at the start, so it serves as a prefix test.
bool IsOneErrorLine(const std::string& err) {
    return err.rfind("qx: ", 0) == 0 && !err.empty() && err.back() == '\n' &&
           std::count(err.begin(), err.end(), '\n') == 1;
}

// Gives each test its own directory tree on disk and the same tree packed as tree.qx. A test may
// change both freely, since SetUp builds them again for the next one.
class QxTool : public ::testing::Test {
protected:
    void SetUp() override {
        // The running test's name goes into the directory, so two tests of this fixture do not
        // work under the same name.
        dir_ = qxtooltest::FreshDirectory(
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        tree_ = dir_ / "tree";
        // Nothing here makes docs or data beforehand, so this relies on WriteBytes creating parent
        // directories. The empty directory has no file to bring it into being and is made
        // separately below.
        for (const auto& [path, bytes] : TreeFiles()) WriteBytes(tree_ / path, bytes);
        fs::create_directories(tree_ / "empty");
        file_ = (dir_ / "tree.qx").string();
        const QxRun pack = RunQx({"pack", tree_.string(), file_});
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a file
        // that was never packed. TearDown still runs.
        ASSERT_EQ(pack.status, 0) << pack.err;
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing, so clean-up cannot fail a
        // test that passed.
        std::error_code ignored;
        // The parent of dir_ is removed, not just dir_, so nothing that must outlive the test may
        // be placed beside it.
        fs::remove_all(dir_.parent_path(), ignored);
    }
    // Only joins the name to the scratch directory and creates nothing. The name may contain
    // slashes, as in "tree/hello.txt".
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    // Takes the file as an argument because many tests list a file other than file_. The status
    // check is not fatal: after a failed run the parse still happens, and its exception is
    // reported too.
    std::set<Entry> Tree(const std::string& file) {
        const QxRun run = RunQx({"tree", "--json", file});
        EXPECT_EQ(run.status, 0) << run.err;
        return EntriesOf(run.out);
    }

    fs::path dir_;
    // The source directory on disk. Tests that add files here change what a later pack takes in,
    // but not the already packed file_.
    fs::path tree_;
    // Kept as a string because it is passed as a command-line argument in nearly every test.
    std::string file_;
};

TEST_F(QxTool, TreeJsonListsEveryElementButTheRoot) {
    // Sets are compared for equality, so an extra element, such as an entry for the root, fails
    // just as a missing one does.
    EXPECT_EQ(Tree(file_), ExpectedEntries());
}

TEST_F(QxTool, TreeTextShowsKindSizeAndSlashedPath) {
    const QxRun run = RunQx({"tree", file_});
    ASSERT_EQ(run.status, 0) << run.err;
    // The kind letter is followed by the size, right-aligned to end in column 14: nine spaces and
    // "5000" take the same room as twelve spaces and "0" in the next check.
    EXPECT_NE(run.out.find("f         5000 docs/letter.txt\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("d            0 docs/drafts\n"), std::string::npos) << run.out;
}

TEST_F(QxTool, LsListsOneStorageInTextAndJson) {
    const QxRun text = RunQx({"ls", file_, "docs"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 2) << text.out;
    EXPECT_EQ(text.out.rfind("d            0 ", 0), 0u) << text.out;  // "drafts" sorts first
    // The space before the name rules out "docs/letter.txt": the text form shows bare names, while
    // the JSON form below gives paths from the root.
    EXPECT_NE(text.out.find(" letter.txt\n"), std::string::npos);
    const QxRun json = RunQx({"ls", "--json", file_, "docs"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(EntriesOf(json.out), (std::set<Entry>{{"docs/drafts", "storage", 0},
                                                    {"docs/letter.txt", "stream", 5000}}));
    const QxRun empty = RunQx({"ls", "--json", file_, "empty"});
    EXPECT_EQ(empty.status, 0);
    // An empty storage must still print valid JSON, since empty output would make the parse throw.
    EXPECT_TRUE(EntriesOf(empty.out).empty());
}

TEST_F(QxTool, CatWritesTheStreamsBytesWhateverTheSeparatorOrCase) {
    // Each pair is the path as typed and the key in TreeFiles whose bytes must come out. The rows
    // cover a backslash with changed case, a leading slash, a nested path and an empty stream.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"hello.txt", "hello.txt"},
        {"docs/letter.txt", "docs/letter.txt"},
        {"DOCS\\Letter.TXT", "docs/letter.txt"},
        {"/docs/drafts/todo.md", "docs/drafts/todo.md"},
        {"data/zero.bin", "data/zero.bin"},
    };
    for (const auto& [inner, source] : cases) {
        const QxRun run = RunQx({"cat", file_, inner});
        EXPECT_EQ(run.status, 0) << inner << ": " << run.err;
        EXPECT_EQ(run.out, TreeFiles().at(source)) << inner;
    }
}

// qx cat takes a copy buffer sized to the stream, in whole pages, up to a
// megabyte: streams at each edge of a page and of the megabyte come out
// whole.
TEST_F(QxTool, CatCopiesStreamsOfEverySizeAroundTheBuffersEdges) {
    // 4095, 4096 and 4097 surround one page, 1 << 20 is exactly a megabyte, and the last size is
    // 3145733 bytes, three full megabytes and a remainder of 5. The sizes only grow, so each put
    // after the first replaces a shorter stream in the same file.
    for (const size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097},
                              size_t{1} << 20, (size_t{1} << 20) + 1, (size_t{3} << 20) + 5}) {
        SCOPED_TRACE(size);
        WriteBytes(Path("src"), Pattern(size));
        ASSERT_EQ(RunQx({"put", file_, "empty/s.bin", Path("src")}).status, 0);
        const QxRun run = RunQx({"cat", file_, "empty/s.bin"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, Pattern(size));
    }
}

TEST_F(QxTool, GetCopiesAStreamToDiskAndPutCreatesThenReplaces) {
    ASSERT_EQ(RunQx({"get", file_, "docs/letter.txt", Path("letter")}).status, 0);
    // letter.txt is compared with the bytes SetUp wrote, so this covers the way through pack and
    // back to disk.
    EXPECT_EQ(ReadBytes(Path("letter")), TreeFiles().at("docs/letter.txt"));

    WriteBytes(Path("big"), Pattern(70000));
    ASSERT_EQ(RunQx({"put", file_, "empty/new.bin", Path("big")}).status, 0);
    EXPECT_EQ(RunQx({"cat", file_, "empty/new.bin"}).out, Pattern(70000));
    WriteBytes(Path("small"), "short");
    // The upper-case path must find the stream made above instead of adding a second one. Going
    // from 70000 bytes to 5 also crosses the 4096-byte cutoff, so the data moves from regular
    // sectors to the mini stream.
    ASSERT_EQ(RunQx({"put", file_, "EMPTY/NEW.BIN", Path("small")}).status, 0);
    // Exact equality catches a tail of the old 70000 bytes left behind the new five.
    EXPECT_EQ(RunQx({"cat", file_, "empty/new.bin"}).out, "short");
    EXPECT_EQ(RunQx({"check", file_}).status, 0);
}

TEST_F(QxTool, PackThatFailsLeavesNoFileBehind) {
    WriteBytes(dir_ / "clash" / "a" / "Name", "1");
    WriteBytes(dir_ / "clash" / "a" / "NAME", "2");  // one name to the library
    // Where the disk ignores case the second write lands on the first file, the directory holds
    // one entry instead of two, and there is no clash to test.
    if (std::distance(fs::directory_iterator(dir_ / "clash" / "a"), fs::directory_iterator()) < 2)
        GTEST_SKIP() << "the disk ignores letter case";
    const QxRun run = RunQx({"pack", (dir_ / "clash").string(), Path("clash.qx")});
    EXPECT_EQ(run.status, 1);
    // Only the start of the path is matched, because the order in which the disk lists Name and
    // NAME, and so which of them is refused, is not fixed.
    EXPECT_NE(run.err.find("create a/"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(Path("clash.qx")));
}

TEST_F(QxTool, ExtractRecreatesTheTree) {
    // Nothing creates this directory first, so extract has to make it.
    const fs::path out = dir_ / "out";
    const QxRun run = RunQx({"extract", file_, out.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const auto& [path, bytes] : TreeFiles()) EXPECT_EQ(ReadBytes(out / path), bytes) << path;
    // No file leads to this directory, so it exists only if extract creates storages for their own
    // sake.
    EXPECT_TRUE(fs::is_directory(out / "empty"));
    EXPECT_TRUE(fs::is_empty(out / "empty"));
}

TEST_F(QxTool, NamesADiskCannotHoldRoundTripThroughExtractAndPack) {
    WriteBytes(Path("src"), "props");
    // Three characters that need care in one name: a control character, a colon, and the percent
    // sign that the escaping itself uses.
    const std::string odd = std::string("\x05") + "Info:1%";  // as property-set streams are named
    ASSERT_EQ(RunQx({"put", file_, "docs/" + odd, Path("src")}).status, 0);
    const QxRun json = RunQx({"ls", "--json", file_, "docs"});
    EXPECT_NE(json.out.find("\"docs/\\u0005Info:1%\""), std::string::npos) << json.out;

    const fs::path out = dir_ / "out";
    ASSERT_EQ(RunQx({"extract", file_, out.string()}).status, 0);
    // Each such character becomes a percent sign and its two-digit hex code: 5 gives %05, the
    // colon %3A and the percent sign %25. Escaping the percent sign too is what lets pack turn the
    // names back without ambiguity.
    EXPECT_EQ(ReadBytes(out / "docs" / "%05Info%3A1%25"), "props");
    const std::string again = Path("again.qx");
    ASSERT_EQ(RunQx({"pack", out.string(), again}).status, 0);
    // The whole listing is compared, so a name left in its escaped form after the second pack
    // would show up here.
    EXPECT_EQ(Tree(again), Tree(file_));
    EXPECT_EQ(RunQx({"cat", again, "docs/" + odd}).out, "props");
}

TEST_F(QxTool, EditsInPlaceChangeTheTreeAsAsked) {
    struct Edit {
        std::vector<std::string> arguments;
        int status;
        Entry added;          // an element present afterwards ("" when none)
        std::string removed;  // a path absent afterwards ("" when none)
    };
    // The rows are one sequence: each works on the tree the rows before it left, so they cannot be
    // reordered or removed singly. For instance, docs/NEW is refused because docs/new was just
    // made, and docs/new can be removed without -r only once hi.txt is gone from it. Refused rows
    // name an element that must have survived.
    const std::vector<Edit> edits = {
        {{"mv", file_, "hello.txt", "HELLO.TXT"}, 0, {"HELLO.TXT", "stream", 6}, "hello.txt"},
        {{"mv", file_, "HELLO.TXT", "hello.txt"}, 0, {"hello.txt", "stream", 6}, "HELLO.TXT"},
        {{"mkdir", file_, "docs/new"}, 0, {"docs/new", "storage", 0}, ""},
        {{"mkdir", file_, "docs/NEW"}, 1, {"docs/new", "storage", 0}, ""},
        {{"mkdir", file_, "hello.txt"}, 1, {"hello.txt", "stream", 6}, ""},
        {{"mv", file_, "hello.txt", "docs/new/hi.txt"},
         0,
         {"docs/new/hi.txt", "stream", 6},
         "hello.txt"},
        {{"mv", file_, "docs/new/hi.txt", "docs/letter.txt"},
         1,
         {"docs/new/hi.txt", "stream", 6},
         ""},
        {{"mv", file_, "docs", "docs/new/inside"}, 1, {"docs", "storage", 0}, ""},
        {{"rm", file_, "docs"}, 1, {"docs", "storage", 0}, ""},
        {{"rm", file_, "docs/new/hi.txt"}, 0, {"docs/new", "storage", 0}, "docs/new/hi.txt"},
        {{"rm", file_, "docs/new"}, 0, {"docs", "storage", 0}, "docs/new"},
        {{"rm", "-r", file_, "docs"}, 0, {"data", "storage", 0}, "docs/letter.txt"},
        {{"rm", file_, "docs"}, 1, {"data", "storage", 0}, "docs"},
    };
    for (const Edit& edit : edits) {
        const QxRun run = RunQx(edit.arguments);
        const std::string label = edit.arguments[0] + " " + edit.arguments.back();
        EXPECT_EQ(run.status, edit.status) << label << ": " << run.err;
        if (edit.status) {
            EXPECT_TRUE(IsOneErrorLine(run.err)) << label << ": " << run.err;
        }
        const std::set<Entry> tree = Tree(file_);
        // The whole entry is looked up, so a moved stream must keep its type and its size of 6
        // bytes as well as get its new path.
        EXPECT_EQ(tree.count(edit.added), 1u) << label;
        // Paths are compared byte for byte, so after a case-only rename the old spelling must be
        // gone. An empty removed string matches no element.
        for (const Entry& entry : tree) EXPECT_NE(std::get<0>(entry), edit.removed) << label;
        // Run after refused edits as well, since a refusal must not leave the file half changed.
        EXPECT_EQ(RunQx({"check", file_}).status, 0) << label;
    }
}

TEST_F(QxTool, StatShowsHeaderFactsAndAnElementsEntry) {
    const QxRun header = RunQx({"stat", "--json", file_});
    ASSERT_EQ(header.status, 0) << header.err;
    const auto facts = nlohmann::json::parse(header.out);
    // A plain pack gives the library's own signature, not the standard one; the tests of other
    // readers depend on that difference.
    EXPECT_EQ(facts.at("signature"), "own");
    EXPECT_EQ(facts.at("sectorSize"), 512);
    EXPECT_EQ(facts.at("miniSectorSize"), 64);
    // The four streams include the empty one, and the four storages do not include the root.
    EXPECT_EQ(facts.at("streams"), 4);
    EXPECT_EQ(facts.at("storages"), 4);

    const QxRun element = RunQx({"stat", "--json", file_, "docs/letter.txt"});
    ASSERT_EQ(element.status, 0) << element.err;
    const auto entry = nlohmann::json::parse(element.out);
    EXPECT_EQ(entry.at("type"), "stream");
    EXPECT_EQ(entry.at("size"), 5000);
    EXPECT_EQ(entry.at("stateBits"), 0);
    EXPECT_EQ(entry.at("classId"), "{00000000-0000-0000-0000-000000000000}");
    // A bare slash names the root, which has an entry of its own to show.
    EXPECT_EQ(RunQx({"stat", file_, "/"}).status, 0);
    // The path is shown as the file holds it, whatever the case typed.
    EXPECT_EQ(
        nlohmann::json::parse(RunQx({"stat", "--json", file_, "DOCS\\LETTER.txt"}).out).at("path"),
        "docs/letter.txt");
}

TEST_F(QxTool, PackWith4096ByteSectorsIsReadTheSame) {
    const std::string big = Path("big.qx");
    // The option comes after the positional arguments here, while --json comes before them
    // elsewhere; the command line takes both orders.
    ASSERT_EQ(RunQx({"pack", tree_.string(), big, "--sector-size", "4096"}).status, 0);
    EXPECT_EQ(nlohmann::json::parse(RunQx({"stat", "--json", big}).out).at("sectorSize"), 4096);
    EXPECT_EQ(Tree(big), ExpectedEntries());
    EXPECT_EQ(RunQx({"cat", big, "docs/letter.txt"}).out, TreeFiles().at("docs/letter.txt"));
    EXPECT_EQ(RunQx({"check", big}).status, 0);
}

// A packed file's allocation table lies together at its start, listed in
// order by the header and the DIFAT, with the directory behind it, so an
// open reads it in a few large reads; no table sector lies wholly past the
// file's end. A file that outgrows the table gets new table sectors from the
// library as any file does.
TEST_F(QxTool, PackLaysTheAllocationTableOutAtTheStartOfTheFile) {
    // bigBytes is the size of an extra file, big.bin, with 0 for none. At 512 bytes a sector,
    // 9,000,000 bytes fill 17579 sectors; at 128 entries a table sector that needs at least 138,
    // more than the header's 109 slots, hence one DIFAT sector. At 4096 bytes a few table sectors
    // do.
    struct Case {
        uint32_t sectorSize;
        size_t bigBytes;
        uint32_t difatSectors;
    } cases[] = {
        {512, 9'000'000, 1},  // past the header's 109 table sectors
        {4096, 9'000'000, 0},
        {512, 0, 0},  // the small tree fits the one table sector of a new file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sectorSize) + " " + std::to_string(c.bigBytes));
        const std::string big = Pattern(c.bigBytes);
        if (c.bigBytes) WriteBytes(tree_ / "big.bin", big);
        // The first and last cases both give laid512.qx, so the last one packs over the file the
        // first one left.
        const std::string file = Path("laid" + std::to_string(c.sectorSize) + ".qx");
        ASSERT_EQ(
            RunQx({"pack", tree_.string(), file, "--sector-size", std::to_string(c.sectorSize)})
                .status,
            0);
        const auto stat = nlohmann::json::parse(RunQx({"stat", "--json", file}).out);
        const uint32_t fatSectors = stat.at("fatSectors");
        // A table entry is four bytes, so a table sector describes 128 sectors of 512 bytes or
        // 1024 sectors of 4096.
        const uint64_t perTableSector = c.sectorSize / 4;
        // One is taken off because the header fills the first sector's worth of the file and has
        // no table entry.
        const uint64_t fileSectors = stat.at("fileSize").get<uint64_t>() / c.sectorSize - 1;
        // Together with the next check this pins the table to the smallest size that covers the
        // file: enough entries for every sector, but not enough with one table sector fewer.
        EXPECT_GE(fatSectors * perTableSector, fileSectors);
        EXPECT_LT((fatSectors - 1) * perTableSector, fileSectors);
        EXPECT_EQ(stat.at("difatSectors"), c.difatSectors);
        // Sector numbers start at 0 behind the header. The table takes the first fatSectors
        // numbers and the DIFAT the next ones, so the directory starts at their sum; in the small
        // tree that is 1 + 0 = 1.
        EXPECT_EQ(stat.at("firstDirectorySector"), fatSectors + c.difatSectors);
        const std::string bytes = ReadBytes(file);
        // Reads a little-endian 32-bit number, starting from its highest byte. The cast to uint8_t
        // keeps a byte of 0x80 or more from being sign-extended over the others.
        const auto word = [&](size_t at) {
            uint32_t value = 0;
            for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
            return value;
        };
        // The header's list starts at byte 76 and has 109 slots of four bytes, ending at 76 + 436
        // = 512. Slot k holding k means the table sectors lie in order from sector 0.
        for (uint32_t k = 0; k < std::min(fatSectors, 109u); ++k)
            ASSERT_EQ(word(76 + 4 * k), k) << "header slot " << k;
        if (c.difatSectors) {
            // The DIFAT sector follows the table, so its number is fatSectors; the extra one steps
            // over the header. Its first slot continues where the header stops, with table sector
            // 109.
            const size_t difat = (size_t{fatSectors} + 1) * c.sectorSize;
            for (uint32_t k = 0; k < fatSectors - 109; ++k)
                ASSERT_EQ(word(difat + 4 * k), 109 + k) << "DIFAT slot " << k;
        }
        EXPECT_EQ(RunQx({"check", file}).status, 0);
        EXPECT_EQ(Tree(file).size(), ExpectedEntries().size() + (c.bigBytes ? 1 : 0));
        if (!c.bigBytes) continue;
        EXPECT_EQ(RunQx({"cat", file, "big.bin"}).out, big);

        // Twice as much again: past what was laid out.
        WriteBytes(Path("more"), big + big);
        // The table was just large enough, so its free entries number less than one table sector's
        // worth. 18,000,000 more bytes cannot fit in them at either sector size, and put has to
        // add table sectors.
        ASSERT_EQ(RunQx({"put", file, "more.bin", Path("more")}).status, 0);
        EXPECT_GT(nlohmann::json::parse(RunQx({"stat", "--json", file}).out).at("fatSectors"),
                  fatSectors);
        EXPECT_EQ(RunQx({"check", file}).status, 0);
        EXPECT_EQ(RunQx({"cat", file, "more.bin"}).out, big + big);
        // Growing the table must not disturb the stream that was laid out with it.
        EXPECT_EQ(RunQx({"cat", file, "big.bin"}).out, big);
        // The last case needs the small tree again; the case before it writes big.bin anew.
        fs::remove(tree_ / "big.bin");
    }
}

TEST_F(QxTool, CheckOfASoundFileSaysOk) {
    const QxRun run = RunQx({"check", file_});
    EXPECT_EQ(run.status, 0) << run.err;
    // Only the start of the line is fixed, so further text after the counts is allowed.
    EXPECT_EQ(run.out.rfind("ok: 4 storages, 4 streams", 0), 0u) << run.out;
}

// What other writers leave that every reader reads: check names it as a
// warning and passes; after a change the file is standard and check is quiet.
TEST_F(QxTool, CheckWarnsOfShapesOtherWritersLeaveAndAChangeMakesTheFileStandard) {
    const std::vector<uint8_t>& written = qxtest::CfbWrittenFile();
    const std::string file = Path("cfb.ole");
    WriteBytes(file, std::string(written.begin(), written.end()));
    const QxRun check = RunQx({"check", file});
    EXPECT_EQ(check.status, 0) << check.err;
    // One storage and eleven streams make the 12 entries counted below. The wording is "1
    // storages": the noun does not change with the number.
    EXPECT_EQ(check.out.rfind("ok: 1 storages, 11 streams", 0), 0u) << check.out;
    // Three warnings go to the error stream while the status stays 0, so a script has to go by the
    // status and not by whether there is error output.
    EXPECT_EQ(std::count(check.err.begin(), check.err.end(), '\n'), 3) << check.err;
    EXPECT_NE(check.err.find("warning: entry"), std::string::npos) << check.err;
    EXPECT_NE(check.err.find("out of name order"), std::string::npos) << check.err;
    EXPECT_EQ(Tree(file).size(), 12u);
    EXPECT_EQ(RunQx({"cat", file, "dir/ggg"}).out, "content of ggg\n");

    EXPECT_EQ(RunQx({"put", file, "dir/new.txt", Path("tree/hello.txt")}).status, 0);
    const QxRun after = RunQx({"check", file});
    EXPECT_EQ(after.status, 0) << after.err;
    // Completely empty: adding one stream must also have cleared the warnings about entries the
    // put did not name.
    EXPECT_EQ(after.err, "");
    EXPECT_EQ(Tree(file).size(), 13u);
}

// One name twice in a storage (letter case ignored) is damage, not a shape
// other writers leave: check fails naming it, and a change is refused with
// the file left as it was.
TEST_F(QxTool, CheckFailsOnTwoEqualNamesInAStorageAndAChangeLeavesTheFile) {
    // Two different names are packed first, because pack refuses equal ones; the clash is then
    // made by changing bytes in the finished file.
    WriteBytes(dir_ / "twins/Big0", "x");
    WriteBytes(dir_ / "twins/Big1", "y");
    const std::string file = Path("twins.cfb");
    ASSERT_EQ(RunQx({"pack", "--standard", Path("twins"), file}).status, 0);
    std::string bytes = ReadBytes(file);
    // Names are stored as UTF-16, low byte first, so each letter is followed by a zero. The braces
    // build the string character by character and so keep those zeros.
    const std::string big0{'B', 0, 'i', 0, 'g', 0, '0', 0};
    const size_t at = bytes.find(big0);
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'b';
    // The fourth character starts at byte 6. The entry now reads "big1" beside "Big1", equal only
    // when letter case is ignored.
    bytes[at + 6] = '1';  // "big1"
    WriteBytes(file, bytes);
    const QxRun check = RunQx({"check", file});
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_NE(check.err.find("has the name of entry"), std::string::npos) << check.err;
    EXPECT_NE(RunQx({"rm", file, "Big1"}).status, 0);
    // Compared with the patched bytes, so a refused change must not repair or touch anything
    // either.
    EXPECT_EQ(ReadBytes(file), bytes);
}

// A version 4 size of 4 GiB or more: listed as recorded, never read as its
// low word, named by check.
TEST_F(QxTool, AVersion4SizeOf4GiBOrMoreIsListedButNotRead) {
    std::string bytes = ReadBytes(file_);
    // Offset 0x1A holds the major version. Version 3 files do not count on the high half of a
    // stream's size, so the patch below needs version 4 to mean anything.
    bytes[0x1A] = 4;
    // Nine characters and a terminator at two bytes each make 20. The length is given because the
    // string would otherwise end at its first zero byte.
    const std::string name("h\0e\0l\0l\0o\0.\0t\0x\0t\0\0\0", 20);
    const size_t entry = bytes.find(name);
    ASSERT_NE(entry, std::string::npos);
    // The name is the first field of a directory entry, so the match is also the entry's start.
    // Its size is at 0x78, low word first; a 1 at 0x7C turns 6 into 4294967296 + 6 = 4294967302.
    bytes[entry + 0x7C] = 1;  // the size's high word
    const std::string big = Path("big.qx");
    WriteBytes(big, bytes);
    EXPECT_EQ(Tree(big).count({"hello.txt", "stream", (uint64_t{1} << 32) + 6}), 1u);
    const QxRun cat = RunQx({"cat", big, "hello.txt"});
    EXPECT_EQ(cat.status, 1);
    // Not even the 6 bytes that the low word alone would give may be written before the failure.
    EXPECT_EQ(cat.out, "");
    EXPECT_NE(cat.err.find("0x800700DF"), std::string::npos) << cat.err;
    const QxRun check = RunQx({"check", big});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.err.find("hello.txt"), std::string::npos) << check.err;
    // One entry with an impossible size must not keep the other streams from being read.
    EXPECT_EQ(RunQx({"cat", big, "docs/letter.txt"}).out, TreeFiles().at("docs/letter.txt"));
}

TEST_F(QxTool, ViaStreamReadsAndWritesTheSameAsTheMappedFile) {
    EXPECT_EQ(RunQx({"tree", "--json", "--via-stream", file_}).out,
              RunQx({"tree", "--json", file_}).out);
    EXPECT_EQ(RunQx({"cat", "--via-stream", file_, "docs/letter.txt"}).out,
              TreeFiles().at("docs/letter.txt"));
    WriteBytes(Path("src"), Pattern(9000));
    ASSERT_EQ(RunQx({"put", "--via-stream", file_, "x.bin", Path("src")}).status, 0);
    // Read back without the option, so what was written through the stream must be a normal file
    // to the mapped way of reading.
    EXPECT_EQ(RunQx({"cat", file_, "x.bin"}).out, Pattern(9000));
    const std::string viaStream = Path("via.qx");
    ASSERT_EQ(RunQx({"pack", "--via-stream", tree_.string(), viaStream}).status, 0);
    EXPECT_EQ(Tree(viaStream), ExpectedEntries());
    EXPECT_EQ(RunQx({"check", viaStream}).status, 0);
}

// One row of the failure table below. errContains is a part of the error output: an error code
// where the status is 1, and "Usage" where it is 2.
struct FailingCase {
    const char* name;
    std::vector<std::string> arguments;  // "FILE" stands for the packed file
    int status;
    const char* errContains;
};

// A file with the standard signature keeps only names every reader reads:
// one over 31 characters, or with a character the format reserves, is refused
// and the file stays byte for byte as it was. The library's own files keep
// their long names.
TEST_F(QxTool, AFileWithTheStandardSignatureRefusesNamesOtherReadersCannotRead) {
    std::string bytes = ReadBytes(file_);
    // Only the first eight bytes change, so every offset stays valid and the file differs from the
    // library's own solely in its signature.
    bytes.replace(0, 8, std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
    const std::string standard = Path("standard.ole");
    WriteBytes(standard, bytes);
    const std::string source = Path("source.txt");
    WriteBytes(source, "abc");
    // One more than fits: the format's name field is 64 bytes, which holds 31 two-byte characters
    // and a terminator.
    const std::string longName(32, 'n');
    // status here is the error code expected in the message, not the exit status, which is 1 for
    // every row. Names that are too long and names with a reserved character give different codes.
    const struct {
        std::vector<std::string> arguments;
        std::string status;
    } refused[] = {
        {{"put", standard, longName, source}, "0x800700CE"},
        {{"put", standard, "docs/" + longName, source}, "0x800700CE"},
        {{"mkdir", standard, longName}, "0x800700CE"},
        {{"mv", standard, "hello.txt", longName}, "0x800700CE"},
        {{"put", standard, "a:b", source}, "0x8007007B"},
        {{"mkdir", standard, "a!b"}, "0x8007007B"},
        {{"mv", standard, "hello.txt", "docs/a!b"}, "0x8007007B"},
    };
    for (const auto& row : refused) {
        const QxRun run = RunQx(row.arguments);
        const std::string label = row.arguments[0] + " " + row.arguments[2];
        EXPECT_EQ(run.status, 1) << label;
        EXPECT_NE(run.err.find(row.status), std::string::npos) << label << ": " << run.err;
        EXPECT_TRUE(IsOneErrorLine(run.err)) << label << ": " << run.err;
        // The comparison sits inside EXPECT_TRUE so that a mismatch does not print two whole
        // binary files.
        EXPECT_TRUE(ReadBytes(standard) == bytes) << label;
    }
    // The longest name that fits, to show that the limit lies exactly between 31 and 32.
    const std::string longest(31, 'n');
    EXPECT_EQ(RunQx({"put", standard, longest, source}).status, 0);
    EXPECT_EQ(RunQx({"cat", standard, longest}).out, "abc");
    EXPECT_EQ(RunQx({"check", standard}).status, 0);
    // The same long name, and below it one with reserved characters, are accepted under the
    // library's own signature.
    EXPECT_EQ(RunQx({"put", file_, longName, source}).status, 0);
    EXPECT_EQ(RunQx({"mkdir", file_, "a:b!c"}).status, 0);
    EXPECT_EQ(RunQx({"cat", file_, longName}).out, "abc");
    EXPECT_EQ(RunQx({"check", file_}).status, 0);
}

TEST_F(QxTool, FailuresGiveOneLineAndStatusOneUsageErrorsStatusTwo) {
    const std::string missing = Path("no-such.qx");
    const std::string notCompound = Path("plain.txt");
    // Long enough to hold a whole header, so it is refused for what it contains and not for being
    // too short.
    WriteBytes(notCompound, std::string(2048, 'x'));
    // Rows with status 1 are commands that were understood but could not be carried out; rows with
    // status 2 are wrong command lines, which have to be told apart before any file matters.
    const std::vector<FailingCase> cases = {
        {"missing file", {"ls", missing}, 1, "0x80070002"},
        {"missing file, check", {"check", missing}, 1, "0x80070002"},
        {"not a compound file", {"tree", notCompound}, 1, "0x8007000B"},
        {"missing stream", {"cat", "FILE", "nope.txt"}, 1, "0x80070002"},
        {"missing storage", {"ls", "FILE", "nope"}, 1, "0x80070002"},
        {"missing parent", {"get", "FILE", "nope/a", Path("out")}, 1, "0x80070002"},
        {"storage is no stream", {"cat", "FILE", "docs"}, 1, "0x80070057"},
        {"stream is no storage", {"ls", "FILE", "hello.txt"}, 1, "0x80070057"},
        {"missing source", {"put", "FILE", "a", Path("nothing")}, 1, "0x80070002"},
        {"missing element, rm", {"rm", "FILE", "nope"}, 1, "0x80070002"},
        {"missing element, mv", {"mv", "FILE", "nope", "b"}, 1, "0x80070002"},
        {"missing element, stat", {"stat", "FILE", "nope"}, 1, "0x80070002"},
        {"pack of no directory", {"pack", Path("nodir"), Path("x.qx")}, 1, "0x80070003"},
        {"pack into itself",
         {"pack", tree_.string(), (tree_ / "self.qx").string()},
         1,
         "0x80070057"},
        {"no command", {}, 2, "Usage"},
        {"unknown command", {"frobnicate", "FILE"}, 2, "Usage"},
        {"missing argument", {"cat", "FILE"}, 2, "Usage"},
        {"extra argument", {"ls", "FILE", "docs", "more"}, 2, "Usage"},
        {"bad sector size",
         {"pack", tree_.string(), Path("y.qx"), "--sector-size", "1000"},
         2,
         "Usage"},
    };
    // Taken by value because the loop replaces "FILE" in the arguments, and the table itself is
    // const.
    for (FailingCase c : cases) {
        for (std::string& argument : c.arguments)
            if (argument == "FILE") argument = file_;
        const QxRun run = RunQx(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find(c.errContains), std::string::npos) << c.name << ": " << run.err;
        // Usage errors are left out of this check: only status 1 promises a single line.
        if (c.status == 1) {
            EXPECT_TRUE(IsOneErrorLine(run.err)) << c.name << ": " << run.err;
        }
        // Holds for both kinds of failure, so a script reading the output never takes an error
        // message for data.
        EXPECT_TRUE(run.out.empty()) << c.name;
    }
}

TEST_F(QxTool, HelpExplainsEveryCommand) {
    const QxRun help = RunQx({"--help"});
    // Asked-for help goes to the output with status 0, whereas the usage text after a wrong
    // command line goes to the error stream with status 2.
    EXPECT_EQ(help.status, 0);
    for (const char* command : {"ls", "tree", "cat", "extract", "pack", "put", "get", "mkdir", "rm",
                                "mv", "stat", "check"})
        EXPECT_NE(help.out.find(std::string("  ") + command + " "), std::string::npos) << command;
    const QxRun cat = RunQx({"cat", "--help"});
    EXPECT_EQ(cat.status, 0);
    EXPECT_NE(cat.out.find("INNER"), std::string::npos);
}

// Damage of the kinds a file meets: cut short, a header field out of range,
// a FAT sector or the directory overwritten.
struct Damage {
    const char* name;
    size_t offset;      // bytes from here are replaced (or the file cut here)
    std::string bytes;  // empty: cut the file at offset
};

TEST_F(QxTool, DamagedFilesGiveAClearMessageNeverACrash) {
    const std::string sound = ReadBytes(file_);
    // The offsets follow from the layout of a small packed file: the header fills bytes 0 to 511,
    // the one table sector starts at 512 and the directory at 1024. 600 leaves just 88 bytes of
    // the table. The shift 0x28 would mean sectors of 2^40 bytes, and the count is 0x7FFFFFFF.
    // Strings with zero bytes carry an explicit length.
    const std::vector<Damage> damages = {
        {"cut inside the header", 300, ""},
        {"cut after the header", 600, ""},
        {"sector shift out of range", 30, std::string("\x28\x00", 2)},
        {"FAT sector count huge", 44, std::string("\xFF\xFF\xFF\x7F", 4)},
        {"first FAT sector overwritten", 512, std::string(512, '\xFA')},
        {"directory overwritten", 1024, std::string(512, '\x5A')},
        {"everything after the header zeroed", 512, std::string(sound.size() - 512, '\0')},
    };
    for (const Damage& damage : damages) {
        // Starts from the sound bytes each time, so damages do not add up.
        std::string bytes = sound;
        if (damage.bytes.empty())
            bytes.resize(damage.offset);
        else
            bytes.replace(damage.offset, damage.bytes.size(), damage.bytes);
        const std::string damaged = Path("damaged.qx");
        WriteBytes(damaged, bytes);
        const QxRun check = RunQx({"check", damaged});
        EXPECT_EQ(check.status, 1) << damage.name << ": " << check.out;
        EXPECT_TRUE(IsOneErrorLine(check.err)) << damage.name << ": " << check.err;
        for (const std::vector<std::string>& reading :
             {std::vector<std::string>{"tree", damaged},
              std::vector<std::string>{"cat", damaged, "docs/letter.txt"},
              std::vector<std::string>{"extract", damaged, Path("x")}}) {
            const QxRun run = RunQx(reading);
            // Unlike check, a reading command may succeed if the damage misses what it needs. Any
            // other status would mean a usage error or an abnormal end.
            EXPECT_TRUE(run.status == 0 || run.status == 1)
                << damage.name << ", " << reading[0] << ": status " << run.status;
            if (run.status == 1) {
                EXPECT_TRUE(IsOneErrorLine(run.err)) << damage.name << run.err;
            }
        }
    }
}

#if !defined(_WIN32)
// The peers run natively only: they are Linux programs.
std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// Runs a probing command and takes exit status 0 as yes; the tests that need the program skip
// themselves otherwise.
bool HavePeer(const char* check) {
    return std::system(check) == 0;
}

// A pipe tells no size: put reads it in a chunk that grows while the pipe
// fills it, and every byte arrives whatever the length, at and around each
// size the chunk takes on the way to its full megabyte.
TEST_F(QxTool, PutFromAPipeTakesEveryByteWhateverItsLength) {
    // The built program is run through a shell here, since the point is a real pipe on its
    // standard input.
    const std::string qx = std::string(QX_BINARY_DIR) + "/" + QX_TOOL_FILE;
    // Sizes one below, at and one above 65536, then three times that, and finally three megabytes
    // and 5 bytes, which needs more than one read of a full chunk.
    for (const size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537},
                              size_t{196608}, size_t{3u << 20} + 5}) {
        std::string bytes(size, '\0');
        for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>(k * 7 + k / 251);
        WriteBytes(Path("source"), bytes);
        // A name for each size keeps all the streams in the file, so the final check covers them
        // together.
        const std::string inner = "piped" + std::to_string(size);
        // A pipeline's status is that of its last command, here qx. If cat failed, the comparison
        // below would show it through the missing bytes.
        ASSERT_EQ(std::system(("cat '" + Path("source") + "' | '" + qx + "' put '" + file_ + "' " +
                               inner + " /dev/stdin")
                                  .c_str()),
                  0)
            << size;
        EXPECT_TRUE(RunQx({"cat", file_, inner}).out == bytes) << size;
    }
    EXPECT_EQ(RunQx({"check", file_}).status, 0);
}

TEST_F(QxTool, TreeAndCatAgreeWithGsfOnFilesGsfMade) {
    if (!HavePeer("command -v gsf >/dev/null 2>&1")) GTEST_SKIP() << "gsf is not installed";
    const std::string made = Path("gsf.ole");
    // Changing into the tree first makes the stored names relative to it, as they are in the
    // fixture.
    Shell("cd '" + tree_.string() + "' && gsf createole '" + made +
          "' hello.txt docs data 2>/dev/null");
    // Shell does not report a failed command, so the file's existence is what shows that gsf did
    // its work.
    ASSERT_TRUE(fs::exists(made));
    // gsf list: kind, [time,] size, path; the root comes first as "*root*".
    std::set<Entry> gsfEntries;
    std::istringstream lines(Shell("gsf list '" + made + "'"));
    std::string line;
    std::getline(lines, line);  // "file:"
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        // Splitting at white space is enough because no name in the fixture contains a space. Size
        // and path are taken from the end of the line, since the time column before them may be
        // absent.
        std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
        if (w.size() < 3 || w.back() == "*root*") continue;
        const bool storage = w[0] == "d";
        // Storages are entered with size 0, whatever gsf prints, to match how qx lists them.
        gsfEntries.insert(
            {w.back(), storage ? "storage" : "stream", storage ? 0 : std::stoull(w[w.size() - 2])});
    }
    // gsf writes an empty directory as a stream, so the empty one is left out.
    std::set<Entry> expected = ExpectedEntries();
    expected.erase({"empty", "storage", 0});
    EXPECT_EQ(Tree(made), gsfEntries);
    // Agreement between the two programs is not enough: had the listing been parsed wrongly into
    // too few entries, only this comparison with the known tree would tell the cause.
    EXPECT_EQ(gsfEntries, expected);
    for (const auto& [path, bytes] : TreeFiles()) {
        EXPECT_EQ(RunQx({"cat", made, path}).out, Shell("gsf cat '" + made + "' '" + path + "'"))
            << path;
    }
    // Sound, though gsf's directory trees are not red-black.
    const QxRun check = RunQx({"check", made});
    EXPECT_EQ(check.status, 0) << check.err;
}

// What qx changes in a file gsf made, gsf reads: a name of 31 characters,
// a case-only rename, a small stream in the mini stream's slack; a longer
// name is refused and leaves the file as it was.
TEST_F(QxTool, ChangesToAFileGsfMadeAreReadByGsf) {
    if (!HavePeer("command -v gsf >/dev/null 2>&1")) GTEST_SKIP() << "gsf is not installed";
    const std::string made = Path("gsf.ole");
    Shell("cd '" + tree_.string() + "' && gsf createole '" + made + "' hello.txt docs 2>/dev/null");
    ASSERT_TRUE(fs::exists(made));
    const std::string source = Path("source.txt");
    WriteBytes(source, "abc");
    // Taken before the refused put, to show that a refusal leaves the other program's file
    // untouched byte for byte.
    const std::string before = ReadBytes(made);
    EXPECT_EQ(RunQx({"put", made, std::string(32, 'n'), source}).status, 1);
    EXPECT_TRUE(ReadBytes(made) == before);
    const std::string longest(31, 'n');
    EXPECT_EQ(RunQx({"put", made, longest, source}).status, 0);
    EXPECT_EQ(RunQx({"mv", made, "hello.txt", "HELLO.TXT"}).status, 0);
    EXPECT_EQ(RunQx({"check", made}).status, 0);
    const std::string listing = Shell("gsf list '" + made + "'");
    // The leading space and the newline pin the whole path, so the name must stand at the root and
    // have all 31 characters and no more.
    EXPECT_NE(listing.find(" " + longest + "\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find(" HELLO.TXT\n"), std::string::npos) << listing;
    EXPECT_EQ(Shell("gsf cat '" + made + "' " + longest), "abc");
    EXPECT_EQ(Shell("gsf cat '" + made + "' HELLO.TXT"), TreeFiles().at("hello.txt"));
}

TEST_F(QxTool, PackOutputWithTheStandardSignatureIsReadByOlefile) {
    // The probe uses the same interpreter path as the real run below, so a module found here is
    // also found there.
    if (!HavePeer("/usr/bin/python3 -c 'import olefile' 2>/dev/null"))
        GTEST_SKIP() << "olefile is not installed";
    std::string bytes = ReadBytes(file_);
    // olefile accepts only the standard signature, while pack wrote the library's own; everything
    // behind these eight bytes is left as pack made it.
    bytes.replace(0, 8, std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
    const std::string standard = Path("standard.ole");
    WriteBytes(standard, bytes);
    // olefile lists streams and storages (paths without the root) and reads bytes.
    const std::string script =
        "import olefile, sys, json\n"
        "f = olefile.OleFileIO(sys.argv[1])\n"
        "out = []\n"
        "for p in f.listdir(streams=True, storages=True):\n"
        "    t = f.get_type(p)\n"
        "    name = '/'.join(p)\n"
        "    if t == olefile.STGTY_STREAM:\n"
        "        out.append([name, 'stream', f.get_size(p), f.openstream(p).read().hex()])\n"
        "    else:\n"
        "        out.append([name, 'storage', 0, ''])\n"
        "print(json.dumps(out))\n";
    // The script prints one JSON array with path, type, size and content for each element. The
    // content is in hex because JSON strings cannot carry arbitrary bytes.
    WriteBytes(Path("read.py"), script);
    const std::string out = Shell("/usr/bin/python3 '" + Path("read.py") + "' '" + standard + "'");
    std::set<Entry> entries;
    // If the script fails, its output is empty and the parse throws, which fails the test.
    for (const auto& item : nlohmann::json::parse(out)) {
        const std::string path = item[0];
        entries.insert({path, item[1], item[2]});
        if (item[1] == "stream") {
            std::string hex;
            // Unsigned, so that shifting a byte of 0x80 or more gives a digit from 0 to 15: 0xD6
            // becomes "d6". The digits are lower case, as Python's hex() writes them. A stream
            // name the fixture does not have throws in at().
            for (unsigned char c : TreeFiles().at(path)) {
                const char digits[] = "0123456789abcdef";
                hex += digits[c >> 4];
                hex += digits[c & 15];
            }
            EXPECT_EQ(item[3].get<std::string>(), hex) << path;
        }
    }
    // Catches elements olefile did not list, which the loop over its output cannot notice.
    EXPECT_EQ(entries, ExpectedEntries());
}
#endif

}  // namespace
