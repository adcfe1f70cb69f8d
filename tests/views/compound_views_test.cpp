// Views of a compound file through the shipped library: paths rebased onto
// the root, views nesting, made-up roots, what a view refuses, and that no
// path given to a view reaches outside its root.
#include "views/view_fixture.h"

namespace qxtest {
namespace {

TEST_F(CompoundViews, ViewOpensItsPathsBelowTheRoot) {
    ASSERT_EQ(fs->CreateDirectoryW(u"a", nullptr), qx::S_OK);
    ASSERT_EQ(fs->CreateDirectoryW(u"a\\b", nullptr), qx::S_OK);
    PutFile(fs, u"a\\b\\c", "inside");
    PutFile(fs, u"b", "outside");  // the same name at the file's root is not seen
    qx::IFileSystem* view = View(u"a");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(ReadFile(view, u"b\\c"), "inside");
    PutFile(view, u"b\\d", "made in the view");
    EXPECT_EQ(ReadFile(fs, u"a\\b\\d"), "made in the view");
    EXPECT_EQ(ReadFile(fs, u"b"), "outside");
    view->Release();
}

TEST_F(CompoundViews, LoneAsteriskListsTheChildrenOfTheRoot) {
    ASSERT_EQ(fs->CreateDirectoryW(u"a", nullptr), qx::S_OK);
    ASSERT_EQ(fs->CreateDirectoryW(u"a\\sub", nullptr), qx::S_OK);
    PutFile(fs, u"a\\one", "1");
    PutFile(fs, u"a\\sub\\deeper", "2");
    PutFile(fs, u"top", "3");
    qx::IFileSystem* view = View(u"a");
    EXPECT_EQ(FindNames(view, u"*"), (std::set<std::u16string>{u"one", u"sub"}));
    view->Release();
}

TEST_F(CompoundViews, MissingRootIsCreatedAsAStorage) {
    qx::IFileSystem* view = View(u"new");
    ASSERT_NE(view, nullptr);
    uint32_t attributes = 0;
    EXPECT_EQ(fs->GetFileAttributesW(u"new", &attributes), qx::S_OK);
    EXPECT_EQ(attributes, qx::FILE_ATTRIBUTE_DIRECTORY);
    view->Release();
}

TEST_F(CompoundViews, NullOrEmptyRootMakesDistinctHexadecimalStorages) {
    qx::IFileSystem* first = View(nullptr);
    qx::IFileSystem* second = View(u"");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const std::set<std::u16string> names = FindNames(fs, u"*");
    ASSERT_EQ(names.size(), 2u);
    for (const std::u16string& name : names) EXPECT_TRUE(IsUpperHexName(name, 16));
    // Each view works inside its own storage.
    PutFile(first, u"f", "first");
    PutFile(second, u"f", "second");
    std::set<std::string> contents;
    for (const std::u16string& name : names) contents.insert(ReadFile(fs, name + u"\\f"));
    EXPECT_EQ(contents, (std::set<std::string>{"first", "second"}));
    first->Release();
    second->Release();
}

TEST_F(CompoundViews, RootThatIsAStreamIsRefusedAndNothingIsHandedOut) {
    PutFile(fs, u"s", "stream");
    qx::IFileSystem* view = nullptr;
    EXPECT_EQ(storage->CreateSubViewW(u"s", &view), qx::E_INVALIDARG);
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(storage->CreateSubViewA("s", &view), qx::E_INVALIDARG);
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(ReadFile(fs, u"s"), "stream");
    EXPECT_EQ(storage->CreateSubViewW(u"x", nullptr), qx::E_INVALIDARG);
}

TEST_F(CompoundViews, NestedViewRebasesTwice) {
    qx::IFileSystem* outer = View(u"a");
    qx::IFileSystemStorage* outerStorage =
        Query<qx::IFileSystemStorage>(outer, qx::IID_IFileSystemStorage);
    qx::IFileSystem* nested = nullptr;
    ASSERT_EQ(outerStorage->CreateSubViewW(u"x", &nested), qx::S_OK);
    PutFile(nested, u"y", "deep");
    EXPECT_EQ(ReadFile(fs, u"a\\x\\y"), "deep");
    uint32_t attributes = 1;
    EXPECT_EQ(nested->GetFileAttributesW(u"y", &attributes), qx::S_OK);
    EXPECT_EQ(attributes, 0u);
    // The multibyte form nests the same way; a null path makes up a name.
    qx::IFileSystem* byName = nullptr;
    ASSERT_EQ(outerStorage->CreateSubViewA("x", &byName), qx::S_OK);
    EXPECT_EQ(ReadFile(byName, u"y"), "deep");
    qx::IFileSystem* madeUp = nullptr;
    ASSERT_EQ(outerStorage->CreateSubViewA(nullptr, &madeUp), qx::S_OK);
    const std::set<std::u16string> names = FindNames(fs, u"a\\*");
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(names.count(u"x"), 1u);
    for (const std::u16string& name : names) {
        if (name == u"x") continue;
        EXPECT_TRUE(IsUpperHexName(name, 16));
    }
    madeUp->Release();
    byName->Release();
    outerStorage->Release();
    // The outer view and the file stay alive while the nested view lives.
    outer->Release();
    storage->Release();
    storage = nullptr;
    fs->Release();
    fs = nullptr;
    EXPECT_EQ(ReadFile(nested, u"y"), "deep");
    nested->Release();
}

TEST_F(CompoundViews, EmptyAndNullPathsAreRefused) {
    qx::IFileSystem* view = View(u"a");
    uint32_t attributes = 0;
    qx::FileSystemHandle handle = qx::INVALID_HANDLE;
    qx::FindData data{};
    for (const char16_t* path : {static_cast<const char16_t*>(nullptr), u""}) {
        EXPECT_EQ(view->GetFileAttributesW(path, &attributes), qx::E_INVALIDARG);
        EXPECT_EQ(
            view->CreateFileW(path, qx::GENERIC_READ, 0, nullptr, qx::OPEN_EXISTING, 0, 0, &handle),
            qx::E_INVALIDARG);
        EXPECT_EQ(view->CreateDirectoryW(path, nullptr), qx::E_INVALIDARG);
        EXPECT_EQ(view->DeleteFileW(path), qx::E_INVALIDARG);
        EXPECT_EQ(view->FindFirstFileW(path, &data, &handle), qx::E_INVALIDARG);
        EXPECT_EQ(view->MoveFileW(u"x", path), qx::E_INVALIDARG);
        EXPECT_EQ(view->CopyFileW(path, u"x", 0), qx::E_INVALIDARG);
    }
    EXPECT_EQ(view->GetFileAttributesA("", &attributes), qx::E_INVALIDARG);
    EXPECT_EQ(view->GetFileAttributesW(u"x", nullptr), qx::E_INVALIDARG);
    EXPECT_EQ(view->FindFirstFileW(u"*", nullptr, &handle), qx::E_INVALIDARG);
    view->Release();
}

TEST_F(CompoundViews, EntryDataAndAttributeRecordsAreNotOfferedByAView) {
    ASSERT_EQ(fs->CreateDirectoryW(u"a", nullptr), qx::S_OK);
    PutFile(fs, u"a\\s", "");
    qx::IFileSystem* view = View(u"a");
    qx::IFileSystemStorage* viewStorage =
        Query<qx::IFileSystemStorage>(view, qx::IID_IFileSystemStorage);
    qx::FileAttributeData record{};
    qx::CLSID id{};
    uint32_t bits = 0;
    EXPECT_EQ(view->GetFileAttributesExW(u"s", qx::GET_FILE_EX_INFO_STANDARD, &record),
              qx::E_NOTIMPL);
    EXPECT_EQ(view->GetFileAttributesExA("s", qx::GET_FILE_EX_INFO_STANDARD, &record),
              qx::E_NOTIMPL);
    EXPECT_EQ(viewStorage->GetClassId(u"s", &id), qx::E_NOTIMPL);
    EXPECT_EQ(viewStorage->SetClassId(u"s", &id), qx::E_NOTIMPL);
    EXPECT_EQ(viewStorage->GetStateBits(u"s", &bits), qx::E_NOTIMPL);
    EXPECT_EQ(viewStorage->SetStateBits(u"s", 1, 1), qx::E_NOTIMPL);
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(view->QueryInterface(qx::IID_ICompoundFileOpen, &other), qx::E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    viewStorage->Release();
    view->Release();
}

TEST_F(CompoundViews, ExtensionOfAViewAsksTheFileBelowIt) {
    PutFile(fs, u"s", "");
    qx::IFileSystem* view = View(u"a");
    ASSERT_EQ(view->CreateDirectoryW(u"d", nullptr), qx::S_OK);
    PutFile(view, u"s", "");
    qx::IFileSystemEx* ex = Query<qx::IFileSystemEx>(view, qx::IID_IFileSystemEx);
    EXPECT_EQ(ex->IsDirectoryW(u"d"), qx::S_OK);
    EXPECT_EQ(ex->IsDirectoryA("s"), qx::E_FAIL);
    EXPECT_EQ(ex->IsDirectoryW(u"none"), qx::HR_FILE_NOT_FOUND);
    char16_t wide[8];
    uint32_t length = 8;
    EXPECT_EQ(ex->GetSpecialFolderW(qx::SPECIAL_FOLDER_TEMP, wide, &length), qx::S_OK);
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(std::u16string(wide), u"XUQTEMP");
    EXPECT_EQ(ex->Reserved1(1, 2, 3), qx::E_NOTIMPL);
    EXPECT_EQ(ex->Reserved5(1), qx::E_NOTIMPL);
    ex->Release();
    view->Release();
}

// Handles a view hands out are the file's own: the file reads them.
TEST_F(CompoundViews, HandlesOfAViewAreTheInnerFileSystems) {
    ASSERT_EQ(fs->CreateDirectoryW(u"a", nullptr), qx::S_OK);
    PutFile(fs, u"a\\s", "shared");
    qx::IFileSystem* view = View(u"a");
    qx::FileSystemHandle handle = qx::INVALID_HANDLE;
    ASSERT_EQ(
        view->CreateFileW(u"s", qx::GENERIC_READ, 0, nullptr, qx::OPEN_EXISTING, 0, 0, &handle),
        qx::S_OK);
    char buffer[8] = {};
    uint32_t read = 0;
    EXPECT_EQ(fs->ReadFile(handle, buffer, 3, &read, nullptr), qx::S_OK);
    EXPECT_EQ(std::string(buffer, read), "sha");
    EXPECT_EQ(view->ReadFile(handle, buffer, 8, &read, nullptr), qx::S_OK);
    EXPECT_EQ(std::string(buffer, read), "red");
    int64_t size = 0;
    EXPECT_EQ(view->GetFileSizeEx(handle, &size), qx::S_OK);
    EXPECT_EQ(size, 6);
    EXPECT_EQ(view->CloseHandle(handle), qx::S_OK);
    EXPECT_EQ(fs->CloseHandle(handle), qx::E_INVALIDARG);  // closed through the view
    view->Release();
}

// Paths that would climb out of the root, in every form a file system of the
// library would fold into the parent.
const char16_t* const ESCAPES[] = {
    u"..",       u"..\\top",  u"x\\..\\..\\top", u"../top",    u"x/../../top",
    u"...\\top", u".. \\top", u"x\\..\\y",       u"\\..\\top", u"x\\.\\..\\top",
};

TEST_F(CompoundViews, PathsClimbingOutOfTheRootAreRefused) {
    PutFile(fs, u"top", "secret");
    ASSERT_EQ(fs->CreateDirectoryW(u"..", nullptr), qx::S_OK);  // an ordinary name in a file
    qx::IFileSystem* view = View(u"a");
    qx::IFileSystemStorage* viewStorage =
        Query<qx::IFileSystemStorage>(view, qx::IID_IFileSystemStorage);
    for (const char16_t* path : ESCAPES) {
        SCOPED_TRACE(std::string(path, path + std::char_traits<char16_t>::length(path)));
        uint32_t attributes = 0;
        qx::FileSystemHandle handle = qx::INVALID_HANDLE;
        qx::FindData data{};
        qx::IFileSystem* nested = nullptr;
        EXPECT_EQ(view->GetFileAttributesW(path, &attributes), qx::E_ACCESSDENIED);
        EXPECT_EQ(view->CreateFileW(path, qx::GENERIC_READ | qx::GENERIC_WRITE, 0, nullptr,
                                    qx::CREATE_ALWAYS, 0, 0, &handle),
                  qx::E_ACCESSDENIED);
        EXPECT_EQ(view->DeleteFileW(path), qx::E_ACCESSDENIED);
        EXPECT_EQ(view->RemoveDirectoryW(path), qx::E_ACCESSDENIED);
        EXPECT_EQ(view->CreateDirectoryW(path, nullptr), qx::E_ACCESSDENIED);
        EXPECT_EQ(view->MoveFileW(path, u"mine"), qx::E_ACCESSDENIED);
        EXPECT_EQ(view->MoveFileW(u"mine", path), qx::E_ACCESSDENIED);
        EXPECT_EQ(view->CopyFileW(path, u"mine", 0), qx::E_ACCESSDENIED);
        EXPECT_EQ(view->SetFileAttributesW(path, 0), qx::E_ACCESSDENIED);
        EXPECT_EQ(view->FindFirstFileW((std::u16string(path) + u"\\*").c_str(), &data, &handle),
                  qx::E_ACCESSDENIED);
        EXPECT_EQ(viewStorage->CreateSubViewW(path, &nested), qx::E_ACCESSDENIED);
        EXPECT_EQ(nested, nullptr);
    }
    EXPECT_EQ(ReadFile(fs, u"top"), "secret");
    EXPECT_EQ(FindNames(fs, u"*"), (std::set<std::u16string>{u"a", u"top"}));  // and ".."
    EXPECT_TRUE(FindNames(fs, u"a\\*").empty());
    EXPECT_TRUE(FindNames(fs, u"..\\*").empty());
    uint32_t attributes = 0;
    EXPECT_EQ(fs->GetFileAttributesW(u"..", &attributes), qx::S_OK);
    EXPECT_EQ(attributes, qx::FILE_ATTRIBUTE_DIRECTORY);
    viewStorage->Release();
    view->Release();
}

// Names with dots that stay inside are ordinary names.
TEST_F(CompoundViews, DottedNamesInsideTheRootAreOrdinary) {
    qx::IFileSystem* view = View(u"a");
    for (const char16_t* path : {u".hidden", u"a..b", u"..x", u"x..", u". x"}) {
        PutFile(view, path, "ok");
        EXPECT_EQ(ReadFile(fs, std::u16string(u"a\\") + path), "ok");
    }
    view->Release();
}

}  // namespace
}  // namespace qxtest
