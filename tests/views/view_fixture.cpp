#include "views/view_fixture.h"

#include <vector>

#include "support/peer_tools.h"
#include "support/shipped_library.h"

namespace qxtest {

void PutFile(qx::IFileSystem* fs, const std::u16string& path, const std::string& bytes) {
    qx::FileSystemHandle handle = qx::INVALID_HANDLE;
    ASSERT_EQ(fs->CreateFileW(path.c_str(), qx::GENERIC_READ | qx::GENERIC_WRITE, 0, nullptr,
                              qx::CREATE_ALWAYS, 0, 0, &handle),
              qx::S_OK);
    uint32_t written = 0;
    EXPECT_EQ(
        fs->WriteFile(handle, bytes.data(), static_cast<uint32_t>(bytes.size()), &written, nullptr),
        qx::S_OK);
    EXPECT_EQ(written, bytes.size());
    EXPECT_EQ(fs->CloseHandle(handle), qx::S_OK);
}

std::string ReadFile(qx::IFileSystem* fs, const std::u16string& path) {
    qx::FileSystemHandle handle = qx::INVALID_HANDLE;
    EXPECT_EQ(fs->CreateFileW(path.c_str(), qx::GENERIC_READ, qx::FILE_SHARE_READ, nullptr,
                              qx::OPEN_EXISTING, 0, 0, &handle),
              qx::S_OK);
    if (handle == qx::INVALID_HANDLE) return "<not opened>";
    std::string bytes(4096, '\0');
    uint32_t read = 0;
    EXPECT_EQ(fs->ReadFile(handle, bytes.data(), 4096, &read, nullptr), qx::S_OK);
    bytes.resize(read);
    EXPECT_EQ(fs->CloseHandle(handle), qx::S_OK);
    return bytes;
}

std::set<std::u16string> FindNames(qx::IFileSystem* fs, const std::u16string& pattern) {
    std::set<std::u16string> names;
    qx::FindData data{};
    qx::FileSystemHandle handle = qx::INVALID_HANDLE;
    if (qx::Failed(fs->FindFirstFileW(pattern.c_str(), &data, &handle))) return names;
    do {
        const std::u16string name(data.fileName);
        if (name != u"." && name != u"..") names.insert(name);
    } while (qx::Succeeded(fs->FindNextFileW(handle, &data)));
    EXPECT_EQ(fs->FindClose(handle), qx::S_OK);
    return names;
}

bool IsUpperHexName(const std::u16string& name, size_t digits) {
    if (name.size() != digits) return false;
    for (char16_t unit : name)
        if (!((unit >= u'0' && unit <= u'9') || (unit >= u'A' && unit <= u'F'))) return false;
    return true;
}

void CompoundViews::Create(uint32_t inMemoryMetadata) {
    Close();
    bytes = MemoryLockBytes();
    qx::IClassFactoryEx* factory = ShippedClassFactory(qx::CLSID_CompoundFileSystem);
    ASSERT_NE(factory, nullptr);
    ASSERT_EQ(factory->CreateInstanceEx(nullptr, nullptr, qx::IID_IFileSystem,
                                        reinterpret_cast<void**>(&fs)),
              qx::S_OK);
    factory->Release();
    qx::ICompoundFileOpen* open = Query<qx::ICompoundFileOpen>(fs, qx::IID_ICompoundFileOpen);
    ASSERT_NE(open, nullptr);
    ASSERT_EQ(open->Create(&bytes, 0, 0, 9, 6, 4096, inMemoryMetadata), qx::S_OK);
    open->Release();
    storage = Query<qx::IFileSystemStorage>(fs, qx::IID_IFileSystemStorage);
}

void CompoundViews::Close() {
    if (storage) storage->Release();
    if (fs) fs->Release();
    storage = nullptr;
    fs = nullptr;
    EXPECT_EQ(bytes.References(), 0);
}

qx::IFileSystem* CompoundViews::View(const char16_t* root) {
    qx::IFileSystem* view = nullptr;
    EXPECT_EQ(storage->CreateSubViewW(root, &view), qx::S_OK);
    return view;
}

ScratchDirectory::ScratchDirectory() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string unique = std::string("qx-views-") + std::to_string(ProcessId()) + "-" +
                         test->test_suite_name() + "-" + test->name();
    for (char& c : unique)
        if (c == '/') c = '_';
    dir_ = stdfs::temp_directory_path() / unique;
    std::error_code ignored;
    stdfs::remove_all(dir_, ignored);
    stdfs::create_directories(dir_);
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    stdfs::remove_all(dir_, ignored);
}

}  // namespace qxtest
