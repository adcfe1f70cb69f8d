// Heap blocks the compound file system asks for in one session over a small
// file: Open (which finishes the open), then Release, for each committed file
// of other writers (tests/data/foreign) and one this library made; and each
// element operation alone on such a file, between its session's open and its
// release. Each benchmark reports the counter `allocations` per iteration, as
// the POSIX heap counts them; the times are only a guide (a fuzz harness or a
// host that runs many short sessions pays for every block, most of all under
// a sanitizer).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "compound/compound_file_system.h"
#include "framework/class_table.h"
#include "framework/module_heap.h"
#include "framework/result.h"
#include "platform/posix/heap_testing.h"
#include "support/memory_lock_bytes.h"

using namespace qx;

namespace {

// As the program starts, `registered` attaches the module heap and registers an open benchmark for
// each sample image, and one for each pairing of operation and sample. A Session holds one
// compound file system object from Open to Release, and the benchmarks read the heap's running
// count on either side of the step they measure and add up the differences. WriteStream needs a
// session whose pointers are set. Release clears both pointers, so it can be called again, and the
// destructor relies on this to clean up after an early exit.
struct Session {
    IFileSystem* fs = nullptr;
    ICompoundFileOpen* open = nullptr;

    // Call this only on a new or released session, as it overwrites both pointers without
    // releasing them. fs is stored before the second interface is asked for, so a failure there
    // still leaves it to Release.
    HRESULT Open(qxtest::MemoryLockBytes& bytes) {
        void* out = nullptr;
        QX_RETURN_IF_FAILED(CreateCompoundFileSystem(nullptr, nullptr, IID_IFileSystem, &out));
        fs = static_cast<IFileSystem*>(out);
        QX_RETURN_IF_FAILED(fs->QueryInterface(IID_ICompoundFileOpen, &out));
        open = static_cast<ICompoundFileOpen*>(out);
        return open->Open(&bytes, 0, 0, 0);
    }
    void Release() {
        if (open) open->Release();
        if (fs) fs->Release();
        open = nullptr;
        fs = nullptr;
    }
    ~Session() { Release(); }

    HRESULT WriteStream(const char16_t* path, uint32_t disposition, uint32_t bytes) {
        FileSystemHandle h = INVALID_HANDLE;
        QX_RETURN_IF_FAILED(
            fs->CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition, 0, 0, &h));
        const std::vector<uint8_t> data(bytes, 0x5A);
        uint32_t written = 0;
        // With zero bytes there is no write at all, and the call only creates or opens the stream.
        HRESULT result = bytes ? fs->WriteFile(h, data.data(), bytes, &written, nullptr) : S_OK;
        const HRESULT closed = fs->CloseHandle(h);
        // The handle is closed even when the write fails, and the write's error is the one
        // returned; a failure to close is reported only after a good write.
        return Failed(result) ? result : closed;
    }
};

// Returns an empty vector when the file cannot be opened, just as for an empty file.
std::vector<uint8_t> ReadWhole(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    uint8_t chunk[4096];
    for (size_t got; (got = fread(chunk, 1, sizeof(chunk), f)) > 0;)
        bytes.insert(bytes.end(), chunk, chunk + got);
    fclose(f);
    return bytes;
}

// A file of this library: a storage holding two streams, one small, one not.
std::vector<uint8_t> EngineMadeFile() {
    // Declared before the session so that it is destroyed after it, also on the early returns
    // below.
    qxtest::MemoryLockBytes bytes;
    void* out = nullptr;
    Session s;
    if (Failed(CreateCompoundFileSystem(nullptr, nullptr, IID_IFileSystem, &out))) return {};
    s.fs = static_cast<IFileSystem*>(out);
    if (Failed(s.fs->QueryInterface(IID_ICompoundFileOpen, &out))) return {};
    s.open = static_cast<ICompoundFileOpen*>(out);
    // The steps run in this order and stop at the first failure; the folder has to exist before a
    // stream can be put into it.
    if (Failed(s.open->Create(&bytes, 0, 0, 9, 6, 4096, 0)) ||
        Failed(s.fs->CreateDirectoryW(u"/Folder", nullptr)) ||
        Failed(s.WriteStream(u"/Folder/small", CREATE_NEW, 300)) ||
        Failed(s.WriteStream(u"/large", CREATE_NEW, 9000))) {
        return {};
    }
    // The session ends before the bytes are copied, so the image is the file as a finished session
    // leaves it.
    s.Release();
    return bytes.bytes;
}

struct Sample {
    std::string name;
    std::vector<uint8_t> bytes;
};

const std::vector<Sample>& Samples() {
    // Built once, on the first call, and not changed afterwards, so the registered benchmarks can
    // keep pointers to its elements.
    static const std::vector<Sample> samples = [] {
        std::vector<Sample> found;
        const std::string folder = QX_FOREIGN_FIXTURES;
        // If the folder cannot be opened, the list holds only the sample made by the engine.
        if (DIR* dir = opendir(folder.c_str())) {
            while (const dirent* e = readdir(dir)) {
                const std::string name = e->d_name;
                // The length test leaves out a file named just ".cfb", whose sample name would be
                // empty.
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".cfb") == 0)
                    found.push_back(
                        {name.substr(0, name.size() - 4), ReadWhole(folder + "/" + name)});
            }
            closedir(dir);
        }
        // readdir promises no order, so sorting keeps the order of the benchmarks steady between
        // runs. The engine's own file is added afterwards and therefore stays first.
        std::sort(found.begin(), found.end(),
                  [](const Sample& a, const Sample& b) { return a.name < b.name; });
        found.insert(found.begin(), Sample{"engine_made", EngineMadeFile()});
        return found;
    }();
    return samples;
}

// What is done before the counted step (not counted) and the step itself.
struct Operation {
    const char* name;
    HRESULT (*prepare)(Session&);
    HRESULT (*step)(Session&);
};

HRESULT Nothing(Session&) {
    return S_OK;
}
// Makes the stream that the write, rename and delete steps then act on, so the name must match
// theirs.
HRESULT MakeSmall(Session& s) {
    return s.WriteStream(u"qx_a", CREATE_NEW, 100);
}

const Operation OPERATIONS[] = {
    {"create_stream", Nothing, [](Session& s) { return s.WriteStream(u"qx_a", CREATE_NEW, 0); }},
    {"write_across_cutoff", MakeSmall,
     [](Session& s) { return s.WriteStream(u"qx_a", OPEN_EXISTING, 5000); }},
    {"rename", MakeSmall, [](Session& s) { return s.fs->MoveFileW(u"qx_a", u"qx_b"); }},
    {"delete", MakeSmall, [](Session& s) { return s.fs->DeleteFileW(u"qx_a"); }},
    {"create_storage", Nothing,
     [](Session& s) { return s.fs->CreateDirectoryW(u"qx_d", nullptr); }},
};

void OpenAndRelease(benchmark::State& state, const Sample* sample) {
    // One byte array serves all iterations, since they only open and release; copying the sample
    // is outside the count.
    qxtest::MemoryLockBytes bytes(sample->bytes);
    uint64_t asked = 0;
    for (auto _ : state) {
        const uint64_t before = posix::HeapAllocationsAsked();
        Session s;
        if (Failed(s.Open(bytes))) {
            state.SkipWithError("the file did not open");
            break;
        }
        // Released by hand so that blocks asked for during release are counted; the destructor
        // would run only after the count was read.
        s.Release();
        asked += posix::HeapAllocationsAsked() - before;
    }
    // kAvgIterations divides the sum by the number of iterations, so 500 blocks over 10 iterations
    // are shown as 50.
    state.counters["allocations"] =
        benchmark::Counter(static_cast<double>(asked), benchmark::Counter::kAvgIterations);
}

void RunOperation(benchmark::State& state, const Sample* sample, const Operation* op) {
    uint64_t asked = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new copy of the image for each iteration, as the step changes the file: a second
        // create_stream on the same bytes would find qx_a already there.
        qxtest::MemoryLockBytes bytes(sample->bytes);
        Session s;
        if (Failed(s.Open(bytes)) || Failed(op->prepare(s))) {
            state.SkipWithError("the file did not open or take the first step");
            break;
        }
        // Closing and opening again makes the step start from a newly opened file, with nothing
        // left in memory by the preparation.
        s.Release();
        if (Failed(s.Open(bytes))) {
            state.SkipWithError("the file did not open again");
            break;
        }
        state.ResumeTiming();
        const uint64_t before = posix::HeapAllocationsAsked();
        const HRESULT result = op->step(s);
        // The count is taken right after the step, before the result is checked, so neither the
        // error message nor the release below adds to it.
        asked += posix::HeapAllocationsAsked() - before;
        if (Failed(result)) {
            fprintf(stderr, "%s: 0x%08x\n", op->name, static_cast<unsigned>(result));
            state.SkipWithError("the operation failed");
            break;
        }
        state.PauseTiming();
        s.Release();
        state.ResumeTiming();
    }
    state.counters["allocations"] =
        benchmark::Counter(static_cast<double>(asked), benchmark::Counter::kAvgIterations);
}

const bool registered = [] {
    // Must come before Samples(), which already runs the engine to make a file. If it fails,
    // nothing is registered.
    if (!ModuleHeap::Attach()) return false;
    for (const Sample& sample : Samples()) {
        benchmark::RegisterBenchmark(("Open/" + sample.name).c_str(), OpenAndRelease, &sample)
            ->Unit(benchmark::kMicrosecond);
    }
    // Gives each pair its own name, such as rename/engine_made, so a filter can select by
    // operation or by file.
    for (const Operation& op : OPERATIONS) {
        for (const Sample& sample : Samples()) {
            benchmark::RegisterBenchmark((std::string(op.name) + "/" + sample.name).c_str(),
                                         RunOperation, &sample, &op)
                ->Unit(benchmark::kMicrosecond);
        }
    }
    return true;
}();

}  // namespace
