// Keys, roots, the current user and whole-tree deletion through the shipped
// NativeRegistry, the same on both builds.
#include <string.h>

#include <string>
#include <vector>

#include "registry/registry_fixture.h"

namespace qxtest {
namespace {

// Win32 error 6 is ERROR_INVALID_HANDLE. The tests expect it both for a handle already closed and
// for an attempt to close a predefined root.
constexpr qx::HRESULT HR_INVALID_HANDLE = qx::HResultFromWin32(6);

// The low four bits of 0x80000012 are 2, the same as those of HKEY_LOCAL_MACHINE (0x80000002), so
// both values must lead to one root and one scratch key.
TEST_F(Registry, Registry_PredefinedValueSelectsSlotByLowFourBitsOnly) {
    qx::RegistryKeyHandle viaAlias = 0;
    ASSERT_EQ(reg_->RegOpenKeyExW(0x80000012u, Under().c_str(), 0, qx::KEY_READ, &viaAlias),
              qx::S_OK);
    // Neither starting value is the expected 1, so a count that the call leaves unwritten fails
    // the checks below.
    uint32_t subKeysAlias = 99, subKeysPlain = 98;
    // Made through scratch_ after the alias handle was opened: viaAlias can count it only if both
    // handles stand for the same key.
    Create(u"child");
    EXPECT_EQ(reg_->RegQueryInfoKeyW(viaAlias, nullptr, nullptr, nullptr, &subKeysAlias, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              qx::S_OK);
    EXPECT_EQ(reg_->RegQueryInfoKeyW(scratch_, nullptr, nullptr, nullptr, &subKeysPlain, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              qx::S_OK);
    EXPECT_EQ(subKeysAlias, 1u);
    EXPECT_EQ(subKeysPlain, 1u);
    reg_->RegCloseKey(viaAlias);
}

// Two refusals are told apart. HKEY_CURRENT_USER is a known root with nothing bound until
// SelectCurrentUser succeeds, which gives E_UNEXPECTED; a value that selects no root at all gives
// E_INVALIDARG.
TEST_F(Registry, Registry_UnboundAndUnknownRootsAreRefusedWithoutOpening) {
    qx::RegistryKeyHandle key = 0;
    EXPECT_EQ(reg_->RegOpenKeyExW(qx::HKEY_CURRENT_USER, nullptr, 0, qx::KEY_READ, &key),
              qx::E_UNEXPECTED);
    // The low four bits are 4, 15 and 7. The last value has further bits set above them, which
    // must not turn it into a usable root.
    for (uint32_t root : {0x80000004u, 0x8000000Fu, 0x8FFFFFF7u})
        EXPECT_EQ(reg_->RegOpenKeyExW(root, nullptr, 0, qx::KEY_READ, &key), qx::E_INVALIDARG)
            << std::hex << root;
    // The same variable went through all four refused opens, so zero here shows that none of them
    // stored a handle.
    EXPECT_EQ(key, 0u);
}

// A root belongs to the registry object and not to the caller. The close must report an invalid
// handle and leave the root usable, which the open below it then proves.
TEST_F(Registry, Registry_ClosingAPredefinedRootFailsAndKeepsItOpen) {
    EXPECT_EQ(reg_->RegCloseKey(qx::HKEY_LOCAL_MACHINE), HR_INVALID_HANDLE);
    qx::RegistryKeyHandle key = 0;
    EXPECT_EQ(reg_->RegOpenKeyExW(qx::HKEY_LOCAL_MACHINE, Under().c_str(), 0, qx::KEY_READ, &key),
              qx::S_OK);
    reg_->RegCloseKey(key);
}

// Both roots answer a query without having been opened by the caller first. The second call
// overwrites the count, so the check at the end is about HKEY_USERS alone; the tests that select
// user 0 depend on at least one key being there.
TEST_F(Registry, Registry_ClassesRootAndUsersRootOpen) {
    uint32_t subKeys = 0;
    EXPECT_EQ(reg_->RegQueryInfoKeyW(qx::HKEY_CLASSES_ROOT, nullptr, nullptr, nullptr, &subKeys,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              qx::S_OK);
    EXPECT_EQ(reg_->RegQueryInfoKeyW(qx::HKEY_USERS, nullptr, nullptr, nullptr, &subKeys, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              qx::S_OK);
    EXPECT_GE(subKeys, 1u);
}

// The current user is the first key below HKEY_USERS: a key made below one
// is found below the other.
TEST_F(Registry, Registry_SelectedUserIsTheIndexedKeyBelowUsers) {
    // A key name has at most 255 characters, so 256 leaves room for the terminator.
    char16_t first[256];
    uint32_t length = 256;
    ASSERT_EQ(
        reg_->RegEnumKeyExW(qx::HKEY_USERS, 0, first, &length, nullptr, nullptr, nullptr, nullptr),
        qx::S_OK);
    // Index 0 is the index enumerated above, so HKEY_CURRENT_USER should now stand for the key
    // whose name is in first.
    ASSERT_EQ(reg_->SelectCurrentUser(0), qx::S_OK);
    ASSERT_EQ(reg_->SelectCurrentUser(0), qx::S_OK);  // the same index again keeps the binding
    qx::RegistryKeyHandle made = 0, found = 0;
    ASSERT_EQ(
        reg_->RegCreateKeyExW(qx::HKEY_CURRENT_USER, scratchName_.c_str(), 0, nullptr,
                              qx::REG_OPTION_VOLATILE, qx::KEY_ALL_ACCESS, nullptr, &made, nullptr),
        qx::S_OK);
    // The enumeration replaced length with the name's length without its terminator, so exactly
    // the name is taken and no NUL lands in the middle of the path.
    const std::u16string viaUsers = std::u16string(first, length) + u"\\" + scratchName_;
    EXPECT_EQ(reg_->RegOpenKeyExW(qx::HKEY_USERS, viaUsers.c_str(), 0, qx::KEY_READ, &found),
              qx::S_OK);
    reg_->RegCloseKey(found);
    reg_->RegCloseKey(made);
    // This key lies outside HKEY_LOCAL_MACHINE, where TearDown deletes the scratch tree, so the
    // test has to remove it itself.
    EXPECT_EQ(reg_->RegDeleteKeyW(qx::HKEY_CURRENT_USER, scratchName_.c_str()), qx::S_OK);
}

// A failed selection must drop the earlier binding and also forget its index. If index 0 were
// still remembered as the current one, the last selection could be taken for a repeat and return
// with the root still unbound.
TEST_F(Registry, Registry_FailedSelectionUnbindsAndTheOldIndexBindsAgain) {
    ASSERT_EQ(reg_->SelectCurrentUser(0), qx::S_OK);
    // 5000 lies far past the last key below HKEY_USERS, so the enumeration behind the selection
    // runs out of items.
    EXPECT_EQ(reg_->SelectCurrentUser(5000), qx::HR_NO_MORE_ITEMS);
    qx::RegistryKeyHandle key = 0;
    EXPECT_EQ(reg_->RegOpenKeyExW(qx::HKEY_CURRENT_USER, nullptr, 0, qx::KEY_READ, &key),
              qx::E_UNEXPECTED);
    ASSERT_EQ(reg_->SelectCurrentUser(0), qx::S_OK);
    EXPECT_EQ(reg_->RegOpenKeyExW(qx::HKEY_CURRENT_USER, nullptr, 0, qx::KEY_READ, &key), qx::S_OK);
    reg_->RegCloseKey(key);
}

// The same call runs twice. The first round makes the key, and closing its handle does not remove
// it, so the second round finds it and must report the other disposition.
TEST_F(Registry, Registry_CreateReportsNewThenExisting) {
    uint32_t disposition = 0;
    qx::RegistryKeyHandle key = 0;
    for (uint32_t expected : {qx::REG_CREATED_NEW_KEY, qx::REG_OPENED_EXISTING_KEY}) {
        ASSERT_EQ(reg_->RegCreateKeyExW(scratch_, u"k", 0, nullptr, qx::REG_OPTION_VOLATILE,
                                        qx::KEY_ALL_ACCESS, nullptr, &key, &disposition),
                  qx::S_OK);
        EXPECT_EQ(disposition, expected);
        reg_->RegCloseKey(key);
    }
}

// Opening and deleting agree on the result for a name that does not exist.
TEST_F(Registry, Registry_MissingKeyIsFileNotFound) {
    qx::RegistryKeyHandle key = 0;
    EXPECT_EQ(reg_->RegOpenKeyExW(scratch_, u"absent", 0, qx::KEY_READ, &key),
              qx::HR_FILE_NOT_FOUND);
    EXPECT_EQ(reg_->RegDeleteKeyW(scratch_, u"absent"), qx::HR_FILE_NOT_FOUND);
}

// The open swaps the case of each letter, with pairs from Latin-1 (Ä), Cyrillic (Ж) and Latin
// Extended-A (ā), so folding ASCII alone would not find the key. Enumeration must still give the
// spelling used at creation.
TEST_F(Registry, Registry_NamesMatchIgnoringCaseAcrossTheBmpAndKeepTheirCase) {
    reg_->RegCloseKey(Create(u"\u00C4rger-\u0416\u0101"));  // Ärger-Жā
    qx::RegistryKeyHandle key = 0;
    EXPECT_EQ(reg_->RegOpenKeyExW(scratch_, u"\u00E4RGER-\u0436\u0100", 0, qx::KEY_READ, &key),
              qx::S_OK);
    reg_->RegCloseKey(key);
    EXPECT_EQ(JoinSubKeys(reg_, scratch_), u"\u00C4rger-\u0416\u0101");
}

TEST_F(Registry, Registry_SubKeysEnumerateSortedByUpperCasedName) {
    // Created in an order that matches neither expected result, so an enumeration in creation
    // order would fail.
    for (const char16_t* name : {u"b", u"_x", u"A", u"c", u"Ab"}) reg_->RegCloseKey(Create(name));
#if defined(_WIN32)
    // Wine orders by lower-cased names, which puts "_" before the letters;
    // Windows and the library's own layer order by upper-cased names.
    EXPECT_EQ(JoinSubKeys(reg_, scratch_), u"_x,A,Ab,b,c");
#else
    // Upper-cased, the names compare as A, AB, B, C and _X. The underscore (0x5F) comes after Z
    // (0x5A), which puts _x last.
    EXPECT_EQ(JoinSubKeys(reg_, scratch_), u"A,Ab,b,c,_x");
#endif
}

// RegDeleteKeyW removes a single key and refuses one that has subkeys; removing a whole tree is
// the work of DeleteKeyTreeW. The listing confirms that the refused call left the parent in place.
TEST_F(Registry, Registry_KeyWithSubKeysIsNotDeleted) {
    reg_->RegCloseKey(Create(u"parent"));
    reg_->RegCloseKey(Create(u"parent\\child"));
    EXPECT_EQ(reg_->RegDeleteKeyW(scratch_, u"parent"), qx::E_ACCESSDENIED);
    EXPECT_EQ(JoinSubKeys(reg_, scratch_), u"parent");
}

// Deleting by name works while another handle to the key is open. That handle then answers changes
// and queries with HR_KEY_DELETED, not as an invalid handle, and its owner still has to close it,
// which succeeds.
TEST_F(Registry, Registry_DeletedKeyRefusesItsOtherHandles) {
    const qx::RegistryKeyHandle other = Create(u"doomed");
    EXPECT_EQ(reg_->RegDeleteKeyW(scratch_, u"doomed"), qx::S_OK);
    // The four bytes are the little-endian DWORD 1, valid data for the type, so the refusal can
    // come only from the deleted key.
    EXPECT_EQ(reg_->RegSetValueExW(other, u"v", 0, qx::REG_DWORD,
                                   reinterpret_cast<const uint8_t*>("\1\0\0\0"), 4),
              qx::HR_KEY_DELETED);
    uint32_t values = 0;
    EXPECT_EQ(reg_->RegQueryInfoKeyW(other, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     &values, nullptr, nullptr, nullptr, nullptr),
              qx::HR_KEY_DELETED);
    EXPECT_EQ(reg_->RegCloseKey(other), qx::S_OK);
}

// Unlike the handle of a deleted key, a closed one is unknown altogether: a second close and a
// query both give the invalid-handle result. The test opens nothing in between, so the old value
// is not handed out again before it is tried.
TEST_F(Registry, Registry_ClosedHandleIsRefused) {
    const qx::RegistryKeyHandle key = Create(u"k");
    ASSERT_EQ(reg_->RegCloseKey(key), qx::S_OK);
    EXPECT_EQ(reg_->RegCloseKey(key), HR_INVALID_HANDLE);
    uint32_t values = 0;
    EXPECT_EQ(reg_->RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     &values, nullptr, nullptr, nullptr, nullptr),
              HR_INVALID_HANDLE);
}

// A slot of a handle table reused more than 32,767 times must not hand out a
// value with the top bit set, which the registry reads as a predefined root.
TEST_F(Registry, Registry_KeyHandlesNeverLookLikePredefinedRoots) {
    // Each round closes its handle before the next open, which lets one slot be reused throughout;
    // 33,000 rounds go just past the 32,767 mark.
    for (uint32_t i = 0; i < 33000; ++i) {
        qx::RegistryKeyHandle key = 0;
        ASSERT_EQ(reg_->RegOpenKeyExW(scratch_, nullptr, 0, qx::KEY_READ, &key), qx::S_OK);
        // The mask keeps the top four bits, so the check catches the whole range 0x80000000 to
        // 0x8FFFFFFF. On failure the round number is printed.
        ASSERT_NE(key & 0xF0000000u, 0x80000000u) << i;
        ASSERT_EQ(reg_->RegCloseKey(key), qx::S_OK);
    }
}

// Rights belong to the handle, not to the key: scratch_ has full access, while two further handles
// to the same key are refused what they did not ask for.
TEST_F(Registry, Registry_KeyOpenedForReadingRefusesChanges) {
    reg_->RegCloseKey(Create(u"k"));
    // The value has to exist, or the deletion through the reader could fail for want of the value
    // instead of the right.
    SetString(scratch_, u"kept", u"x");
    qx::RegistryKeyHandle reader = 0;
    ASSERT_EQ(reg_->RegOpenKeyExW(scratch_, nullptr, 0, qx::KEY_READ, &reader), qx::S_OK);
    EXPECT_EQ(reg_->RegSetValueExW(reader, u"v", 0, qx::REG_BINARY,
                                   reinterpret_cast<const uint8_t*>("ab"), 2),
              qx::E_ACCESSDENIED);
    EXPECT_EQ(reg_->RegDeleteValueW(reader, u"kept"), qx::E_ACCESSDENIED);
    qx::RegistryKeyHandle writer = 0;
    // KEY_SET_VALUE alone leaves out the right to query, which the counts below depend on.
    ASSERT_EQ(reg_->RegOpenKeyExW(scratch_, nullptr, 0, qx::KEY_SET_VALUE, &writer), qx::S_OK);
    uint32_t subKeys = 0;
#if defined(_WIN32)
    // Wine answers a key's counts without the query right; Windows and the
    // library's own layer ask for it.
    const qx::HRESULT countsWithoutQueryRight = qx::S_OK;
#else
    const qx::HRESULT countsWithoutQueryRight = qx::E_ACCESSDENIED;
#endif
    EXPECT_EQ(reg_->RegQueryInfoKeyW(writer, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr),
              countsWithoutQueryRight);
    reg_->RegCloseKey(writer);
    reg_->RegCloseKey(reader);
}

// One shape of tree to delete. The name becomes part of the test's name, so it must keep to
// letters, digits and underscores.
struct TreeCase {
    const char* name;
    std::vector<std::u16string> keys;  // below "tree", parents first
};

class DeleteKeyTree : public Registry, public ::testing::WithParamInterface<TreeCase> {};

// Builds the shape below "tree" beside an unrelated key, deletes "tree" and expects the other key
// to remain. With an empty list the loop does nothing, and "tree" itself is the leaf to delete.
TEST_P(DeleteKeyTree, Registry_DeleteKeyTreeRemovesTheWholeTree) {
    reg_->RegCloseKey(Create(u"tree"));
    reg_->RegCloseKey(Create(u"sibling"));
    for (const std::u16string& key : GetParam().keys) {
        const qx::RegistryKeyHandle made = Create(u"tree\\" + key);
        // A value in each key makes sure that deletion copes with keys that hold data as well as
        // with empty ones.
        SetString(made, u"v", key);
        reg_->RegCloseKey(made);
    }
    EXPECT_EQ(ex_->DeleteKeyTreeW(scratch_, u"tree"), qx::S_OK);
    EXPECT_EQ(JoinSubKeys(reg_, scratch_), u"sibling");
}

// Names k00 to k99: for i = 42 the digits are 42 / 10 = 4 and 42 % 10 = 2, giving k42. Removing a
// child moves later ones to lower indices, so a deletion that counted upwards while deleting would
// skip some of the hundred.
std::vector<std::u16string> Hundred() {
    std::vector<std::u16string> keys;
    for (char16_t i = 0; i < 100; ++i)
        keys.push_back(u"k" + std::u16string(1, static_cast<char16_t>(u'0' + i / 10)) +
                       std::u16string(1, static_cast<char16_t>(u'0' + i % 10)));
    return keys;
}

// The shapes cover no subkeys, one level, a branching tree three levels deep, and many siblings.
// The last argument names each instance after its case instead of its index.
INSTANTIATE_TEST_SUITE_P(
    Shapes, DeleteKeyTree,
    ::testing::Values(TreeCase{"Leaf", {}}, TreeCase{"TwoChildren", {u"a", u"b"}},
                      TreeCase{"ThreeLevels", {u"a", u"a\\b", u"a\\b\\c", u"a\\d", u"e"}},
                      TreeCase{"HundredChildren", Hundred()}),
    [](const ::testing::TestParamInfo<TreeCase>& test) { return test.param.name; });

// The narrow form must accept a key without subkeys, and must report a missing key on the second
// call instead of treating it as already done.
TEST_F(Registry, Registry_DeleteKeyTreeAOfALeafIsOk) {
    reg_->RegCloseKey(Create(u"leaf"));
    EXPECT_EQ(ex_->DeleteKeyTreeA(scratch_, "leaf"), qx::S_OK);
    EXPECT_EQ(JoinSubKeys(reg_, scratch_), u"");
    EXPECT_EQ(ex_->DeleteKeyTreeA(scratch_, "leaf"), qx::HR_FILE_NOT_FOUND);
}

}  // namespace
// Making a subkey and opening one go through the same call but need different rights on the
// parent: the create right matters only when the subkey does not exist yet.
TEST_F(Registry, Registry_KeyOpenedWithoutCreateRightRefusesNewSubKeysButOpensOldOnes) {
    reg_->RegCloseKey(Create(u"old"));
    qx::RegistryKeyHandle parent = 0;
    // KEY_READ with KEY_SET_VALUE allows reading and setting values but leaves out
    // KEY_CREATE_SUB_KEY.
    ASSERT_EQ(reg_->RegOpenKeyExW(scratch_, nullptr, 0, qx::KEY_READ | qx::KEY_SET_VALUE, &parent),
              qx::S_OK);
    qx::RegistryKeyHandle child = 0;
#if defined(_WIN32)
    // Wine creates the subkey whatever rights the parent's handle holds;
    // Windows and the library's own layer ask for the right to create it.
    EXPECT_EQ(reg_->RegCreateKeyExW(parent, u"new", 0, nullptr, qx::REG_OPTION_VOLATILE,
                                    qx::KEY_ALL_ACCESS, nullptr, &child, nullptr),
              qx::S_OK);
    reg_->RegCloseKey(child);
#else
    EXPECT_EQ(reg_->RegCreateKeyExW(parent, u"new", 0, nullptr, qx::REG_OPTION_VOLATILE,
                                    qx::KEY_ALL_ACCESS, nullptr, &child, nullptr),
              qx::E_ACCESSDENIED);
    // Looked up through the scratch handle, which has full access, so a missing key means that the
    // refused call created nothing.
    EXPECT_EQ(reg_->RegOpenKeyExW(scratch_, u"new", 0, qx::KEY_READ, &child),
              qx::HR_FILE_NOT_FOUND);
#endif
    uint32_t disposition = 0;
    ASSERT_EQ(reg_->RegCreateKeyExW(parent, u"old", 0, nullptr, qx::REG_OPTION_VOLATILE,
                                    qx::KEY_READ, nullptr, &child, &disposition),
              qx::S_OK);
    // The disposition shows that the call took the path for an existing key, which is why the
    // parent's missing right did not matter.
    EXPECT_EQ(disposition, qx::REG_OPENED_EXISTING_KEY);
    reg_->RegCloseKey(child);
    reg_->RegCloseKey(parent);
}

// RegQueryInfoKeyA over a key with a class of 8 characters, two subkeys (the
// longest of 5 characters, one with a class of 3) and two values (the longest
// name of 8 characters, the largest data of 10 bytes).
class QueryInfoKeyA : public Registry {
protected:
    void SetUp() override {
        Registry::SetUp();
        key_ = Create(u"info", u"TheClass");
        qx::RegistryKeyHandle sub = 0;
        for (const char16_t* name : {u"ab", u"abcde"}) {
            // name[2] is the terminator of "ab", which therefore gets the class "cls"; in "abcde"
            // it is 'c', so that key gets none. The longest name and the longest class thus come
            // from different subkeys.
            ASSERT_EQ(reg_->RegCreateKeyExW(key_, name, 0, name[2] ? nullptr : u"cls",
                                            qx::REG_OPTION_VOLATILE, qx::KEY_ALL_ACCESS, nullptr,
                                            &sub, nullptr),
                      qx::S_OK);
            reg_->RegCloseKey(sub);
        }
        // The one-character name carries the ten bytes and the eight-character name only three, so
        // the name maximum and the data maximum must be worked out separately.
        SetBytes(key_, u"v", qx::REG_BINARY, std::string(10, 'x'));
        SetBytes(key_, u"longname", qx::REG_BINARY, "abc");
    }
    void TearDown() override {
        // Has to come before the base TearDown, which releases the registry object this call goes
        // through.
        reg_->RegCloseKey(key_);
        Registry::TearDown();
    }
    qx::RegistryKeyHandle key_ = 0;
};

// Name and class maxima count a terminator: 5 + 1 = 6, 3 + 1 = 4 and 8 + 1 = 9. The data maximum
// is the plain byte count, 10.
TEST_F(QueryInfoKeyA, Registry_QueryInfoKeyAReportsCountsAndLongestLengths) {
    uint32_t subKeys = 0, maxSubKey = 0, maxClass = 0, values = 0, maxValueName = 0, maxValue = 0;
    qx::FileTime written = {};
    ASSERT_EQ(
        reg_->RegQueryInfoKeyA(key_, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, &maxClass,
                               &values, &maxValueName, &maxValue, nullptr, &written),
        qx::S_OK);
    EXPECT_EQ(subKeys, 2u);
    EXPECT_EQ(maxSubKey, 6u);  // the NUL counted
    EXPECT_EQ(maxClass, 4u);
    EXPECT_EQ(values, 2u);
    EXPECT_EQ(maxValueName, 9u);
    EXPECT_EQ(maxValue, 10u);
    // The time started as zero, so a bit set in either half shows that it was filled in.
    EXPECT_NE(written.low | written.high, 0u);
}

// One way of passing the class buffer of "TheClass", which needs 8 characters and a terminator,
// with the state expected after the call.
struct ClassCase {
    const char* name;
    // When false, a null buffer is passed but the length pointer is still given.
    bool buffer;
    uint32_t capacity;
    qx::HRESULT result;
    uint32_t length;     // the class length afterwards
    const char* copied;  // the buffer afterwards
};

class QueryInfoKeyAClass : public QueryInfoKeyA, public ::testing::WithParamInterface<ClassCase> {};

// A capacity of 9 holds the class and its terminator and stays 9. A capacity of 8 is too small:
// the buffer is left alone and 8 is reported. Without a buffer the call succeeds and turns 0 into
// 8, the length without the terminator.
TEST_P(QueryInfoKeyAClass, Registry_QueryInfoKeyAClassLengthConventions) {
    const ClassCase& c = GetParam();
    char buffer[16];
    // Fifteen marks and a final NUL make the buffer a valid string even if the call writes
    // nothing, so it can be compared with the fifteen marks in the table.
    memset(buffer, '#', sizeof buffer);
    buffer[sizeof buffer - 1] = 0;
    uint32_t length = c.capacity, subKeys = 0, values = 0;
    EXPECT_EQ(reg_->RegQueryInfoKeyA(key_, c.buffer ? buffer : nullptr, &length, nullptr, &subKeys,
                                     nullptr, nullptr, &values, nullptr, nullptr, nullptr, nullptr),
              c.result);
    EXPECT_EQ(length, c.length);
    EXPECT_STREQ(buffer, c.copied);
    EXPECT_EQ(subKeys, 2u);  // stored on ERROR_MORE_DATA too
    EXPECT_EQ(values, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, QueryInfoKeyAClass,
    ::testing::Values(ClassCase{"exact", true, 9, qx::S_OK, 9, "TheClass"},
                      ClassCase{"shortByOne", true, 8, qx::HR_MORE_DATA, 8, "###############"},
                      ClassCase{"absent", false, 0, qx::S_OK, 8, "###############"}),
    [](const ::testing::TestParamInfo<ClassCase>& test) { return std::string(test.param.name); });

// The missing length is found before any output is stored, so the subkey count keeps its starting
// value of 7.
TEST_F(QueryInfoKeyA, Registry_QueryInfoKeyAClassBufferWithoutLengthIsInvalid) {
    char buffer[16] = {};
    uint32_t subKeys = 7;
    EXPECT_EQ(reg_->RegQueryInfoKeyA(key_, buffer, nullptr, nullptr, &subKeys, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr),
              qx::E_INVALIDARG);
    EXPECT_EQ(subKeys, 7u);
}

}  // namespace qxtest
