// HiveLoader over the hive list: which entries it mounts, and that unloading
// what was never loaded is harmless.
#include <string>

#include "registry/registry_fixture.h"

namespace qxtest {
namespace {

constexpr char16_t HIVE_LIST[] = u"System\\CurrentControlSet\\Control\\hivelist";

class HiveList : public Registry {
protected:
    void SetUp() override {
        Registry::SetUp();
        loader_ = CreateHiveLoader();
        ASSERT_NE(loader_, nullptr);
        ASSERT_EQ(reg_->RegCreateKeyExW(qx::HKEY_LOCAL_MACHINE, HIVE_LIST, 0, nullptr,
                                        qx::REG_OPTION_VOLATILE, qx::KEY_ALL_ACCESS, nullptr,
                                        &list_, nullptr),
                  qx::S_OK);
    }
    void TearDown() override {
        for (const std::u16string& name : added_) reg_->RegDeleteValueW(list_, name.c_str());
        if (list_) reg_->RegCloseKey(list_);
        if (loader_) loader_->Release();
        Registry::TearDown();
    }
    void AddEntry(const std::u16string& mount, const std::u16string& file) {
        SetString(list_, mount.c_str(), file);
        added_.push_back(mount);
    }

    qx::IHiveLoader* loader_ = nullptr;
    qx::RegistryKeyHandle list_ = 0;
    std::vector<std::u16string> added_;
};

TEST_F(HiveList, HiveLoader_EntriesOtherThanSoftwareAndUsersAreNotLoaded) {
    AddEntry(u"\\Registry\\Machine\\" + scratchName_, u"\\??\\Z:\\nonexistent\\hive");
    // Spelt in another case than the constants: compared exactly, so skipped.
    AddEntry(u"\\REGISTRY\\USER\\" + scratchName_, u"\\??\\Z:\\nonexistent\\hive");
    AddEntry(u"\\Registry\\User\\", u"\\??\\Z:\\nonexistent\\hive");
    EXPECT_EQ(loader_->LoadHives(), qx::S_OK);
}

TEST_F(HiveList, HiveLoader_UnloadWithNothingLoadedIsOk) {
    EXPECT_EQ(loader_->UnloadHives(), qx::S_OK);
    EXPECT_EQ(loader_->UnloadHives(), qx::S_OK);
}

TEST_F(HiveList, HiveLoader_AFailingLoadIsReported) {
    AddEntry(u"\\Registry\\User\\" + scratchName_, u"\\??\\Z:\\nonexistent\\hive");
    EXPECT_TRUE(qx::Failed(loader_->LoadHives()));
}

#if defined(_WIN32)
// Wine asks for the restore privilege, which the library never enables, before
// it looks at the file; natively the library's own layer mounts regf files
// (hive_file_test.cpp).
TEST_F(HiveList, HiveLoader_WineRefusesAMountWithoutTheRestorePrivilege) {
    std::u16string file = u"\\??\\Z:";
    for (const char* c = QX_SOURCE_DIR "/fuzz/seeds/hive/rich.hive"; *c; ++c)
        file += *c == '/' ? u'\\' : static_cast<char16_t>(*c);
    AddEntry(u"\\Registry\\User\\" + scratchName_, file);
    EXPECT_EQ(loader_->LoadHives(), qx::HResultFromWin32(1314));  // ERROR_PRIVILEGE_NOT_HELD
}
#endif

}  // namespace
}  // namespace qxtest
