// Keys, roots, the current user and whole-tree deletion through the shipped
// NativeRegistry, the same on both builds.
#include <string>
#include <vector>

#include "registry/registry_fixture.h"

namespace qxtest {
namespace {

constexpr qx::HRESULT HR_INVALID_HANDLE = qx::HResultFromWin32(6);

TEST_F(Registry, Registry_PredefinedValueSelectsSlotByLowFourBitsOnly) {
    qx::RegistryKeyHandle viaAlias = 0;
    ASSERT_EQ(reg_->RegOpenKeyExW(0x80000012u, Under().c_str(), 0, qx::KEY_READ, &viaAlias),
              qx::S_OK);
    uint32_t subKeysAlias = 99, subKeysPlain = 98;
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

TEST_F(Registry, Registry_UnboundAndUnknownRootsAreRefusedWithoutOpening) {
    qx::RegistryKeyHandle key = 0;
    EXPECT_EQ(reg_->RegOpenKeyExW(qx::HKEY_CURRENT_USER, nullptr, 0, qx::KEY_READ, &key),
              qx::E_UNEXPECTED);
    for (uint32_t root : {0x80000004u, 0x8000000Fu, 0x8FFFFFF7u})
        EXPECT_EQ(reg_->RegOpenKeyExW(root, nullptr, 0, qx::KEY_READ, &key), qx::E_INVALIDARG)
            << std::hex << root;
    EXPECT_EQ(key, 0u);
}

TEST_F(Registry, Registry_ClosingAPredefinedRootFailsAndKeepsItOpen) {
    EXPECT_EQ(reg_->RegCloseKey(qx::HKEY_LOCAL_MACHINE), HR_INVALID_HANDLE);
    qx::RegistryKeyHandle key = 0;
    EXPECT_EQ(reg_->RegOpenKeyExW(qx::HKEY_LOCAL_MACHINE, Under().c_str(), 0, qx::KEY_READ, &key),
              qx::S_OK);
    reg_->RegCloseKey(key);
}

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
    char16_t first[256];
    uint32_t length = 256;
    ASSERT_EQ(
        reg_->RegEnumKeyExW(qx::HKEY_USERS, 0, first, &length, nullptr, nullptr, nullptr, nullptr),
        qx::S_OK);
    ASSERT_EQ(reg_->SelectCurrentUser(0), qx::S_OK);
    ASSERT_EQ(reg_->SelectCurrentUser(0), qx::S_OK);  // the same index again keeps the binding
    qx::RegistryKeyHandle made = 0, found = 0;
    ASSERT_EQ(
        reg_->RegCreateKeyExW(qx::HKEY_CURRENT_USER, scratchName_.c_str(), 0, nullptr,
                              qx::REG_OPTION_VOLATILE, qx::KEY_ALL_ACCESS, nullptr, &made, nullptr),
        qx::S_OK);
    const std::u16string viaUsers = std::u16string(first, length) + u"\\" + scratchName_;
    EXPECT_EQ(reg_->RegOpenKeyExW(qx::HKEY_USERS, viaUsers.c_str(), 0, qx::KEY_READ, &found),
              qx::S_OK);
    reg_->RegCloseKey(found);
    reg_->RegCloseKey(made);
    EXPECT_EQ(reg_->RegDeleteKeyW(qx::HKEY_CURRENT_USER, scratchName_.c_str()), qx::S_OK);
}

TEST_F(Registry, Registry_FailedSelectionUnbindsAndTheOldIndexBindsAgain) {
    ASSERT_EQ(reg_->SelectCurrentUser(0), qx::S_OK);
    EXPECT_EQ(reg_->SelectCurrentUser(5000), qx::HR_NO_MORE_ITEMS);
    qx::RegistryKeyHandle key = 0;
    EXPECT_EQ(reg_->RegOpenKeyExW(qx::HKEY_CURRENT_USER, nullptr, 0, qx::KEY_READ, &key),
              qx::E_UNEXPECTED);
    ASSERT_EQ(reg_->SelectCurrentUser(0), qx::S_OK);
    EXPECT_EQ(reg_->RegOpenKeyExW(qx::HKEY_CURRENT_USER, nullptr, 0, qx::KEY_READ, &key), qx::S_OK);
    reg_->RegCloseKey(key);
}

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

TEST_F(Registry, Registry_MissingKeyIsFileNotFound) {
    qx::RegistryKeyHandle key = 0;
    EXPECT_EQ(reg_->RegOpenKeyExW(scratch_, u"absent", 0, qx::KEY_READ, &key),
              qx::HR_FILE_NOT_FOUND);
    EXPECT_EQ(reg_->RegDeleteKeyW(scratch_, u"absent"), qx::HR_FILE_NOT_FOUND);
}

TEST_F(Registry, Registry_NamesMatchIgnoringCaseAcrossTheBmpAndKeepTheirCase) {
    reg_->RegCloseKey(Create(u"\u00C4rger-\u0416\u0101"));  // Ärger-Жā
    qx::RegistryKeyHandle key = 0;
    EXPECT_EQ(reg_->RegOpenKeyExW(scratch_, u"\u00E4RGER-\u0436\u0100", 0, qx::KEY_READ, &key),
              qx::S_OK);
    reg_->RegCloseKey(key);
    EXPECT_EQ(JoinSubKeys(reg_, scratch_), u"\u00C4rger-\u0416\u0101");
}

TEST_F(Registry, Registry_SubKeysEnumerateSortedByUpperCasedName) {
    for (const char16_t* name : {u"b", u"_x", u"A", u"c", u"Ab"}) reg_->RegCloseKey(Create(name));
#if defined(_WIN32)
    // Wine orders by lower-cased names, which puts "_" before the letters;
    // Windows and the library's own layer order by upper-cased names.
    EXPECT_EQ(JoinSubKeys(reg_, scratch_), u"_x,A,Ab,b,c");
#else
    EXPECT_EQ(JoinSubKeys(reg_, scratch_), u"A,Ab,b,c,_x");
#endif
}

TEST_F(Registry, Registry_KeyWithSubKeysIsNotDeleted) {
    reg_->RegCloseKey(Create(u"parent"));
    reg_->RegCloseKey(Create(u"parent\\child"));
    EXPECT_EQ(reg_->RegDeleteKeyW(scratch_, u"parent"), qx::E_ACCESSDENIED);
    EXPECT_EQ(JoinSubKeys(reg_, scratch_), u"parent");
}

TEST_F(Registry, Registry_DeletedKeyRefusesItsOtherHandles) {
    const qx::RegistryKeyHandle other = Create(u"doomed");
    EXPECT_EQ(reg_->RegDeleteKeyW(scratch_, u"doomed"), qx::S_OK);
    EXPECT_EQ(reg_->RegSetValueExW(other, u"v", 0, qx::REG_DWORD,
                                   reinterpret_cast<const uint8_t*>("\1\0\0\0"), 4),
              qx::HR_KEY_DELETED);
    uint32_t values = 0;
    EXPECT_EQ(reg_->RegQueryInfoKeyW(other, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     &values, nullptr, nullptr, nullptr, nullptr),
              qx::HR_KEY_DELETED);
    EXPECT_EQ(reg_->RegCloseKey(other), qx::S_OK);
}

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
    for (uint32_t i = 0; i < 33000; ++i) {
        qx::RegistryKeyHandle key = 0;
        ASSERT_EQ(reg_->RegOpenKeyExW(scratch_, nullptr, 0, qx::KEY_READ, &key), qx::S_OK);
        ASSERT_NE(key & 0xF0000000u, 0x80000000u) << i;
        ASSERT_EQ(reg_->RegCloseKey(key), qx::S_OK);
    }
}

TEST_F(Registry, Registry_KeyOpenedForReadingRefusesChanges) {
    reg_->RegCloseKey(Create(u"k"));
    SetString(scratch_, u"kept", u"x");
    qx::RegistryKeyHandle reader = 0;
    ASSERT_EQ(reg_->RegOpenKeyExW(scratch_, nullptr, 0, qx::KEY_READ, &reader), qx::S_OK);
    EXPECT_EQ(reg_->RegSetValueExW(reader, u"v", 0, qx::REG_BINARY,
                                   reinterpret_cast<const uint8_t*>("ab"), 2),
              qx::E_ACCESSDENIED);
    EXPECT_EQ(reg_->RegDeleteValueW(reader, u"kept"), qx::E_ACCESSDENIED);
    qx::RegistryKeyHandle writer = 0;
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

struct TreeCase {
    const char* name;
    std::vector<std::u16string> keys;  // below "tree", parents first
};

class DeleteKeyTree : public Registry, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(DeleteKeyTree, Registry_DeleteKeyTreeRemovesTheWholeTree) {
    reg_->RegCloseKey(Create(u"tree"));
    reg_->RegCloseKey(Create(u"sibling"));
    for (const std::u16string& key : GetParam().keys) {
        const qx::RegistryKeyHandle made = Create(u"tree\\" + key);
        SetString(made, u"v", key);
        reg_->RegCloseKey(made);
    }
    EXPECT_EQ(ex_->DeleteKeyTreeW(scratch_, u"tree"), qx::S_OK);
    EXPECT_EQ(JoinSubKeys(reg_, scratch_), u"sibling");
}

std::vector<std::u16string> Hundred() {
    std::vector<std::u16string> keys;
    for (int i = 0; i < 100; ++i)
        keys.push_back(u"k" + std::u16string(1, u'0' + i / 10) + std::u16string(1, u'0' + i % 10));
    return keys;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, DeleteKeyTree,
    ::testing::Values(TreeCase{"Leaf", {}}, TreeCase{"TwoChildren", {u"a", u"b"}},
                      TreeCase{"ThreeLevels", {u"a", u"a\\b", u"a\\b\\c", u"a\\d", u"e"}},
                      TreeCase{"HundredChildren", Hundred()}),
    [](const ::testing::TestParamInfo<TreeCase>& info) { return info.param.name; });

TEST_F(Registry, Registry_DeleteKeyTreeAOfALeafIsOk) {
    reg_->RegCloseKey(Create(u"leaf"));
    EXPECT_EQ(ex_->DeleteKeyTreeA(scratch_, "leaf"), qx::S_OK);
    EXPECT_EQ(JoinSubKeys(reg_, scratch_), u"");
    EXPECT_EQ(ex_->DeleteKeyTreeA(scratch_, "leaf"), qx::HR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace qxtest
