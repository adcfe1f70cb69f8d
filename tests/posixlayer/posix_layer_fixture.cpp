/*
 * Gives each test its own file system object and an empty scratch folder, and takes both away
 * afterwards. The process id, suite and test name together name the folder.
 */
#include "posixlayer/posix_layer_fixture.h"

#include <unistd.h>

#include <fstream>

#include "framework/class_table.h"
#include "platform/posix/syscalls.h"

namespace qxtest {

namespace {
// Several checkouts run these suites at once: their scratch names must differ.
int ProcessId() {
    return getpid();
}
}  // namespace

void PosixLayer::SetUp() {
    ASSERT_EQ(qx::CreateNativeFileSystem(nullptr, nullptr, qx::IID_IFileSystem,
                                         reinterpret_cast<void**>(&fs_)),
              qx::S_OK);
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string unique = std::string("qx-posix-") + std::to_string(ProcessId()) + "-" +
                         test->test_suite_name() + "-" + test->name();
    // A parameterized test has names such as "Errors/OpenFaults" and ".../0"; with '_' for '/' the
    // folder stays a single level.
    for (char& c : unique)
        if (c == '/') c = '_';
    dir_ = std::filesystem::temp_directory_path() / unique;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    std::filesystem::create_directories(dir_);
}

void PosixLayer::TearDown() {
    // The table belongs to the whole process: a test ended early by a failed ASSERT has not
    // restored it, and its fault would reach the next test.
    qx::posix::RestoreSyscalls();
    if (fs_) fs_->Release();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void PosixLayer::WriteFixture(const std::string& name, const std::string& bytes) const {
    std::ofstream(Host(name), std::ios::binary) << bytes;
}

}  // namespace qxtest
