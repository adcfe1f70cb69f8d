// Every public operation of a compound file system (and of a sub-tree view
// of one) under every allocation failure and every failing or short call of
// its byte array. The file that remains passes the verifier and reads back
// as before the operation or as after it.
//
// Where a write of the byte array fails, the file system's memory may be
// ahead of the file; the file it leaves once released is still one of the
// two states: a failed flush leaves the image the last complete flush wrote
// (the state before), a later successful one all of it (the state after).
#include <gtest/gtest-spi.h>

#include "compound/compound_file_system.h"
#include "framework/class_table.h"
#include "framework/result.h"
#include "qx/qx.h"
#include "support/memory_lock_bytes.h"
#include "support/peer_tools.h"
#include "sweep.h"
#include "verify_compound_file.h"

namespace qxtest {
namespace {

using qx::FileSystemHandle;
using qx::HRESULT;

// What a device reports for a failed transfer (STG_E_WRITEFAULT).
constexpr HRESULT WRITE_FAULT = static_cast<HRESULT>(0x8003001Du);
constexpr uint32_t RW = qx::GENERIC_READ | qx::GENERIC_WRITE;
const char16_t LONG_NAME[] = u"d\\a name well past thirty-one characters, kept in full";

// A compound file system over an image in memory. The prepared image holds
// two storages, streams on both sides of the mini-stream cutoff and a long
// name; the file system is open on it, with one small and one large stream
// open for the operations that work on handles.
class CompoundWorld final : public SweepWorld {
public:
    CompoundWorld() { image_ = MakeImage(); }

    void Prepare() override {
        Release();
        damaged = false;
        bytes = MemoryLockBytes(image_);
        EXPECT_EQ(OpenOn(bytes, &fs), qx::S_OK);
    }

    // The streams the operations on handles work on.
    void OpenHandles() {
        empty = OpenStream(u"d\\s0");  // nothing yet
        small = OpenStream(u"d\\s3");  // 2100 bytes, in the mini stream
        large = OpenStream(u"d\\s8");  // 5600 bytes, in sectors
    }

    // Opens a new object on `target`; counted against the fault like any other step.
    static HRESULT OpenOn(MemoryLockBytes& target, qx::IFileSystem** out, bool create = false) {
        *out = nullptr;
        void* object = nullptr;
        QX_RETURN_IF_FAILED(
            qx::CreateCompoundFileSystem(nullptr, nullptr, qx::IID_IFileSystem, &object));
        qx::IFileSystem* fs = static_cast<qx::IFileSystem*>(object);
        HRESULT hr = fs->QueryInterface(qx::IID_ICompoundFileOpen, &object);
        if (qx::Succeeded(hr)) {
            qx::ICompoundFileOpen* open = static_cast<qx::ICompoundFileOpen*>(object);
            hr = create ? open->Create(&target, 0, 0, 9, 6, 4096, 0) : open->Open(&target, 0, 0, 0);
            open->Release();
        }
        if (qx::Failed(hr)) {
            fs->Release();
            return hr;
        }
        *out = fs;
        return qx::S_OK;
    }

    bool Settle(bool faultDelivered, StateSnapshot* state) override {
        Release();
        EXPECT_EQ(bytes.References(), 0) << "references to the byte array kept";
        // An object that could neither finish nor undo a tree change says
        // so and refuses every change after it; the links that reached the
        // file still form a search tree, though its colours may break the
        // balancing rule (which readers do not depend on).
        if (!damaged) return Read(bytes.bytes, faultDelivered, state);
        // Given up on: whatever the verifier finds is the outcome, counted.
        ::testing::ScopedFakeTestPartResultReporter quiet(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &ignored_);
        if (!Read(bytes.bytes, true, state, false)) *state = NO_FILE;
        return true;
    }

    bool ReportedDamage() const override { return damaged; }
    const std::vector<uint8_t>& Image() const { return image_; }

    StateSnapshot Current() override {
        StateSnapshot state;
        Read(bytes.bytes, false, &state);
        return state;
    }

    // The image checks out and reads back; its content.
    static bool Read(const std::vector<uint8_t>& image, bool leftoversAllowed, StateSnapshot* state,
                     bool balanced = true) {
        state->clear();
        if (image.empty()) return true;  // nothing was ever written
        qxverify::VerifyOptions options;
        options.allowUnreferenced = leftoversAllowed;
        options.requireRedBlack = balanced;
        const qxverify::VerifyReport report =
            qxverify::VerifyCompoundFile(image.data(), image.size(), options);
        MemoryLockBytes copy(image);
        qx::IFileSystem* fs = nullptr;
        const HRESULT hr = OpenOn(copy, &fs);
        if (!report.ok && qx::Failed(hr)) {
            *state = NO_FILE;
            return true;
        }
        EXPECT_TRUE(report.ok) << "verifier: " << report.fault;
        EXPECT_EQ(hr, qx::S_OK) << "the file does not open again";
        if (!report.ok || qx::Failed(hr)) {
            if (fs) fs->Release();
            return false;
        }
        const bool ok = Walk(fs, u"", state);
        fs->Release();
        return ok;
    }

    // Remembers whether the object had given up on the file (see Settle).
    void Release() {
        if (fs && static_cast<qx::CompoundFileSystem*>(fs)->Damaged()) damaged = true;
        for (FileSystemHandle* h : {&empty, &small, &large})
            if (*h != qx::INVALID_HANDLE) fs->CloseHandle(*h), *h = qx::INVALID_HANDLE;
        if (fs) fs->Release();
        fs = nullptr;
    }

    MemoryLockBytes bytes;
    qx::IFileSystem* fs = nullptr;
    FileSystemHandle empty = qx::INVALID_HANDLE, small = qx::INVALID_HANDLE,
                     large = qx::INVALID_HANDLE;
    bool damaged = false;

private:
    FileSystemHandle OpenStream(const char16_t* path) {
        FileSystemHandle h = qx::INVALID_HANDLE;
        EXPECT_EQ(fs->CreateFileW(path, RW, 0, nullptr, qx::OPEN_EXISTING, 0, 0, &h), qx::S_OK);
        return h;
    }

    static void Put(qx::IFileSystem* fs, const std::u16string& path, size_t size, uint32_t seed) {
        FileSystemHandle h = qx::INVALID_HANDLE;
        ASSERT_EQ(fs->CreateFileW(path.c_str(), RW, 0, nullptr, qx::CREATE_ALWAYS, 0, 0, &h),
                  qx::S_OK);
        const std::vector<uint8_t> data = PatternBytes(size, seed);
        uint32_t written = 0;
        EXPECT_EQ(fs->WriteFile(h, data.data(), static_cast<uint32_t>(size), &written, nullptr),
                  qx::S_OK);
        fs->CloseHandle(h);
    }

    static std::vector<uint8_t> MakeImage() {
        MemoryLockBytes target;
        qx::IFileSystem* fs = nullptr;
        EXPECT_EQ(OpenOn(target, &fs, true), qx::S_OK);
        if (!fs) return {};
        fs->CreateDirectoryW(u"d", nullptr);
        fs->CreateDirectoryW(u"d\\e", nullptr);
        for (int i = 0; i < 12; ++i) {
            std::u16string name = u"d\\s";
            for (char c : std::to_string(i)) name.push_back(static_cast<char16_t>(c));
            Put(fs, name, static_cast<size_t>(i) * 700, static_cast<uint32_t>(i));
        }
        Put(fs, LONG_NAME, 5000, 1);
        Put(fs, u"d\\e\\inner", 300, 2);
        fs->Release();
        return target.bytes;
    }

    static bool Walk(qx::IFileSystem* fs, const std::u16string& storage, StateSnapshot* state) {
        const std::u16string pattern = storage.empty() ? u"*" : storage + u"\\*";
        qx::FindData data;
        FileSystemHandle find = 0;
        if (fs->FindFirstFileW(pattern.c_str(), &data, &find) != qx::S_OK) return true;
        bool ok = true;
        do {
            const std::u16string path = (storage.empty() ? u"" : storage + u"\\") + data.fileName;
            if (data.attributes & qx::FILE_ATTRIBUTE_DIRECTORY) {
                (*state)[path] = "<dir>";
                ok = Walk(fs, path, state) && ok;
                continue;
            }
            FileSystemHandle h = qx::INVALID_HANDLE;
            if (fs->CreateFileW(path.c_str(), qx::GENERIC_READ, 0, nullptr, qx::OPEN_EXISTING, 0, 0,
                                &h) != qx::S_OK) {
                ADD_FAILURE() << "a stream listed does not open";
                ok = false;
                continue;
            }
            std::string content(data.sizeLow, '\0');
            uint32_t read = 0;
            EXPECT_EQ(fs->ReadFile(h, content.data(), data.sizeLow, &read, nullptr), qx::S_OK);
            EXPECT_EQ(read, data.sizeLow) << "a stream reads short of its size";
            content.resize(read);
            (*state)[path] = content;
            fs->CloseHandle(h);
        } while (fs->FindNextFileW(find, &data) == qx::S_OK);
        fs->FindClose(find);
        return ok;
    }

    std::vector<uint8_t> image_;
    ::testing::TestPartResultArray ignored_;
};

// The bytes WriteAt writes at `position`.
std::string Written(uint32_t position, uint32_t count) {
    const std::vector<uint8_t> data = PatternBytes(count, position);
    return std::string(data.begin(), data.end());
}

// Writes `count` bytes at `position` of an open stream.
HRESULT WriteAt(qx::IFileSystem* fs, FileSystemHandle h, uint32_t position, uint32_t count) {
    QX_RETURN_IF_FAILED(fs->SetFilePointerEx(h, position, 0, nullptr, qx::FILE_BEGIN));
    const std::vector<uint8_t> data = PatternBytes(count, position);
    uint32_t written = 0;
    QX_RETURN_IF_FAILED(fs->WriteFile(h, data.data(), count, &written, nullptr));
    return written == count ? qx::S_OK : qx::E_FAIL;
}

HRESULT CutTo(qx::IFileSystem* fs, FileSystemHandle h, uint32_t size) {
    QX_RETURN_IF_FAILED(fs->SetFilePointerEx(h, size, 0, nullptr, qx::FILE_BEGIN));
    return fs->SetEndOfFile(h);
}

HRESULT ReadWhole(qx::IFileSystem* fs, FileSystemHandle h) {
    QX_RETURN_IF_FAILED(fs->SetFilePointerEx(h, 0, 0, nullptr, qx::FILE_BEGIN));
    std::vector<uint8_t> buffer(8192);
    uint32_t read = 0;
    return fs->ReadFile(h, buffer.data(), 8192, &read, nullptr);
}

HRESULT FindAll(qx::IFileSystem* fs, const char16_t* pattern) {
    qx::FindData data;
    FileSystemHandle find = 0;
    QX_RETURN_IF_FAILED(fs->FindFirstFileW(pattern, &data, &find));
    HRESULT hr;
    while ((hr = fs->FindNextFileW(find, &data)) == qx::S_OK) {
    }
    const HRESULT closed = fs->FindClose(find);
    // The end of a compound file's enumeration reads as no such file.
    if (hr != qx::HR_NO_MORE_FILES && hr != qx::HR_FILE_NOT_FOUND) return hr;
    return closed;
}

HRESULT CreateStream(qx::IFileSystem* fs, const char16_t* path, uint32_t size) {
    FileSystemHandle h = qx::INVALID_HANDLE;
    QX_RETURN_IF_FAILED(fs->CreateFileW(path, RW, 0, nullptr, qx::CREATE_NEW, 0, 0, &h));
    const HRESULT hr = size ? WriteAt(fs, h, 0, size) : qx::S_OK;
    const HRESULT closed = fs->CloseHandle(h);
    return qx::Failed(hr) ? hr : closed;
}

// The release that flushes counts as part of each operation: what the
// operation changed only reaches the file there.
HRESULT AndRelease(CompoundWorld& w, HRESULT hr) {
    w.Release();
    return hr;
}

// The table of operations. A new class of the library adds its rows here
// (or a world of its own beside this one) and is swept like the rest.
std::vector<SweepScenario> Scenarios(CompoundWorld& w) {
    const std::function<void()> handles = [&w] { w.OpenHandles(); };
    return {
        {"open an existing file",
         [&w] {
             w.Release();
             qx::IFileSystem* fs = nullptr;
             const HRESULT hr = CompoundWorld::OpenOn(w.bytes, &fs);
             if (fs) fs->Release();
             return hr;
         },
         true},
        {"create a new file",
         [&w] {
             w.Release();
             w.bytes.bytes.clear();  // the same object: its planned faults stay
             return AndRelease(w, CompoundWorld::OpenOn(w.bytes, &w.fs, true));
         },
         false, nullptr, true},
        {"create a stream with a long name",
         [&w] {
             return AndRelease(w, CreateStream(w.fs, u"d\\e\\a new stream named past 31", 0));
         }},
        {"write an empty stream into sectors",
         [&w] { return AndRelease(w, WriteAt(w.fs, w.empty, 0, 9000)); }, false, handles, false,
         PrefixOfWrite(u"d\\s0", 0, Written(0, 9000))},
        {"create a storage",
         [&w] { return AndRelease(w, w.fs->CreateDirectoryW(u"d\\new storage", nullptr)); }},
        {"write a mini stream across the cutoff",
         [&w] { return AndRelease(w, WriteAt(w.fs, w.small, 1500, 3000)); }, false, handles, false,
         PrefixOfWrite(u"d\\s3", 1500, Written(1500, 3000))},
        {"write inside the mini stream",
         [&w] { return AndRelease(w, WriteAt(w.fs, w.small, 10, 200)); }, false, handles, false,
         PrefixOfWrite(u"d\\s3", 10, Written(10, 200))},
        {"grow a stream of sectors",
         [&w] { return AndRelease(w, WriteAt(w.fs, w.large, 5000, 6000)); }, false, handles, false,
         PrefixOfWrite(u"d\\s8", 5000, Written(5000, 6000))},
        {"cut a stream below the cutoff", [&w] { return AndRelease(w, CutTo(w.fs, w.large, 100)); },
         false, handles},
        {"cut a mini stream to nothing", [&w] { return AndRelease(w, CutTo(w.fs, w.small, 0)); },
         false, handles},
        {"read streams", [&w] { return AndRelease(w, ReadWhole(w.fs, w.large)); }, true, handles},
        {"delete a stream", [&w] { return AndRelease(w, w.fs->DeleteFileW(u"d\\s9")); }},
        {"remove a storage with everything in it",
         [&w] { return AndRelease(w, w.fs->RemoveDirectoryW(u"d")); }},
        {"move a storage", [&w] { return AndRelease(w, w.fs->MoveFileW(u"d\\e", u"moved")); },
         false, nullptr, false, EmptyElementLeftAt(u"moved", true)},
        {"rename to a long name",
         [&w] {
             return AndRelease(w, w.fs->MoveFileW(u"d\\s1", u"d\\renamed past thirty-one chars"));
         },
         false, nullptr, false, EmptyElementLeftAt(u"d\\renamed past thirty-one chars", false)},
        {"find with a wildcard", [&w] { return AndRelease(w, FindAll(w.fs, u"d\\s*")); }, true},
        {"work through a sub-tree view",
         [&w] {
             qx::IFileSystemStorage* storage = nullptr;
             HRESULT hr = w.fs->QueryInterface(qx::IID_IFileSystemStorage,
                                               reinterpret_cast<void**>(&storage));
             if (qx::Failed(hr)) return AndRelease(w, hr);
             qx::IFileSystem* view = nullptr;
             hr = storage->CreateSubViewW(u"d\\e", &view);
             storage->Release();
             if (qx::Succeeded(hr)) {
                 hr = CreateStream(view, u"through the view", 0);
                 view->Release();
             }
             return AndRelease(w, hr);
         }},
    };
}

#if !defined(_WIN32)
TEST(CompoundSweep, EveryAllocationFailureOfEveryOperationLeavesTheFileBeforeOrAfter) {
    CompoundWorld world;
    AllocationInjection faults;
    Sweep(world, faults, Scenarios(world));
    EXPECT_FALSE(world.damaged);
}
#endif

// Fails (or shortens) the Nth call of one kind on the world's byte array.
class ByteArrayInjection final : public Injection {
public:
    ByteArrayInjection(CompoundWorld& world, LockBytesCall kind, const char* name, bool shortens)
        : world_(world), kind_(kind), name_(name), shortens_(shortens) {}

    std::string Name() const override {
        return std::string(shortens_ ? "short " : "failing ") + name_;
    }
    void Arm(uint64_t nth, bool persist) override {
        start_ = world_.bytes.Calls(kind_);
        nth_ = nth;
        if (nth == 0) return;
        const int at = start_ + static_cast<int>(nth);
        if (shortens_)
            world_.bytes.ShortenCall(kind_, at, 7, persist);
        else
            world_.bytes.FailCall(kind_, at, WRITE_FAULT, persist);
    }
    uint64_t Passed() const override {
        return static_cast<uint64_t>(world_.bytes.Calls(kind_) - start_);
    }
    bool Delivered() const override { return nth_ != 0 && Passed() >= nth_; }
    void Disarm() override {}

private:
    CompoundWorld& world_;
    LockBytesCall kind_;
    const char* name_;
    bool shortens_;
    int start_ = 0;
    uint64_t nth_ = 0;
};

struct ByteArrayCase {
    LockBytesCall kind;
    const char* name;
    bool shortens;
};

class CompoundByteArraySweep : public ::testing::TestWithParam<ByteArrayCase> {};

TEST_P(CompoundByteArraySweep, EveryCallOfTheKindFailingLeavesTheFileBeforeOrAfter) {
    CompoundWorld world;
    ByteArrayInjection faults(world, GetParam().kind, GetParam().name, GetParam().shortens);
    Sweep(world, faults, Scenarios(world));
}

INSTANTIATE_TEST_SUITE_P(Calls, CompoundByteArraySweep,
                         ::testing::Values(ByteArrayCase{LockBytesCall::ReadAt, "ReadAt", false},
                                           ByteArrayCase{LockBytesCall::ReadAt, "ReadAt", true},
                                           ByteArrayCase{LockBytesCall::WriteAt, "WriteAt", false},
                                           ByteArrayCase{LockBytesCall::WriteAt, "WriteAt", true},
                                           ByteArrayCase{LockBytesCall::SetSize, "SetSize", false},
                                           ByteArrayCase{LockBytesCall::Stat, "Stat", false}),
                         [](const ::testing::TestParamInfo<ByteArrayCase>& test) {
                             return std::string(test.param.shortens ? "Short" : "Failing") +
                                    test.param.name;
                         });

}  // namespace

std::vector<uint8_t> PreparedCompoundImage() {
    static const std::vector<uint8_t> image = CompoundWorld().Image();
    return image;
}

bool ReadCompoundImage(const std::vector<uint8_t>& image, bool leftoversAllowed,
                       StateSnapshot* state) {
    return CompoundWorld::Read(image, leftoversAllowed, state);
}

}  // namespace qxtest
