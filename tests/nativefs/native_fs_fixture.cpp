/*
 * Gives a test its own file system object from the shipped library and its own empty directory,
 * and takes both away afterwards. SetUp gets the object from the class factory and then creates
 * the directory, so the path and file helpers work only after it has run. WriteFixture and
 * ReadFixture use standard streams, which lets a test check the library against an independent
 * view of the disk; Open goes through the library itself. The two free functions cover differences
 * between hosts.
 */
#include "nativefs/native_fs_fixture.h"

#include <fstream>
#include <sstream>

#include "support/peer_tools.h"

#if defined(_WIN32)
extern "C" __declspec(dllimport) int __stdcall SetEnvironmentVariableA(const char* name,
                                                                       const char* value);
#else
#include <stdlib.h>
#include <unistd.h>
#endif

namespace qxtest {

void NativeFs::SetUp() {
    qx::IClassFactoryEx* factory = ShippedClassFactory(qx::CLSID_NativeFileSystem);
    ASSERT_NE(factory, nullptr);
    ASSERT_EQ(factory->CreateInstanceEx(nullptr, nullptr, qx::IID_IFileSystem,
                                        reinterpret_cast<void**>(&fs_)),
              qx::S_OK);
    factory->Release();
    // A second reference to the same object, which TearDown releases separately.
    ASSERT_EQ(fs_->QueryInterface(qx::IID_IFileSystemEx, reinterpret_cast<void**>(&ex_)), qx::S_OK);
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps test processes running side by side out of each other's directories.
    std::string unique = std::string("qx-") + std::to_string(ProcessId()) + "-" +
                         test->test_suite_name() + "-" + test->name();
    // Parameterized tests have slashes in their names, which would turn one directory into several
    // nested ones.
    for (char& c : unique)
        if (c == '/') c = '_';
    dir_ = stdfs::temp_directory_path() / unique;
    std::error_code ignored;
    stdfs::remove_all(dir_, ignored);
    stdfs::create_directories(dir_);
}

void NativeFs::TearDown() {
    // TearDown also runs after SetUp stopped at a failed assertion, when either pointer may still
    // be null.
    if (ex_) ex_->Release();
    if (fs_) fs_->Release();
    std::error_code ignored;
    // Windows refuses to delete read-only files, so write permission is given back first.
    for (auto& entry : stdfs::recursive_directory_iterator(dir_, ignored))
        stdfs::permissions(entry.path(), stdfs::perms::owner_write, stdfs::perm_options::add,
                           ignored);
    stdfs::remove_all(dir_, ignored);
}

std::u16string NativeFs::W(const std::string& name) const {
    return (name.empty() ? dir_ : Host(name)).u16string();
}

std::string NativeFs::A(const std::string& name) const {
    return (name.empty() ? dir_ : Host(name)).string();
}

void NativeFs::WriteFixture(const std::string& name, const std::string& bytes) const {
    std::ofstream out(Host(name), std::ios::binary);
    out << bytes;
}

// A missing file reads as an empty string, the same as an empty file.
std::string NativeFs::ReadFixture(const std::string& name) const {
    std::ifstream in(Host(name), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

qx::FileSystemHandle NativeFs::Open(const std::string& name, uint32_t access, uint32_t share,
                                    uint32_t disposition, uint32_t flags) {
    // Stays the result if the open fails without storing a handle; the test is marked failed but
    // goes on.
    qx::FileSystemHandle handle = qx::INVALID_HANDLE;
    EXPECT_EQ(
        fs_->CreateFileW(W(name).c_str(), access, share, nullptr, disposition, flags, 0, &handle),
        qx::S_OK)
        << name;
    return handle;
}

bool HostWritesReadOnlyFiles(const stdfs::path& nextTo) {
#if defined(_WIN32)
    const stdfs::path probe = nextTo.parent_path() / "read-only-probe";
    { std::ofstream(probe) << "p"; }
    stdfs::permissions(
        probe, stdfs::perms::owner_write | stdfs::perms::group_write | stdfs::perms::others_write,
        stdfs::perm_options::remove);
    // Append mode opens the existing probe without emptying it.
    const bool writable = static_cast<bool>(std::ofstream(probe, std::ios::app));
    std::error_code ignored;
    stdfs::permissions(probe, stdfs::perms::owner_write, stdfs::perm_options::add, ignored);
    stdfs::remove(probe, ignored);
    return writable;
#else
    (void)nextTo;
    return false;  // the POSIX layer enforces the attribute itself
#endif
}

void SetProcessVariable(const char* name, const char* value) {
#if defined(_WIN32)
    SetEnvironmentVariableA(name, value);
#else
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

}  // namespace qxtest
