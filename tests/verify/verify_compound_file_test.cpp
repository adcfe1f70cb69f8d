// The verifier against files of another writer (gsf) and against copies of
// them damaged in one place each: every damage is found and named.
#include "verify_compound_file.h"

#include <gtest/gtest.h>

#include <functional>

#include "image_locator.h"
#include "support/peer_tools.h"

namespace {

using qxtest::ImageLocator;

// Checks the compound file verifier on a file that gsf packs from a small folder tree. The fixture
// builds that file anew for each test and keeps its bytes; tests that alter it work on a copy,
// through a locator made before the first change. Two tables pair an alteration with a piece of
// the text the verifier must give for it, as a fault or as a warning. The fixture's Verify passes
// these options, so that gsf's sibling lists don't fail the red-black rules before the property
// under test is reached.
qxverify::VerifyOptions ForeignWriter() {
    qxverify::VerifyOptions options;
    options.requireRedBlack = false;  // gsf links siblings as a plain list
    return options;
}

class VerifierOnGsfFile : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so a machine without gsf reports
        // skips and not failures.
        if (!qxtest::HaveGsf()) GTEST_SKIP() << "gsf (libgsf-bin) is not installed";
        const std::string source = folder_ / "source";
        ASSERT_TRUE(qxtest::MakeFolders(source + "/sub/deep"));
        Put(source + "/small", 100, 1);
        // 4095 and 4096 lie on the two sides of the cutoff: "below" is kept in the mini stream in
        // 64-byte pieces, while "at" gets 8 sectors of its own.
        Put(source + "/below", 4095, 2);
        Put(source + "/empty", 0, 3);
        Put(source + "/sub/at", 4096, 4);
        Put(source + "/sub/deep/large", 5000, 5);
        Put(source + "/sub/deep/extra", 10, 6);  // nine entries: the last sector has free ones
        ASSERT_TRUE(qxtest::GsfCreateOle(source, folder_ / "file.ole"));
        image_ = qxtest::ReadWholeFile(folder_ / "file.ole");
        ASSERT_FALSE(image_.empty());
    }

    static void Put(const std::string& path, size_t size, uint32_t seed) {
        ASSERT_TRUE(qxtest::WriteWholeFile(path, qxtest::PatternBytes(size, seed)));
    }

    qxverify::VerifyReport Verify(const std::vector<uint8_t>& image) {
        return qxverify::VerifyCompoundFile(image.data(), image.size(), ForeignWriter());
    }

    qxtest::TemporaryFolder folder_;
    std::vector<uint8_t> image_;
};

TEST_F(VerifierOnGsfFile, AcceptsTheFileAndCountsItsElements) {
    const qxverify::VerifyReport report = Verify(image_);
    EXPECT_TRUE(report.ok) << report.fault;
    // The storages are "sub" and "deep"; the root is not counted. The empty file counts as a
    // stream but adds nothing to the byte sum, 13301.
    EXPECT_EQ(report.storages, 2u);
    EXPECT_EQ(report.streams, 6u);
    EXPECT_EQ(report.streamBytes, 100u + 4095 + 4096 + 5000 + 10);
    EXPECT_EQ(report.sectorSize, 512u);
}

TEST_F(VerifierOnGsfFile, HoldsForeignTreesToTheRedBlackRulesOnlyOnRequest) {
    // Without options the defaults apply, and they include the red-black rules.
    const qxverify::VerifyReport strict =
        qxverify::VerifyCompoundFile(image_.data(), image_.size());
    EXPECT_FALSE(strict.ok);
    EXPECT_NE(strict.fault.find("black"), std::string::npos) << strict.fault;
}

struct Damage {
    const char* what;
    // Gets the locator and the copy it refers to; the vector itself serves for single bytes and
    // for changes of size.
    std::function<void(ImageLocator&, std::vector<uint8_t>&)> apply;
    const char* expected;  // a piece of the fault text
};

TEST_F(VerifierOnGsfFile, FindsEveryDamage) {
    const Damage damages[] = {
        {"signature", [](ImageLocator&, std::vector<uint8_t>& b) { b[0] = 'X'; }, "signature"},
        {"truncated to the header", [](ImageLocator&, std::vector<uint8_t>& b) { b.resize(1024); },
         "does not fit"},
        {"FAT sector mark",
         [](ImageLocator& l, std::vector<uint8_t>&) {
             // The first FAT sector's own entry in the FAT must carry the FATSECT mark; here it
             // gets ENDOFCHAIN instead.
             l.Put32(l.FatOffset(l.Get32(0x4C)), 0xFFFFFFFE);
         },
         "FATSECT"},
        {"loop in a large stream",
         [](ImageLocator& l, std::vector<uint8_t>&) {
             const uint32_t start = l.Get32(l.Field("large", qxtest::ENTRY_START));
             // The first sector names itself as its successor, so a walk without a loop check
             // would never end.
             l.Put32(l.FatOffset(start), start);
         },
         "loops"},
        {"two streams share a sector",
         [](ImageLocator& l, std::vector<uint8_t>&) {
             l.Put32(l.Field("large", qxtest::ENTRY_START),
                     l.Get32(l.Field("at", qxtest::ENTRY_START)));
             // The size has to match the borrowed chain of 8 sectors. With 5000 left in place, the
             // chain would also be too short, and that could be the fault reported.
             l.Put32(l.Field("large", qxtest::ENTRY_SIZE), 4096);
         },
         "belongs to both"},
        {"size larger than the chain",
         [](ImageLocator& l, std::vector<uint8_t>&) {
             // 6000 bytes need 12 sectors, but the chain made for 5000 bytes has 10.
             l.Put32(l.Field("large", qxtest::ENTRY_SIZE), 6000);
         },
         "instead of"},
        {"chain runs into a free sector",
         [](ImageLocator& l, std::vector<uint8_t>&) {
             // Marks the second link of the chain as free: the walk leaves the first of 8 sectors
             // and meets FREESECT where a sector number or ENDOFCHAIN belongs.
             l.Put32(l.FatOffset(l.Get32(l.Field("at", qxtest::ENTRY_START))), 0xFFFFFFFF);
         },
         "runs into"},
        {"sibling link back up",
         [](ImageLocator& l, std::vector<uint8_t>&) {
             // "large" lies in the tree below "deep", so this link leads back to an entry the walk
             // has already passed.
             l.Put32(l.Field("large", qxtest::ENTRY_LEFT), l.FindEntry("deep"));
         },
         "reached twice"},
        {"link to the root",
         [](ImageLocator& l, std::vector<uint8_t>&) {
             l.Put32(l.Field("large", qxtest::ENTRY_RIGHT), 0);
         },
         "root entry"},
        {"link beyond the directory",
         [](ImageLocator& l, std::vector<uint8_t>&) {
             // Indexes start at 0, so the entry count is the first index that is out of range.
             l.Put32(l.Field("large", qxtest::ENTRY_RIGHT), l.EntryCount());
         },
         "beyond"},
        {"names out of order",
         [](ImageLocator& l, std::vector<uint8_t>& b) {
             // Names of equal length are ordered by their letters. "below", "empty" and "small"
             // all have five, and "empty" turned into "ampty" now belongs before "below". Changing
             // the low byte of the first UTF-16 unit is enough, and the stored lengths stay right.
             b[l.Field("small", 0)] = 'z';
             b[l.Field("empty", 0)] = 'a';
         },
         "name order"},
        {"small stream outside the mini stream",
         [](ImageLocator& l, std::vector<uint8_t>&) {
             // The small streams take 2 + 64 + 1 = 67 mini sectors, so number 1024 is far past the
             // end.
             l.Put32(l.Field("small", qxtest::ENTRY_START), 0x400);
         },
         "outside"},
        {"mini sector in use beyond the mini stream",
         [](ImageLocator& l, std::vector<uint8_t>&) {
             // The root entry's size is that of the mini stream; divided by 64 it gives the number
             // of mini sectors, which is also the first index beyond them.
             const uint32_t held = l.Get32(l.EntryOffset(0) + qxtest::ENTRY_SIZE) / 64;
             // A link, which a chain follows (a lone ENDOFCHAIN there is stale).
             l.Put32(l.SectorOffset(l.Get32(0x3C)) + 4 * (held + 1), held + 2);
         },
         "beyond the mini stream"},
        {"sector in use outside every chain",
         [](ImageLocator& l, std::vector<uint8_t>& b) {
             // The sector after the last one the file holds: the image grows by it.
             const uint32_t next = static_cast<uint32_t>(b.size() / l.sectorSize() - 1);
             // The header counts as one sector in the division, so the result is the number of the
             // sector added here. The locator still works after the resize because it holds the
             // vector by reference.
             b.resize(b.size() + l.sectorSize());
             l.Put32(l.FatOffset(next), 0xFFFFFFFE);
         },
         "no chain"},
        {"entry in use outside every tree",
         [](ImageLocator& l, std::vector<uint8_t>& b) {
             // Nine entries in sectors of four leave three free slots at the end of the directory.
             // The last one becomes a stream that no link leads to.
             b[l.EntryOffset(l.EntryCount() - 1) + qxtest::ENTRY_TYPE] = 2;
         },
         "in no tree"},
        {"stream with a child",
         [](ImageLocator& l, std::vector<uint8_t>&) {
             // The empty expected text matches any fault, so this row asks for a refusal and
             // leaves the wording open.
             l.Put32(l.Field("small", qxtest::ENTRY_CHILD), l.FindEntry("empty"));
         },
         ""},
        {"name without NUL",
         [](ImageLocator& l, std::vector<uint8_t>& b) { b[l.Field("small", 10)] = 'x'; }, "NUL"},
    };
    for (const Damage& damage : damages) {
        std::vector<uint8_t> copy = image_;
        // Made before the damage, since it reads the FAT and the directory to find its offsets.
        ImageLocator locator(copy);
        damage.apply(locator, copy);
        const qxverify::VerifyReport report = Verify(copy);
        EXPECT_FALSE(report.ok) << damage.what;
        EXPECT_NE(report.fault.find(damage.expected), std::string::npos)
            << damage.what << ": " << report.fault;
    }
}

// Shapes other writers leave that every reader reads: warnings, not faults.
TEST_F(VerifierOnGsfFile, NamesShapesOtherWritersLeaveAsWarnings) {
    const Damage shapes[] = {
        {"empty stream with a start sector",
         [](ImageLocator& l, std::vector<uint8_t>&) {
             l.Put32(l.Field("empty", qxtest::ENTRY_START), 0);
         },
         "is empty but names"},
        {"unused mini FAT entries marked ENDOFCHAIN",
         [](ImageLocator& l, std::vector<uint8_t>&) {
             // Covers the rest of the first mini FAT sector, whose 512 bytes hold 128 entries.
             const uint32_t held = l.Get32(l.EntryOffset(0) + qxtest::ENTRY_SIZE) / 64;
             for (uint32_t m = held; m < 128; ++m)
                 l.Put32(l.SectorOffset(l.Get32(0x3C)) + 4 * m, 0xFFFFFFFE);
         },
         "ENDOFCHAIN"},
        {"transaction signature", [](ImageLocator& l, std::vector<uint8_t>&) { l.Put32(0x34, 3); },
         ""},
    };
    for (const Damage& shape : shapes) {
        std::vector<uint8_t> copy = image_;
        ImageLocator locator(copy);
        shape.apply(locator, copy);
        const qxverify::VerifyReport report = Verify(copy);
        EXPECT_TRUE(report.ok) << shape.what << ": " << report.fault;
        // front() on an empty vector is undefined, so no warning is turned into an empty text, in
        // which the empty expected piece is still found.
        const std::string warnings = report.warnings.empty() ? "" : report.warnings.front();
        // An empty expected text means that the shape must pass without a warning; the other rows
        // must give exactly one.
        EXPECT_EQ(report.warnings.size(), *shape.expected ? 1u : 0u) << shape.what;
        EXPECT_NE(warnings.find(shape.expected), std::string::npos) << shape.what;
    }
}

TEST_F(VerifierOnGsfFile, AcceptsLeftoversWhenAllowed) {
    std::vector<uint8_t> copy = image_;
    ImageLocator locator(copy);
    // The same stray entry as in the damage table: a fault by default, accepted once unreferenced
    // leftovers are allowed.
    copy[locator.EntryOffset(locator.EntryCount() - 1) + qxtest::ENTRY_TYPE] = 2;
    qxverify::VerifyOptions options = ForeignWriter();
    EXPECT_FALSE(qxverify::VerifyCompoundFile(copy.data(), copy.size(), options).ok);
    options.allowUnreferenced = true;
    const qxverify::VerifyReport report =
        qxverify::VerifyCompoundFile(copy.data(), copy.size(), options);
    EXPECT_TRUE(report.ok) << report.fault;
}

// Only a stream's chain may run on past its size (what an interrupted shrink
// leaves, and what the library still opens); metadata chains never.
TEST_F(VerifierOnGsfFile, LeftoversNeverExcuseAMetadataChainRunningOn) {
    qxverify::VerifyOptions options = ForeignWriter();
    options.allowUnreferenced = true;
    std::vector<uint8_t> stream = image_, ministream = image_;
    ImageLocator streamLocator(stream), miniLocator(ministream);
    streamLocator.Put32(streamLocator.Field("large", qxtest::ENTRY_SIZE), 4096);  // 8 of 10 sectors
    EXPECT_TRUE(qxverify::VerifyCompoundFile(stream.data(), stream.size(), options).ok);
    const size_t rootSize = miniLocator.EntryOffset(0) + qxtest::ENTRY_SIZE;
    // Takes exactly one sector from the size while the chain keeps its length, the same kind of
    // surplus that was just accepted for a stream.
    miniLocator.Put32(rootSize, miniLocator.Get32(rootSize) - 512);
    const qxverify::VerifyReport report =
        qxverify::VerifyCompoundFile(ministream.data(), ministream.size(), options);
    EXPECT_FALSE(report.ok);
    EXPECT_NE(report.fault.find("mini stream"), std::string::npos) << report.fault;
}

TEST(Verifier, RefusesImagesShorterThanTheHeader) {
    // One byte less than the 512-byte header.
    const std::vector<uint8_t> image(511, 0);
    EXPECT_FALSE(qxverify::VerifyCompoundFile(image.data(), image.size()).ok);
    EXPECT_FALSE(qxverify::VerifyCompoundFile(nullptr, 0).ok);
}

}  // namespace
