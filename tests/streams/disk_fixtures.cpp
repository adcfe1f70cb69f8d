/*
 * Gives each disk test an empty directory of its own and a NativeFileSystem created through the
 * test's host. SetUp warms up the native layer, starts the base fixture, then makes the directory
 * and fs_; TearDown undoes this in reverse. The file helpers use the C++ runtime, while the
 * attribute helpers and the streams go through fs_. The Open helpers return their result
 * unchecked, so a test can expect a refusal.
 */
#include "disk_fixtures.h"

#include <filesystem>
#include <fstream>

#if defined(_WIN32)
#include <process.h>
#define QX_TEST_PID _getpid()
#else
#include <unistd.h>
#define QX_TEST_PID getpid()
#endif

namespace streamtest {

namespace fsys = std::filesystem;

// A repeatable byte sequence: equal seeds give equal bytes, so a test can rebuild expected content
// instead of keeping it, and a shorter pattern is the start of a longer one with the same seed.
// The unsigned arithmetic wraps by design, and bits 16 to 23 are taken because the low bits of
// such a generator repeat after short periods.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

namespace {
// The native layer keeps a table of open files that grows on first use and
// stays; one open and close before the first test keeps that growth out of
// the per-test count of heap blocks.
void WarmUpNativeFiles(const std::string& path) {
    static bool warm = false;
    if (warm) return;
    // Set before the attempt, so a failure is not retried for each test. Failures stay silent
    // here; SetUp asserts on its own creation of the file system.
    warm = true;
    qx::InterfaceRef<qx::IClassFactoryEx> factory;
    qx::InterfaceRef<qx::IFileSystem> fs;
    if (qx::Failed(StaticGetClassObject(&qx::CLSID_NativeFileSystem, &qx::IID_IClassFactoryEx,
                                        factory.PutVoid())) ||
        qx::Failed(factory->CreateInstanceEx(nullptr, nullptr, qx::IID_IFileSystem, fs.PutVoid())))
        return;
    qx::FileSystemHandle handle = qx::INVALID_HANDLE;
    if (qx::Succeeded(fs->CreateFileA(path.c_str(), qx::GENERIC_WRITE, 0, nullptr,
                                      qx::CREATE_ALWAYS, qx::FILE_ATTRIBUTE_NORMAL, 0, &handle)))
        fs->CloseHandle(handle);
    fs->DeleteFileA(path.c_str());
}
}  // namespace

void DiskTest::SetUp() {
    // Has to come before the base SetUp, so that the table's growth falls outside the test's
    // count.
    WarmUpNativeFiles((fsys::temp_directory_path() / "qx-streams-warm-up").string());
    HostTest::SetUp();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
        if (c == '/') c = '_';
    // The process id keeps test programs that run side by side out of each other's files.
    const fsys::path dir =
        fsys::temp_directory_path() / ("qx-streams-" + std::to_string(QX_TEST_PID) + "-" + name);
    // Process ids come round again, so a directory left by an earlier run may be in the way.
    fsys::remove_all(dir);
    fsys::create_directories(dir);
    directory_ = dir.string();
    ASSERT_EQ(qxhost::CreateLibraryObject(host_.Get(), qx::CLSID_NativeFileSystem, fs_), qx::S_OK);
}

void DiskTest::TearDown() {
    // The error_code overloads keep a failed cleanup from throwing out of TearDown.
    std::error_code ignored;
    // Windows refuses to delete read-only files, and SetReadOnly may have left some, so write
    // permission is added before the removal.
    for (const auto& entry : fsys::directory_iterator(directory_, ignored))
        fsys::permissions(entry.path(), fsys::perms::owner_write, fsys::perm_options::add, ignored);
    fsys::remove_all(directory_, ignored);
    fs_.Reset();
    HostTest::TearDown();
}

std::string DiskTest::Path(const std::string& name) const {
    return (fsys::path(directory_) / name).string();
}

std::u16string DiskTest::WidePath(const std::string& name) const {
    return (fsys::path(directory_) / name).u16string();
}

void DiskTest::MakeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    ASSERT_TRUE(out.good());
}

// A missing file gives an empty vector just as an empty one does; FileExists tells them apart.
std::vector<uint8_t> DiskTest::FileBytes(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool DiskTest::FileExists(const std::string& name) const {
    return fsys::exists(Path(name));
}

uint32_t DiskTest::Attributes(const std::string& name) {
    // What the caller gets back if the query fails without storing anything.
    uint32_t attributes = qx::INVALID_FILE_ATTRIBUTES;
    EXPECT_EQ(fs_->GetFileAttributesA(Path(name).c_str(), &attributes), qx::S_OK);
    return attributes;
}

void DiskTest::SetReadOnly(const std::string& name, bool readOnly) {
    const uint32_t attributes = Attributes(name);
    // Changes the one bit and writes the other attributes back as they were read.
    const uint32_t wanted = readOnly ? attributes | qx::FILE_ATTRIBUTE_READONLY
                                     : attributes & ~qx::FILE_ATTRIBUTE_READONLY;
    ASSERT_EQ(fs_->SetFileAttributesA(Path(name).c_str(), wanted), qx::S_OK);
}

qx::InterfaceRef<qx::IFileStream> DiskTest::NewStream() {
    qx::InterfaceRef<qx::IFileStream> stream;
    EXPECT_EQ(qxhost::CreateLibraryObject(host_.Get(), qx::CLSID_FileStream, stream), qx::S_OK);
    EXPECT_EQ(qxhost::SetInterfaceProperty(stream.Get(), qx::PROP_FILE_SYSTEM, fs_.Get()),
              qx::S_OK);
    return stream;
}

HRESULT DiskTest::Open(qx::IFileStream* stream, const std::string& name, uint32_t mode) {
    qx::InterfaceRef<qx::IFileStreamOpen> opener;
    EXPECT_EQ(qxhost::Query(stream, opener), qx::S_OK);
    // The record holds only a pointer, so the string needs a name and must live until Open
    // returns.
    const std::string path = Path(name);
    const qx::PathRecord record = {qx::PATH_KIND_MULTIBYTE, 0, path.c_str()};
    return opener->Open(&record, mode);
}

HRESULT DiskTest::OpenWide(qx::IFileStream* stream, const std::string& name, uint32_t mode) {
    qx::InterfaceRef<qx::IFileStreamOpen> opener;
    EXPECT_EQ(qxhost::Query(stream, opener), qx::S_OK);
    const std::u16string path = WidePath(name);
    const qx::PathRecord record = {qx::PATH_KIND_WIDE, 0, path.c_str()};
    return opener->Open(&record, mode);
}

qx::InterfaceRef<qx::IFileStreamControl> DiskTest::Control(qx::IFileStream* stream) {
    qx::InterfaceRef<qx::IFileStreamControl> control;
    EXPECT_EQ(qxhost::Query(stream, control), qx::S_OK);
    return control;
}

}  // namespace streamtest
