// Reading a 256 MiB stream of a compound file on disk through the whole chain
// (NativeFileSystem -> FileStream -> FileLockBytes -> CompoundFileSystem), with
// 512- and 4096-byte sectors, against a bare loop of pread calls at exactly
// the offsets and sizes the engine asks its byte array for. The layers should
// add almost nothing to the system calls the engine has to make: the ratio
// chain / pread is printed for each sector size.
//
//   bench_chain_read [--dir=DIRECTORY] [benchmark options]
//
// The library is loaded as a host loads it (libqx.so, QXGetClassObject).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "hostkit/hostkit.h"

namespace {

using qx::HRESULT;
using qx::InterfaceRef;

// For each sector size, main writes a compound file through the full chain and reads it once,
// untimed, with a RecordingBytes placed between the engine and its byte array to note each read. A
// second chain without the recorder is then opened and kept for the ChainRead benchmark, while
// BarePread replays the noted reads on a plain descriptor. Both are only registered inside the
// loop and run after it, so the chains, read lists and descriptors they share have to stay alive
// until then. RatioReporter collects the times under the registered names and divides one by the
// other at the end.
constexpr uint32_t STREAM_BYTES = 256u << 20;
constexpr uint32_t APP_READ = 64u << 10;  // what the reading host asks for per ReadFile
// STREAM_BYTES has to stay a multiple of this, because MakeFile writes whole pieces only: 256 MiB
// in pieces of 1 MiB is 256 writes.
constexpr uint32_t WRITE_PIECE = 1u << 20;
constexpr const char16_t* STREAM_NAME = u"Data";

// Ends the whole process on the first failure, since no figure measured after a failed step would
// mean anything.
void Check(HRESULT hr, const char* what) {
    if (qx::Failed(hr)) {
        std::fprintf(stderr, "%s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
        std::exit(1);
    }
}

// The module handle is dropped and nothing unloads the library, so its code stays mapped while
// static objects are destroyed after main. RTLD_NOW binds the symbols at load time, which keeps
// lazy binding out of the timed passes.
QXGetClassObjectFn LoadLibrary() {
    void* module = dlopen(QX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::fprintf(stderr, "cannot load %s: %s\n", QX_LIBRARY_PATH, dlerror());
        std::exit(1);
    }
    return reinterpret_cast<QXGetClassObjectFn>(dlsym(module, "QXGetClassObject"));
}

// Passes every call to the real byte array and, while armed, records the
// reads the engine makes.
class RecordingBytes final : public qxhost::SingleInterfaceObject<RecordingBytes, qx::ILockBytes> {
public:
    // Takes its own reference on the real byte array and gives it back in the destructor, so the
    // array stays alive as long as the recorder does.
    explicit RecordingBytes(qx::ILockBytes* real) : real_(real) { real_->AddRef(); }
    ~RecordingBytes() { real_->Release(); }

    struct Read {
        uint64_t offset;
        uint32_t count;
    };
    // Off at first, so the reads made while the file is being opened stay out of the list; main
    // turns it on just before the stream is read.
    bool recording = false;
    std::vector<Read> reads;

    HRESULT QX_STDCALL ReadAt(uint64_t offset, void* buffer, qx::ULONG count,
                              qx::ULONG* read) override {
        // Notes what was asked for, before the call and whatever it delivers, because the pread
        // loop has to repeat the requests themselves. The list may grow here, which is one reason
        // the recording pass is not timed.
        if (recording) reads.push_back({offset, count});
        return real_->ReadAt(offset, buffer, count, read);
    }
    HRESULT QX_STDCALL WriteAt(uint64_t offset, const void* buffer, qx::ULONG count,
                               qx::ULONG* written) override {
        return real_->WriteAt(offset, buffer, count, written);
    }
    HRESULT QX_STDCALL Flush() override { return real_->Flush(); }
    HRESULT QX_STDCALL SetSize(uint64_t size) override { return real_->SetSize(size); }
    HRESULT QX_STDCALL LockRegion(uint64_t o, uint64_t c, uint32_t t) override {
        return real_->LockRegion(o, c, t);
    }
    HRESULT QX_STDCALL UnlockRegion(uint64_t o, uint64_t c, uint32_t t) override {
        return real_->UnlockRegion(o, c, t);
    }
    HRESULT QX_STDCALL Stat(qx::STATSTG* stat, uint32_t flag) override {
        return real_->Stat(stat, flag);
    }

private:
    qx::ILockBytes* real_;
};

// The chain over one compound file on disk.
struct Chain {
    // Members are destroyed in reverse order, so the compound file system is let go before the
    // byte arrays and the stream beneath it.
    InterfaceRef<qx::IFileStream> stream;
    InterfaceRef<qx::ILockBytes> bytes;
    // Stays empty unless OpenChain was called with record set.
    InterfaceRef<RecordingBytes> recorder;
    InterfaceRef<qx::IFileSystem> compound;
};

class Bench {
public:
    Bench(const std::string& directory) : directory_(directory) {
        // The host context has to come first, because creating any library object takes it as an
        // argument.
        Check(qxhost::CreateHostContext(LoadLibrary(), host_.Put()), "host context");
        Check(qxhost::CreateLibraryObject(host_.Get(), qx::CLSID_NativeFileSystem, disk_),
              "NativeFileSystem");
    }

    // Making, opening, reading and removing a file all rebuild its path here, so they agree on it.
    // Shift 9 gives qx-chain-512.cfs and shift 12 gives qx-chain-4096.cfs, which lets both files
    // exist at once.
    std::string FileFor(uint32_t sectorShift) const {
        return directory_ + "/qx-chain-" + std::to_string(1u << sectorShift) + ".cfs";
    }

    // With `record`, the engine reaches the byte array through a RecordingBytes.
    void OpenChain(const std::string& file, uint32_t sectorShift, bool create, Chain& chain,
                   bool record = false) {
        const uint32_t mode =
            qx::STREAM_MODE_INPUT | qx::STREAM_MODE_OUTPUT | (create ? qx::STREAM_MODE_CREATE : 0);
        Check(qxhost::OpenFileStream(host_.Get(), disk_.Get(), file.c_str(), mode, chain.stream),
              "FileStream");
        Check(qxhost::CreateLockBytes(host_.Get(), chain.stream.Get(), chain.bytes), "lock bytes");
        // A plain pointer to whichever array the engine is to use; the references are held by the
        // chain.
        qx::ILockBytes* engineBytes = chain.bytes.Get();
        if (record) {
            chain.recorder = InterfaceRef<RecordingBytes>(new RecordingBytes(chain.bytes.Get()));
            engineBytes = chain.recorder.Get();
        }
        Check(
            qxhost::CreateLibraryObject(host_.Get(), qx::CLSID_CompoundFileSystem, chain.compound),
            "CompoundFileSystem");
        InterfaceRef<qx::ICompoundFileOpen> opener;
        Check(qx::QueryInto(chain.compound.Get(), qx::IID_ICompoundFileOpen, opener), "open");
        // sectorShift is used only when creating; an existing file is opened without it.
        if (create)
            Check(opener->Create(engineBytes, 0, 0, sectorShift, 6, 4096, 0), "Create");
        else
            Check(opener->Open(engineBytes, 0, 0, 0), "Open");
    }

    // A compound file with one 256 MiB stream, written through the chain.
    void MakeFile(uint32_t sectorShift) {
        // The chain is local, so its references are dropped on return, before main opens the same
        // file again.
        Chain chain;
        OpenChain(FileFor(sectorShift), sectorShift, true, chain);
        qx::FileSystemHandle handle = qx::INVALID_HANDLE;
        Check(chain.compound->CreateFileW(STREAM_NAME, qx::GENERIC_WRITE, 0, nullptr,
                                          qx::CREATE_NEW, 0, 0, &handle),
              "create stream");
        std::vector<uint8_t> piece(WRITE_PIECE);
        for (uint32_t done = 0; done < STREAM_BYTES; done += WRITE_PIECE) {
            // Marks one byte in every 4096 with the number of the piece, so no two pieces are
            // alike. The numbers run from 0 to 255 and just fit in a byte; the other bytes stay
            // zero.
            for (size_t i = 0; i < piece.size(); i += 4096) piece[i] = uint8_t(done >> 20);
            uint32_t written = 0;
            Check(chain.compound->WriteFile(handle, piece.data(), WRITE_PIECE, &written, nullptr),
                  "write");
        }
        chain.compound->CloseHandle(handle);
    }

    // One pass over the stream; returns the bytes read.
    static uint64_t ReadStream(qx::IFileSystem* compound, std::vector<uint8_t>& buffer) {
        // The stream is opened afresh on each pass, so reading starts at its beginning. In
        // ChainRead this open and the close below are part of the measured time.
        qx::FileSystemHandle handle = qx::INVALID_HANDLE;
        Check(compound->CreateFileW(STREAM_NAME, qx::GENERIC_READ, 0, nullptr, qx::OPEN_EXISTING, 0,
                                    0, &handle),
              "open stream");
        uint64_t total = 0;
        for (;;) {
            uint32_t read = 0;
            Check(compound->ReadFile(handle, buffer.data(), APP_READ, &read, nullptr), "read");
            // A read of zero bytes marks the end. If each earlier read is full, a pass takes 256
            // MiB / 64 KiB = 4096 reads and then this empty one.
            if (read == 0) break;
            total += read;
        }
        compound->CloseHandle(handle);
        return total;
    }

    qx::InterfaceRef<qx::IHostContext> host_;
    InterfaceRef<qx::IFileSystem> disk_;
    std::string directory_;
};

// Real time of each benchmark run, by name, for the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // The base class still prints the usual table. Only iteration runs are kept, so means and
    // other aggregates do not replace a measured time; with repetitions, the last one stays.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration)
                seconds_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    void PrintRatios() const {
        for (const char* sectors : {"512", "4096"}) {
            const auto chain = seconds_.find(std::string("ChainRead/sectors:") + sectors);
            const auto bare = seconds_.find(std::string("BarePread/sectors:") + sectors);
            // A benchmark filter may leave out either side, and then no ratio is printed for that
            // sector size.
            if (chain == seconds_.end() || bare == seconds_.end()) continue;
            std::printf("ratio chain / pread, %s-byte sectors: %.3f\n", sectors,
                        chain->second / bare->second);
        }
    }

private:
    // Holds time per iteration in the unit of the run, which is milliseconds here; the ratio is
    // not affected, as both sides use the same unit.
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string directory = "/tmp";
    std::vector<char*> args;
    // Takes --dir= out before the benchmark library parses the rest, which still includes the
    // program name.
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--dir=", 6) == 0)
            directory = argv[i] + 6;
        else
            args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());

    // These are static so that the registered lambdas, which capture only k and run after the
    // loop, can still reach them.
    static Bench bench(directory);
    static std::vector<uint8_t> buffer(APP_READ);
    static Chain chains[2];  // the timed chains
    static std::vector<RecordingBytes::Read> reads[2];
    static int descriptors[2];
    static std::vector<uint8_t> bareBuffer(APP_READ);
    const uint32_t shifts[2] = {9, 12};
    for (int k = 0; k < 2; ++k) {
        bench.MakeFile(shifts[k]);
        {
            // The offsets and sizes of the engine's reads, recorded in an untimed pass.
            Chain recorded;
            bench.OpenChain(bench.FileFor(shifts[k]), shifts[k], false, recorded, true);
            recorded.recorder->recording = true;
            Bench::ReadStream(recorded.compound.Get(), buffer);
            reads[k] = recorded.recorder->reads;
        }
        bench.OpenChain(bench.FileFor(shifts[k]), shifts[k], false, chains[k]);
        // Grows the shared buffer to the largest recorded request, so no pread can write past its
        // end.
        for (const auto& read : reads[k])
            if (read.count > bareBuffer.size()) bareBuffer.resize(read.count);
        descriptors[k] = open(bench.FileFor(shifts[k]).c_str(), O_RDONLY);
        // The average divides the stream's size by the number of calls, not the sum of their
        // sizes: 4096 calls would print as 65536 bytes.
        std::printf("%u-byte sectors: the engine reads in %zu calls of %.0f bytes on average\n",
                    1u << shifts[k], reads[k].size(),
                    double(STREAM_BYTES) / double(reads[k].size()));

        const std::string sectors = "/sectors:" + std::to_string(1u << shifts[k]);
        benchmark::RegisterBenchmark(
            ("ChainRead" + sectors).c_str(),
            [k](benchmark::State& state) {
                for (auto _ : state)
                    benchmark::DoNotOptimize(Bench::ReadStream(chains[k].compound.Get(), buffer));
                state.SetBytesProcessed(int64_t(state.iterations()) * STREAM_BYTES);
            })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(2.0);
        benchmark::RegisterBenchmark(
            ("BarePread" + sectors).c_str(),
            [k](benchmark::State& state) {
                for (auto _ : state) {
                    uint64_t total = 0;
                    for (const auto& read : reads[k])
                        total += pread(descriptors[k], bareBuffer.data(), read.count,
                                       off_t(read.offset));
                    benchmark::DoNotOptimize(total);
                }
                state.SetBytesProcessed(int64_t(state.iterations()) * STREAM_BYTES);
            })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(2.0);
    }

    RatioReporter reporter;
    // Both sector sizes are fully set up by now, so bareBuffer no longer changes size while
    // benchmarks use it.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    for (int k = 0; k < 2; ++k) {
        close(descriptors[k]);
        // Assigning an empty chain drops the references to the file before it is removed.
        chains[k] = Chain();
        std::remove(bench.FileFor(shifts[k]).c_str());
    }
    benchmark::Shutdown();
    return 0;
}
