// NativeFileSystem against the bare system calls, in one run, over a 256 MiB
// file in the page cache: CopyFileW against `cp` and against a plain
// read/write loop of 64 KiB steps, and ReadFile in 64 KiB calls against a
// plain read loop. The ratios are what count (see README).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "framework/class_table.h"
#include "framework/module_heap.h"
#include "qx/filesystem.h"

namespace {

// An exact multiple of STEP, 268435456 / 65536 = 4096, so the write loop in MakeSource ends at
// precisely this size.
constexpr size_t FILE_BYTES = size_t(256) << 20;
constexpr size_t STEP = 65536;

// Set in main before MakeSource runs. Source and Target build their paths from it on each call, so
// neither may be used earlier.
std::filesystem::path scratch;
std::filesystem::path Source() {
    return scratch / "source.bin";
}
std::filesystem::path Target() {
    return scratch / "target.bin";
}

// The lambda runs on the first call only, and later calls get the same pointer with no reference
// added. Callers therefore must not release it; main does that once, at the end.
qx::IFileSystem* NativeFs() {
    static qx::IFileSystem* fs = [] {
        qx::IFileSystem* created = nullptr;
        qx::CreateNativeFileSystem(nullptr, nullptr, qx::IID_IFileSystem,
                                   reinterpret_cast<void**>(&created));
        return created;
    }();
    return fs;
}

// Random bytes, so that no step of the copy is skipped as a hole.
void MakeSource() {
    // 8192 words of 8 bytes make one step. The fixed seed gives the same file content in every
    // run.
    std::vector<uint64_t> chunk(STEP / 8);
    std::mt19937_64 random(42);
    const int fd = open(Source().c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    for (size_t written = 0; written < FILE_BYTES; written += STEP) {
        for (uint64_t& word : chunk) word = random();
        if (write(fd, chunk.data(), STEP) != static_cast<ssize_t>(STEP)) abort();
    }
    close(fd);
}

// Runs inside the timed loops, so the clock is stopped while the file is deleted. Without the
// deletion, each later iteration would overwrite an existing file instead of creating one.
void RemoveTarget(benchmark::State& state) {
    state.PauseTiming();
    std::filesystem::remove(Target());
    state.ResumeTiming();
}

void CopyFileW(benchmark::State& state) {
    // Converted once, ahead of the loop, so that the change to UTF-16 is not measured.
    const std::u16string from = Source().u16string(), to = Target().u16string();
    for (auto _ : state) {
        if (NativeFs()->CopyFileW(from.c_str(), to.c_str(), 0) != qx::S_OK)
            state.SkipWithError("CopyFileW failed");
        RemoveTarget(state);
    }
    state.SetBytesProcessed(state.iterations() * FILE_BYTES);
}

// The time includes starting the shell and the cp process, because system waits for both.
void CpCommand(benchmark::State& state) {
    const std::string command = "cp " + Source().string() + " " + Target().string();
    for (auto _ : state) {
        if (system(command.c_str()) != 0) state.SkipWithError("cp failed");
        RemoveTarget(state);
    }
    state.SetBytesProcessed(state.iterations() * FILE_BYTES);
}

void BareCopyLoop(benchmark::State& state) {
    std::vector<char> buffer(STEP);
    for (auto _ : state) {
        const int in = open(Source().c_str(), O_RDONLY);
        const int out = open(Target().c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        ssize_t count;
        // Writes the count that read returned, not STEP, so a short read is copied at its own
        // length. A count of 0 at the end of the file stops the loop.
        while ((count = read(in, buffer.data(), STEP)) > 0)
            if (write(out, buffer.data(), count) != count) state.SkipWithError("write failed");
        close(in);
        close(out);
        RemoveTarget(state);
    }
    state.SetBytesProcessed(state.iterations() * FILE_BYTES);
}

void ReadFile64K(benchmark::State& state) {
    qx::FileSystemHandle file = 0;
    // Opened once, outside the timing; each iteration only moves the file pointer back to the
    // start.
    NativeFs()->CreateFileW(Source().u16string().c_str(), qx::GENERIC_READ, qx::FILE_SHARE_READ,
                            nullptr, qx::OPEN_EXISTING, 0, 0, &file);
    std::vector<char> buffer(STEP);
    for (auto _ : state) {
        NativeFs()->SetFilePointerEx(file, 0, 0, nullptr, qx::FILE_BEGIN);
        uint32_t read = 0;
        // The end of the file shows as a call that reads 0 bytes, so full steps take 4096 calls
        // and one empty one.
        do {
            NativeFs()->ReadFile(file, buffer.data(), STEP, &read, nullptr);
        } while (read != 0);
        benchmark::DoNotOptimize(buffer.data());
    }
    NativeFs()->CloseHandle(file);
    state.SetBytesProcessed(state.iterations() * FILE_BYTES);
}

// Has the same shape as ReadFile64K, with one open outside the timing, a rewind per iteration and
// a last empty read, so the two differ only in the layer they call.
void BareRead64K(benchmark::State& state) {
    const int fd = open(Source().c_str(), O_RDONLY);
    std::vector<char> buffer(STEP);
    for (auto _ : state) {
        lseek(fd, 0, SEEK_SET);
        while (read(fd, buffer.data(), STEP) > 0) {
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    close(fd);
    state.SetBytesProcessed(state.iterations() * FILE_BYTES);
}

}  // namespace

// Fixed counts keep the work equal across the compared rows: 8 copies move 2 GiB, 20 readings 5
// GiB.
BENCHMARK(CopyFileW)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(CpCommand)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BareCopyLoop)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(ReadFile64K)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BareRead64K)->Unit(benchmark::kMillisecond)->Iterations(20);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The heap is attached before the first NativeFs call creates its object. The process id in
    // the folder name below keeps simultaneous runs apart.
    if (!qx::ModuleHeap::Attach()) return 3;
    scratch =
        std::filesystem::temp_directory_path() / ("qx-bench-native-fs-" + std::to_string(getpid()));
    std::filesystem::create_directories(scratch);
    MakeSource();
    benchmark::RunSpecifiedBenchmarks();
    // Must come after the last use and before Detach, since the static pointer is not cleared. If
    // a filter left out the benchmarks that use the object, this call creates it and releases it
    // at once.
    NativeFs()->Release();
    std::filesystem::remove_all(scratch);
    qx::ModuleHeap::Detach();
    return 0;
}
