// Queries, enumerations and values: the length conventions of the W forms,
// the conversions of the A forms and the results at the edges.
#include <cstring>
#include <string>

#include "registry/registry_fixture.h"

namespace qxtest {
namespace {

// A mark that no type or length in these tests can equal, so an output still holding it was not
// written.
constexpr uint32_t UNTOUCHED = 0xDEADBEEFu;

// One capacity for a name of four characters, with the result expected from both enumerations.
struct LengthCase {
    const char* name;
    bool buffer;    // a buffer is given
    int32_t slack;  // its capacity minus what the name needs (terminator included)
    qx::HRESULT result;
};

class NameLengths : public Registry, public ::testing::WithParamInterface<LengthCase> {};

// The subkey "abcd" through RegEnumKeyExW and the value "abcd" through
// RegEnumValueW, with buffers too small by one, exactly right, and absent.
TEST_P(NameLengths, Registry_NameFitsOnlyWithItsTerminator) {
    // The subkey and the value share a name and a capacity, so the differences below come from the
    // two calls and not from their input.
    const LengthCase& c = GetParam();
    reg_->RegCloseKey(Create(u"abcd"));
    // The explicit length of 4 keeps the zero bytes, which would otherwise end the string after
    // 0x2a.
    SetBytes(scratch_, u"abcd", qx::REG_DWORD, std::string("\x2a\0\0\0", 4));
    // "abcd" needs 4 characters and a terminator, so a slack of -1 gives 4, which would hold the
    // letters but not the NUL.
    const uint32_t capacity = static_cast<uint32_t>(5 + c.slack);

    char16_t name[16] = {u'#', u'#', u'#', u'#', u'#', u'#', u'#', u'#'};
    uint32_t length = capacity;
    qx::FileTime time = {UNTOUCHED, UNTOUCHED};
    EXPECT_EQ(reg_->RegEnumKeyExW(scratch_, 0, c.buffer ? name : nullptr, &length, nullptr, nullptr,
                                  nullptr, &time),
              c.result);
    // The key form reports the length without the terminator, and the time as well, whatever the
    // outcome; only the name itself depends on the fit.
    EXPECT_EQ(length, 4u);
    EXPECT_NE(time.high, UNTOUCHED);
    if (c.result == qx::S_OK)
        EXPECT_EQ(std::u16string(name), u"abcd");
    else
        EXPECT_EQ(name[0], u'#');

    // Without a name buffer the native answer has no room for the name:
    // nothing is stored then.
    char16_t valueName[16] = {u'#'};
    // The data buffer has room for all four bytes, so the name alone decides the result.
    uint32_t valueLength = capacity, type = UNTOUCHED, dataLength = 4;
    uint8_t data[4] = {};
    EXPECT_EQ(reg_->RegEnumValueW(scratch_, 0, c.buffer ? valueName : nullptr, &valueLength,
                                  nullptr, &type, data, &dataLength),
              c.result);
    // With a buffer that is too small, the length, type and data are still stored beside
    // HR_MORE_DATA. With no buffer, all of them keep their starting values.
    EXPECT_EQ(valueLength, c.buffer ? 4u : capacity);
    EXPECT_EQ(type, c.buffer ? qx::REG_DWORD : UNTOUCHED);
    EXPECT_EQ(data[0], c.buffer ? 0x2a : 0);
}

// The absent case passes the full capacity of 5 with a null buffer and still gets HR_MORE_DATA, so
// a null name is not a way to ask for the length alone.
INSTANTIATE_TEST_SUITE_P(Capacities, NameLengths,
                         ::testing::Values(LengthCase{"ShortByOne", true, -1, qx::HR_MORE_DATA},
                                           LengthCase{"Exact", true, 0, qx::S_OK},
                                           LengthCase{"Larger", true, 3, qx::S_OK},
                                           LengthCase{"Absent", false, 0, qx::HR_MORE_DATA}),
                         [](const ::testing::TestParamInfo<LengthCase>& info) {
                             return info.param.name;
                         });

// One capacity for the six-byte value "abcdef".
struct DataCase {
    const char* name;
    int32_t slack;  // capacity minus the value's 6 bytes
    qx::HRESULT result;
};

class DataLengths : public Registry, public ::testing::WithParamInterface<DataCase> {};

// Type and length are reported even when the data does not fit, so a caller can allocate and try
// again. The data is all or nothing: at a capacity of 5 not even the first five bytes are copied.
TEST_P(DataLengths, Registry_DataIsCopiedOnlyWhenItFits) {
    SetBytes(scratch_, u"bin", qx::REG_BINARY, "abcdef");
    uint8_t data[16];
    std::memset(data, '#', sizeof(data));
    // Gives capacities of 5, 6 and 16; the last is the whole array, so a larger slack would claim
    // more room than there is.
    uint32_t length = static_cast<uint32_t>(6 + GetParam().slack), type = UNTOUCHED;
    EXPECT_EQ(reg_->RegQueryValueExW(scratch_, u"bin", nullptr, &type, data, &length),
              GetParam().result);
    EXPECT_EQ(type, qx::REG_BINARY);
    EXPECT_EQ(length, 6u);
    // The value has no terminator, so the six bytes are taken by count.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 6),
              GetParam().result == qx::S_OK ? "abcdef" : "######");
}

INSTANTIATE_TEST_SUITE_P(Capacities, DataLengths,
                         ::testing::Values(DataCase{"ShortByOne", -1, qx::HR_MORE_DATA},
                                           DataCase{"Exact", 0, qx::S_OK},
                                           DataCase{"Larger", 10, qx::S_OK}),
                         [](const ::testing::TestParamInfo<DataCase>& info) {
                             return info.param.name;
                         });

// Leaving out the buffer is no dependable way to ask for a size. The 4-byte value reports its type
// and length, but the 100-byte one gives HR_MORE_DATA and stores neither.
TEST_F(Registry, Registry_QueryWithoutBufferReportsSmallValuesAndRefusesLargeOnes) {
    SetBytes(scratch_, u"four", qx::REG_DWORD, std::string("\1\0\0\0", 4));
    SetBytes(scratch_, u"hundred", qx::REG_BINARY, std::string(100, 'x'));
    uint32_t type = UNTOUCHED, length = UNTOUCHED;
    EXPECT_EQ(reg_->RegQueryValueExW(scratch_, u"four", nullptr, &type, nullptr, &length),
              qx::S_OK);
    EXPECT_EQ(type, qx::REG_DWORD);
    EXPECT_EQ(length, 4u);
    // Both are marked again, or the answers of the first query would hide whether the second one
    // wrote anything.
    type = UNTOUCHED;
    length = UNTOUCHED;
    EXPECT_EQ(reg_->RegQueryValueExW(scratch_, u"hundred", nullptr, &type, nullptr, &length),
              qx::HR_MORE_DATA);
    EXPECT_EQ(type, UNTOUCHED);
    EXPECT_EQ(length, UNTOUCHED);
}

// A buffer whose length pointer is null has no known capacity, so each call must refuse it.
TEST_F(Registry, Registry_BufferWithoutItsLengthIsInvalid) {
    // Gives index 0 something to find, so the refusals of the key enumerations cannot be mistaken
    // for the end of the list.
    reg_->RegCloseKey(Create(u"k"));
    char16_t name[8];
    char narrow[8];
    uint8_t data[8];
    uint32_t length = 8;
    EXPECT_EQ(reg_->RegEnumKeyExW(scratch_, 0, name, nullptr, nullptr, nullptr, nullptr, nullptr),
              qx::E_INVALIDARG);
    // No value "v" has been set, so E_INVALIDARG also shows that the arguments are checked before
    // the value is looked up.
    EXPECT_EQ(reg_->RegQueryValueExW(scratch_, u"v", nullptr, nullptr, data, nullptr),
              qx::E_INVALIDARG);
    EXPECT_EQ(reg_->RegQueryInfoKeyW(scratch_, name, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr),
              qx::E_INVALIDARG);
    // Here the name has its length; the class buffer is the one without.
    EXPECT_EQ(reg_->RegEnumKeyExA(scratch_, 0, narrow, &length, nullptr, narrow, nullptr, nullptr),
              qx::E_INVALIDARG);
}

// With one subkey and one value, index 1 is the first past the end for both. The narrow form is
// tried further out, at 7, and gives the same result.
TEST_F(Registry, Registry_EnumerationPastTheEndIsNoMoreItems) {
    reg_->RegCloseKey(Create(u"only"));
    SetString(scratch_, u"only", u"x");
    char16_t name[8];
    uint32_t length = 8;
    EXPECT_EQ(reg_->RegEnumKeyExW(scratch_, 1, name, &length, nullptr, nullptr, nullptr, nullptr),
              qx::HR_NO_MORE_ITEMS);
    // Set again before each call, because the parameter is also an output and may no longer hold
    // the capacity.
    length = 8;
    EXPECT_EQ(reg_->RegEnumValueW(scratch_, 1, name, &length, nullptr, nullptr, nullptr, nullptr),
              qx::HR_NO_MORE_ITEMS);
    length = 8;
    char narrow[8];
    EXPECT_EQ(reg_->RegEnumKeyExA(scratch_, 7, narrow, &length, nullptr, nullptr, nullptr, nullptr),
              qx::HR_NO_MORE_ITEMS);
}

// Neither the names as set nor their case follows the alphabet, so set order and sorted order give
// different strings.
TEST_F(Registry, Registry_ValuesEnumerateInTheOrderTheyWereSet) {
    for (const char16_t* name : {u"zeta", u"alpha", u"Mid"}) SetString(scratch_, name, name);
    SetString(scratch_, u"ALPHA", u"again");  // replaces, keeping its place and first spelling
    std::u16string order;
    for (uint32_t index = 0;; ++index) {
        char16_t name[16];
        uint32_t length = 16;
        if (qx::Failed(reg_->RegEnumValueW(scratch_, index, name, &length, nullptr, nullptr,
                                           nullptr, nullptr)))
            break;
        // The comma follows each name, which is why the expected strings end in one.
        order += std::u16string(name, length) + u",";
    }
#if defined(_WIN32)
    // Wine keeps a key's values sorted by name; Windows and the library's own
    // layer keep them in the order the hive holds them.
    EXPECT_EQ(order, u"alpha,Mid,zeta,");
#else
    // Setting "ALPHA" last neither adds a fourth entry nor moves the second one, and the
    // lower-case spelling stays.
    EXPECT_EQ(order, u"zeta,alpha,Mid,");
#endif
}

// The same key's time is read in three ways: enumeration without a class, enumeration with one,
// and a query on the opened key. All must agree in both halves.
TEST_F(Registry, Registry_LastWriteTimeIsTheSameFull64BitsWithAndWithoutClass) {
    reg_->RegCloseKey(Create(u"k", u"cls"));
    char16_t name[8], className[8];
    uint32_t length = 8, classLength = 8;
    qx::FileTime basic = {}, node = {}, queried = {};
    ASSERT_EQ(reg_->RegEnumKeyExW(scratch_, 0, name, &length, nullptr, nullptr, nullptr, &basic),
              qx::S_OK);
    // The first call left the name's length, 1, here; without the reset the second would be told
    // that its buffer is too small for "k" and a terminator.
    length = 8;
    ASSERT_EQ(
        reg_->RegEnumKeyExW(scratch_, 0, name, &length, nullptr, className, &classLength, &node),
        qx::S_OK);
    EXPECT_EQ(std::u16string(className), u"cls");
    // The class length excludes the terminator, although the buffer gets one, as the string
    // comparison above relies on.
    EXPECT_EQ(classLength, 3u);
    EXPECT_EQ(node.low, basic.low);
    EXPECT_EQ(node.high, basic.high);
    qx::RegistryKeyHandle key = 0;
    ASSERT_EQ(reg_->RegOpenKeyExW(scratch_, u"k", 0, qx::KEY_READ, &key), qx::S_OK);
    ASSERT_EQ(reg_->RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, &queried),
              qx::S_OK);
    reg_->RegCloseKey(key);
    EXPECT_EQ(queried.low, basic.low);
    EXPECT_EQ(queried.high, basic.high);
    // After 2020-01-01 (0x01D5C03669C94000 in 100 ns units since 1601).
    const uint64_t ticks = (static_cast<uint64_t>(basic.high) << 32) | basic.low;
    // A time that had lost its high half could be at most 0xFFFFFFFF, far below this bound.
    EXPECT_GT(ticks, 0x01D5C03669C94000ull);
}

// Name maxima count the terminator: "abcdefg" gives 7 + 1 = 8, "klass" 5 + 1 = 6 and "v12345" 6 +
// 1 = 7. Data is counted in bytes: ten digits and the stored terminator take (10 + 1) * 2 = 22.
TEST_F(Registry, Registry_QueryInfoCountsAndLongestNamesWithTerminator) {
    reg_->RegCloseKey(Create(u"abc", u"klass"));
    reg_->RegCloseKey(Create(u"abcdefg"));
    SetString(scratch_, u"v12345", u"0123456789");
    uint32_t subKeys = 0, longestKey = 0, longestClass = 0, values = 0, longestValue = 0,
             longestData = 0;
    ASSERT_EQ(reg_->RegQueryInfoKeyW(scratch_, nullptr, nullptr, nullptr, &subKeys, &longestKey,
                                     &longestClass, &values, &longestValue, &longestData, nullptr,
                                     nullptr),
              qx::S_OK);
    EXPECT_EQ(subKeys, 2u);
    EXPECT_EQ(longestKey, 8u);
    EXPECT_EQ(longestClass, 6u);
    EXPECT_EQ(values, 1u);
    EXPECT_EQ(longestValue, 7u);
    EXPECT_EQ(longestData, 22u);
}

// The narrow setter widens string data, terminator included: 4 bytes in become 8 bytes stored. The
// narrow query turns them back into the same 4.
TEST_F(Registry, Registry_SetValueAOfAStringStoresItWide) {
    ASSERT_EQ(reg_->RegSetValueExA(scratch_, "s", 0, qx::REG_SZ,
                                   reinterpret_cast<const uint8_t*>("abc"), 4),
              qx::S_OK);
    uint8_t wide[16];
    uint32_t wideLength = sizeof(wide);
    ASSERT_EQ(reg_->RegQueryValueExW(scratch_, u"s", nullptr, nullptr, wide, &wideLength),
              qx::S_OK);
    EXPECT_EQ(wideLength, 8u);
    // A count of 4 brings the terminator into the comparison, so a string stored without it would
    // fail.
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(wide), 4), std::u16string(u"abc", 4));
    uint8_t narrow[16];
    std::memset(narrow, '#', sizeof(narrow));
    uint32_t length = 16, type = UNTOUCHED;
    ASSERT_EQ(reg_->RegQueryValueExA(scratch_, "s", nullptr, &type, narrow, &length), qx::S_OK);
    EXPECT_EQ(type, qx::REG_SZ);
    EXPECT_EQ(length, 4u);
    // The fifth byte still holds its mark, which shows that nothing is written past the reported
    // length.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(narrow), 5), std::string("abc\0#", 5));
}

// Leaving out both the name and its length is allowed, unlike giving a buffer without a length.
// The remaining outputs must still be filled.
TEST_F(Registry, Registry_EnumKeyAWithOnlyAClassBufferProceeds) {
    reg_->RegCloseKey(Create(u"k", u"cls"));
    char className[8];
    uint32_t classLength = 8;
    EXPECT_EQ(reg_->RegEnumKeyExA(scratch_, 0, nullptr, nullptr, nullptr, className, &classLength,
                                  nullptr),
              qx::S_OK);
    EXPECT_STREQ(className, "cls");
    uint32_t type = UNTOUCHED, dataLength = 8;
    uint8_t data[8] = {};
    SetString(scratch_, u"v", u"x");
    EXPECT_EQ(reg_->RegEnumValueA(scratch_, 0, nullptr, nullptr, nullptr, &type, data, &dataLength),
              qx::S_OK);
    EXPECT_EQ(type, qx::REG_SZ);
    // The value is stored as two wide characters, 4 bytes; the narrow form reports the converted
    // size, 'x' and its NUL.
    EXPECT_EQ(dataLength, 2u);
    EXPECT_STREQ(reinterpret_cast<char*>(data), "x");
}

// "é" takes one byte in the Windows code page of Wine's prefix and two in
// UTF-8, Linux's multibyte form: four of them fit a five-character wide
// buffer either way, and a five-byte narrow one only in the former.
TEST_F(Registry, Registry_NarrowNameThatDoesNotFitIsMoreDataNeverCut) {
    reg_->RegCloseKey(Create(u"\u00E9\u00E9\u00E9\u00E9"));
#if defined(_WIN32)
    // Four characters of one byte and the terminator: 4 * 1 + 1.
    const uint32_t needed = 5;
#else
    // Four characters of two bytes and the terminator: 4 * 2 + 1.
    const uint32_t needed = 9;
#endif
    char name[16];
    std::memset(name, '#', sizeof(name));
    // Enough for the name in characters, but for its bytes only where each character takes one.
    uint32_t length = 5;
    const qx::HRESULT result =
        reg_->RegEnumKeyExA(scratch_, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(result, needed <= 5 ? qx::S_OK : qx::HR_MORE_DATA);
    // This count includes the terminator, unlike the length from the wide enumeration, so the
    // caller can use it directly as the next capacity.
    EXPECT_EQ(length, needed);
    // When the name fits, its last byte must be the NUL; when it does not, the first byte must
    // still hold the mark, so no partial name was written.
    EXPECT_EQ(name[needed <= 5 ? needed - 1 : 0], needed <= 5 ? '\0' : '#');
}

// A huge capacity and a zero one must not be confused: the first is refused outright, while the
// second is an ordinary buffer that is too small.
TEST_F(Registry, Registry_CapacitiesThatWouldWrapAreRefused) {
    SetString(scratch_, u"s", u"text");
    uint8_t data[16];
    // Doubled for wide characters, this is 0x100000002, which 32 bits would cut to 2.
    uint32_t length = 0x80000001u;
    EXPECT_EQ(reg_->RegQueryValueExA(scratch_, u8"s", nullptr, nullptr, data, &length),
              qx::E_OUTOFMEMORY);
    length = 0;
    EXPECT_EQ(reg_->RegQueryValueExA(scratch_, "s", nullptr, nullptr, data, &length),
              qx::HR_MORE_DATA);
    reg_->RegCloseKey(Create(u"k"));
    char16_t name[4] = {u'#'};
    uint32_t nameLength = 0;
    EXPECT_EQ(
        reg_->RegEnumKeyExW(scratch_, 0, name, &nameLength, nullptr, nullptr, nullptr, nullptr),
        qx::HR_MORE_DATA);
    // Even with no capacity the length of "k" is reported, without its terminator, and the buffer
    // keeps its mark.
    EXPECT_EQ(nameLength, 1u);
    EXPECT_EQ(name[0], u'#');
}

}  // namespace
}  // namespace qxtest
