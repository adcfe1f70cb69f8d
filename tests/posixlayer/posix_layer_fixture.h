// A NativeFileSystem of the static core (so the POSIX layer's system-call
// table and heap countdown are this process's own) and a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "qx/filesystem.h"

namespace qxtest {

class PosixLayer : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::u16string W(const std::string& name) const { return (dir_ / name).u16string(); }
    std::filesystem::path Host(const std::string& name) const { return dir_ / name; }
    void WriteFixture(const std::string& name, const std::string& bytes) const;

    qx::IFileSystem* fs_ = nullptr;
    std::filesystem::path dir_;
};

}  // namespace qxtest
