// Find patterns and the enumeration of a storage's children.
#include <set>

#include "compound_fixture.h"
#include "support/peer_tools.h"

namespace qxtest {
namespace {

// Checks pattern matching directly against a table, then the find calls on a file, where matching
// meets the order of the directory tree. An enumeration starts with FindFirstFileW, which already
// delivers the first entry, goes on with FindNextFileW until that returns HR_FILE_NOT_FOUND, and
// ends with FindClose. Deleting the entries it hands out must not make it repeat or skip others.
int Match(const char16_t* name, const char16_t* pattern) {
    return qx::MatchPattern(name, static_cast<uint32_t>(std::char_traits<char16_t>::length(name)),
                            pattern,
                            static_cast<uint32_t>(std::char_traits<char16_t>::length(pattern)));
}

TEST(FindPattern, MatchesLikeTheTable) {
    // A star takes any run of characters, even none, and a question mark exactly one. A backslash
    // makes the next character literal, and one at the very end is ignored. Letter case does not
    // count, beyond ASCII too. In a*b*c against aXbYbc the last star has to reach past a second b
    // before the c fits.
    struct Case {
        const char16_t* pattern;
        const char16_t* name;
        bool matches;
    } cases[] = {
        {u"*", u"", true},
        {u"*", u"anything", true},
        {u"", u"", true},
        {u"", u"a", false},
        {u"\\*", u"*", true},
        {u"\\*", u"a", false},
        {u"a\\?", u"a?", true},
        {u"a\\?", u"ab", false},
        {u"\\\\", u"\\", true},
        {u"?x*", u"ax", true},
        {u"?x*", u"AXle", true},
        {u"?x*", u"x", false},
        {u"?x*", u"ab", false},
        {u"?X*", u"bx", true},
        {u"abc.*", u"abc.txt", true},
        {u"abc.*", u"abc", false},
        {u"*.txt", u"a.TXT", true},
        {u"a*b*c", u"aXbYbc", true},
        {u"a*b*c", u"aXbYb", false},
        {u"ab\\", u"ab", true},
        {u"*a", u"bbbba", true},
        {u"**", u"", true},
        {u"?", u"", false},
        {u"\x00e9*", u"\x00c9t\x00e9", true},
    };
    // MatchPattern returns 0 for a match, so the result is compared with 0 first.
    for (const Case& c : cases)
        EXPECT_EQ(Match(c.name, c.pattern) == 0, c.matches)
            << "pattern of " << std::char_traits<char16_t>::length(c.pattern) << " units";
}

class Find : public CompoundFixture {
protected:
    void SetUp() override { CreateNew(); }
};

TEST_F(Find, AllFilesPatternsAndTheTreeOrder) {
    ASSERT_EQ(fs->CreateDirectoryW(u"dir", nullptr), qx::S_OK);
    for (const char16_t* name : {u"dir\\bb", u"dir\\a", u"dir\\abc.txt", u"dir\\C"})
        PutStream(name, PatternBytes(3, 1));
    // Equal lengths are ordered without regard to case, so a comes before C although its code is
    // higher.
    const std::vector<std::u16string> order = {u"a", u"C", u"bb", u"abc.txt"};  // length first
    EXPECT_EQ(List(u"dir\\*"), order);
    // As a whole pattern this finds names without a dot as well, while abc.* still demands one.
    EXPECT_EQ(List(u"dir\\*.*"), order);
    EXPECT_EQ(List(u"dir\\abc.*"), std::vector<std::u16string>{u"abc.txt"});
    const std::vector<std::u16string> secondIsB = {u"bb", u"abc.txt"};
    EXPECT_EQ(List(u"dir\\?b*"), secondIsB);
    // Only direct children are listed, not what lies inside dir.
    EXPECT_EQ(List(u"*"), std::vector<std::u16string>{u"dir"});
}

TEST_F(Find, NothingToFind) {
    qx::FindData data;
    FileSystemHandle h = 0;
    EXPECT_EQ(fs->FindFirstFileW(u"*.*", &data, &h), qx::HR_FILE_NOT_FOUND);
    // The variable started at 0, so the failed call itself stored the invalid handle.
    EXPECT_EQ(h, qx::INVALID_HANDLE);
    // A storage that is missing and one without a match give the same code; only a null pattern is
    // an argument error.
    EXPECT_EQ(fs->FindFirstFileW(u"missing\\*", &data, &h), qx::HR_FILE_NOT_FOUND);
    EXPECT_EQ(fs->FindFirstFileW(nullptr, &data, &h), qx::E_INVALIDARG);
}

TEST_F(Find, ReportsWhatAnOpenReports) {
    PutStream(u"s", PatternBytes(5000, 1));
    ASSERT_EQ(fs->CreateDirectoryW(u"d", nullptr), qx::S_OK);
    // A size high word an open ignores is not reported either.
    Engine().directory.GetEntry(EntryIndex(u"s")).sizeHigh = 7;
    qx::FindData data;
    FileSystemHandle h = 0;
    ASSERT_EQ(fs->FindFirstFileW(u"*", &data, &h), qx::S_OK);
    // Both names have one unit, so the letter decides and d comes first, although s was created
    // earlier.
    EXPECT_EQ(std::u16string(data.fileName), u"d");
    EXPECT_EQ(data.attributes, qx::FILE_ATTRIBUTE_DIRECTORY);
    ASSERT_EQ(fs->FindNextFileW(h, &data), qx::S_OK);
    EXPECT_EQ(std::u16string(data.fileName), u"s");
    // The entry now claims 7 in the high word, which would mean over 30 billion bytes. The size
    // reported must still be 5000.
    EXPECT_EQ(data.sizeLow, 5000u);
    EXPECT_EQ(data.sizeHigh, 0u);
    EXPECT_EQ(data.attributes, 0u);
    EXPECT_EQ(fs->FindNextFileW(h, &data), qx::HR_FILE_NOT_FOUND);
    EXPECT_EQ(fs->FindClose(h), qx::S_OK);
    EXPECT_EQ(fs->FindClose(h), qx::E_INVALIDARG);  // closed
}

TEST_F(Find, AnEnumerationRunsOnWhileTheCallerDeletes) {
    std::set<std::u16string> created;
    for (int i = 0; i < 40; ++i) {
        created.insert(W(("f" + std::to_string(i)).c_str()));
        PutStream(W(("f" + std::to_string(i)).c_str()), PatternBytes(5, i));
    }
    std::set<std::u16string> seen;
    qx::FindData data;
    FileSystemHandle h = 0;
    ASSERT_EQ(fs->FindFirstFileW(u"*", &data, &h), qx::S_OK);
    // Every entry goes as soon as it is handed out, so the tree changes shape under the search. A
    // failed insert reveals a name given twice, and the comparison of the sets one that was
    // skipped.
    do {
        EXPECT_TRUE(seen.insert(data.fileName).second) << "handed out twice";
        ASSERT_EQ(fs->DeleteFileW(data.fileName), qx::S_OK);
    } while (fs->FindNextFileW(h, &data) == qx::S_OK);
    fs->FindClose(h);
    EXPECT_EQ(seen, created);
    ExpectSound();
}

TEST_F(Find, TheAnsiFormsConvert) {
    PutStream(u"name", PatternBytes(3, 1));
    qx::FindDataA data;
    FileSystemHandle h = 0;
    ASSERT_EQ(fs->FindFirstFileA("n*", &data, &h), qx::S_OK);
    EXPECT_STREQ(data.fileName, "name");
    EXPECT_EQ(fs->FindNextFileA(h, &data), qx::HR_FILE_NOT_FOUND);
    // The enumeration is already at its end, yet a null result pointer is still reported as an
    // argument error and not as nothing found.
    EXPECT_EQ(fs->FindNextFileA(h, nullptr), qx::E_INVALIDARG);
    fs->FindClose(h);
}

}  // namespace
}  // namespace qxtest
