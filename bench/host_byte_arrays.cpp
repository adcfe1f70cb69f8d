// The host kit's two byte arrays over a disk file, in one run, over a 256 MiB
// file in the page cache: the whole file mapped (MappedFileLockBytes) against
// the bounded window (WindowedFileLockBytes), reading it front to back a
// 512-byte sector per call, reading 4 KiB sectors in a random order, and
// writing a new file a sector at a time. Each opening is inside the timing,
// as a command of the tool opens its file once. The ratios are what count
// (see README).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "hostkit/mapped_file_lock_bytes.h"
#include "hostkit/windowed_file_lock_bytes.h"

namespace {

constexpr uint64_t FILE_BYTES = uint64_t{256} << 20;

std::filesystem::path scratch;
std::string Source() {
    return (scratch / "source.bin").string();
}
std::string Target() {
    return (scratch / "target.bin").string();
}

void MakeSource() {
    std::vector<uint64_t> chunk(65536 / 8);
    std::mt19937_64 random(42);
    const int fd = open(Source().c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    for (uint64_t written = 0; written < FILE_BYTES; written += 65536) {
        for (uint64_t& word : chunk) word = random();
        if (write(fd, chunk.data(), 65536) != 65536) abort();
    }
    close(fd);
}

template <class Array>
Array* OpenArray(const std::string& path, qxhost::FileAccess access) {
    Array* bytes = nullptr;
    if (qx::Failed(Array::Open(path, access, &bytes))) abort();
    return bytes;
}

template <class Array>
void SequentialSectors(benchmark::State& state) {
    std::vector<uint8_t> sector(512);
    for (auto _ : state) {
        Array* bytes = OpenArray<Array>(Source(), qxhost::FileAccess::read);
        for (uint64_t at = 0; at < FILE_BYTES; at += sector.size())
            bytes->ReadAt(at, sector.data(), 512, nullptr);
        benchmark::DoNotOptimize(sector.data());
        bytes->Release();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FILE_BYTES));
}

template <class Array>
void RandomSectors(benchmark::State& state) {
    std::vector<uint8_t> sector(4096);
    std::vector<uint64_t> order(FILE_BYTES / 4096);
    for (size_t i = 0; i < order.size(); ++i) order[i] = i * 4096;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
    for (auto _ : state) {
        Array* bytes = OpenArray<Array>(Source(), qxhost::FileAccess::read);
        for (uint64_t at : order) bytes->ReadAt(at, sector.data(), 4096, nullptr);
        benchmark::DoNotOptimize(sector.data());
        bytes->Release();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FILE_BYTES));
}

template <class Array>
void WriteNewFile(benchmark::State& state) {
    std::vector<uint8_t> sector(512, 0x5A);
    for (auto _ : state) {
        Array* bytes = OpenArray<Array>(Target(), qxhost::FileAccess::create);
        for (uint64_t at = 0; at < FILE_BYTES / 4; at += sector.size())
            bytes->WriteAt(at, sector.data(), 512, nullptr);
        bytes->Release();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FILE_BYTES / 4));
}

using Mapped = qxhost::MappedFileLockBytes;
using Windowed = qxhost::WindowedFileLockBytes;
BENCHMARK_TEMPLATE(SequentialSectors, Mapped)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(SequentialSectors, Windowed)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(RandomSectors, Mapped)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(RandomSectors, Windowed)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(WriteNewFile, Mapped)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(WriteNewFile, Windowed)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    char pattern[] = "/tmp/qx-bench-bytes-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    scratch = pattern;
    MakeSource();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::filesystem::remove_all(scratch);
    return 0;
}
