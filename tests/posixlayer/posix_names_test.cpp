// What only the POSIX layer can show: names that differ only in case side by
// side, and handle values that are never reused for another file.
#include <fstream>

#include "posixlayer/posix_layer_fixture.h"

using namespace qx;
using qxtest::PosixLayer;

namespace {

std::string Contents(IFileSystem* fs, const std::u16string& path) {
    FileSystemHandle file = INVALID_HANDLE;
    if (fs->CreateFileW(path.c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, 0, &file) != S_OK)
        return "<none>";
    char buffer[16];
    uint32_t read = 0;
    fs->ReadFile(file, buffer, sizeof(buffer), &read, nullptr);
    fs->CloseHandle(file);
    return std::string(buffer, read);
}

TEST_F(PosixLayer, AnExactMatchWinsThenTheSmallestNameIgnoringCase) {
    WriteFixture("abc", "lower");
    WriteFixture("ABC", "upper");
    WriteFixture("Abc", "mixed");
    EXPECT_EQ(Contents(fs_, W("abc")), "lower");
    EXPECT_EQ(Contents(fs_, W("ABC")), "upper");
    EXPECT_EQ(Contents(fs_, W("Abc")), "mixed");
    // No file is named "aBC", and all three match it ignoring case. 'A' (0x41) sorts before 'a'
    // (0x61) and 'B' before 'b', so the order is "ABC", "Abc", "abc".
    EXPECT_EQ(Contents(fs_, W("aBC")), "upper");  // "ABC" is the smallest bytewise
}

TEST_F(PosixLayer, CaseIsIgnoredInEveryComponent) {
    std::filesystem::create_directories(Host("Outer/Inner"));
    WriteFixture("Outer/Inner/File.TXT", "deep");
    EXPECT_EQ(Contents(fs_, W("OUTER/inner/file.txt")), "deep");
}

TEST_F(PosixLayer, AClosedHandleStaysRefusedWhenItsSlotIsReused) {
    WriteFixture("a", "A");
    WriteFixture("b", "B");
    FileSystemHandle first = INVALID_HANDLE, second = INVALID_HANDLE;
    ASSERT_EQ(
        fs_->CreateFileW(W("a").c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, 0, &first),
        S_OK);
    ASSERT_EQ(fs_->CloseHandle(first), S_OK);
    ASSERT_EQ(
        fs_->CreateFileW(W("b").c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, 0, &second),
        S_OK);
    EXPECT_NE(first, second);
    // The mask keeps bits 2 to 15, which must agree, so the two values can differ only in the bits
    // outside it.
    EXPECT_EQ(first & 0xFFFC, second & 0xFFFC);  // the same slot, a new generation
    char byte;
    uint32_t read = 0;
    // The slot now holds "b": a stale handle checked by its slot alone would read 'B' here instead
    // of failing.
    EXPECT_EQ(fs_->ReadFile(first, &byte, 1, &read, nullptr), HResultFromWin32(6));
    EXPECT_EQ(fs_->ReadFile(second, &byte, 1, &read, nullptr), S_OK);
    EXPECT_EQ(byte, 'B');
    // second + 4 changes the slot bits of a handle that is open, so it must not close that one.
    for (FileSystemHandle madeUp : {0u, 0xFFFFFFFFu, 1u, 0x12345678u, second + 4})
        EXPECT_EQ(fs_->CloseHandle(madeUp), HResultFromWin32(6)) << madeUp;
    fs_->CloseHandle(second);
}

}  // namespace
