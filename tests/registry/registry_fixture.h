// A NativeRegistry of the shipped library and a scratch key per test below
// HKEY_LOCAL_MACHINE\Software, removed again at the end. Under Wine the
// platform's own registry answers (in the test run's throwaway prefix);
// natively the library's own layer does.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/shipped_library.h"

namespace qxtest {

class Registry : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Creates (or opens) a key below the scratch key with full access.
    qx::RegistryKeyHandle Create(const std::u16string& path, const char16_t* className = nullptr);
    void SetString(qx::RegistryKeyHandle key, const char16_t* name, const std::u16string& text);
    void SetBytes(qx::RegistryKeyHandle key, const char16_t* name, uint32_t type,
                  const std::string& bytes);
    // The scratch key's path relative to HKEY_LOCAL_MACHINE, with `more` appended.
    std::u16string Under(const std::u16string& more = u"") const;

    qx::IRegistry* reg_ = nullptr;
    qx::IRegistryEx* ex_ = nullptr;
    std::u16string scratchName_;
    qx::RegistryKeyHandle scratch_ = 0;
};

// A HiveLoader of the shipped library (null when it cannot be made).
qx::IHiveLoader* CreateHiveLoader();

// The subkey names of a key in enumeration order.
std::u16string JoinSubKeys(qx::IRegistry* reg, qx::RegistryKeyHandle key);

}  // namespace qxtest
