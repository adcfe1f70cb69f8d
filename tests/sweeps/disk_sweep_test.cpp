// The classes that reach the disk (NativeFileSystem, FileStream, FileLockBytes
// under a compound file, the temporary streams) under every allocation
// failure and every failing system call of the POSIX layer. The scratch
// directory is read back with the test's own runtime after each run: before
// the operation or after it, a compound file in it by the verifier and its
// content.
#include <gtest/gtest-spi.h>

#include <filesystem>
#include <fstream>

#include "compound/compound_file_system.h"
#include "framework/class_table.h"
#include "hostkit/hostkit.h"
#include "qx/qx.h"
#include "support/peer_tools.h"
#include "sweep.h"

#if !defined(_WIN32)
#include <unistd.h>

namespace qxtest {
namespace {

namespace fsys = std::filesystem;
using qx::HRESULT;
using qx::InterfaceRef;

constexpr uint32_t READ_WRITE = qx::STREAM_MODE_INPUT | qx::STREAM_MODE_OUTPUT;

HRESULT QX_STDCALL ClassObjects(const qx::CLSID* clsid, const qx::IID* iid, void** out) {
    return qx::GetClassObject(clsid, iid, out);
}

std::string Bytes(size_t size, uint32_t seed) {
    const std::vector<uint8_t> data = PatternBytes(size, seed);
    return std::string(data.begin(), data.end());
}

// A scratch directory holding a.bin (5000 bytes), sub\b.bin (300), an empty
// directory and doc.cfb (the compound sweeps' file); the reference host and
// the native file system, made before each run.
class DiskWorld final : public SweepWorld {
public:
    DiskWorld() {
        root_ = fsys::temp_directory_path() / ("qx-sweeps-" + std::to_string(getpid()));
        EXPECT_EQ(qxhost::CreateHostContext(ClassObjects, host.Put()), qx::S_OK);
    }
    ~DiskWorld() override {
        Release();
        host.Reset();
        std::error_code ignored;
        fsys::remove_all(root_, ignored);
    }

    void Prepare() override {
        Release();
        damaged = false;
        fsys::remove_all(root_);
        fsys::create_directories(root_ / "sub");
        fsys::create_directories(root_ / "empty");
        Put("a.bin", Bytes(5000, 1));
        Put("sub/b.bin", Bytes(300, 2));
        const std::vector<uint8_t> image = PreparedCompoundImage();
        Put("doc.cfb", std::string(image.begin(), image.end()));
        EXPECT_EQ(qxhost::CreateLibraryObject(host.Get(), qx::CLSID_NativeFileSystem, fs),
                  qx::S_OK);
    }

    bool Settle(bool faultDelivered, StateSnapshot* state) override {
        Release();
        // As in the compound sweeps: once the object gave the file up, what
        // the verifier finds is the outcome, counted.
        if (!damaged) return Read(faultDelivered, state);
        ::testing::ScopedFakeTestPartResultReporter quiet(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &ignored_);
        Read(true, state);
        return true;
    }

    StateSnapshot Current() override {
        StateSnapshot state;
        Read(false, &state);
        return state;
    }

    bool ReportedDamage() const override { return damaged; }

    void Release() {
        if (compound && static_cast<qx::CompoundFileSystem*>(compound)->Damaged()) damaged = true;
        for (qx::FileSystemHandle* h : {&file}) {
            if (*h != qx::INVALID_HANDLE && fs) fs->CloseHandle(*h);
            *h = qx::INVALID_HANDLE;
        }
        if (compound) compound->Release();
        compound = nullptr;
        stream.Reset();
        lockBytes.Reset();
        fs.Reset();
    }

    std::u16string Path(const char* name) const { return (root_ / name).u16string(); }
    std::string NarrowPath(const char* name) const { return (root_ / name).string(); }

    InterfaceRef<qx::IHostContext> host;
    InterfaceRef<qx::IFileSystem> fs;
    qx::FileSystemHandle file = qx::INVALID_HANDLE;
    InterfaceRef<qx::IFileStream> stream;
    InterfaceRef<qx::ILockBytes> lockBytes;
    qx::IFileSystem* compound = nullptr;
    bool damaged = false;

private:
    void Put(const char* name, const std::string& bytes) {
        std::ofstream out(root_ / name, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    bool Read(bool leftoversAllowed, StateSnapshot* state) {
        state->clear();
        bool ok = true;
        for (const auto& entry : fsys::recursive_directory_iterator(root_)) {
            const std::u16string name = fsys::relative(entry.path(), root_).u16string();
            if (entry.is_directory()) {
                (*state)[name] = "<dir>";
                continue;
            }
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), {});
            if (entry.path().extension() != ".cfb") {
                (*state)[name] = bytes;
                continue;
            }
            StateSnapshot inner;
            ok = ReadCompoundImage(std::vector<uint8_t>(bytes.begin(), bytes.end()),
                                   leftoversAllowed, &inner) &&
                 ok;
            for (const auto& [path, content] : inner) (*state)[name + u"|" + path] = content;
        }
        return ok;
    }

    fsys::path root_;
    ::testing::TestPartResultArray ignored_;
};

HRESULT WriteAll(qx::IFileSystem* fs, qx::FileSystemHandle h, uint32_t position,
                 const std::string& data) {
    HRESULT hr = fs->SetFilePointerEx(h, position, 0, nullptr, qx::FILE_BEGIN);
    if (qx::Failed(hr)) return hr;
    uint32_t written = 0;
    hr = fs->WriteFile(h, data.data(), static_cast<uint32_t>(data.size()), &written, nullptr);
    if (qx::Succeeded(hr) && written != data.size()) hr = qx::E_FAIL;
    return hr;
}

HRESULT StreamWrite(qx::IFileStream* stream, const std::string& data) {
    uint32_t written = 0;
    HRESULT hr = stream->Write(data.data(), static_cast<uint32_t>(data.size()), &written);
    if (qx::Succeeded(hr) && written != data.size()) hr = qx::E_FAIL;
    return hr;
}

HRESULT CloseStream(qx::IFileStream* stream) {
    InterfaceRef<qx::IFileStreamControl> control;
    HRESULT hr = qxhost::Query(stream, control);
    return qx::Succeeded(hr) ? control->Close() : hr;
}

// A temporary stream of `clsid` on `name`, opened for reading and writing.
HRESULT OpenTemporary(DiskWorld& w, const qx::CLSID& clsid, const char* name) {
    HRESULT hr = qxhost::CreateLibraryObject(w.host.Get(), clsid, w.stream);
    if (qx::Succeeded(hr))
        hr = qxhost::SetInterfaceProperty(w.stream.Get(), qx::PROP_FILE_SYSTEM, w.fs.Get());
    InterfaceRef<qx::IFileStreamOpen> opener;
    if (qx::Succeeded(hr)) hr = qxhost::Query(w.stream.Get(), opener);
    const std::string path = w.NarrowPath(name);
    const qx::PathRecord record = {qx::PATH_KIND_MULTIBYTE, 0, path.c_str()};
    if (qx::Succeeded(hr)) hr = opener->Open(&record, READ_WRITE);
    return hr;
}

std::vector<SweepScenario> Scenarios(DiskWorld& w) {
    const std::string more = Bytes(3000, 9);
    return {
        {"native: create a file",
         [&w] {
             qx::FileSystemHandle h = qx::INVALID_HANDLE;
             HRESULT hr = w.fs->CreateFileW(w.Path("new.bin").c_str(), qx::GENERIC_WRITE, 0,
                                            nullptr, qx::CREATE_NEW, 0, 0, &h);
             if (qx::Succeeded(hr)) hr = w.fs->CloseHandle(h);
             return hr;
         }},
        {"native: write past the end of a file",
         [&w, more] { return WriteAll(w.fs.Get(), w.file, 4000, more); }, false,
         [&w] {
             EXPECT_EQ(
                 w.fs->CreateFileW(w.Path("a.bin").c_str(), qx::GENERIC_READ | qx::GENERIC_WRITE, 0,
                                   nullptr, qx::OPEN_EXISTING, 0, 0, &w.file),
                 qx::S_OK);
         },
         false, PrefixOfWrite(u"a.bin", 4000, more)},
        {"native: delete a file", [&w] { return w.fs->DeleteFileW(w.Path("a.bin").c_str()); }},
        {"native: move a file",
         [&w] {
             return w.fs->MoveFileW(w.Path("a.bin").c_str(), w.Path("sub/moved.bin").c_str());
         }},
        // With memory gone for good, the removal of the new target after a
        // failed copy cannot convert its name either: it stays, empty.
        {"native: copy a file",
         [&w] {
             return w.fs->CopyFileW(w.Path("a.bin").c_str(), w.Path("sub/copy.bin").c_str(), 1);
         },
         false, nullptr, false, EmptyElementLeftAt(u"sub/copy.bin", false)},
        {"native: create a directory",
         [&w] { return w.fs->CreateDirectoryW(w.Path("made").c_str(), nullptr); }},
        {"native: remove a directory",
         [&w] { return w.fs->RemoveDirectoryW(w.Path("empty").c_str()); }},
        {"native: find with a wildcard",
         [&w] {
             qx::FindData data;
             qx::FileSystemHandle find = 0;
             HRESULT hr = w.fs->FindFirstFileW(w.Path("*").c_str(), &data, &find);
             if (qx::Failed(hr)) return hr;
             while (qx::Succeeded(hr = w.fs->FindNextFileW(find, &data))) {
             }
             const HRESULT closed = w.fs->FindClose(find);
             return hr == qx::HR_NO_MORE_FILES ? closed : hr;
         },
         true},
        {"file stream: open and read",
         [&w] {
             HRESULT hr = qxhost::OpenFileStream(w.host.Get(), w.fs.Get(), w.Path("a.bin").c_str(),
                                                 qx::STREAM_MODE_INPUT, w.stream);
             std::vector<uint8_t> buffer(6000);
             uint32_t read = 0;
             if (qx::Succeeded(hr)) hr = w.stream->Read(buffer.data(), 6000, &read);
             if (qx::Succeeded(hr) && read != 5000) hr = qx::E_FAIL;
             w.stream.Reset();
             return hr;
         },
         true},
        {"file stream: write at the end and close",
         [&w, more] {
             HRESULT hr = qxhost::OpenFileStream(w.host.Get(), w.fs.Get(), w.Path("a.bin").c_str(),
                                                 READ_WRITE, w.stream);
             const uint32_t high = 0;
             if (qx::Succeeded(hr)) hr = w.stream->Seek(5000, &high, qx::FILE_BEGIN);
             if (qx::Succeeded(hr)) hr = StreamWrite(w.stream.Get(), more);
             if (qx::Succeeded(hr)) hr = CloseStream(w.stream.Get());
             w.stream.Reset();
             return hr;
         },
         false, nullptr, false, PrefixOfWrite(u"a.bin", 5000, more)},
        {"compound file on file lock bytes: add a stream",
         [&w] {
             HRESULT hr = qxhost::OpenFileStream(w.host.Get(), w.fs.Get(),
                                                 w.Path("doc.cfb").c_str(), READ_WRITE, w.stream);
             if (qx::Succeeded(hr))
                 hr = qxhost::CreateLockBytes(w.host.Get(), w.stream.Get(), w.lockBytes);
             void* object = nullptr;
             if (qx::Succeeded(hr))
                 hr = qx::CreateCompoundFileSystem(nullptr, nullptr, qx::IID_IFileSystem, &object);
             if (qx::Succeeded(hr)) {
                 w.compound = static_cast<qx::IFileSystem*>(object);
                 hr = w.compound->QueryInterface(qx::IID_ICompoundFileOpen, &object);
             }
             if (qx::Succeeded(hr)) {
                 qx::ICompoundFileOpen* open = static_cast<qx::ICompoundFileOpen*>(object);
                 hr = open->Open(w.lockBytes.Get(), 0, 0, 0);
                 open->Release();
             }
             qx::FileSystemHandle h = qx::INVALID_HANDLE;
             if (qx::Succeeded(hr))
                 hr = w.compound->CreateFileW(u"d\\added", qx::GENERIC_WRITE, 0, nullptr,
                                              qx::CREATE_NEW, 0, 0, &h);
             if (qx::Succeeded(hr)) hr = w.compound->CloseHandle(h);
             w.Release();
             return hr;
         }},
        {"head-buffered stream: spill, flush and close",
         [&w, more] {
             HRESULT hr = OpenTemporary(w, qx::CLSID_HeadBufferedStream, "head.bin");
             InterfaceRef<qx::IStreamHeadBuffer> head;
             if (qx::Succeeded(hr))
                 hr = qx::QueryInto(w.stream.Get(), qx::IID_IStreamHeadBuffer, head);
             if (qx::Succeeded(hr)) hr = head->SetHeadBufferSize(512);
             if (qx::Succeeded(hr)) hr = StreamWrite(w.stream.Get(), more);
             if (qx::Succeeded(hr)) hr = w.stream->Flush();
             if (qx::Succeeded(hr)) hr = CloseStream(w.stream.Get());
             w.stream.Reset();
             return hr;
         },
         false, nullptr, false, nullptr, u"head.bin"},
        {"copy-on-write stream: the first write copies the item",
         [&w] {
             HRESULT hr = OpenTemporary(w, qx::CLSID_CopyOnWriteStream, "item.bin");
             InterfaceRef<qx::IItemSourceBinding> binding;
             auto source = qxhost::MemoryItemSource::Create();
             source->AddItem(PatternBytes(6000, 4));
             if (qx::Succeeded(hr))
                 hr = qx::QueryInto(w.stream.Get(), qx::IID_IItemSourceBinding, binding);
             if (qx::Succeeded(hr))
                 hr = binding->BindSource(6000, source.Get(), 0, qx::BACKWARD_ACCESS_LIMIT);
             if (qx::Succeeded(hr)) hr = StreamWrite(w.stream.Get(), "x");
             if (qx::Succeeded(hr)) hr = CloseStream(w.stream.Get());
             w.stream.Reset();
             return hr;
         },
         false, nullptr, false, nullptr, u"item.bin"},
    };
}

TEST(DiskSweep, EveryAllocationFailureOfEveryOperationLeavesTheDiskBeforeOrAfter) {
    DiskWorld world;
    AllocationInjection faults;
    Sweep(world, faults, Scenarios(world));
}

TEST(DiskSweep, EverySystemCallFailingLeavesTheDiskBeforeOrAfter) {
    DiskWorld world;
    SweepEverySystemCall(world, Scenarios(world));
}

}  // namespace
}  // namespace qxtest
#endif
