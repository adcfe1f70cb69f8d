// Files other writers leave in shapes every peer reads although they are not
// standard: each opens and reads as the peers read it, the verifier names the
// shape as a warning, and the first change writes the file standard again.
// Sibling trees out of name order, and version 4 sizes of 4 GiB and more.
#include <algorithm>
#include <cstring>
#include <functional>

#include "compound_fixture.h"
#include "support/foreign_files.h"
#include "support/peer_tools.h"

#if !defined(_WIN32)
#include "platform/posix/heap_testing.h"
#endif

namespace qxtest {
namespace {

class ForeignShapes : public CompoundFixture {
protected:
    // Offsets into the fixture's small in-memory image.
    void Put32(size_t offset, uint32_t value) {
        std::memcpy(bytes.bytes.data() + offset, &value, sizeof value);
    }
    size_t SectorOffset(uint32_t sector) { return (size_t{sector} + 1) * Engine().SectorSize(); }
    size_t EntryOffset(uint32_t index) {
        const uint32_t d = Engine().directory.EntriesPerSector();
        return SectorOffset(Engine().directory.directorySectors[index / d].sector) +
               size_t{index % d} * 128;
    }
    size_t TableEntryOffset(const qx::ChainTable& table, uint32_t unit) {
        const uint32_t e = Engine().TableEntriesPerSector();
        return SectorOffset(table.tableSectors[unit / e].sector) + size_t{unit % e} * 4;
    }
    qxverify::VerifyReport Verify(bool requireNameOrder = true) {
        qxverify::VerifyOptions options;
        options.requireRedBlack = false;  // the shapes are other writers'
        options.requireNameOrder = requireNameOrder;
        return qxverify::VerifyCompoundFile(bytes.bytes.data(), bytes.bytes.size(), options);
    }
    // One case's failure to open must not end the table.
    bool ReopenedForCase() {
        const HRESULT opened = Reopen();
        EXPECT_EQ(opened, qx::S_OK);
        return opened == qx::S_OK;
    }
    std::vector<std::u16string> Listing(const std::u16string& storage) {
        std::vector<std::u16string> names;
        qx::FindData data;
        FileSystemHandle find = qx::INVALID_HANDLE;
        const std::u16string pattern = storage.empty() ? u"*" : storage + u"\\*";
        if (fs->FindFirstFileW(pattern.c_str(), &data, &find) != qx::S_OK) return names;
        do names.push_back(data.fileName);
        while (fs->FindNextFileW(find, &data) == qx::S_OK);
        fs->FindClose(find);
        return names;
    }
};

const std::vector<uint8_t> SMALL = PatternBytes(100, 1);
const std::vector<uint8_t> LARGE = PatternBytes(5000, 2);  // ends inside its last sector

// With 512-byte sectors (version 3) and 4096-byte sectors (version 4).
TEST_F(ForeignShapes, ShapesOtherWritersLeaveReadAsThePeersReadThemAndAChangeMakesThemStandard) {
    struct Case {
        const char* what;
        bool warned;  // the verifier names it (a transaction signature is sound)
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a transaction signature", false, [this] { Put32(0x34, 7); }},
        {"an empty stream starting at sector 0", true,
         [this] { Put32(EntryOffset(EntryIndex(u"empty")) + qx::entry_layout::START_SECTOR, 0); }},
        {"a mini stream chain longer than the root's size", true,
         [this] {
             // "gone" took the mini stream's further sectors and was removed.
             Put32(EntryOffset(0) + qx::entry_layout::SIZE, Engine().SectorSize());
         }},
        {"a file ending where its last stream ends", true,
         [this] {
             const uint32_t size = Engine().SectorSize();
             bytes.bytes.resize(bytes.bytes.size() - (size - LARGE.size() % size));
         }},
        {"mini FAT entries past the mini stream marked ENDOFCHAIN", true,
         [this] {
             const uint32_t held = Engine().directory.GetEntry(0).sizeLow / 64;
             for (uint32_t m = held; m < Engine().TableEntriesPerSector(); ++m)
                 Put32(TableEntryOffset(Engine().miniFat, m), qx::ENDOFCHAIN);
         }},
        {"FAT entries past the file's end marked ENDOFCHAIN", true,
         [this] {
             for (uint32_t s = Engine().fat.unitCount; s < Engine().TableEntriesPerSector(); ++s)
                 Put32(TableEntryOffset(Engine().fat, s), qx::ENDOFCHAIN);
         }},
    };
    for (const uint32_t shift : {9u, 12u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", sector shift " + std::to_string(shift));
            CreateNew(shift);
            PutStream(u"small", SMALL);
            PutStream(u"gone", PatternBytes(4000, 3));  // mini sectors past the first sector
            PutStream(u"empty", {});
            ASSERT_EQ(fs->DeleteFileW(u"gone"), qx::S_OK);
            PutStream(u"large", LARGE);  // the file's last sectors
            if (shift == 12) bytes.bytes[qx::header_layout::MAJOR_VERSION] = 4;
            c.make();

            const qxverify::VerifyReport before = Verify();
            EXPECT_TRUE(before.ok) << before.fault;
            EXPECT_EQ(!before.warnings.empty(), c.warned);
            if (!ReopenedForCase()) continue;
            EXPECT_EQ(GetStream(u"small"), SMALL);
            EXPECT_EQ(GetStream(u"empty"), std::vector<uint8_t>());
            EXPECT_EQ(GetStream(u"large"), LARGE);

            // A change that needs no new sector, so that the file's end moves
            // only if the change itself puts it right.
            PutStream(u"small", PatternBytes(100, 4));
            const qxverify::VerifyReport after = Verify();
            EXPECT_TRUE(after.ok) << after.fault;
            EXPECT_TRUE(after.warnings.empty()) << after.warnings.front();
            if (!ReopenedForCase()) continue;
            EXPECT_EQ(GetStream(u"small"), PatternBytes(100, 4));
            EXPECT_EQ(GetStream(u"large"), LARGE);
            EXPECT_EQ(GetStream(u"empty"), std::vector<uint8_t>());
        }
    }
}

TEST_F(ForeignShapes, AnEndOfChainMarkThatAChainReachesIsNotReadAsFree) {
    // The stream's own last mini sector lies past a root size cut short: the
    // file is damaged, not stale, and stays refused.
    CreateNew();
    PutStream(u"a", PatternBytes(600, 5));
    Put32(EntryOffset(0) + qx::entry_layout::SIZE, 64);
    verifyAtEnd = false;
    EXPECT_FALSE(Verify().ok);
    EXPECT_EQ(Reopen(), qx::HR_INVALID_FORMAT);
}

TEST_F(ForeignShapes, AStaleEndOfChainMarkNamedOnlyByALeftoverOrTheRootsNameIsReadAsFree) {
    // A stream entry no tree reaches names a mini sector past the mini
    // stream's size: a leftover, whose start holds nothing for anyone.
    CreateNew();
    PutStream(u"small", SMALL);
    const uint32_t held = Engine().directory.GetEntry(0).sizeLow / 64;
    for (uint32_t m = held; m < 128; ++m)
        Put32(TableEntryOffset(Engine().miniFat, m), qx::ENDOFCHAIN);
    const size_t leftover = EntryOffset(2);  // a free entry after "small"
    bytes.bytes[leftover + qx::entry_layout::OBJECT_TYPE] = qx::ENTRY_STREAM;
    Put32(leftover + qx::entry_layout::START_SECTOR, held + 1);
    Put32(leftover + qx::entry_layout::SIZE, 10);
    // Nor does the root's name, which no one reads, however long it says it is.
    bytes.bytes[EntryOffset(0) + qx::entry_layout::NAME_LENGTH] = 100;
    Put32(EntryOffset(0) + qx::LONG_NAME_INLINE_BYTES, held + 2);
    qxverify::VerifyOptions options;
    options.allowUnreferenced = true;
    EXPECT_TRUE(qxverify::VerifyCompoundFile(bytes.bytes.data(), bytes.bytes.size(), options).ok);
    ASSERT_EQ(Reopen(), qx::S_OK);
    EXPECT_EQ(GetStream(u"small"), SMALL);
    endCheck.allowUnreferenced = true;  // the leftover stays
}

// Names in code-unit order, as another writer links them: one right-leaning
// list, all black. Length-first order would put "b" before "AB".
const char* const NAMES[] = {"b", "AB", "C", "aaa", "Zz", "d", "ee", "F", "ggg"};

TEST_F(ForeignShapes, ASiblingTreeOutOfNameOrderIsReadWholeAndRebuiltByAChange) {
    CreateNew();
    ASSERT_EQ(fs->CreateDirectoryW(u"dir", nullptr), qx::S_OK);
    std::vector<std::u16string> names;
    for (const char* name : NAMES) {
        names.push_back(W(name));
        PutStream(u"dir\\" + names.back(), PatternBytes(20, names.back()[0]));
    }
    std::sort(names.begin(), names.end());  // by code unit
    const uint32_t storage = EntryIndex(u"dir");
    uint32_t next = qx::NOSTREAM;
    for (size_t k = names.size(); k-- > 0;) {
        const uint32_t index = EntryIndex(u"dir\\" + names[k]);
        const size_t at = EntryOffset(index);
        Put32(at + qx::entry_layout::LEFT_SIBLING, qx::NOSTREAM);
        Put32(at + qx::entry_layout::RIGHT_SIBLING, next);
        bytes.bytes[at + qx::entry_layout::COLOR] = qx::COLOR_BLACK;
        next = index;
    }
    Put32(EntryOffset(storage) + qx::entry_layout::CHILD, next);

    EXPECT_FALSE(Verify().ok);
    const qxverify::VerifyReport lenient = Verify(false);
    EXPECT_TRUE(lenient.ok) << lenient.fault;
    EXPECT_EQ(lenient.warnings.size(), 1u);
    ASSERT_EQ(Reopen(), qx::S_OK);
    std::vector<std::u16string> listed = Listing(u"dir");
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, names);
    for (const std::u16string& name : names) {
        EXPECT_EQ(GetStream(u"dir\\" + name), PatternBytes(20, name[0])) << name.size();
        // Letter case is ignored in the walk as in the search.
        std::u16string upper = name;
        for (char16_t& unit : upper)
            if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - 32);
        EXPECT_NE(EntryIndex(u"dir\\" + upper), qx::NOSTREAM);
    }
    EXPECT_EQ(EntryIndex(u"dir\\missing"), qx::NOSTREAM);

    PutStream(u"dir\\hh", PatternBytes(20, 'h'));
    EXPECT_EQ(Verify().ok, true) << Verify().fault;
    endCheck.requireRedBlack = true;  // the rebuilt tree is red-black
    ASSERT_EQ(Reopen(), qx::S_OK);
    EXPECT_EQ(Listing(u"dir").size(), names.size() + 1);
    for (const std::u16string& name : names)
        EXPECT_EQ(GetStream(u"dir\\" + name), PatternBytes(20, name[0]));
}

TEST_F(ForeignShapes, TwoEqualNamesInATreeOutOfOrderRefuseChangesThere) {
    CreateNew();
    ASSERT_EQ(fs->CreateDirectoryW(u"dir", nullptr), qx::S_OK);
    PutStream(u"dir\\ab", SMALL);
    PutStream(u"dir\\c", SMALL);
    PutStream(u"dir\\x", SMALL);
    // Equal names need not be neighbours in a walk out of order: "c" renamed
    // "AB" walks "AB" "x" "ab".
    {
        const std::vector<uint8_t> kept = bytes.bytes;
        const size_t c = EntryOffset(EntryIndex(u"dir\\c"));
        bytes.bytes[c] = 'A';
        bytes.bytes[c + 2] = 'B';
        bytes.bytes[c + qx::entry_layout::NAME_LENGTH] = 6;
        const qxverify::VerifyReport apart = Verify(false);
        EXPECT_NE(apart.fault.find("has the name of entry"), std::string::npos) << apart.fault;
        bytes.bytes = kept;
    }
    // "ab" renamed "AB" and hung right of "c" (no order holds "ab" twice).
    PutStream(u"dir\\zz", SMALL);
    const uint32_t zz = EntryIndex(u"dir\\zz");
    bytes.bytes[EntryOffset(zz)] = 'A';
    bytes.bytes[EntryOffset(zz) + 2] = 'B';
    // Damage, not a foreign shape: the verifier names it whether or not the
    // order is required ("c" "x" "ab" "AB").
    for (bool requireNameOrder : {false, true})
        EXPECT_NE(Verify(requireNameOrder).fault.find("has the name of entry"), std::string::npos)
            << Verify(requireNameOrder).fault;
    ASSERT_EQ(Reopen(), qx::S_OK);
    verifyAtEnd = false;
    EXPECT_EQ(GetStream(u"dir\\c"), SMALL);
    const std::vector<uint8_t> before = bytes.bytes;
    FileSystemHandle h = qx::INVALID_HANDLE;
    EXPECT_NE(fs->CreateFileW(u"dir\\new", qx::GENERIC_WRITE, 0, nullptr, qx::CREATE_NEW, 0, 0, &h),
              qx::S_OK);
    EXPECT_EQ(fs->DeleteFileW(u"dir\\c"), qx::HR_FILE_CORRUPT);
    EXPECT_EQ(fs->MoveFileW(u"dir\\c", u"c"), qx::HR_FILE_CORRUPT);
    EXPECT_EQ(fs->MoveFileW(u"dir\\c", u"dir\\d"), qx::HR_FILE_CORRUPT);
    ASSERT_EQ(fs->CreateDirectoryW(u"dir\\sub", nullptr), qx::HR_FILE_CORRUPT);
    EXPECT_EQ(bytes.bytes, before);
    EXPECT_EQ(GetStream(u"dir\\c"), SMALL);
}

std::vector<uint8_t> Text(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// What the npm package cfb writes, read whole, then changed: the change
// leaves the file standard, and the peers read it whole.
TEST_F(ForeignShapes, AFileTheCfbPackageWroteIsReadWholeAndStaysWholeWhenChanged) {
    bytes.bytes = CfbWrittenFile();
    ASSERT_EQ(bytes.bytes.size(), 4608u) << "the fixture under tests/data";
    endCheck.requireRedBlack = false;  // a tree in order that the change left alone
    ASSERT_FALSE(Verify().ok);
    const qxverify::VerifyReport lenient = Verify(false);
    EXPECT_TRUE(lenient.ok) << lenient.fault;
    EXPECT_EQ(lenient.warnings.size(), 3u);  // FAT and mini FAT marks, the order of "dir"
    ASSERT_EQ(Reopen(), qx::S_OK);
    std::vector<std::u16string> listed = Listing(u"dir");
    std::sort(listed.begin(), listed.end());
    std::vector<std::u16string> names;
    for (const char* name : NAMES) names.push_back(W(name));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(listed, names);
    for (const char* name : NAMES)
        EXPECT_EQ(GetStream(u"dir\\" + W(name)), Text(std::string("content of ") + name + "\n"));
    EXPECT_EQ(GetStream(u"top.txt"), Text("top level\n"));

    PutStream(u"dir\\new.txt", Text("new\n"));
    const qxverify::VerifyReport after = Verify();
    EXPECT_TRUE(after.ok) << after.fault;
    EXPECT_TRUE(after.warnings.empty()) << after.warnings.front();
    ASSERT_EQ(Reopen(), qx::S_OK);
    EXPECT_EQ(Listing(u"dir").size(), names.size() + 1);
    EXPECT_EQ(GetStream(u"dir\\new.txt"), Text("new\n"));
    EXPECT_EQ(GetStream(u"dir\\ggg"), Text("content of ggg\n"));
    if (!HaveGsf()) GTEST_SKIP() << "gsf (libgsf-bin) is not installed";
    TemporaryFolder folder;
    ASSERT_TRUE(WriteWholeFile(folder / "changed.ole", bytes.bytes));
    std::string listing;
    ASSERT_TRUE(RunCommand("gsf list " + ShellQuote(folder / "changed.ole") + " 2>&1", &listing));
    EXPECT_EQ(listing.find("WARNING"), std::string::npos) << listing;
    for (const char* name : {"dir/new.txt", "dir/ggg", "dir/AB", "top.txt"})
        EXPECT_NE(listing.find(name), std::string::npos) << name << " in " << listing;
}

// The first change of that file repairs it and rebuilds two trees before it
// adds anything: a write failing anywhere on the way leaves a file that still
// reads whole (at worst with a leftover of the failed change).
TEST_F(ForeignShapes, EveryFailingWriteOfTheFirstChangeLeavesTheCfbFileReadableWhole) {
    bool completed = false;
    int nth = 0;
    while (!completed && ++nth < 200) {
        SCOPED_TRACE(nth);
        bytes = MemoryLockBytes();
        bytes.bytes = CfbWrittenFile();
        if (!ReopenedForCase()) break;
        bytes.FailCall(LockBytesCall::WriteAt, bytes.Calls(LockBytesCall::WriteAt) + nth,
                       qx::E_ACCESSDENIED);
        FileSystemHandle h = qx::INVALID_HANDLE;
        uint32_t written = 0;
        const std::vector<uint8_t> data = Text("new\n");
        completed = fs->CreateFileW(u"dir\\new.txt", qx::GENERIC_WRITE, 0, nullptr, qx::CREATE_NEW,
                                    0, 0, &h) == qx::S_OK &&
                    fs->WriteFile(h, data.data(), 4, &written, nullptr) == qx::S_OK;
        if (h != qx::INVALID_HANDLE) fs->CloseHandle(h);
        qxverify::VerifyOptions options;
        options.allowUnreferenced = true;
        options.requireRedBlack = false;
        options.requireNameOrder = false;
        const qxverify::VerifyReport report =
            qxverify::VerifyCompoundFile(bytes.bytes.data(), bytes.bytes.size(), options);
        EXPECT_TRUE(report.ok) << report.fault;
        if (!ReopenedForCase()) continue;
        for (const char* name : NAMES)
            EXPECT_EQ(GetStream(u"dir\\" + W(name)),
                      Text(std::string("content of ") + name + "\n"));
        EXPECT_EQ(GetStream(u"top.txt"), Text("top level\n"));
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(nth, 20);   // the repairs and both rebuilds wrote before the change's own writes
    verifyAtEnd = false;  // checked above, leftovers allowed
}

#if !defined(_WIN32)
// And every allocation of it failing in turn: the same, and nothing leaks.
TEST_F(ForeignShapes, EveryFailingAllocationOfTheFirstChangeLeavesTheCfbFileReadableWhole) {
    uint64_t nth = 0;
    bool delivered = true;
    while (delivered && ++nth < 2000) {
        SCOPED_TRACE(nth);
        const size_t before = qx::posix::HeapLiveCounts(qx::ModuleHeap::Handle()).liveBlocks;
        bytes = MemoryLockBytes();
        bytes.bytes = CfbWrittenFile();
        if (!ReopenedForCase()) break;
        qx::posix::HeapFailAllocation(nth);
        FileSystemHandle h = qx::INVALID_HANDLE;
        if (fs->CreateFileW(u"dir\\new.txt", qx::GENERIC_WRITE, 0, nullptr, qx::CREATE_NEW, 0, 0,
                            &h) == qx::S_OK)
            fs->CloseHandle(h);
        delivered = qx::posix::HeapFailureDelivered();
        qx::posix::HeapFailAllocation(0);
        EXPECT_FALSE(Object().Damaged());
        Close();
        qxverify::VerifyOptions options;
        options.allowUnreferenced = true;
        options.requireRedBlack = false;
        options.requireNameOrder = false;
        EXPECT_TRUE(
            qxverify::VerifyCompoundFile(bytes.bytes.data(), bytes.bytes.size(), options).ok);
        if (!ReopenedForCase()) continue;
        for (const char* name : NAMES)
            EXPECT_EQ(GetStream(u"dir\\" + W(name)),
                      Text(std::string("content of ") + name + "\n"));
        Close();
        EXPECT_EQ(qx::posix::HeapLiveCounts(qx::ModuleHeap::Handle()).liveBlocks, before);
    }
    EXPECT_FALSE(delivered);
    EXPECT_GT(nth, 5u);
    verifyAtEnd = false;  // checked above, leftovers allowed
}
#endif

TEST_F(ForeignShapes, Version4SizesOf4GiBAndMoreAreNotReadAsTheirLowWord) {
    for (const uint16_t major : {uint16_t{4}, uint16_t{3}}) {
        SCOPED_TRACE(major);
        CreateNew(12);
        PutStream(u"s", SMALL);
        bytes.bytes[0x1A] = static_cast<uint8_t>(major);
        Put32(EntryOffset(EntryIndex(u"s")) + qx::entry_layout::SIZE + 4, 1);
        const qxverify::VerifyReport report = Verify();
        ASSERT_EQ(Reopen(), qx::S_OK);
        qx::FindData data;
        FileSystemHandle find = qx::INVALID_HANDLE;
        ASSERT_EQ(fs->FindFirstFileW(u"s", &data, &find), qx::S_OK);
        fs->FindClose(find);
        EXPECT_EQ(data.sizeLow, SMALL.size());
        FileSystemHandle h = qx::INVALID_HANDLE;
        const HRESULT opened =
            fs->CreateFileW(u"s", qx::GENERIC_READ, 0, nullptr, qx::OPEN_EXISTING, 0, 0, &h);
        if (major == 4) {
            EXPECT_EQ(data.sizeHigh, 1u);
            EXPECT_EQ(opened, qx::HResultFromWin32(223));
            EXPECT_FALSE(report.ok);
            EXPECT_NE(report.fault.find("4 GiB"), std::string::npos) << report.fault;
            verifyAtEnd = false;
        } else {
            EXPECT_EQ(data.sizeHigh, 0u);
            EXPECT_EQ(opened, qx::S_OK);
            fs->CloseHandle(h);
            EXPECT_TRUE(report.ok) << report.fault;
            EXPECT_EQ(report.warnings.size(), 1u);
            EXPECT_EQ(GetStream(u"s"), SMALL);
            // A change writes the ignored word as 0.
            PutStream(u"t", SMALL);
            EXPECT_TRUE(Verify().warnings.empty());
            verifyAtEnd = true;
        }
    }
}

}  // namespace
}  // namespace qxtest
