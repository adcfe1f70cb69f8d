// The view of the static core against an inner file system that records what
// reaches it: the exact rebased paths, refusals made before the inner is
// called, handle operations passed on untouched, the table slots of the own
// operations, made-up root names, and every allocation failing in turn.
#include <string>
#include <vector>

#include "adapters/sub_tree_view.h"
#include "compound/compound_file_system.h"
#include "framework/class_table.h"
#include "support/table_slot.h"
#include "views/view_fixture.h"

#if !defined(_WIN32)
#include "platform/posix/heap_testing.h"
#endif

namespace qxtest {
namespace {

using qx::FileSystemHandle;
using qx::HRESULT;

// Records each call as "Operation path" or "Operation handle"; every path
// exists as a directory, so a view binds on it without creating anything.
class RecordingFileSystem : public qx::IFileSystem {
public:
    std::vector<std::string> calls;
    int references = 0;

    void Path(const char* operation, const char16_t* path) {
        std::string text = operation;
        text += ' ';
        for (; path && *path; ++path) text += static_cast<char>(*path);
        calls.push_back(text);
    }
    HRESULT Handle(const char* operation, FileSystemHandle handle) {
        calls.push_back(std::string(operation) + ' ' + std::to_string(handle));
        return static_cast<HRESULT>(0x1000 + handle);  // an answer only the inner gives
    }

    HRESULT QX_STDCALL QueryInterface(const qx::IID& iid, void** out) override {
        if (qx::IsEqualGuid(iid, qx::IID_IUnknown) || qx::IsEqualGuid(iid, qx::IID_IFileSystem)) {
            *out = this;
            AddRef();
            return qx::S_OK;
        }
        *out = nullptr;
        return qx::E_NOINTERFACE;
    }
    qx::ULONG QX_STDCALL AddRef() override { return ++references; }
    qx::ULONG QX_STDCALL Release() override { return --references; }
    HRESULT QX_STDCALL CreateDirectoryA(const char*, qx::SecurityAttributes*) override {
        return qx::E_FAIL;
    }
    HRESULT QX_STDCALL RemoveDirectoryA(const char*) override { return qx::E_FAIL; }
    HRESULT QX_STDCALL CreateDirectoryW(const char16_t* path, qx::SecurityAttributes*) override {
        Path("CreateDirectoryW", path);
        return qx::S_OK;
    }
    HRESULT QX_STDCALL RemoveDirectoryW(const char16_t* path) override {
        Path("RemoveDirectoryW", path);
        return qx::S_OK;
    }
    HRESULT QX_STDCALL CreateFileA(const char*, uint32_t, uint32_t, qx::SecurityAttributes*,
                                   uint32_t, uint32_t, FileSystemHandle,
                                   FileSystemHandle*) override {
        return qx::E_FAIL;
    }
    HRESULT QX_STDCALL CreateFileW(const char16_t* path, uint32_t, uint32_t,
                                   qx::SecurityAttributes*, uint32_t, uint32_t, FileSystemHandle,
                                   FileSystemHandle* handle) override {
        Path("CreateFileW", path);
        *handle = 77;
        return qx::S_OK;
    }
    HRESULT QX_STDCALL CloseHandle(FileSystemHandle h) override { return Handle("CloseHandle", h); }
    HRESULT QX_STDCALL ReadFile(FileSystemHandle h, void*, uint32_t, uint32_t*, void*) override {
        return Handle("ReadFile", h);
    }
    HRESULT QX_STDCALL WriteFile(FileSystemHandle h, const void*, uint32_t, uint32_t*,
                                 void*) override {
        return Handle("WriteFile", h);
    }
    HRESULT QX_STDCALL FlushFileBuffers(FileSystemHandle h) override {
        return Handle("FlushFileBuffers", h);
    }
    HRESULT QX_STDCALL SetEndOfFile(FileSystemHandle h) override {
        return Handle("SetEndOfFile", h);
    }
    HRESULT QX_STDCALL SetFilePointerEx(FileSystemHandle h, uint32_t, int32_t, int64_t*,
                                        uint32_t) override {
        return Handle("SetFilePointerEx", h);
    }
    HRESULT QX_STDCALL GetFileSizeEx(FileSystemHandle h, int64_t*) override {
        return Handle("GetFileSizeEx", h);
    }
    HRESULT QX_STDCALL GetFileType(FileSystemHandle h, uint32_t*) override {
        return Handle("GetFileType", h);
    }
    HRESULT QX_STDCALL GetFileAttributesA(const char*, uint32_t*) override { return qx::E_FAIL; }
    HRESULT QX_STDCALL GetFileAttributesW(const char16_t* path, uint32_t* attributes) override {
        Path("GetFileAttributesW", path);
        *attributes = qx::FILE_ATTRIBUTE_DIRECTORY;
        return qx::S_OK;
    }
    HRESULT QX_STDCALL SetFileAttributesA(const char*, uint32_t) override { return qx::E_FAIL; }
    HRESULT QX_STDCALL SetFileAttributesW(const char16_t* path, uint32_t) override {
        Path("SetFileAttributesW", path);
        return qx::S_OK;
    }
    HRESULT QX_STDCALL GetFileAttributesExA(const char*, uint32_t,
                                            qx::FileAttributeData*) override {
        return qx::E_FAIL;
    }
    HRESULT QX_STDCALL GetFileAttributesExW(const char16_t* path, uint32_t,
                                            qx::FileAttributeData*) override {
        Path("GetFileAttributesExW", path);
        return qx::S_OK;
    }
    HRESULT QX_STDCALL FindFirstFileA(const char*, qx::FindDataA*, FileSystemHandle*) override {
        return qx::E_FAIL;
    }
    HRESULT QX_STDCALL FindNextFileA(FileSystemHandle h, qx::FindDataA*) override {
        return Handle("FindNextFileA", h);
    }
    HRESULT QX_STDCALL FindFirstFileW(const char16_t* pattern, qx::FindData* data,
                                      FileSystemHandle* handle) override {
        Path("FindFirstFileW", pattern);
        data->fileName[0] = u'n';
        data->fileName[1] = 0;
        *handle = 78;
        return qx::S_OK;
    }
    HRESULT QX_STDCALL FindNextFileW(FileSystemHandle h, qx::FindData*) override {
        return Handle("FindNextFileW", h);
    }
    HRESULT QX_STDCALL FindClose(FileSystemHandle h) override { return Handle("FindClose", h); }
    HRESULT QX_STDCALL CopyFileA(const char*, const char*, qx::BOOL) override { return qx::E_FAIL; }
    HRESULT QX_STDCALL DeleteFileA(const char*) override { return qx::E_FAIL; }
    HRESULT QX_STDCALL MoveFileA(const char*, const char*) override { return qx::E_FAIL; }
    HRESULT QX_STDCALL CopyFileW(const char16_t* from, const char16_t* to, qx::BOOL) override {
        Path("CopyFileW", from);
        Path("CopyFileW", to);
        return qx::S_OK;
    }
    HRESULT QX_STDCALL DeleteFileW(const char16_t* path) override {
        Path("DeleteFileW", path);
        return qx::S_OK;
    }
    HRESULT QX_STDCALL MoveFileW(const char16_t* from, const char16_t* to) override {
        Path("MoveFileW", from);
        Path("MoveFileW", to);
        return qx::S_OK;
    }
    HRESULT QX_STDCALL GetFileTime(FileSystemHandle h, qx::FileTime*, qx::FileTime*,
                                   qx::FileTime*) override {
        return Handle("GetFileTime", h);
    }
    HRESULT QX_STDCALL SetFileTime(FileSystemHandle h, const qx::FileTime*, const qx::FileTime*,
                                   const qx::FileTime*) override {
        return Handle("SetFileTime", h);
    }
};

class RecordedView : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qx::SubTreeView::CreateView(&inner, u"a", &view), qx::S_OK);
        inner.calls.clear();
    }
    void TearDown() override {
        if (view) view->Release();
        EXPECT_EQ(inner.references, 0);
    }
    std::vector<std::string> Taken() {
        std::vector<std::string> calls;
        calls.swap(inner.calls);
        return calls;
    }

    RecordingFileSystem inner;
    qx::IFileSystem* view = nullptr;
};

using CallList = std::vector<std::string>;

TEST_F(RecordedView, BindingAnExistingDirectoryHoldsTheInnerOnce) {
    RecordingFileSystem other;
    qx::IFileSystem* second = nullptr;
    ASSERT_EQ(qx::SubTreeView::CreateView(&other, u"root", &second), qx::S_OK);
    EXPECT_EQ(other.calls, CallList{"GetFileAttributesW root"});  // exists: nothing created
    EXPECT_EQ(other.references, 1);
    second->Release();
    EXPECT_EQ(other.references, 0);
    EXPECT_EQ(qx::SubTreeView::CreateView(nullptr, u"root", &second), qx::E_INVALIDARG);
    EXPECT_EQ(second, nullptr);
}

TEST_F(RecordedView, PathOperationsReachTheInnerRebasedAndUnchangedOtherwise) {
    uint32_t attributes = 0;
    FileSystemHandle handle = 0;
    qx::FindData data{};
    qx::FindDataA narrow{};
    narrow.reserved0 = 0xAB;
    EXPECT_EQ(view->CreateDirectoryW(u"d", nullptr), qx::S_OK);
    EXPECT_EQ(view->RemoveDirectoryA("d"), qx::S_OK);
    EXPECT_EQ(view->CreateFileW(u"b\\c", 0, 0, nullptr, qx::OPEN_EXISTING, 0, 0, &handle),
              qx::S_OK);
    EXPECT_EQ(handle, 77u);
    EXPECT_EQ(view->GetFileAttributesA("x/y", &attributes), qx::S_OK);
    EXPECT_EQ(view->SetFileAttributesW(u"f", 1), qx::S_OK);
    EXPECT_EQ(view->FindFirstFileW(u"*", &data, &handle), qx::S_OK);
    EXPECT_EQ(view->FindFirstFileA("*.txt", &narrow, &handle), qx::S_OK);
    EXPECT_EQ(std::string(narrow.fileName), "n");
    EXPECT_EQ(narrow.reserved0, 0xABu);  // the caller's reserved words are kept
    EXPECT_EQ(view->CopyFileA("p", "q", 1), qx::S_OK);
    EXPECT_EQ(view->DeleteFileW(u"f"), qx::S_OK);
    EXPECT_EQ(view->MoveFileW(u"p", u"Q"), qx::S_OK);
    EXPECT_EQ(Taken(),
              (CallList{"CreateDirectoryW a\\d", "RemoveDirectoryW a\\d", "CreateFileW a\\b\\c",
                        "GetFileAttributesW a\\x/y", "SetFileAttributesW a\\f",
                        "FindFirstFileW a\\*", "FindFirstFileW a\\*.txt", "CopyFileW a\\p",
                        "CopyFileW a\\q", "DeleteFileW a\\f", "MoveFileW a\\p", "MoveFileW a\\Q"}));
}

TEST_F(RecordedView, NestedViewSendsItsPathsThroughBothRoots) {
    qx::IFileSystemStorage* storage =
        Query<qx::IFileSystemStorage>(view, qx::IID_IFileSystemStorage);
    qx::IFileSystem* nested = nullptr;
    ASSERT_EQ(storage->CreateSubViewW(u"x", &nested), qx::S_OK);
    EXPECT_EQ(Taken(), CallList{"GetFileAttributesW a\\x"});
    uint32_t attributes = 0;
    EXPECT_EQ(nested->GetFileAttributesW(u"y", &attributes), qx::S_OK);
    EXPECT_EQ(Taken(), CallList{"GetFileAttributesW a\\x\\y"});
    nested->Release();
    storage->Release();
}

TEST_F(RecordedView, EmptyPathsAndMissingOutputsNeverReachTheInner) {
    uint32_t attributes = 0;
    FileSystemHandle handle = 0;
    qx::FindData data{};
    const HRESULT refused[] = {
        view->CreateDirectoryW(u"", nullptr),
        view->CreateDirectoryA("", nullptr),
        view->RemoveDirectoryW(nullptr),
        view->CreateFileW(u"", 0, 0, nullptr, qx::OPEN_EXISTING, 0, 0, &handle),
        view->CreateFileW(u"f", 0, 0, nullptr, qx::OPEN_EXISTING, 0, 0, nullptr),
        view->CreateFileA(nullptr, 0, 0, nullptr, qx::OPEN_EXISTING, 0, 0, &handle),
        view->GetFileAttributesW(u"", &attributes),
        view->GetFileAttributesA("f", nullptr),
        view->SetFileAttributesA("", 0),
        view->FindFirstFileW(u"", &data, &handle),
        view->FindFirstFileW(u"*", &data, nullptr),
        view->FindFirstFileA("*", nullptr, &handle),
        view->CopyFileW(u"", u"b", 0),
        view->CopyFileA("a", "", 0),
        view->DeleteFileW(u""),
        view->MoveFileW(u"a", nullptr),
        view->MoveFileA("", "b"),
    };
    for (HRESULT hr : refused) EXPECT_EQ(hr, qx::E_INVALIDARG);
    EXPECT_EQ(handle, 0u);
    EXPECT_TRUE(Taken().empty());
}

TEST_F(RecordedView, HandleOperationsAreTheInnersAnswers) {
    const FileSystemHandle h = 5;
    qx::FindData data{};
    qx::FindDataA narrow{};
    qx::FileTime time{};
    int64_t position = 0;
    uint32_t count = 0;
    char buffer[4];
    const HRESULT answers[] = {
        view->CloseHandle(h),
        view->ReadFile(h, buffer, 4, &count, nullptr),
        view->WriteFile(h, buffer, 4, &count, nullptr),
        view->FlushFileBuffers(h),
        view->SetEndOfFile(h),
        view->SetFilePointerEx(h, 1, 0, &position, qx::FILE_BEGIN),
        view->GetFileSizeEx(h, &position),
        view->GetFileType(h, &count),
        view->FindNextFileA(h, &narrow),
        view->FindNextFileW(h, &data),
        view->FindClose(h),
        view->GetFileTime(h, &time, &time, &time),
        view->SetFileTime(h, &time, &time, &time),
    };
    for (HRESULT hr : answers) EXPECT_EQ(hr, 0x1005);
    EXPECT_EQ(Taken(), (CallList{"CloseHandle 5", "ReadFile 5", "WriteFile 5", "FlushFileBuffers 5",
                                 "SetEndOfFile 5", "SetFilePointerEx 5", "GetFileSizeEx 5",
                                 "GetFileType 5", "FindNextFileA 5", "FindNextFileW 5",
                                 "FindClose 5", "GetFileTime 5", "SetFileTime 5"}));
}

TEST_F(RecordedView, SpecialFolderNeedsTheInnersExtension) {
    qx::IFileSystemEx* ex = Query<qx::IFileSystemEx>(view, qx::IID_IFileSystemEx);
    uint32_t length = 8;
    EXPECT_EQ(ex->GetSpecialFolderW(qx::SPECIAL_FOLDER_TEMP, nullptr, &length), qx::E_UNEXPECTED);
    EXPECT_EQ(ex->GetSpecialFolderA(qx::SPECIAL_FOLDER_TEMP, nullptr, &length), qx::E_UNEXPECTED);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(ex->Reserved2(1, 2), qx::E_NOTIMPL);
    EXPECT_EQ(ex->Reserved3(1, 2), qx::E_NOTIMPL);
    EXPECT_EQ(ex->Reserved4(1), qx::E_NOTIMPL);
    ex->Release();
}

// A host's compiled code reaches the own operations by slot: BindRoot at 36,
// the destroying operation at 37.
TEST_F(RecordedView, OwnOperationsFollowTheThirtySixFileSystemSlots) {
    typedef HRESULT(QX_STDCALL * BindRootFn)(qx::IFileSystem*, qx::IFileSystem*, const char16_t*);
    RecordingFileSystem other;
    EXPECT_EQ(Slot<BindRootFn>(view, 36)(view, &other, u"moved"), qx::S_OK);
    EXPECT_EQ(inner.references, 0);
    EXPECT_EQ(other.references, 1);
    EXPECT_EQ(std::u16string(static_cast<qx::SubTreeView*>(view)->Root()), u"moved");
    view->Release();
    view = nullptr;
    EXPECT_EQ(other.references, 0);
}

TEST(ViewRootNames, MadeUpNamesAreSixteenHexDigitsAndAlwaysIncrease) {
    std::u16string last;
    for (int i = 0; i < 2000; ++i) {
        char16_t name[17];
        qx::MakeUpRootName(name);
        const std::u16string text(name);
        ASSERT_TRUE(IsUpperHexName(text, 16)) << i;
        ASSERT_LT(last, text) << i;  // fixed width: text order is number order
        last = text;
    }
}

#if !defined(_WIN32)
// The multibyte sub-view used to fall back to a made-up root when its path
// could not be copied: every allocation failing in turn, a call either makes
// the view asked for or fails and hands out nothing, and nothing leaks.
TEST(ViewAllocationFaults, SubViewByMultibyteNameFailsOrNamesItsRoot) {
    for (uint64_t nth = 1; nth < 100; ++nth) {
        RecordingFileSystem inner;
        const size_t before = qx::posix::HeapLiveCounts(qx::ModuleHeap::Handle()).liveBlocks;
        qx::IFileSystem* view = nullptr;
        ASSERT_EQ(qx::SubTreeView::CreateView(&inner, u"a", &view), qx::S_OK);
        qx::IFileSystemStorage* storage =
            Query<qx::IFileSystemStorage>(view, qx::IID_IFileSystemStorage);
        inner.calls.clear();
        qx::IFileSystem* nested = reinterpret_cast<qx::IFileSystem*>(1);
        qx::posix::HeapFailAllocation(nth);
        const HRESULT hr = storage->CreateSubViewA("x", &nested);
        const bool delivered = qx::posix::HeapFailureDelivered();
        qx::posix::HeapFailAllocation(0);
        for (const std::string& call : inner.calls)  // no other root was ever tried
            EXPECT_EQ(call.substr(call.find(' ')), " a\\x") << nth;
        if (qx::Failed(hr)) {
            EXPECT_EQ(hr, qx::E_UNEXPECTED) << nth;
            EXPECT_EQ(nested, nullptr) << nth;
        } else {
            EXPECT_EQ(std::u16string(static_cast<qx::SubTreeView*>(nested)->Root()), u"x");
            nested->Release();
        }
        storage->Release();
        view->Release();
        EXPECT_EQ(inner.references, 0);
        EXPECT_EQ(qx::posix::HeapLiveCounts(qx::ModuleHeap::Handle()).liveBlocks, before) << nth;
        if (!delivered) {
            EXPECT_EQ(hr, qx::S_OK);
            return;
        }
    }
    FAIL() << "the call never ran without an allocation failing";
}

// The same for a compound file's own multibyte sub-view: a failed call makes
// no storage of a made-up name, a successful one the storage asked for.
TEST(ViewAllocationFaults, CompoundSubViewByMultibyteNameFailsOrNamesItsRoot) {
    for (uint64_t nth = 1; nth < 200; ++nth) {
        MemoryLockBytes bytes;
        const size_t before = qx::posix::HeapLiveCounts(qx::ModuleHeap::Handle()).liveBlocks;
        void* out = nullptr;
        ASSERT_EQ(qx::CreateCompoundFileSystem(nullptr, nullptr, qx::IID_IFileSystem, &out),
                  qx::S_OK);
        auto* compound = static_cast<qx::CompoundFileSystem*>(static_cast<qx::IFileSystem*>(out));
        ASSERT_EQ(compound->Create(&bytes, 0, 0, 9, 6, 4096, 0), qx::S_OK);
        qx::IFileSystem* view = reinterpret_cast<qx::IFileSystem*>(1);
        qx::posix::HeapFailAllocation(nth);
        const HRESULT hr = compound->CreateSubViewA("x", &view);
        const bool delivered = qx::posix::HeapFailureDelivered();
        qx::posix::HeapFailAllocation(0);
        const std::set<std::u16string> names = FindNames(compound, u"*");
        if (qx::Failed(hr)) {
            EXPECT_EQ(view, nullptr) << nth;
            EXPECT_TRUE(names.empty() || names == std::set<std::u16string>{u"x"}) << nth;
        } else {
            EXPECT_EQ(names, std::set<std::u16string>{u"x"}) << nth;
            view->Release();
        }
        static_cast<qx::IFileSystem*>(out)->Release();
        EXPECT_EQ(qx::posix::HeapLiveCounts(qx::ModuleHeap::Handle()).liveBlocks, before) << nth;
        if (!delivered) {
            EXPECT_EQ(hr, qx::S_OK);
            return;
        }
    }
    FAIL() << "the call never ran without an allocation failing";
}
#endif

}  // namespace
}  // namespace qxtest
