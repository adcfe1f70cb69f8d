// Open time of the compound file engine (Open and FinishOpen over a byte
// array in memory) as the FAT grows from 10^3 to 10^5 sectors, the
// directory from 10^2 to 10^5 entries, and the sectors in the streams' chains
// (which the open walks once, to give each sector one owner) from 10^4 to
// 10^6. Each family reports its fitted complexity: open time should grow
// linearly in all three.
#include <benchmark/benchmark.h>
#include <string.h>

#include <map>
#include <utility>
#include <vector>

#include "compound/compound_file.h"
#include "framework/module_heap.h"

using namespace qx;

namespace {

constexpr uint32_t SECTOR = 512;
constexpr uint32_t E = SECTOR / 4;
constexpr uint32_t D = SECTOR / DIRECTORY_ENTRY_SIZE;

void Put(std::vector<uint8_t>& bytes, uint64_t offset, uint32_t value) {
    memcpy(bytes.data() + offset, &value, 4);
}
uint64_t At(uint32_t sector) {
    return (static_cast<uint64_t>(sector) + 1) * SECTOR;
}

constexpr uint32_t CHAINED_STREAMS = 4;

// A valid file laid out directly: FAT sectors 0..F-1, then the DIFAT sectors,
// then the directory chain; entries form a heap-shaped tree under the root.
// With `streamSectors`, the first streams' chains hold that many sectors after
// the directory, in runs of equal length: zeros the image leaves out and the
// byte array reads as a hole (*size counts them).
std::vector<uint8_t> BuildFile(uint32_t fatSectors, uint32_t entries, uint32_t streamSectors,
                               uint64_t* size) {
    const uint32_t difatSectors =
        fatSectors > HEADER_DIFAT_SLOTS ? (fatSectors - HEADER_DIFAT_SLOTS + E - 2) / (E - 1) : 0;
    const uint32_t directorySectors = (entries + D - 1) / D;
    const uint32_t firstDifat = fatSectors;
    const uint32_t firstDirectory = fatSectors + difatSectors;
    const uint32_t firstStream = firstDirectory + directorySectors;
    const uint32_t perStream = streamSectors / CHAINED_STREAMS;
    const uint32_t used = firstStream + perStream * CHAINED_STREAMS;
    if (used > static_cast<uint64_t>(fatSectors) * E) return {};
    std::vector<uint8_t> bytes(At(firstStream), 0);
    *size = At(used);
    CompoundHeader header = {};
    memcpy(header.signature, STANDARD_SIGNATURE, 8);
    header.majorVersion = 3;
    header.byteOrder = 0xFFFE;
    header.sectorShift = 9;
    header.miniSectorShift = 6;
    header.fatSectorCount = fatSectors;
    header.firstDirectorySector = firstDirectory;
    header.miniStreamCutoff = 4096;
    header.firstMiniFatSector = ENDOFCHAIN;
    header.firstDifatSector = difatSectors ? firstDifat : ENDOFCHAIN;
    header.difatSectorCount = difatSectors;
    for (uint32_t k = 0; k < HEADER_DIFAT_SLOTS; ++k)
        header.difat[k] = k < fatSectors ? k : FREESECT;
    memcpy(bytes.data(), &header, sizeof(header));
    // The FAT: all free but the table marks and the directory chain.
    for (uint32_t s = 0; s < fatSectors * E; ++s) Put(bytes, At(s / E) + 4 * (s % E), FREESECT);
    auto setEntry = [&](uint32_t s, uint32_t value) { Put(bytes, At(s / E) + 4 * (s % E), value); };
    for (uint32_t s = 0; s < fatSectors; ++s) setEntry(s, FATSECT);
    for (uint32_t s = 0; s < difatSectors; ++s) setEntry(firstDifat + s, DIFSECT);
    for (uint32_t s = 0; s < directorySectors; ++s) {
        setEntry(firstDirectory + s,
                 s + 1 < directorySectors ? firstDirectory + s + 1 : ENDOFCHAIN);
    }
    for (uint32_t s = 0; s < perStream * CHAINED_STREAMS; ++s)
        setEntry(firstStream + s, (s + 1) % perStream ? firstStream + s + 1 : ENDOFCHAIN);
    // The DIFAT sectors: E - 1 FAT sector numbers each, then the next.
    for (uint32_t k = HEADER_DIFAT_SLOTS; k < fatSectors; ++k) {
        const uint32_t index = (k - HEADER_DIFAT_SLOTS) / (E - 1);
        const uint32_t slot = (k - HEADER_DIFAT_SLOTS) % (E - 1);
        Put(bytes, At(firstDifat + index) + 4 * slot, k);
    }
    for (uint32_t d = 0; d < difatSectors; ++d) {
        for (uint32_t slot = 0; slot < E - 1; ++slot) {
            if (HEADER_DIFAT_SLOTS + d * (E - 1) + slot >= fatSectors) {
                Put(bytes, At(firstDifat + d) + 4 * slot, FREESECT);
            }
        }
        Put(bytes, At(firstDifat + d) + 4 * (E - 1),
            d + 1 < difatSectors ? firstDifat + d + 1 : ENDOFCHAIN);
    }
    // The directory: entry i has children 2i and 2i + 1 (entry 1 under the root).
    for (uint32_t i = 0; i < directorySectors * D; ++i) {
        DirectoryEntry entry = {};
        entry.leftSibling = entry.rightSibling = entry.child = NOSTREAM;
        if (i < entries) {
            entry.nameLength = 4;
            entry.name[0] = static_cast<char16_t>(u'A' + i % 26);
            entry.objectType = i == 0 ? ENTRY_ROOT : ENTRY_STREAM;
            entry.color = COLOR_BLACK;
            entry.startSector = ENDOFCHAIN;
            if (i >= 1 && i <= CHAINED_STREAMS && perStream != 0) {
                entry.startSector = firstStream + (i - 1) * perStream;
                entry.sizeLow = perStream * SECTOR;
            }
            if (i == 0 && entries > 1) entry.child = 1;
            if (i > 0 && 2 * i < entries) entry.leftSibling = 2 * i;
            if (i > 0 && 2 * i + 1 < entries) entry.rightSibling = 2 * i + 1;
        }
        memcpy(bytes.data() + At(firstDirectory + i / D) + DIRECTORY_ENTRY_SIZE * (i % D), &entry,
               sizeof(entry));
    }
    return bytes;
}

// The byte array opening needs: reads and the size, from a vector.
class ReadOnlyBytes : public ILockBytes {
public:
    ReadOnlyBytes(const std::vector<uint8_t>& bytes, uint64_t size) : bytes_(bytes), size_(size) {}
    uint64_t Size() const { return size_; }
    HRESULT QX_STDCALL QueryInterface(const IID& iid, void** out) override {
        const bool known = IsEqualGuid(iid, IID_IUnknown) || IsEqualGuid(iid, IID_ILockBytes);
        *out = known ? static_cast<ILockBytes*>(this) : nullptr;
        return known ? S_OK : E_NOINTERFACE;
    }
    ULONG QX_STDCALL AddRef() override { return 1; }
    ULONG QX_STDCALL Release() override { return 1; }
    HRESULT QX_STDCALL ReadAt(uint64_t offset, void* buffer, ULONG count, ULONG* read) override {
        const uint64_t available = offset < size_ ? size_ - offset : 0;
        *read = static_cast<ULONG>(count < available ? count : available);
        const uint64_t stored = offset < bytes_.size() ? bytes_.size() - offset : 0;
        const size_t copied = static_cast<size_t>(*read < stored ? *read : stored);
        memcpy(buffer, bytes_.data() + (copied ? offset : 0), copied);
        memset(static_cast<uint8_t*>(buffer) + copied, 0, *read - copied);
        return S_OK;
    }
    HRESULT QX_STDCALL WriteAt(uint64_t, const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT QX_STDCALL Flush() override { return S_OK; }
    HRESULT QX_STDCALL SetSize(uint64_t) override { return E_NOTIMPL; }
    HRESULT QX_STDCALL LockRegion(uint64_t, uint64_t, uint32_t) override { return E_NOTIMPL; }
    HRESULT QX_STDCALL UnlockRegion(uint64_t, uint64_t, uint32_t) override { return E_NOTIMPL; }
    HRESULT QX_STDCALL Stat(STATSTG* stat, uint32_t) override {
        memset(stat, 0, sizeof(*stat));
        stat->size = size_;
        return S_OK;
    }

private:
    const std::vector<uint8_t>& bytes_;
    uint64_t size_;
};

struct Image {
    std::vector<uint8_t> bytes;
    uint64_t size = 0;
};

const Image& File(uint32_t fatSectors, uint32_t entries, uint32_t streamSectors) {
    static std::map<std::pair<std::pair<uint32_t, uint32_t>, uint32_t>, Image> files;
    Image& file = files[{{fatSectors, entries}, streamSectors}];
    if (file.bytes.empty()) file.bytes = BuildFile(fatSectors, entries, streamSectors, &file.size);
    return file;
}

void OpenFile(benchmark::State& state, uint32_t fatSectors, uint32_t entries,
              uint32_t streamSectors = 0) {
    const Image& image = File(fatSectors, entries, streamSectors);
    ReadOnlyBytes bytes(image.bytes, image.size);
    for (auto _ : state) {
        CompoundFile file;
        if (Failed(file.Open(&bytes, 0)) || Failed(file.FinishOpen())) {
            state.SkipWithError("the file did not open");
            break;
        }
        benchmark::DoNotOptimize(file.fat.unitCount);
    }
    state.counters["bytes"] = static_cast<double>(bytes.Size());
}

void BM_OpenByFatSectors(benchmark::State& state) {
    OpenFile(state, static_cast<uint32_t>(state.range(0)), 100);
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_OpenByFatSectors)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(10000)
    ->Arg(30000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_OpenByDirectoryEntries(benchmark::State& state) {
    OpenFile(state, 1000, static_cast<uint32_t>(state.range(0)));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_OpenByDirectoryEntries)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(30000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The sectors in use but those of the streams stay few: 8,000 FAT sectors
// (a million sectors, 512 MiB) hold up to a million stream sectors.
void BM_OpenByStreamSectors(benchmark::State& state) {
    OpenFile(state, 8000, 100, static_cast<uint32_t>(state.range(0)));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_OpenByStreamSectors)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
