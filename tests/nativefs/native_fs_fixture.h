// A NativeFileSystem of the shipped library and a fresh scratch directory per
// test, built with the standard library (never with the library under test).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/shipped_library.h"
#include "support/table_slot.h"

namespace qxtest {

namespace stdfs = std::filesystem;

class NativeFs : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Paths of names (UTF-8) inside the scratch directory, in the W and A forms.
    std::u16string W(const std::string& name = "") const;
    std::string A(const std::string& name = "") const;
    stdfs::path Host(const std::string& name) const { return dir_ / stdfs::u8path(name); }

    void WriteFixture(const std::string& name, const std::string& bytes) const;
    std::string ReadFixture(const std::string& name) const;

    // Opens through the library; fails the test on error.
    qx::FileSystemHandle Open(const std::string& name, uint32_t access, uint32_t share,
                              uint32_t disposition, uint32_t flags = 0);

    qx::IFileSystem* fs_ = nullptr;
    qx::IFileSystemEx* ex_ = nullptr;
    stdfs::path dir_;
};

// Sets (or with null unsets) a variable of the process environment as the
// library sees it: setenv natively, the Windows environment block under Wine.
void SetProcessVariable(const char* name, const char* value);

// Whether this build's platform lets a process write a read-only file: true
// only under Wine run as root (Wine leaves the attribute to the permission
// bits, which root passes). Checked with a probe file beside `nextTo`.
bool HostWritesReadOnlyFiles(const stdfs::path& nextTo);

}  // namespace qxtest
