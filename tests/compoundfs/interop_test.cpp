// Files of another writer read through IFileSystem, and files of this library
// read by other readers. The peers (gsf from libgsf-bin, olefile for Debian's
// python3; scripts/test installs both) run natively only: elsewhere, and
// where they are missing, these tests skip.
#include <cstring>
#include <map>
#include <sstream>

#include "compound_fixture.h"
#include "support/peer_tools.h"

namespace qxtest {
namespace {

// What a tree holds: storages (empty value, directory flag) and streams.
struct Element {
    bool storage;
    std::vector<uint8_t> data;
};
typedef std::map<std::string, Element> Tree;  // '/'-separated paths

std::u16string Backslashed(const std::string& path) {
    std::u16string wide = W(path.c_str());
    for (char16_t& c : wide)
        if (c == u'/') c = u'\\';
    return wide;
}

std::string Narrow(const char16_t* wide) {
    std::string text;
    while (*wide) text.push_back(static_cast<char>(*wide++));
    return text;
}

uint32_t Crc32(const std::vector<uint8_t>& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : data) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) crc = crc >> 1 ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// Storages nested three deep, an empty stream, sizes around the cutoff, and
// one stream large enough that the FAT needs DIFAT sectors (more than 109
// FAT sectors of 128 entries: 7 MiB of 512-byte sectors).
Tree SampleTree() {
    Tree tree;
    tree["top"] = {true, {}};
    tree["top/mid"] = {true, {}};
    tree["top/mid/low"] = {true, {}};
    tree["empty"] = {false, {}};
    tree["below"] = {false, PatternBytes(4095, 1)};
    tree["at"] = {false, PatternBytes(4096, 2)};
    tree["top/above"] = {false, PatternBytes(4097, 3)};
    tree["top/mid/small"] = {false, PatternBytes(10, 4)};
    tree["top/mid/low/deep"] = {false, PatternBytes(70000, 5)};
    tree["top/mid/low/empty2"] = {false, {}};
    tree["abcdefghijklmnopqrstuvwxyz01234"] = {false, PatternBytes(31, 6)};  // 31 characters
    tree["large"] = {false, PatternBytes(8u << 20, 7)};
    return tree;
}

class Interop : public CompoundFixture {
protected:
    // Walks the whole file through FindFirstFileW / FindNextFileW.
    Tree ReadBack() {
        Tree tree;
        std::vector<std::string> storages{""};
        while (!storages.empty()) {
            const std::string storage = storages.back();
            storages.pop_back();
            const std::u16string pattern = storage.empty() ? u"*" : Backslashed(storage) + u"\\*";
            qx::FindData data;
            FileSystemHandle h = 0;
            if (fs->FindFirstFileW(pattern.c_str(), &data, &h) != qx::S_OK) continue;
            do {
                const std::string path =
                    (storage.empty() ? "" : storage + "/") + Narrow(data.fileName);
                const bool isStorage = data.attributes & qx::FILE_ATTRIBUTE_DIRECTORY;
                tree[path] = {isStorage,
                              isStorage ? std::vector<uint8_t>() : GetStream(Backslashed(path))};
                if (isStorage) storages.push_back(path);
            } while (fs->FindNextFileW(h, &data) == qx::S_OK);
            fs->FindClose(h);
        }
        return tree;
    }

    void WriteTree(const Tree& tree) {
        for (const auto& [path, element] : tree) {
            if (element.storage)
                ASSERT_EQ(fs->CreateDirectoryW(Backslashed(path).c_str(), nullptr), qx::S_OK);
            else
                PutStream(Backslashed(path), element.data);
        }
    }

    // The library's file with the standard signature, as peers expect it.
    std::string ExportWithStandardSignature(const std::string& name) {
        std::vector<uint8_t> copy = bytes.bytes;
        const uint8_t standard[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
        std::copy(standard, standard + 8, copy.begin());
        const std::string path = folder_ / name;
        EXPECT_TRUE(WriteWholeFile(path, copy));
        return path;
    }

    TemporaryFolder folder_;
};

void ExpectSameTree(const Tree& expected, const Tree& actual) {
    ASSERT_EQ(expected.size(), actual.size());
    for (const auto& [path, element] : expected) {
        const auto found = actual.find(path);
        ASSERT_NE(found, actual.end()) << path;
        EXPECT_EQ(found->second.storage, element.storage) << path;
        EXPECT_TRUE(found->second.data == element.data) << path;
    }
}

TEST_F(Interop, FilesWrittenByGsfAreReadByteForByte) {
    if (!HaveGsf()) GTEST_SKIP() << "gsf (libgsf-bin) is not installed";
    const Tree tree = SampleTree();
    const std::string source = folder_ / "source";
    ASSERT_TRUE(MakeFolders(source));
    for (const auto& [path, element] : tree) {
        if (element.storage) {
            ASSERT_TRUE(MakeFolders(source + "/" + path));
        }
    }
    for (const auto& [path, element] : tree) {
        if (!element.storage) {
            ASSERT_TRUE(WriteWholeFile(source + "/" + path, element.data));
        }
    }
    ASSERT_TRUE(GsfCreateOle(source, folder_ / "gsf.ole"));
    endCheck.requireRedBlack = false;  // gsf links siblings as a plain list
    bytes = MemoryLockBytes(ReadWholeFile(folder_ / "gsf.ole"));
    uint32_t difatSectors = 0;
    std::memcpy(&difatSectors, bytes.bytes.data() + qx::header_layout::DIFAT_SECTOR_COUNT, 4);
    ASSERT_GT(difatSectors, 0u) << "the fixture must need DIFAT sectors";
    ASSERT_EQ(Reopen(), qx::S_OK);
    ExpectSameTree(tree, ReadBack());

    // Changed by this library, the other writer's file stays sound for both.
    Tree changed = tree;
    changed.erase("below");
    changed.erase("top/mid/small");
    changed["top/added"] = {false, PatternBytes(5000, 8)};
    ASSERT_EQ(fs->DeleteFileW(u"below"), qx::S_OK);
    ASSERT_EQ(fs->DeleteFileW(u"top\\mid\\small"), qx::S_OK);
    PutStream(u"top\\added", PatternBytes(5000, 8));
    ASSERT_EQ(Reopen(), qx::S_OK);
    ExpectSameTree(changed, ReadBack());
    ASSERT_TRUE(WriteWholeFile(folder_ / "changed.ole", bytes.bytes));
    std::string content;
    ASSERT_TRUE(
        RunCommand("gsf cat " + ShellQuote(folder_ / "changed.ole") + " top/added", &content));
    EXPECT_TRUE(std::vector<uint8_t>(content.begin(), content.end()) == PatternBytes(5000, 8));
}

// What olefile reads of `file`, compared with the tree: every element, each
// stream's size and checksum.
void ExpectOlefileReads(const std::string& python, const TemporaryFolder& folder,
                        const std::string& file, const Tree& tree) {
    const std::string script =
        "import olefile,sys,zlib\n"
        "o=olefile.OleFileIO(sys.argv[1])\n"
        "for e in o.listdir(streams=True,storages=True):\n"
        "  p='/'.join(e)\n"
        "  if o.get_type(e)==olefile.STGTY_STREAM:\n"
        "    d=o.openstream(e).read(); print('S',len(d),zlib.crc32(d),p)\n"
        "  else: print('D',0,0,p)\n";
    ASSERT_TRUE(
        WriteWholeFile(folder / "list.py", std::vector<uint8_t>(script.begin(), script.end())));
    std::string listing;
    ASSERT_TRUE(RunCommand(python + " " + ShellQuote(folder / "list.py") + " " + ShellQuote(file),
                           &listing));
    std::istringstream lines(listing);
    std::map<std::string, std::string> seen;
    std::string kind, size, crc, path;
    while (lines >> kind >> size >> crc >> path) seen[path] = kind + " " + size + " " + crc;
    ASSERT_EQ(seen.size(), tree.size()) << listing;
    for (const auto& [name, element] : tree) {
        const std::string expected = element.storage
                                         ? "D 0 0"
                                         : "S " + std::to_string(element.data.size()) + " " +
                                               std::to_string(Crc32(element.data));
        EXPECT_EQ(seen[name], expected) << name;
    }
}

TEST_F(Interop, FilesOfThisLibraryAreReadByOlefile) {
    const std::string python = OlefilePython();
    if (python.empty()) GTEST_SKIP() << "python3-olefile is not installed";
    CreateNew();
    const Tree tree = SampleTree();
    WriteTree(tree);
    ExpectSound();
    ExpectOlefileReads(python, folder_, ExportWithStandardSignature("library.ole"), tree);
}

// gsf records the root's size as the end of the last mini sector in use (here
// 18 of the 24 its three sectors hold). Small streams put into that slack, also
// into mini sectors freed before, must be read whole by this library and the
// peers.
TEST_F(Interop, SmallStreamsAddedToAGsfFileAreReadWhole) {
    if (!HaveGsf()) GTEST_SKIP() << "gsf (libgsf-bin) is not installed";
    Tree tree;
    tree["a"] = {false, PatternBytes(100, 1)};
    tree["b"] = {false, PatternBytes(1000, 2)};
    const std::string source = folder_ / "source";
    ASSERT_TRUE(MakeFolders(source));
    for (const auto& [path, element] : tree)
        ASSERT_TRUE(WriteWholeFile(source + "/" + path, element.data));
    ASSERT_TRUE(GsfCreateOle(source, folder_ / "gsf.ole"));
    endCheck.requireRedBlack = false;  // gsf links siblings as a plain list
    bytes = MemoryLockBytes(ReadWholeFile(folder_ / "gsf.ole"));
    ASSERT_EQ(Reopen(), qx::S_OK);
    ASSERT_EQ(Engine().directory.GetEntry(0).sizeLow, 18u * 64) << "the fixture needs slack";

    const struct {
        const char* remove;
        const char* put;
        size_t size;
    } steps[] = {
        {nullptr, "new", 6},       // one mini sector past the recorded end
        {nullptr, "more", 300},    // to the end of the slack
        {"b", nullptr, 0},         // frees mini sectors before the recorded end
        {nullptr, "again", 1100},  // the freed ones, then past the end
        {nullptr, "last", 200},
    };
    uint32_t seed = 10;
    for (const auto& step : steps) {
        if (step.remove) {
            ASSERT_EQ(fs->DeleteFileW(W(step.remove).c_str()), qx::S_OK);
            tree.erase(step.remove);
        } else {
            tree[step.put] = {false, PatternBytes(step.size, ++seed)};
            PutStream(W(step.put), tree[step.put].data);
        }
        const char* what = step.put ? step.put : step.remove;
        ASSERT_EQ(Reopen(), qx::S_OK) << what;
        const qxverify::VerifyReport report =
            qxverify::VerifyCompoundFile(bytes.bytes.data(), bytes.bytes.size(), endCheck);
        EXPECT_TRUE(report.ok) << what << ": " << report.fault;
        ExpectSameTree(tree, ReadBack());
    }
    ASSERT_TRUE(WriteWholeFile(folder_ / "changed.ole", bytes.bytes));
    for (const auto& [name, element] : tree) {
        std::string content;
        ASSERT_TRUE(
            RunCommand("gsf cat " + ShellQuote(folder_ / "changed.ole") + " " + name, &content));
        EXPECT_TRUE(std::vector<uint8_t>(content.begin(), content.end()) == element.data) << name;
    }
    const std::string python = OlefilePython();
    if (!python.empty()) ExpectOlefileReads(python, folder_, folder_ / "changed.ole", tree);
}

TEST_F(Interop, FilesOfThisLibraryAreReadByGsf) {
    if (!HaveGsf()) GTEST_SKIP() << "gsf (libgsf-bin) is not installed";
    CreateNew();
    const Tree tree = SampleTree();
    WriteTree(tree);
    const std::string file = ExportWithStandardSignature("library.ole");
    std::string listing;
    ASSERT_TRUE(RunCommand("gsf list " + ShellQuote(file), &listing));
    std::istringstream lines(listing);
    std::string line;
    std::map<std::string, bool> listed;
    while (std::getline(lines, line)) {
        if (line.size() < 3 || (line[0] != 'f' && line[0] != 'd')) continue;
        const std::string name = line.substr(line.rfind(' ') + 1);
        if (name != "*root*") listed[name] = line[0] == 'd';
    }
    ASSERT_EQ(listed.size(), tree.size()) << listing;
    for (const auto& [name, element] : tree) {
        ASSERT_EQ(listed.count(name), 1u) << name;
        EXPECT_EQ(listed[name], element.storage) << name;
        if (element.storage) continue;
        std::string content;
        ASSERT_TRUE(RunCommand("gsf cat " + ShellQuote(file) + " " + ShellQuote(name), &content))
            << name;
        EXPECT_TRUE(std::vector<uint8_t>(content.begin(), content.end()) == element.data) << name;
    }
}

}  // namespace
}  // namespace qxtest
