// Views over a compound file system of the shipped library (an in-memory byte
// array) and over a scratch directory on disk, with the few steps every test
// takes: put and read whole streams, list a storage, open a view.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "qx/qx.h"
#include "support/memory_lock_bytes.h"

namespace qxtest {

namespace stdfs = std::filesystem;

// Whole-file steps through any IFileSystem; each fails the test on error.
void PutFile(qx::IFileSystem* fs, const std::u16string& path, const std::string& bytes);
std::string ReadFile(qx::IFileSystem* fs, const std::u16string& path);
// The names a find with `pattern` hands out, "." and ".." left out.
std::set<std::u16string> FindNames(qx::IFileSystem* fs, const std::u16string& pattern);
bool IsUpperHexName(const std::u16string& name, size_t digits);

template <class Interface>
Interface* Query(qx::IUnknown* object, const qx::IID& iid) {
    void* out = nullptr;
    EXPECT_EQ(object->QueryInterface(iid, &out), qx::S_OK);
    return static_cast<Interface*>(out);
}

class CompoundViews : public ::testing::Test {
protected:
    void SetUp() override { Create(0); }
    void TearDown() override { Close(); }

    // A new compound file of the shipped library in `bytes`.
    void Create(uint32_t inMemoryMetadata);
    void Close();
    // A view of the compound file rooted at `root`; fails the test on error.
    qx::IFileSystem* View(const char16_t* root);

    MemoryLockBytes bytes;
    qx::IFileSystem* fs = nullptr;
    qx::IFileSystemStorage* storage = nullptr;
};

// A fresh scratch directory, unique to the process and the test.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    const stdfs::path& Path() const { return dir_; }
    std::u16string W(const std::string& name = "") const {
        return (name.empty() ? dir_ : dir_ / stdfs::u8path(name)).u16string();
    }

private:
    stdfs::path dir_;
};

}  // namespace qxtest
