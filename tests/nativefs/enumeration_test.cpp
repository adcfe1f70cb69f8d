// FindFirstFile / FindNextFile / FindClose of the shipped NativeFileSystem.
#include <algorithm>
#include <vector>

#include "nativefs/native_fs_fixture.h"

using namespace qx;
using qxtest::NativeFs;

namespace {

// Lists fixture directories through the find calls and checks names, order, record fields and
// error codes. Most name tests go through Enumeration::Names, which runs a whole search from the
// first call to the close and returns what was reported. The others call fs_ directly to look at
// the record or at what a failed call leaves behind. A handle from a successful first call has to
// be closed with FindClose.
std::string Utf8(const char16_t* name) {
    std::string out;
    for (; *name; ++name) out += static_cast<char>(*name);  // the names here are ASCII
    return out;
}

class Enumeration : public NativeFs {
protected:
    // Every name the pattern yields, in the order reported; the first result in `first`.
    std::vector<std::string> Names(const std::string& pattern, HRESULT* first = nullptr) {
        std::vector<std::string> names;
        FindData data = {};
        FileSystemHandle find = INVALID_HANDLE;
        const HRESULT result = fs_->FindFirstFileW(W(pattern).c_str(), &data, &find);
        // Stored before the early return, so a caller also sees the code of a failed search.
        if (first) *first = result;
        // A failed first call opened no search, so there is nothing to close.
        if (Failed(result)) return names;
        names.push_back(Utf8(data.fileName));
        HRESULT next;
        // Any failure ends the loop, and the check after it accepts only the regular end of the
        // list.
        while (Succeeded(next = fs_->FindNextFileW(find, &data)))
            names.push_back(Utf8(data.fileName));
        EXPECT_EQ(next, HR_NO_MORE_FILES);
        EXPECT_EQ(fs_->FindClose(find), S_OK);
        return names;
    }
};

TEST_F(Enumeration, WildcardExpressionReturnsOnlyMatchingNames) {
    for (const char* name : {"b.txt", "a.txt", "c.dat", "notes.txt.bak", "C.TXT"})
        WriteFixture(name, "x");
    std::vector<std::string> names = Names("*.txt");
    // Matching ignores case, so C.TXT is included, and so does the order: by byte value it would
    // come before a.txt. The pattern must reach the end of the name, which rules out
    // notes.txt.bak.
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "C.TXT"}));
}

TEST_F(Enumeration, StarListsDotEntriesFirstThenSortedNames) {
    WriteFixture("zeta", "");
    WriteFixture("Alpha", "");
    qxtest::stdfs::create_directory(Host("mid"));
    std::vector<std::string> names = Names("*");
    // The files were created in another order, so this order comes from the enumeration.
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "Alpha", "mid", "zeta"}));
}

TEST_F(Enumeration, EntriesCarryAttributesAndSizes) {
    WriteFixture("f.bin", std::string(1234, 'x'));
    qxtest::stdfs::create_directory(Host("d"));
    FindData data = {};
    FileSystemHandle find = INVALID_HANDLE;
    ASSERT_EQ(fs_->FindFirstFileW(W("f.bin").c_str(), &data, &find), S_OK);
    EXPECT_EQ(Utf8(data.fileName), "f.bin");
    EXPECT_EQ(data.sizeLow, 1234u);
    EXPECT_EQ(data.sizeHigh, 0u);
    EXPECT_EQ(data.attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(data.alternateFileName[0], 0);
    fs_->FindClose(find);
    // Without a wildcard the pattern names the directory itself, so the record describes it and
    // not its content.
    ASSERT_EQ(fs_->FindFirstFileW(W("d").c_str(), &data, &find), S_OK);
    EXPECT_NE(data.attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    fs_->FindClose(find);
}

TEST_F(Enumeration, PatternEndingInABackslashIsInvalid) {
    FindData data = {};
    // A marker value: a failed first call must not store a handle.
    FileSystemHandle find = 0x77;
    // The trailing backslash leaves no name or expression to search for.
    const std::u16string pattern = W() + u"\\";
    EXPECT_EQ(fs_->FindFirstFileW(pattern.c_str(), &data, &find), E_INVALIDARG);
    EXPECT_EQ(find, 0x77u);
}

TEST_F(Enumeration, NoMatchIsFileNotFoundAndLeavesTheHandle) {
    WriteFixture("a.txt", "");
    FindData data = {};
    FileSystemHandle find = 0x77;
    EXPECT_EQ(fs_->FindFirstFileW(W("*.none").c_str(), &data, &find), HR_FILE_NOT_FOUND);
    EXPECT_EQ(find, 0x77u);
    // The directory itself missing is a missing name; one above it, a missing path.
    EXPECT_EQ(fs_->FindFirstFileW(W("missing-dir/*").c_str(), &data, &find), HR_FILE_NOT_FOUND);
    EXPECT_EQ(fs_->FindFirstFileW(W("missing-dir/sub/*").c_str(), &data, &find), HR_PATH_NOT_FOUND);
    EXPECT_EQ(find, 0x77u);
}

#if !defined(_WIN32)
// POSIX layer only: Wine 8 does not match the DOS wildcards as Windows
// documents them (it reads '>' as '?', and '"' never matches the end).
TEST_F(Enumeration, PosixOnly_DosWildcardsMatchAsTheNativeLayerDocumentsThem) {
    for (const char* name : {"a", "a.b", "ab.c", "abc.txt", "x.y.z"}) WriteFixture(name, "");
    // '<' is any run up to the last dot, '>' one character or none before a
    // dot, '"' a dot or nothing at the end.
    EXPECT_EQ(Names("<.c"), (std::vector<std::string>{"ab.c"}));
    EXPECT_EQ(Names("a>>"), (std::vector<std::string>{"a"}));
    EXPECT_EQ(Names("?>.c"), (std::vector<std::string>{"ab.c"}));
    EXPECT_EQ(Names("a\""), (std::vector<std::string>{"a"}));
    EXPECT_EQ(Names("?.?"), (std::vector<std::string>{"a.b"}));
    EXPECT_EQ(Names("<.z"), (std::vector<std::string>{"x.y.z"}));
}
#endif

TEST_F(Enumeration, AFormsConvertTheRecordAndKeepTheReservedWords) {
    WriteFixture("plain.txt", "12345");
    FindDataA data;
    // Filling the record beforehand shows which fields the call writes: the reserved words must
    // keep the 0x5A bytes.
    memset(&data, 0x5A, sizeof(data));
    FileSystemHandle find = INVALID_HANDLE;
    ASSERT_EQ(fs_->FindFirstFileA(A("plain.txt").c_str(), &data, &find), S_OK);
    EXPECT_STREQ(data.fileName, "plain.txt");
    EXPECT_EQ(data.sizeLow, 5u);
    EXPECT_EQ(data.reserved0, 0x5A5A5A5Au);
    EXPECT_EQ(data.reserved1, 0x5A5A5A5Au);
    FindDataA untouched;
    memset(&untouched, 0x33, sizeof(untouched));
    // Only one file matches, so the second call fails, and it must leave the record as it was.
    EXPECT_EQ(fs_->FindNextFileA(find, &untouched), HR_NO_MORE_FILES);
    EXPECT_EQ(untouched.attributes, 0x33333333u);
    fs_->FindClose(find);
}

TEST_F(Enumeration, AnOpenEnumerationKeepsThePatternOfItsFirstCall) {
    for (const char* name : {"1.txt", "2.log", "3.txt"}) WriteFixture(name, "");
    // FindNextFileW gets only the handle, so the pattern has to be remembered with the search:
    // 2.log lies between the two matches and must be skipped.
    EXPECT_EQ(Names("*.txt"), (std::vector<std::string>{"1.txt", "3.txt"}));
}

}  // namespace
