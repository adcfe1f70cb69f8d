// The compound file system over an in-memory byte array: sequential reads and
// writes of a 64 MiB stream against memcpy of the same bytes (measured in the
// same iteration, reported as the counter vs_memcpy = memcpy time / our time),
// path lookups among 10^3 to 10^5 children, and creating 10^4 streams.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "compound/compound_file_system.h"
#include "framework/class_table.h"
#include "framework/module_heap.h"
#include "support/memory_lock_bytes.h"

using namespace qx;

namespace {

// Each benchmark drives a Bound, which is a new compound file system over its own byte array in
// memory. The two sequential benchmarks hand one pass over the stream to AgainstMemcpy, which
// times it, then times the plain copy, and reports only the pass as the iteration's time.
// PathLookup and CreateTenThousandStreams fill a storage through CreateStreams and are timed by
// the benchmark library itself.
constexpr uint32_t STREAM_BYTES = 64u << 20;
constexpr uint32_t CHUNK = 1u << 20;

// fs and open are two interfaces of one object, each with its own reference, so both are released.
// The destructor body runs before the members are destroyed, so bytes outlives both releases.
struct Bound {
    qxtest::MemoryLockBytes bytes;
    IFileSystem* fs = nullptr;
    ICompoundFileOpen* open = nullptr;

    explicit Bound(uint32_t sectorShift) {
        void* out = nullptr;
        CreateCompoundFileSystem(nullptr, nullptr, IID_IFileSystem, &out);
        fs = static_cast<IFileSystem*>(out);
        fs->QueryInterface(IID_ICompoundFileOpen, &out);
        open = static_cast<ICompoundFileOpen*>(out);
        open->Create(&bytes, 0, 0, sectorShift, 6, 4096, 0);
    }
    ~Bound() {
        open->Release();
        fs->Release();
    }
    FileSystemHandle Open(const char16_t* path, uint32_t disposition) {
        FileSystemHandle h = INVALID_HANDLE;
        fs->CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition, 0, 0, &h);
        return h;
    }
};

double Seconds(std::chrono::steady_clock::time_point from,
               std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The baseline: the same bytes copied in the same chunks.
double TimeMemcpy(const std::vector<uint8_t>& source, std::vector<uint8_t>& target) {
    const auto t0 = std::chrono::steady_clock::now();
    // Both vectors must hold STREAM_BYTES, which must be a multiple of CHUNK: here that makes 64
    // copies of 1 MiB.
    for (uint32_t at = 0; at < STREAM_BYTES; at += CHUNK)
        std::memcpy(target.data() + at, source.data() + at, CHUNK);
    // Makes the compiler treat the copied bytes as used, so the copies cannot be dropped, and
    // comes before the second clock reading.
    benchmark::ClobberMemory();
    return Seconds(t0, std::chrono::steady_clock::now());
}

// Times `pass` (one sequential pass over the stream) and, in the same
// iteration, the memcpy baseline; reports the ratio as vs_memcpy.
template <class Pass>
void AgainstMemcpy(benchmark::State& state, const std::vector<uint8_t>& source,
                   std::vector<uint8_t>& target, Pass pass) {
    double ours = 0, baseline = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        pass();
        const auto t1 = std::chrono::steady_clock::now();
        baseline += TimeMemcpy(source, target);
        ours += Seconds(t0, t1);
        // Only the pass counts as the iteration's time; the memcpy that follows it is left out.
        // This is why both callers are registered with UseManualTime.
        state.SetIterationTime(Seconds(t0, t1));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * STREAM_BYTES);
    // A ratio of sums over all iterations: 10 ms of memcpy against 20 ms of ours gives 0.5, and
    // higher is better for the engine.
    state.counters["vs_memcpy"] = baseline / ours;
}

void SequentialRead(benchmark::State& state) {
    Bound file(static_cast<uint32_t>(state.range(0)));
    std::vector<uint8_t> source(STREAM_BYTES, 0x5A), target(STREAM_BYTES);
    FileSystemHandle h = file.Open(u"s", CREATE_ALWAYS);
    uint32_t done = 0;
    file.fs->WriteFile(h, source.data(), STREAM_BYTES, &done, nullptr);
    AgainstMemcpy(state, source, target, [&] {
        // The previous pass left the file pointer at the end, so without this rewind later passes
        // would find nothing to read.
        file.fs->SetFilePointerEx(h, 0, 0, nullptr, FILE_BEGIN);
        for (uint32_t at = 0; at < STREAM_BYTES; at += CHUNK)
            file.fs->ReadFile(h, target.data() + at, CHUNK, &done, nullptr);
    });
    file.fs->CloseHandle(h);
}

void SequentialWrite(benchmark::State& state) {
    Bound file(static_cast<uint32_t>(state.range(0)));
    // target serves only the memcpy baseline here.
    std::vector<uint8_t> source(STREAM_BYTES, 0x5A), target(STREAM_BYTES);
    uint32_t done = 0;
    AgainstMemcpy(state, source, target, [&] {
        FileSystemHandle h = file.Open(u"s", CREATE_ALWAYS);  // emptied: a fresh write each time
        for (uint32_t at = 0; at < STREAM_BYTES; at += CHUNK)
            file.fs->WriteFile(h, source.data() + at, CHUNK, &done, nullptr);
        file.fs->CloseHandle(h);
    });
}

std::u16string Name(uint32_t i) {
    std::u16string name = u"child";
    for (char c : std::to_string(i)) name.push_back(static_cast<char16_t>(c));
    return name;
}

// The storage must already exist and hold none of these names, as CREATE_NEW does not accept an
// existing one. The streams are left empty.
void CreateStreams(Bound& file, const char16_t* storage, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const std::u16string path = std::u16string(storage) + u"\\" + Name(i);
        FileSystemHandle h = file.Open(path.c_str(), CREATE_NEW);
        file.fs->CloseHandle(h);
    }
}

void PathLookup(benchmark::State& state) {
    const uint32_t children = static_cast<uint32_t>(state.range(0));
    Bound file(9);
    file.fs->CreateDirectoryW(u"d", nullptr);
    CreateStreams(file, u"d", children);
    std::vector<std::u16string> paths;
    // The product wraps at 32 bits and scatters the lookups, and the remainder keeps them on
    // children that exist. With 1000 children, i = 1 gives child761 and i = 2 gives child226. The
    // paths are built here so that the timed loop builds no strings.
    for (uint32_t i = 0; i < 1024; ++i)
        paths.push_back(u"d\\" + Name((i * 2654435761u) % children));
    size_t k = 0;
    uint32_t attributes = 0;
    for (auto _ : state) {
        // The mask wraps the index round the 1024 paths, which works because that count is a power
        // of two.
        file.fs->GetFileAttributesW(paths[k++ & 1023].c_str(), &attributes);
        benchmark::DoNotOptimize(attributes);
    }
}

void CreateTenThousandStreams(benchmark::State& state) {
    for (auto _ : state) {
        // Built and destroyed inside the iteration, so the time covers setting up and releasing
        // the file system as well as creating the streams.
        Bound file(9);
        file.fs->CreateDirectoryW(u"d", nullptr);
        CreateStreams(file, u"d", 10000);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
}

}  // namespace

BENCHMARK(SequentialRead)->Arg(9)->Arg(12)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SequentialWrite)->Arg(9)->Arg(12)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PathLookup)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kNanosecond);
BENCHMARK(CreateTenThousandStreams)->Unit(benchmark::kMillisecond);
