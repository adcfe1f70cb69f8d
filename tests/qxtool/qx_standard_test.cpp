// qx pack --standard: files the applications people use open. Documents
// LibreOffice makes at test time survive extract and a standard pack with
// the same text for antiword and xls2csv; olefile and gsf read the packed
// files without a warning; a name a standard file cannot hold is refused
// before anything is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qxtool/run_qx.h"
#include "support/peer_tools.h"

namespace {

namespace fs = std::filesystem;
using qxtest::RunCommand;
using qxtest::ShellQuote;
using qxtooltest::QxRun;
using qxtooltest::ReadBytes;
using qxtooltest::RunQx;
using qxtooltest::WriteBytes;

class QxStandard : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = qxtooltest::FreshDirectory(
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        WriteBytes(dir_ / "tree/notes.txt", "some notes\n");
        WriteBytes(dir_ / "tree/sub/big.bin", std::string(70000, 'b'));
        WriteBytes(dir_ / "tree/sub/small", "s");
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_.parent_path(), ignored);
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    // Runs a shell script in the test's folder; its output and errors together.
    bool Sh(const std::string& script, std::string* out = nullptr) const {
        return RunCommand("cd " + ShellQuote(dir_.string()) + " && { " + script + "; } 2>&1", out);
    }

    fs::path dir_;
};

// The header as readers see it: signature, minor and major version, sector shift.
std::string HeaderOf(const std::string& bytes) {
    char text[64];
    const auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    std::snprintf(text, sizeof text, "%02X%02X %u %u %u", at(0), at(7), at(24) | at(25) << 8,
                  at(26) | at(27) << 8, at(30) | at(31) << 8);
    return text;
}

std::string RootName() {
    const std::string ascii = "Root Entry";
    std::string name;
    for (char c : ascii) name += std::string{c, '\0'};
    return name + std::string(2, '\0') + std::string(64 - 22, '\0') + std::string{22, 0};
}

TEST_F(QxStandard, PackWritesTheStandardHeaderForEachSectorSize) {
    struct Case {
        const char* sectorSize;
        const char* header;
    };
    for (const Case& c : {Case{"512", "D0E1 62 3 9"}, Case{"4096", "D0E1 62 4 12"}}) {
        const std::string file = Path(std::string("s") + c.sectorSize + ".cfb");
        const QxRun pack =
            RunQx({"pack", "--standard", "--sector-size", c.sectorSize, Path("tree"), file});
        ASSERT_EQ(pack.status, 0) << pack.err;
        const std::string bytes = ReadBytes(file);
        EXPECT_EQ(HeaderOf(bytes), c.header);
        // The root entry, first of the first directory sector, has the standard's name.
        const uint32_t shift = HeaderOf(bytes).back() == '9' ? 9 : 12;
        const uint64_t first =
            static_cast<unsigned char>(bytes[48]) | static_cast<unsigned char>(bytes[49]) << 8;
        EXPECT_EQ(bytes.find(RootName()), (first + 1) << shift);
        const QxRun check = RunQx({"check", file});
        EXPECT_EQ(check.status, 0) << check.err;
        EXPECT_EQ(RunQx({"cat", file, "sub/small"}).out, "s");
        // Later changes keep to the standard's names.
        const QxRun longName = RunQx({"put", file, std::string(32, 'n'), Path("tree/notes.txt")});
        EXPECT_EQ(longName.status, 1) << longName.err;
        EXPECT_EQ(ReadBytes(file), bytes);
    }
    // Without the choice the library's own signature stays.
    ASSERT_EQ(RunQx({"pack", Path("tree"), Path("own.cfb")}).status, 0);
    EXPECT_EQ(ReadBytes(Path("own.cfb")).substr(0, 4), "TQFS");
}

TEST_F(QxStandard, ANameAStandardFileCannotHoldIsRefusedBeforeAnythingIsWritten) {
    WriteBytes(Path("existing.cfb"), "what was there");
    for (const std::string& name :
         {std::string(32, 'n'), std::string("bang!name"), std::string("colon%3Aname")}) {
        SCOPED_TRACE(name);
        fs::remove_all(dir_ / "bad");
        WriteBytes(dir_ / "bad/fine.txt", "fine");
        WriteBytes(dir_ / "bad/deeper" / name, "x");
        const QxRun pack = RunQx({"pack", "--standard", Path("bad"), Path("new.cfb")});
        EXPECT_EQ(pack.status, 1);
        const std::string shown = name == "colon%3Aname" ? "colon:name" : name;
        EXPECT_NE(pack.err.find("the name \"" + shown + "\""), std::string::npos) << pack.err;
        EXPECT_FALSE(fs::exists(Path("new.cfb")));
        EXPECT_EQ(RunQx({"pack", "--standard", Path("bad"), Path("existing.cfb")}).status, 1);
        EXPECT_EQ(ReadBytes(Path("existing.cfb")), "what was there");
    }
    WriteBytes(dir_ / "ok" / std::string(31, 'n'), "x");
    EXPECT_EQ(RunQx({"pack", "--standard", Path("ok"), Path("ok.cfb")}).status, 0);
}

// Other writers give streams names the library refuses for new ones ('!'
// here): their content is still replaced under the same name, across the
// mini-stream cutoff both ways; a replacement that fails halfway leaves the
// file as it was, and only moving the stream to that name anew is refused.
TEST_F(QxStandard, AStreamWithANameRefusedAnewIsReplacedUnderItsName) {
    WriteBytes(dir_ / "other/xig0", "the old content");
    WriteBytes(dir_ / "other/sub/small", "s");
    const std::string file = Path("other.cfb");
    ASSERT_EQ(RunQx({"pack", "--standard", Path("other"), file}).status, 0);
    // One name of its length in its storage: the tree's order stays as it was.
    std::string bytes = ReadBytes(file);
    const std::string stored = std::string(
        "x\0i\0g\0"
        "0\0",
        8);
    const size_t at = bytes.find(stored);
    ASSERT_NE(at, std::string::npos);
    bytes[at] = '!';
    WriteBytes(file, bytes);
    ASSERT_EQ(RunQx({"check", file}).status, 0);

    for (const size_t size : {size_t{5000}, size_t{10}}) {
        SCOPED_TRACE(size);
        const std::string content(size, static_cast<char>('a' + size % 26));
        WriteBytes(Path("content"), content);
        for (const bool viaStream : {false, true}) {
            std::vector<std::string> arguments{"put", file, "!IG0", Path("content")};
            if (viaStream) arguments.insert(arguments.begin() + 1, "--via-stream");
            const QxRun put = RunQx(arguments);
            ASSERT_EQ(put.status, 0) << put.err;
            EXPECT_EQ(RunQx({"cat", file, "!ig0"}).out, content);
            const QxRun ls = RunQx({"ls", file});
            EXPECT_NE(ls.out.find(" !ig0\n"), std::string::npos) << ls.out;
            EXPECT_EQ(ls.out.find("~qx"), std::string::npos) << ls.out;
            EXPECT_EQ(RunQx({"check", file}).status, 0);
        }
    }
    const std::string before = ReadBytes(file);
    fs::create_directories(dir_ / "folder");
    EXPECT_EQ(RunQx({"put", file, "!ig0", Path("folder")}).status, 1);
    EXPECT_EQ(RunQx({"mv", file, "!ig0", "sub/!ig0"}).status, 1);
    EXPECT_EQ(ReadBytes(file), before);
}

#if !defined(_WIN32)

bool Have(const char* command) {
    return RunCommand(std::string("command -v ") + command + " >/dev/null 2>&1");
}

// The large case, past a few hundred MiB, has a FAT of thousands of sectors
// and tens of DIFAT sectors, one FAT sector every 128 sectors.
TEST_F(QxStandard, OlefileAndGsfReadAStandardPackWithoutAWarning) {
    if (!Have("gsf") || qxtest::OlefilePython().empty()) GTEST_SKIP() << "gsf or olefile missing";
    struct Case {
        const char* sectorSize;
        const char* bigSize;  // of sub/big.bin, grown sparse past its 70,000 bytes
    } cases[] = {{"512", "70000"}, {"4096", "70000"}, {"512", "268435456"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sectorSize) + " " + c.bigSize);
        std::string out;
        ASSERT_TRUE(Sh(std::string("truncate -s ") + c.bigSize + " tree/sub/big.bin", &out)) << out;
        const std::string file = Path(std::string("p") + c.sectorSize + "-" + c.bigSize + ".cfb");
        ASSERT_EQ(
            RunQx({"pack", "--standard", "--sector-size", c.sectorSize, Path("tree"), file}).status,
            0);
        EXPECT_TRUE(Sh("gsf list " + ShellQuote(file) + " >/dev/null", &out));
        EXPECT_EQ(out, "") << "gsf warned: " << out;
        EXPECT_TRUE(
            Sh("test \"$(gsf cat " + ShellQuote(file) + " sub/big.bin | wc -c)\" = " + c.bigSize));
        EXPECT_TRUE(
            Sh("/usr/bin/python3 -W error -c \"import olefile, sys\n"
               "o = olefile.OleFileIO(sys.argv[1], raise_defects=olefile.DEFECT_INCORRECT)\n"
               "assert o.root.name == 'Root Entry', o.root.name\n"
               "assert o.openstream('sub/small').read() == b's'\n"
               "assert o.get_size('sub/big.bin') == " +
                   std::string(c.bigSize) + "\n" + "o.close()\" " + ShellQuote(file),
               &out))
            << out;
        const QxRun check = RunQx({"check", file});
        EXPECT_EQ(check.status, 0) << check.out << check.err;
    }
}

// LibreOffice makes a .doc and a .xls; extract then pack --standard gives
// files antiword and xls2csv read as the originals.
TEST_F(QxStandard, DocumentsLibreOfficeMadeReadTheSameAfterExtractAndStandardPack) {
    if (!Have("soffice") || !Have("antiword") || !Have("xls2csv"))
        GTEST_SKIP() << "LibreOffice, antiword or catdoc missing (scripts/test installs them)";
    std::string text;
    for (int i = 1; i <= 60; ++i) text += "Line " + std::to_string(i) + " of a letter, in words.\n";
    WriteBytes(dir_ / "letter.txt", text);
    WriteBytes(dir_ / "sheet.csv", "name,count\napples,3\npears,17\n");
    std::string out;
    ASSERT_TRUE(
        Sh("export HOME=\"$PWD\"; soffice --headless --convert-to doc letter.txt >/dev/null "
           "&& soffice --headless --convert-to xls sheet.csv >/dev/null",
           &out))
        << out;
    struct Case {
        const char* document;
        const char* reader;
    };
    for (const Case& c : {Case{"letter.doc", "antiword"}, Case{"sheet.xls", "xls2csv"}}) {
        SCOPED_TRACE(c.document);
        const std::string packed = Path(std::string("packed-") + c.document);
        ASSERT_EQ(RunQx({"extract", Path(c.document), Path(std::string("x-") + c.document)}).status,
                  0);
        const QxRun pack =
            RunQx({"pack", "--standard", Path(std::string("x-") + c.document), packed});
        ASSERT_EQ(pack.status, 0) << pack.err;
        std::string original, repacked;
        ASSERT_TRUE(Sh(std::string(c.reader) + " " + c.document, &original)) << original;
        EXPECT_TRUE(Sh(std::string(c.reader) + " " + ShellQuote(packed), &repacked)) << repacked;
        EXPECT_EQ(repacked, original);
        EXPECT_NE(original.find(c.reader == std::string("antiword") ? "Line 60" : "pears"),
                  std::string::npos)
            << original;
    }
}

#endif

}  // namespace
