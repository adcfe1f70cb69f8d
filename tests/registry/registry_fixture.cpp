/*
 * Gives each test a registry object and a volatile scratch key of its own, and removes both
 * afterwards. SetUp obtains the object from the shipped library's class factory and names the key
 * after the process and the test, so that test processes running side by side keep apart. Create
 * works below that key, while the setters take whichever handle they are given; all three record a
 * failed call without ending the test. TearDown closes the scratch handle, deletes the tree and
 * then releases the interfaces, since the deletion still needs one.
 */
#include "registry/registry_fixture.h"

#include "support/peer_tools.h"

namespace qxtest {

namespace {
// Copies byte by byte without decoding, so the text must be ASCII, as process numbers and test
// names are.
std::u16string Widen(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}
}  // namespace

void Registry::SetUp() {
    qx::IClassFactoryEx* factory = ShippedClassFactory(qx::CLSID_NativeRegistry);
    ASSERT_NE(factory, nullptr);
    ASSERT_EQ(factory->CreateInstanceEx(nullptr, nullptr, qx::IID_IRegistry,
                                        reinterpret_cast<void**>(&reg_)),
              qx::S_OK);
    factory->Release();
    ASSERT_EQ(reg_->QueryInterface(qx::IID_IRegistryEx, reinterpret_cast<void**>(&ex_)), qx::S_OK);
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    scratchName_ = u"qx-" + Widen(std::to_string(ProcessId())) + u"-" + Widen(test->name());
    // Parameterised tests have a slash in their name, as in "Test/Exact".
    for (char16_t& c : scratchName_)
        if (c == u'/') c = u'_';
    // Clears what an earlier run with the same process number may have left. The result is ignored
    // because normally there is nothing to delete.
    ex_->DeleteKeyTreeW(qx::HKEY_LOCAL_MACHINE, Under().c_str());
    ASSERT_EQ(reg_->RegCreateKeyExW(qx::HKEY_LOCAL_MACHINE, Under().c_str(), 0, nullptr,
                                    qx::REG_OPTION_VOLATILE, qx::KEY_ALL_ACCESS, nullptr, &scratch_,
                                    nullptr),
              qx::S_OK);
}

// Also runs after a SetUp that stopped at a failed assertion, hence the null checks.
void Registry::TearDown() {
    if (scratch_) reg_->RegCloseKey(scratch_);
    if (ex_) {
        EXPECT_EQ(ex_->DeleteKeyTreeW(qx::HKEY_LOCAL_MACHINE, Under().c_str()), qx::S_OK);
        ex_->Release();
    }
    if (reg_) reg_->Release();
}

std::u16string Registry::Under(const std::u16string& more) const {
    return u"Software\\" + scratchName_ + (more.empty() ? u"" : u"\\" + more);
}

// The caller must close the returned handle.
qx::RegistryKeyHandle Registry::Create(const std::u16string& path, const char16_t* className) {
    qx::RegistryKeyHandle key = 0;
    EXPECT_EQ(reg_->RegCreateKeyExW(scratch_, path.c_str(), 0, className, qx::REG_OPTION_VOLATILE,
                                    qx::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              qx::S_OK);
    return key;
}

void Registry::SetString(qx::RegistryKeyHandle key, const char16_t* name,
                         const std::u16string& text) {
    // The size is in bytes with the terminator: "x" gives (1 + 1) * 2 = 4.
    EXPECT_EQ(reg_->RegSetValueExW(key, name, 0, qx::REG_SZ,
                                   reinterpret_cast<const uint8_t*>(text.c_str()),
                                   static_cast<uint32_t>((text.size() + 1) * 2)),
              qx::S_OK);
}

void Registry::SetBytes(qx::RegistryKeyHandle key, const char16_t* name, uint32_t type,
                        const std::string& bytes) {
    EXPECT_EQ(
        reg_->RegSetValueExW(key, name, 0, type, reinterpret_cast<const uint8_t*>(bytes.data()),
                             static_cast<uint32_t>(bytes.size())),
        qx::S_OK);
}

// Null when either the factory or the instance is missing; otherwise the caller releases the
// loader.
qx::IHiveLoader* CreateHiveLoader() {
    qx::IClassFactoryEx* factory = ShippedClassFactory(qx::CLSID_HiveLoader);
    qx::IHiveLoader* loader = nullptr;
    if (factory) {
        factory->CreateInstanceEx(nullptr, nullptr, qx::IID_IHiveLoader,
                                  reinterpret_cast<void**>(&loader));
        factory->Release();
    }
    return loader;
}

std::u16string JoinSubKeys(qx::IRegistry* reg, qx::RegistryKeyHandle key) {
    std::u16string joined;
    for (uint32_t index = 0;; ++index) {
        char16_t name[256];
        // Reset each round because the call replaces the capacity with the name's length.
        uint32_t length = 256;
        if (qx::Failed(
                reg->RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr)))
            break;
        if (!joined.empty()) joined += u",";
        joined.append(name, length);
    }
    return joined;
}

}  // namespace qxtest
