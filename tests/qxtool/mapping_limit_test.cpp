// qx on a compound file of 3 GiB, more than a 32-bit process can map: built
// sparse (4096-byte sectors, the tables written and the free sectors left as
// holes), with streams at its start, across the 2 GiB mark and at its very
// end. qx reads, checks and changes it, the Windows build included.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qxtool/run_qx.h"

namespace {

namespace fs = std::filesystem;
using qxtooltest::QxRun;
using qxtooltest::RunQx;

constexpr uint64_t SECTOR = 4096;
constexpr uint32_t FREE = 0xFFFFFFFFu, END = 0xFFFFFFFEu, FAT_MARK = 0xFFFFFFFDu,
                   DIFAT_MARK = 0xFFFFFFFCu;
constexpr uint32_t SECTORS = (3u << 30) / SECTOR;  // the file: 3 GiB and its header
// A FAT sector holds 1024 entries of 4 bytes, so 786432 sectors need 768 of them. They take
// sectors 0 to 767, the DIFAT sector is 768, the directory 769, and stream data can start at 770.
constexpr uint32_t FAT_SECTORS = SECTORS / 1024;
constexpr uint32_t DIFAT_SECTOR = FAT_SECTORS, DIRECTORY_SECTOR = FAT_SECTORS + 1;

struct Stream {
    const char* name;
    uint32_t start;
    uint32_t sectors;
};

// Sorted as the format orders siblings (length first): the middle one is the
// root's child, the others its red children.
const Stream STREAMS[] = {
    {"last", SECTORS - 4, 4},
    {"first", DIRECTORY_SECTOR + 1, 2},
    {"across2g", (2u << 30) / SECTOR - 9, 16},  // from 2 GiB - 32 KiB
};

// Adding i / 4093 keeps the sectors of a stream apart: i * 13 alone repeats every 256 bytes, so
// every sector would look the same. With it, sector k of a stream here starts with the low byte of
// start + k, and a swapped or repeated sector shows up in the comparison.
std::string Content(const Stream& stream) {
    std::string bytes(stream.sectors * SECTOR, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 13 + stream.start + i / 4093) & 0xFF);
    return bytes;
}

// Stores the value low byte first, over bytes that must already exist: the string is never grown,
// so at + 4 must not pass its end.
void Put32(std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

void WriteAt(std::fstream& file, uint64_t offset, const std::string& bytes) {
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The header fills the first 4096 bytes, hence the + 1: sector 0 starts at 4096 and sector 524287
// exactly at 2 GiB. Given SECTORS, one past the last sector, it yields the file's size.
uint64_t SectorOffset(uint32_t sector) {
    return (uint64_t{sector} + 1) * SECTOR;
}

// Builds one 128-byte entry. The name must be ASCII of at most 31 characters: each goes into the
// low byte of a UTF-16 unit, and the zero fill supplies the high bytes and the terminator. The
// length at 64 counts bytes with the terminator, so "last" gives 10.
std::string DirectoryEntry(const std::string& name, uint8_t type, uint8_t color, uint32_t left,
                           uint32_t right, uint32_t child, uint32_t start, uint64_t size) {
    std::string entry(128, '\0');
    for (size_t i = 0; i < name.size(); ++i) entry[2 * i] = name[i];
    entry[64] = static_cast<char>((name.size() + 1) * 2);
    entry[66] = static_cast<char>(type);
    entry[67] = static_cast<char>(color);
    Put32(entry, 68, left);
    Put32(entry, 72, right);
    Put32(entry, 76, child);
    Put32(entry, 116, start);
    Put32(entry, 120, static_cast<uint32_t>(size));
    Put32(entry, 124, static_cast<uint32_t>(size >> 32));
    return entry;
}

void BuildSparseFile(const fs::path& path) {
    { std::ofstream create(path, std::ios::binary); }
    fs::resize_file(path, SectorOffset(SECTORS));
    // Opening for both reading and writing keeps the size just set; opening for writing alone
    // would cut the file back to nothing.
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    std::string header(SECTOR, '\0');
    const unsigned char signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(&header[0], signature, 8);
    Put32(header, 24, 0x0004003Eu);            // minor 0x3E, major 4
    Put32(header, 28, 0xFFFEu | (12u << 16));  // byte order, sector shift 12
    Put32(header, 32, 6);                      // mini sector shift
    Put32(header, 40, 1);                      // directory sectors
    Put32(header, 44, FAT_SECTORS);            // FAT sectors
    Put32(header, 48, DIRECTORY_SECTOR);       // first directory sector
    Put32(header, 56, 4096);                   // mini stream cutoff
    Put32(header, 60, END);                    // no mini FAT
    Put32(header, 68, DIFAT_SECTOR);           // first DIFAT sector
    Put32(header, 72, 1);                      // DIFAT sectors
    // The header has room for the first 109 FAT sectors only. The DIFAT sector lists the other
    // 659, numbers 109 to 767, in its first entries, and its last four bytes end the DIFAT chain.
    for (uint32_t i = 0; i < 109; ++i) Put32(header, 76 + 4 * i, i);
    WriteAt(file, 0, header);

    std::string difat(SECTOR, '\0');
    for (uint32_t i = 0; i < 1023; ++i) Put32(difat, 4 * i, 109 + i < FAT_SECTORS ? 109 + i : FREE);
    Put32(difat, 4092, END);
    WriteAt(file, SectorOffset(DIFAT_SECTOR), difat);

    // Exactly one entry per sector of the file, all free until claimed below. A stream's entries
    // each name the next sector: "first" has 771 in entry 770 and END in entry 771.
    std::vector<uint32_t> fat(FAT_SECTORS * 1024, FREE);
    for (uint32_t i = 0; i < FAT_SECTORS; ++i) fat[i] = FAT_MARK;
    fat[DIFAT_SECTOR] = DIFAT_MARK;
    fat[DIRECTORY_SECTOR] = END;
    for (const Stream& stream : STREAMS) {
        for (uint32_t i = 0; i < stream.sectors; ++i)
            fat[stream.start + i] = i + 1 < stream.sectors ? stream.start + i + 1 : END;
        WriteAt(file, SectorOffset(stream.start), Content(stream));
    }
    std::string table(fat.size() * 4, '\0');
    for (size_t i = 0; i < fat.size(); ++i) Put32(table, 4 * i, fat[i]);
    WriteAt(file, SectorOffset(0), table);

    std::string directory;
    const uint32_t NONE = FREE;
    // Entries are linked by their index in this sector: the root's child is 2 ("first"), whose
    // left is 1 ("last") and right is 3 ("across2g"). The root has no mini stream, as each stream
    // here is above the 4096-byte cutoff.
    directory += DirectoryEntry("Root Entry", 5, 1, NONE, NONE, 2, END, 0);
    directory += DirectoryEntry(STREAMS[0].name, 2, 0, NONE, NONE, NONE, STREAMS[0].start,
                                STREAMS[0].sectors * SECTOR);
    directory += DirectoryEntry(STREAMS[1].name, 2, 1, 1, 3, NONE, STREAMS[1].start,
                                STREAMS[1].sectors * SECTOR);
    directory += DirectoryEntry(STREAMS[2].name, 2, 0, NONE, NONE, NONE, STREAMS[2].start,
                                STREAMS[2].sectors * SECTOR - 100);
    while (directory.size() < SECTOR) directory += DirectoryEntry("", 0, 0, NONE, NONE, NONE, 0, 0);
    WriteAt(file, SectorOffset(DIRECTORY_SECTOR), directory);
    // A failed open, seek or write leaves its mark on the stream, so one test here answers for the
    // steps before it.
    ASSERT_TRUE(file.good());
}

// The 3 GiB file goes with the test, also when an assertion ends it early.
struct RemovedAtEnd {
    fs::path dir;
    ~RemovedAtEnd() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

TEST(QxMappingLimit, AThreeGibibyteFileIsReadCheckedAndChanged) {
    const fs::path dir = qxtooltest::FreshDirectory("large_file");
    const RemovedAtEnd removed{dir};
    const fs::path file = dir / "large.qx";
    BuildSparseFile(file);
    const std::string path = file.string();

    QxRun check = RunQx({"check", path});
    ASSERT_EQ(check.status, 0) << check.out << check.err;
    for (const Stream& stream : STREAMS) {
        std::string expected = Content(stream);
        // The directory gives this stream 65436 bytes, 100 short of its 16 sectors, so cat must
        // stop inside the last sector.
        if (std::string(stream.name) == "across2g") expected.resize(expected.size() - 100);
        const QxRun cat = RunQx({"cat", path, stream.name});
        EXPECT_EQ(cat.status, 0) << stream.name << ": " << cat.err;
        // Compared as a bool so that a mismatch reports a size instead of printing kilobytes of
        // binary data.
        EXPECT_TRUE(cat.out == expected) << stream.name << ": " << cat.out.size() << " bytes";
    }

    const std::string added(70000, 'q');
    qxtooltest::WriteBytes(dir / "added.bin", added);
    const QxRun put = RunQx({"put", path, "added", (dir / "added.bin").string()});
    ASSERT_EQ(put.status, 0) << put.err;
    const std::string replaced(9000, 'r');
    qxtooltest::WriteBytes(dir / "replaced.bin", replaced);
    // 9000 bytes need three sectors where the old content at the very end of the file had four, so
    // this put also shrinks a stream.
    ASSERT_EQ(RunQx({"put", path, "last", (dir / "replaced.bin").string()}).status, 0);
    const QxRun rm = RunQx({"rm", path, "across2g"});
    ASSERT_EQ(rm.status, 0) << rm.err;

    check = RunQx({"check", path});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_TRUE(RunQx({"cat", path, "added"}).out == added);
    EXPECT_TRUE(RunQx({"cat", path, "last"}).out == replaced);
    EXPECT_TRUE(RunQx({"cat", path, "first"}).out == Content(STREAMS[1]));
    EXPECT_NE(RunQx({"cat", path, "across2g"}).status, 0);
    // The file may lose at most 16 sectors (64 KiB) from its end through these changes, so it is
    // still far too big for a small mapping.
    EXPECT_GE(fs::file_size(file), SectorOffset(SECTORS) - 16 * SECTOR);
}

}  // namespace
