// The differential tester: random sequences of qx commands on files other
// programs wrote and on files of unusual but valid shape, each step checked
// against a model (see sequence.h), and the peers' reading of the result
// checked against the same model at the start and at the end.
//
// Short by default (CI). Longer runs by the environment:
//   QX_DIFFTEST_SEQUENCES  sequences per base (default 3)
//   QX_DIFFTEST_STEPS      steps per sequence (default 12)
//   QX_DIFFTEST_MINUTES    run for this long instead, shared by the bases
//   QX_DIFFTEST_SEED       the first seed (default 1); a failure names the
//                          seed that replays it with QX_DIFFTEST_SEQUENCES=1
//   QX_DIFFTEST_FAULTS     the faults to hold back (see KnownFaults)
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "differential/bases.h"
#include "differential/held_file.h"
#include "differential/sequence.h"
#include "support/peer_tools.h"
#include "tools/qx/commands.h"
#include "tools/verify/verify_compound_file.h"

namespace qxdifftest {
namespace {

namespace fs = std::filesystem;

uint64_t Setting(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

std::string Held(const std::set<std::string>& faults) {
    std::string text;
    for (const std::string& name : faults) text += (text.empty() ? "" : ",") + name;
    return text.empty() ? "none" : text;
}

// A timed run shares what is left of it among the tests still to come (the
// ones that run sequences: every test but two).
std::chrono::steady_clock::time_point ShareOfTheRun(uint64_t minutes) {
    static int started = 0;
    static const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(minutes);
    const int left =
        std::max(1, ::testing::UnitTest::GetInstance()->test_to_run_count() - 2 - started++);
    return std::chrono::steady_clock::now() + (end - std::chrono::steady_clock::now()) / left;
}

// Runs sequences over bases that makeBase writes (seed, output path) until
// the count or the time share runs out; each failure is one line naming the
// base and the seed.
// oneBase: every seed starts from the same file, whose reading by the peers
// is checked once.
template <class MakeBaseFn>
void RunSequences(const std::string& label, const std::set<std::string>& needs, bool oneBase,
                  MakeBaseFn makeBase) {
    const uint64_t minutes = Setting("QX_DIFFTEST_MINUTES", 0);
    const auto deadline = ShareOfTheRun(minutes);
    if (label.empty()) GTEST_SKIP() << "the writer is not on this machine";
    const std::set<std::string> known = KnownFaults();
    for (const std::string& name : needs)
        if (known.count(name))
            GTEST_SKIP() << label << ": held back while fault " << name << " is open";

    const uint64_t firstSeed = Setting("QX_DIFFTEST_SEED", 1);
    const uint64_t sequences = Setting("QX_DIFFTEST_SEQUENCES", 3);
    const uint64_t steps = Setting("QX_DIFFTEST_STEPS", 12);
    uint64_t ran = 0, stepsRan = 0;
    for (uint64_t seed = firstSeed;; ++seed) {
        if (minutes ? std::chrono::steady_clock::now() >= deadline : ran >= sequences) break;
        qxtest::TemporaryFolder folder;
        const std::string file = folder / "base.cfs";
        const std::string made = makeBase(seed, file, folder);
        ASSERT_EQ(made, "") << label << " seed " << seed;
        const std::string where =
            label + ", seed " + std::to_string(seed) + " (faults held back: " + Held(known) +
            "; replay with QX_DIFFTEST_SEED=" + std::to_string(seed) +
            " QX_DIFFTEST_SEQUENCES=1 QX_DIFFTEST_STEPS=" + std::to_string(steps) + ")";
        Sequence sequence({file, folder.path(), known});
        std::string problem;
        ASSERT_TRUE(sequence.Start(&problem)) << where << ": " << problem;
        if (sequence.StandardSignature() && (!oneBase || seed == firstSeed)) {
            const std::string peers = PeerDifferences(file, sequence.Model());
            ASSERT_EQ(peers, "") << where << ": the peers read the base otherwise than qx";
        }
        SeededChooser chooser(seed * 0x100000001ull);
        for (uint64_t k = 0; k < steps; ++k)
            if (!sequence.Step(chooser, &problem)) break;
        ++ran;
        stepsRan += sequence.Steps();
        if (!problem.empty()) {
            ADD_FAILURE() << where << ": " << problem;
            continue;
        }
        if (sequence.StandardSignature()) {
            const std::string peers = PeerDifferences(file, sequence.Model());
            EXPECT_EQ(peers, "") << where << ": after " << steps << " steps";
        }
    }
    std::printf("%s: %llu sequences, %llu steps\n", label.c_str(),
                static_cast<unsigned long long>(ran), static_cast<unsigned long long>(stepsRan));
}

// A reported seed replays: the same seed gives the same steps on the same
// base, and so the same model.
TEST(DifferentialSequence, TheSameSeedReplaysTheSameSteps) {
    std::string listings[2];
    for (std::string& listing : listings) {
        qxtest::TemporaryFolder folder;
        WriteFolderTree(folder / "tree", 7);
        ASSERT_EQ(MakeBase(Writer::engine512, folder / "tree", folder / "base.cfs"), "");
        Sequence sequence({folder / "base.cfs", folder.path(), KnownFaults()});
        std::string problem;
        ASSERT_TRUE(sequence.Start(&problem)) << problem;
        SeededChooser chooser(7);
        for (int k = 0; k < 8; ++k) ASSERT_TRUE(sequence.Step(chooser, &problem)) << problem;
        listing = Listing(sequence.Model());
    }
    EXPECT_EQ(listings[0], listings[1]);
    EXPECT_NE(listings[0], "");
}

// The fuzz harness holds its file in memory: the same seed on the same base
// takes the same steps with the same outcomes there as on the disk file, and
// both files read back as the same tree.
TEST(DifferentialSequence, AFileHeldInMemoryTakesTheStepsTheDiskFileTakes) {
    qxtest::TemporaryFolder folder;
    WriteFolderTree(folder / "tree", 5);
    const std::string disk = folder / "base.cfs";
    ASSERT_EQ(MakeBase(Writer::engine512, folder / "tree", disk), "");
    HeldFile memory(qxtest::ReadWholeFile(disk));
    std::string listings[2], trees[2];
    std::vector<uint8_t> diskAfter;
    for (int held = 0; held < 2; ++held) {
        if (held) diskAfter = qxtest::ReadWholeFile(disk);
        Sequence sequence({disk, folder.path(), KnownFaults(), true, held ? &memory : nullptr});
        std::string problem;
        ASSERT_TRUE(sequence.Start(&problem)) << problem;
        SeededChooser chooser(11);
        for (int k = 0; k < 12; ++k) ASSERT_TRUE(sequence.Step(chooser, &problem)) << problem;
        ASSERT_TRUE(sequence.Finish(&problem)) << problem;
        listings[held] = Listing(sequence.Model());
        Element tree;
        ASSERT_TRUE(ReadTree(disk, false, &tree, &problem, held ? &memory : nullptr)) << problem;
        trees[held] = Listing(tree);
    }
    EXPECT_EQ(listings[0], listings[1]);
    EXPECT_EQ(trees[0], listings[0]);
    EXPECT_EQ(trees[1], listings[1]);
    // The disk file stood still while the memory took the changes.
    EXPECT_EQ(qxtest::ReadWholeFile(disk), diskAfter);
}

class WrittenBy : public ::testing::TestWithParam<Writer> {};

TEST_P(WrittenBy, SequencesKeepTheFileSoundAndEqualToTheModel) {
    const Writer writer = GetParam();
    if (!WriterAvailable(writer)) GTEST_SKIP() << WriterName(writer) << " is not on this machine";
    RunSequences(
        WriterName(writer), FaultsOfWriter(writer), false,
        [&](uint64_t seed, const std::string& file, const qxtest::TemporaryFolder& folder) {
            const std::string tree = folder / "tree";
            WriteFolderTree(tree, seed);
            return MakeBase(writer, tree, file);
        });
}

std::string WriterTestName(const ::testing::TestParamInfo<Writer>& info) {
    static const char* const NAMES[] = {"Engine512", "Engine4096", "Gsf", "Cfb"};
    return NAMES[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Writers, WrittenBy,
                         ::testing::Values(Writer::engine512, Writer::engine4096, Writer::gsf,
                                           Writer::cfb),
                         WriterTestName);

// Committed files of shapes other writers produce (tests/data/foreign, made
// by tests/data/make_foreign_fixtures.py), each with the faults it meets.
struct Shape {
    const char* file;
    std::set<std::string> needs;
};

class ForeignShape : public ::testing::TestWithParam<Shape> {};

TEST_P(ForeignShape, SequencesKeepTheFileSoundAndEqualToTheModel) {
    const Shape& shape = GetParam();
    const std::string fixture = std::string(QX_SOURCE_DIR) + "/tests/data/foreign/" + shape.file;
    ASSERT_TRUE(fs::exists(fixture)) << fixture;
    RunSequences(shape.file, shape.needs, true,
                 [&](uint64_t, const std::string& file, const qxtest::TemporaryFolder&) {
                     const std::vector<uint8_t> bytes = qxtest::ReadWholeFile(fixture);
                     return !bytes.empty() && qxtest::WriteWholeFile(file, bytes)
                                ? std::string()
                                : "copy " + fixture + " failed";
                 });
}

const Shape SHAPES[] = {
    {"mini_size_not_rounded.cfb", {}},
    {"free_entries_in_the_middle.cfb", {}},
    {"right_leaning_list.cfb", {}},
    {"all_black.cfb", {}},
    {"spare_directory_sectors.cfb", {}},
    {"free_sectors_in_the_middle.cfb", {}},
    {"bytes_after_the_last_sector.cfb", {}},
    {"no_mini_stream.cfb", {}},
    {"difat_sectors.cfb", {}},
    {"version4_4096.cfb", {}},
    {"code_unit_order.cfb", {fault::SIBLING_ORDER}},
    {"mini_fat_tail_endofchain.cfb", {fault::FOREIGN_SHAPES}},
    {"last_sector_unpadded.cfb", {}},
};

// "free_entries_in_the_middle.cfb" as FreeEntriesInTheMiddle.
std::string ShapeTestName(const ::testing::TestParamInfo<Shape>& info) {
    std::string name;
    bool upper = true;
    for (const char* c = info.param.file; *c && *c != '.'; ++c) {
        if (*c == '_') {
            upper = true;
            continue;
        }
        name += upper ? static_cast<char>(std::toupper(*c)) : *c;
        upper = false;
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Shapes, ForeignShape, ::testing::ValuesIn(SHAPES), ShapeTestName);

// Over memory a change is read back by the verifier alone, so its listing
// must be exactly the tree the engine reads: files of every writer and shape,
// and one of ours with a name too long for a standard entry (its rest in a
// mini chain).
TEST(VerifierListing, IsTheTreeTheEngineReads) {
    std::vector<std::string> files;
    qxtest::TemporaryFolder folder;
    WriteFolderTree(folder / "tree", 3);
    for (Writer writer : {Writer::engine512, Writer::engine4096, Writer::gsf, Writer::cfb}) {
        if (!WriterAvailable(writer)) continue;
        files.push_back(folder / (std::string(WriterName(writer)) + ".cfs"));
        ASSERT_EQ(MakeBase(writer, folder / "tree", files.back()), "") << WriterName(writer);
    }
    qxtool::Options put;
    put.file = files.front();
    put.inner = std::string(40, 'L');
    put.other = folder / "source";
    ASSERT_TRUE(qxtest::WriteWholeFile(put.other, std::vector<uint8_t>(700, 7)));
    qxtool::CommandPut(put);
    for (const Shape& shape : SHAPES)
        files.push_back(std::string(QX_SOURCE_DIR) + "/tests/data/foreign/" + shape.file);
    qxverify::VerifiedTree listing;  // one for all, as the sequences keep it
    for (const std::string& file : files) {
        const std::vector<uint8_t> bytes = qxtest::ReadWholeFile(file);
        Element engine;
        std::string problem;
        ASSERT_TRUE(ReadTree(file, false, &engine, &problem)) << file << ": " << problem;
        const qxverify::VerifyReport report = qxverify::VerifyCompoundFile(
            bytes.data(), bytes.size(), qxverify::OptionsForFile(bytes.data(), bytes.size()),
            &listing);
        ASSERT_TRUE(report.ok) << file << ": " << report.fault;
        EXPECT_TRUE(SameListed(listing, 0, engine)) << file;
        Element listed;
        ListedTree(listing, 0, &listed);
        EXPECT_EQ(Listing(listed), Listing(engine)) << file;
        EXPECT_NE(Listing(listed), "") << file;
    }
}

// Each way a listing can differ from the model is told.
TEST(VerifierListing, TellsEveryDifferenceFromTheModel) {
    qxtest::TemporaryFolder folder;
    WriteFolderTree(folder / "tree", 4);
    const std::string file = folder / "base.cfs";
    ASSERT_EQ(MakeBase(Writer::engine512, folder / "tree", file), "");
    const std::vector<uint8_t> bytes = qxtest::ReadWholeFile(file);
    qxverify::VerifiedTree listing;
    ASSERT_TRUE(qxverify::VerifyCompoundFile(bytes.data(), bytes.size(),
                                             qxverify::OptionsForFile(bytes.data(), bytes.size()),
                                             &listing)
                    .ok);
    Element model;
    std::string problem;
    ASSERT_TRUE(ReadTree(file, false, &model, &problem)) << problem;
    ASSERT_TRUE(SameListed(listing, 0, model));
    // The first stream and the first storage below the root, found once.
    auto first = [](Element& root, bool storage) -> Element* {
        std::vector<Element*> pending{&root};
        while (!pending.empty()) {
            Element* at = pending.back();
            pending.pop_back();
            for (Element& child : at->children) {
                if (child.storage == storage && (storage || !child.bytes.empty())) return &child;
                if (child.storage) pending.push_back(&child);
            }
        }
        return nullptr;
    };
    ASSERT_TRUE(first(model, false) && first(model, true));
    const struct {
        const char* what;
        void (*change)(Element& root, Element& stream, Element& storage);
    } CHANGES[] = {
        {"a byte of a stream",
         [](Element&, Element& s, Element&) { s.bytes[s.bytes.size() / 2] ^= 1; }},
        {"a stream one byte longer", [](Element&, Element& s, Element&) { s.bytes.push_back(0); }},
        {"a stream one byte shorter", [](Element&, Element& s, Element&) { s.bytes.pop_back(); }},
        {"a name's case", [](Element&, Element& s, Element&) { s.name[0] ^= 0x20; }},
        {"a stream where a storage is", [](Element&, Element&, Element& d) { d.storage = false; }},
        {"a storage where a stream is",
         [](Element&, Element& s, Element&) {
             s.storage = true;
             s.bytes.clear();
         }},
        {"a child more", [](Element&, Element&, Element& d) { d.children.emplace_back(); }},
        {"a child less", [](Element& r, Element&, Element&) { r.children.pop_back(); }},
        // The count kept, one of the listing's children left unmatched.
        {"a child named twice",
         [](Element& r, Element&, Element&) { r.children[1] = r.children[0]; }},
    };
    ASSERT_GE(model.children.size(), 2u);
    for (const auto& change : CHANGES) {
        Element changed = model;
        change.change(changed, *first(changed, false), *first(changed, true));
        EXPECT_FALSE(SameListed(listing, 0, changed)) << change.what;
    }
}

// A step that must fail over memory is held to its bytes through the blocks
// it touched: every change of a byte or of the size is told, and bytes put
// back as they were are not, whatever the writes and cuts between.
TEST(HeldFile, TellsEveryChangeSinceTheMarkFromTheBlocksTouched) {
    std::vector<uint8_t> start(1300);  // the last block cut short
    for (size_t k = 0; k < start.size(); ++k) start[k] = static_cast<uint8_t>(k * 13 + 1);
    auto write = [](HeldFile& file, uint64_t at, std::vector<uint8_t> bytes) {
        qx::ULONG written = 0;
        file.WriteAt(at, bytes.data(), static_cast<qx::ULONG>(bytes.size()), &written);
    };
    const struct {
        const char* what;
        void (*change)(HeldFile& file, const std::vector<uint8_t>& start, decltype(write)& write);
        bool same;
    } CHANGES[] = {
        {"nothing", [](HeldFile&, const std::vector<uint8_t>&, decltype(write)&) {}, true},
        {"the same bytes written",
         [](HeldFile& f, const std::vector<uint8_t>& s, decltype(write)& w) {
             w(f, 500, std::vector<uint8_t>(s.begin() + 500, s.begin() + 700));
         },
         true},
        {"a byte in the middle",
         [](HeldFile& f, const std::vector<uint8_t>&, decltype(write)& w) { w(f, 600, {0}); },
         false},
        {"a byte of the last block",
         [](HeldFile& f, const std::vector<uint8_t>&, decltype(write)& w) { w(f, 1299, {0}); },
         false},
        {"a byte changed and put back",
         [](HeldFile& f, const std::vector<uint8_t>& s, decltype(write)& w) {
             w(f, 10, {0});
             w(f, 10, {s[10]});
         },
         true},
        {"a write past the end, cut off again",
         [](HeldFile& f, const std::vector<uint8_t>&, decltype(write)& w) {
             w(f, 4000, {1, 2, 3});
             f.SetSize(1300);
         },
         true},
        {"a cut and the size given back",
         [](HeldFile& f, const std::vector<uint8_t>&, decltype(write)&) {
             f.SetSize(100);
             f.SetSize(1300);
         },
         false},
        {"a cut and every byte written back",
         [](HeldFile& f, const std::vector<uint8_t>& s, decltype(write)& w) {
             f.SetSize(0);
             w(f, 0, s);
         },
         true},
        {"a byte more",
         [](HeldFile& f, const std::vector<uint8_t>&, decltype(write)&) { f.SetSize(1301); },
         false},
        {"a byte less",
         [](HeldFile& f, const std::vector<uint8_t>&, decltype(write)&) { f.SetSize(1299); },
         false},
    };
    HeldFile file;
    for (const auto& change : CHANGES) {
        file.Restart(start.data(), start.size());
        file.Mark();
        change.change(file, start, write);
        EXPECT_EQ(file.AsMarked(), change.same) << change.what;
        EXPECT_EQ(file.bytes == start, change.same) << change.what;
        // Unmarked, the array keeps nothing and the next mark starts afresh.
        file.Unmark();
        write(file, 0, {0xEE});
        file.Mark();
        EXPECT_TRUE(file.AsMarked()) << change.what;
    }
}

// Every sequence works on its own scratch files: runs side by side (two
// builds, two worktrees, two tests) must never change or hold each other's.
TEST(ScratchFolder, EachIsItsOwnAndGoesAwayAfter) {
    std::string gone;
    {
        qxtest::TemporaryFolder one, two;
        ASSERT_FALSE(one.path().empty());
        ASSERT_FALSE(two.path().empty());
        EXPECT_NE(one.path(), two.path());
        EXPECT_TRUE(fs::is_directory(fs::u8path(one.path())));
        qxtest::WriteWholeFile(one / "base.cfs", {1, 2, 3});
        EXPECT_EQ(qxtest::ReadWholeFile(one / "base.cfs"), (std::vector<uint8_t>{1, 2, 3}));
        EXPECT_FALSE(fs::exists(fs::u8path(two / "base.cfs")));
        gone = one.path();
    }
    EXPECT_FALSE(fs::exists(fs::u8path(gone)));
}

}  // namespace
}  // namespace qxdifftest
