// Files whose chains are damaged: a stream's chain running into another
// stream's or through the directory. Changes to such a file must leave every
// other stream and the directory as they were.
#include <cstring>

#include "compound_fixture.h"
#include "support/peer_tools.h"

namespace qxtest {
namespace {

class DamagedChains : public CompoundFixture {
protected:
    // A new file with the large streams "a" and "b" and the small one "s".
    void TwoLargeStreamsAndASmallOne() {
        CreateNew();
        PutStream(u"a", A);
        PutStream(u"b", B);
        PutStream(u"s", S);
        ASSERT_EQ(Reopen(), qx::S_OK);
    }
    std::vector<uint32_t> Chain(const std::u16string& path) {
        std::vector<uint32_t> sectors;
        const qx::AllocationTable& fat = Engine().fat;
        for (uint32_t s = Entry(path)->startSector; qx::IsSectorNumber(s) && sectors.size() < 100;
             s = fat.NextUnit(s))
            sectors.push_back(s);
        return sectors;
    }
    // Makes the FAT entry of `sector` link to `next`, in the byte array.
    void Link(uint32_t sector, uint32_t next) {
        const qx::AllocationTable& fat = Engine().fat;
        const uint32_t e = Engine().TableEntriesPerSector();
        const uint64_t at =
            (uint64_t{fat.tableSectors[sector / e].sector} + 1) * 512 + sector % e * 4;
        std::memcpy(bytes.bytes.data() + at, &next, 4);
    }
    HRESULT OpenExisting(const std::u16string& path) {
        FileSystemHandle h = qx::INVALID_HANDLE;
        const HRESULT hr = fs->CreateFileW(path.c_str(), qx::GENERIC_READ | qx::GENERIC_WRITE, 0,
                                           nullptr, qx::OPEN_EXISTING, 0, 0, &h);
        if (hr == qx::S_OK) fs->CloseHandle(h);
        return hr;
    }

    const std::vector<uint8_t> A = PatternBytes(10 * 512, 1);
    const std::vector<uint8_t> B = PatternBytes(10 * 512, 2);
    const std::vector<uint8_t> S = PatternBytes(300, 3);
};

// The fifth sector of "a" links into the third of "b". Deleting "a" used to
// give back b's sectors too, and the next stream written took them.
TEST_F(DamagedChains, DeletingOneOfTwoCrossLinkedStreamsLeavesTheOtherWhole) {
    TwoLargeStreamsAndASmallOne();
    const std::vector<uint32_t> a = Chain(u"a");
    const std::vector<uint32_t> b = Chain(u"b");
    ASSERT_EQ(a.size(), 10u);
    ASSERT_EQ(b.size(), 10u);
    Link(a[4], b[2]);
    ASSERT_EQ(Reopen(), qx::S_OK);
    std::vector<uint8_t> readAsPeersRead(A.begin(), A.begin() + 5 * 512);
    readAsPeersRead.insert(readAsPeersRead.end(), B.begin() + 2 * 512, B.begin() + 7 * 512);
    EXPECT_EQ(GetStream(u"a"), readAsPeersRead);
    ASSERT_EQ(fs->DeleteFileW(u"a"), qx::S_OK);
    const std::vector<uint8_t> c = PatternBytes(20 * 512, 4);
    PutStream(u"c", c);
    EXPECT_EQ(GetStream(u"b"), B);
    ASSERT_EQ(Reopen(), qx::S_OK);
    EXPECT_EQ(GetStream(u"b"), B);
    EXPECT_EQ(GetStream(u"c"), c);
    EXPECT_EQ(GetStream(u"s"), S);
    endCheck.allowUnreferenced = true;  // a's own sectors after the damaged link: no one's
}

// The ninth sector of "a" links to a sector of the metadata, which thus
// comes within the stream's size: "a" is refused (writing it would overwrite
// the tables or the directory), and deleting it gives back none of the
// metadata, whichever it is.
TEST_F(DamagedChains, AStreamWhoseChainRunsIntoTheMetadataIsRefusedAndDeletingItKeepsTheMetadata) {
    const char* kinds[] = {"FAT", "directory", "mini FAT", "mini stream"};
    for (const std::string kind : kinds) {
        SCOPED_TRACE(kind);
        TwoLargeStreamsAndASmallOne();
        const qx::CompoundFile& file = Engine();
        const uint32_t metadata = kind == "FAT"         ? file.fat.tableSectors[0].sector
                                  : kind == "directory" ? file.header.firstDirectorySector
                                  : kind == "mini FAT"  ? file.header.firstMiniFatSector
                                                        : file.miniFat.miniStreamMap[0];
        Link(Chain(u"a")[8], metadata);
        ASSERT_EQ(Reopen(), qx::S_OK);
        EXPECT_EQ(OpenExisting(u"a"), qx::HR_INVALID_FORMAT);
        ASSERT_EQ(fs->DeleteFileW(u"a"), qx::S_OK);
        for (char16_t name = u'c'; name < u'c' + 8; ++name)
            PutStream(std::u16string(1, name), PatternBytes(600, name));
        PutStream(u"large", A);
        ASSERT_EQ(Reopen(), qx::S_OK);
        EXPECT_EQ(GetStream(u"b"), B);
        EXPECT_EQ(GetStream(u"s"), S);
        EXPECT_EQ(GetStream(u"large"), A);
        for (char16_t name = u'c'; name < u'c' + 8; ++name)
            EXPECT_EQ(GetStream(std::u16string(1, name)), PatternBytes(600, name));
        ExpectSound(true);  // a's own last sector, after the damaged link, is no one's
    }
    verifyAtEnd = false;  // checked for each kind above
}

}  // namespace
}  // namespace qxtest
