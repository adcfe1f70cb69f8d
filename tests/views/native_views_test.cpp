// Views of a disk directory: the static core's view over its own
// NativeFileSystem (no public call makes one), on both builds. On a disk the
// root is a real boundary: the paths that climb out of it are refused and
// nothing outside it is read, created, changed or deleted.
#include <fstream>
#include <sstream>

#include "adapters/sub_tree_view.h"
#include "framework/class_table.h"
#include "views/view_fixture.h"

namespace qxtest {
namespace {

class DiskViews : public ::testing::Test {
protected:
    void SetUp() override {
        void* out = nullptr;
        ASSERT_EQ(qx::CreateNativeFileSystem(nullptr, nullptr, qx::IID_IFileSystem, &out),
                  qx::S_OK);
        disk = static_cast<qx::IFileSystem*>(out);
        stdfs::create_directories(scratch.Path() / "a");
        Write("secret", "outside");
        Write("a/inside", "inside");
        ASSERT_EQ(qx::SubTreeView::CreateView(disk, scratch.W("a").c_str(), &view), qx::S_OK);
    }
    void TearDown() override {
        if (view) view->Release();
        if (disk) disk->Release();
    }
    void Write(const std::string& name, const std::string& bytes) {
        std::ofstream(scratch.Path() / name, std::ios::binary) << bytes;
    }
    std::string Read(const std::string& name) {
        std::ifstream in(scratch.Path() / name, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    std::set<std::string> Listing(const stdfs::path& dir) {
        std::set<std::string> names;
        for (const auto& entry : stdfs::directory_iterator(dir))
            names.insert(entry.path().filename().string());
        return names;
    }

    ScratchDirectory scratch;
    qx::IFileSystem* disk = nullptr;
    qx::IFileSystem* view = nullptr;
};

TEST_F(DiskViews, DiskDirectoryServesAsTheRoot) {
    EXPECT_EQ(ReadFile(view, u"inside"), "inside");
    ASSERT_EQ(view->CreateDirectoryW(u"b", nullptr), qx::S_OK);
    PutFile(view, u"b\\c", "made");
    EXPECT_EQ(Read("a/b/c"), "made");
    EXPECT_EQ(FindNames(view, u"*"), (std::set<std::u16string>{u"b", u"inside"}));
    qx::IFileSystemEx* ex = Query<qx::IFileSystemEx>(view, qx::IID_IFileSystemEx);
    EXPECT_EQ(ex->IsDirectoryW(u"b"), qx::S_OK);
    EXPECT_EQ(ex->IsDirectoryA("b\\c"), qx::E_FAIL);
    ex->Release();
    EXPECT_EQ(view->MoveFileW(u"b\\c", u"moved"), qx::S_OK);
    EXPECT_EQ(Read("a/moved"), "made");
    EXPECT_EQ(view->DeleteFileA("moved"), qx::S_OK);
    EXPECT_FALSE(stdfs::exists(scratch.Path() / "a" / "moved"));
}

TEST_F(DiskViews, SubViewsOfADiskViewNestAndMakeUpNames) {
    qx::IFileSystemStorage* storage =
        Query<qx::IFileSystemStorage>(view, qx::IID_IFileSystemStorage);
    qx::IFileSystem* nested = nullptr;
    ASSERT_EQ(storage->CreateSubViewW(u"x", &nested), qx::S_OK);
    PutFile(nested, u"y", "deep");
    EXPECT_EQ(Read("a/x/y"), "deep");
    qx::IFileSystem* first = nullptr;
    qx::IFileSystem* second = nullptr;
    ASSERT_EQ(storage->CreateSubViewA(nullptr, &first), qx::S_OK);
    ASSERT_EQ(storage->CreateSubViewW(u"", &second), qx::S_OK);
    const std::set<std::string> names = Listing(scratch.Path() / "a");
    ASSERT_EQ(names.size(), 4u);  // inside, x and two made-up directories
    for (const std::string& name : names) {
        if (name == "inside" || name == "x") continue;
        EXPECT_TRUE(IsUpperHexName(std::u16string(name.begin(), name.end()), 16)) << name;
    }
    // A file where the root should be is not a directory to work in.
    qx::IFileSystem* refused = nullptr;
    EXPECT_EQ(storage->CreateSubViewW(u"inside", &refused), qx::E_INVALIDARG);
    EXPECT_EQ(refused, nullptr);
    first->Release();
    second->Release();
    nested->Release();
    storage->Release();
}

const char16_t* const DISK_ESCAPES[] = {
    u"..\\secret",  u"x\\..\\..\\secret", u"../secret", u"x/../../secret",
    u"...\\secret", u".. \\secret",       u"..",        u"\\..\\secret",
};

TEST_F(DiskViews, PathsClimbingOutOfTheRootTouchNothingOutside) {
    qx::IFileSystemStorage* storage =
        Query<qx::IFileSystemStorage>(view, qx::IID_IFileSystemStorage);
    const std::set<std::string> outside = Listing(scratch.Path());
    for (const char16_t* path : DISK_ESCAPES) {
        const std::string narrow(path, path + std::char_traits<char16_t>::length(path));
        SCOPED_TRACE(narrow);
        const std::u16string beside = std::u16string(path) + u"\\new";
        uint32_t attributes = 0;
        qx::FileSystemHandle handle = qx::INVALID_HANDLE;
        qx::FindData data{};
        qx::FindDataA dataA{};
        qx::IFileSystem* nested = nullptr;
        EXPECT_EQ(view->GetFileAttributesW(path, &attributes), qx::E_ACCESSDENIED);
        EXPECT_EQ(view->GetFileAttributesA(narrow.c_str(), &attributes), qx::E_ACCESSDENIED);
        EXPECT_EQ(view->CreateFileW(path, qx::GENERIC_READ, qx::FILE_SHARE_READ, nullptr,
                                    qx::OPEN_EXISTING, 0, 0, &handle),
                  qx::E_ACCESSDENIED);
        EXPECT_EQ(view->CreateFileW(beside.c_str(), qx::GENERIC_WRITE, 0, nullptr,
                                    qx::CREATE_ALWAYS, 0, 0, &handle),
                  qx::E_ACCESSDENIED);
        EXPECT_EQ(handle, qx::INVALID_HANDLE);
        EXPECT_EQ(view->DeleteFileW(path), qx::E_ACCESSDENIED);
        EXPECT_EQ(view->DeleteFileA(narrow.c_str()), qx::E_ACCESSDENIED);
        EXPECT_EQ(view->SetFileAttributesW(path, qx::FILE_ATTRIBUTE_READONLY), qx::E_ACCESSDENIED);
        EXPECT_EQ(view->CopyFileW(path, u"copy", 0), qx::E_ACCESSDENIED);
        EXPECT_EQ(view->CopyFileW(u"inside", beside.c_str(), 0), qx::E_ACCESSDENIED);
        EXPECT_EQ(view->MoveFileW(path, u"taken"), qx::E_ACCESSDENIED);
        EXPECT_EQ(view->MoveFileW(u"inside", beside.c_str()), qx::E_ACCESSDENIED);
        EXPECT_EQ(view->CreateDirectoryW(beside.c_str(), nullptr), qx::E_ACCESSDENIED);
        EXPECT_EQ(view->RemoveDirectoryW(u"..\\a"), qx::E_ACCESSDENIED);
        EXPECT_EQ(view->FindFirstFileW((std::u16string(path) + u"\\*").c_str(), &data, &handle),
                  qx::E_ACCESSDENIED);
        EXPECT_EQ(view->FindFirstFileA((narrow + "\\*").c_str(), &dataA, &handle),
                  qx::E_ACCESSDENIED);
        EXPECT_EQ(storage->CreateSubViewW(beside.c_str(), &nested), qx::E_ACCESSDENIED);
        EXPECT_EQ(storage->CreateSubViewA((narrow + "\\new").c_str(), &nested), qx::E_ACCESSDENIED);
        EXPECT_EQ(nested, nullptr);
    }
    EXPECT_EQ(Read("secret"), "outside");
    EXPECT_EQ(Listing(scratch.Path()), outside);
    EXPECT_EQ(Listing(scratch.Path() / "a"), std::set<std::string>{"inside"});
    EXPECT_EQ(Read("a/inside"), "inside");
    storage->Release();
}

}  // namespace
}  // namespace qxtest
