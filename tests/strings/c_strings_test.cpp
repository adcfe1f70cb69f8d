// The C string routines of the native layer, the same on both builds: ntdll's
// own under Wine, ours on Linux.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "platform/nt.h"

namespace {

TEST(CStrings, LengthCopyAndLastUnit) {
    const char16_t text[] = u"a\\b\\c";
    EXPECT_EQ(nt::QxWcsLen(text), 5u);
    EXPECT_EQ(nt::QxWcsLen(u""), 0u);
    char16_t copy[8];
    EXPECT_EQ(nt::QxWcsCpy(copy, text), copy);
    EXPECT_EQ(std::u16string(copy), std::u16string(text));
    EXPECT_EQ(nt::QxWcsRChr(text, u'\\'), text + 3);
    EXPECT_EQ(nt::QxWcsRChr(text, u'z'), nullptr);
    EXPECT_EQ(nt::QxWcsRChr(text, 0), text + 5);  // the terminator is part of the string
}

struct UpperCase {
    char16_t lower;
    char16_t upper;
};

// Simple upper-case mappings from across the BMP (ASCII, Latin-1, Latin
// Extended, Greek, Cyrillic, Armenian, Georgian, full-width forms), and units
// that map to themselves.
const UpperCase UPPER_CASES[] = {
    {u'a', u'A'},     {u'z', u'Z'},     {u'A', u'A'},     {u'1', u'1'},     {0x00E9, 0x00C9},
    {0x00FF, 0x0178}, {0x0101, 0x0100}, {0x017E, 0x017D}, {0x03B1, 0x0391}, {0x03C9, 0x03A9},
    {0x0430, 0x0410}, {0x044F, 0x042F}, {0x0561, 0x0531}, {0x1F00, 0x1F08}, {0xFF41, 0xFF21},
    {0xFF5A, 0xFF3A}, {0x00DF, 0x00DF}, {0x4E00, 0x4E00}, {0xD800, 0xD800}, {0x2170, 0x2160},
};

TEST(CStrings, UpperCaseCoversTheWholeBasicPlane) {
    for (const UpperCase& c : UPPER_CASES) {
        EXPECT_EQ(static_cast<uint32_t>(nt::QxTowUpper(c.lower)), static_cast<uint32_t>(c.upper))
            << std::hex << static_cast<uint32_t>(c.lower);
    }
}

TEST(CStrings, MemMoveHandlesOverlap) {
    char buffer[] = "abcdef";
    nt::QxMemMove(buffer + 1, buffer, 4);
    EXPECT_STREQ(buffer, "aabcdf");
}

TEST(CStrings, ConvertsAsciiBothWaysWithSizeQueries) {
    char16_t wide[16];
    EXPECT_EQ(nt::QxMbsToWcs(nullptr, "stream", 0), 6u);
    EXPECT_EQ(nt::QxMbsToWcs(wide, "stream", 16), 6u);
    EXPECT_EQ(std::u16string(wide), u"stream");
    char narrow[16];
    EXPECT_EQ(nt::QxWcsToMbs(nullptr, u"stream", 0), 6u);
    EXPECT_EQ(nt::QxWcsToMbs(narrow, u"stream", 16), 6u);
    EXPECT_STREQ(narrow, "stream");
    // A full buffer is not terminated.
    memset(narrow, 'x', sizeof narrow);
    EXPECT_EQ(nt::QxWcsToMbs(narrow, u"stream", 3), 3u);
    EXPECT_EQ(narrow[3], 'x');
}

#if !defined(_WIN32)
// Linux multibyte text is UTF-8; bytes that are not UTF-8 survive the round trip.
struct RoundTrip {
    const char* bytes;
    std::u16string wide;
};

const RoundTrip ROUND_TRIPS[] = {
    {"caf\xC3\xA9", u"caf\u00E9"},
    {"\xF0\x9F\x98\x80", u"\U0001F600"},
    {"a\xFF"
     "b",
     u"a\xDCFF"
     "b"},
    {"\xC3", u"\xDCC3"},                      // truncated sequence
    {"\xC0\xAF", u"\xDCC0\xDCAF"},            // overlong form
    {"\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},  // an encoded surrogate is not UTF-8
};

TEST(CStringsPosix, InvalidUtf8BytesRoundTripThroughLoneSurrogates) {
    for (const RoundTrip& c : ROUND_TRIPS) {
        char16_t wide[16] = {};
        ASSERT_EQ(nt::QxMbsToWcs(wide, c.bytes, 16), c.wide.size()) << c.bytes;
        EXPECT_EQ(std::u16string(wide), c.wide);
        char back[32] = {};
        ASSERT_EQ(nt::QxWcsToMbs(back, wide, sizeof back), strlen(c.bytes));
        EXPECT_STREQ(back, c.bytes);
    }
}

TEST(CStringsPosix, OtherLoneSurrogatesCannotBecomeMultibyteText) {
    char out[8];
    EXPECT_EQ(nt::QxWcsToMbs(out, u"\xD800", sizeof out), static_cast<size_t>(-1));
    EXPECT_EQ(nt::QxWcsToMbs(nullptr, u"a\xDC10", 0), static_cast<size_t>(-1));
}

TEST(CStringsPosix, NeverWritesAPartialCharacter) {
    char out[4];
    memset(out, 'x', sizeof out);
    EXPECT_EQ(nt::QxWcsToMbs(out, u"a\u00E9", 2), 1u);  // é needs two bytes
    EXPECT_EQ(out[1], 'x');
}
#endif

}  // namespace
