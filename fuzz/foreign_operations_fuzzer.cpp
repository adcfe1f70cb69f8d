// The differential tester's operation sequences (tests/differential) driven
// by the fuzzer's bytes: the qx commands, each a whole session of its own as
// the tool runs it, on a base file carried in the input and held in memory
// (the disk byte arrays under the sessions are the differential tests' to
// check; here they only cost system calls and page faults). Input: a
// 16-bit length, that many bytes of choices, then the base. A base the
// engine or the verifier refuses is not a case, one they read otherwise
// aborts, and so does any step that fails its check (a change that does not
// match the model, a refused step that changed the file, a file the
// verifier refuses).
//
// Seeds: the committed foreign shapes and files of gsf and cfb
// (tests/data/make_foreign_fixtures.py --seeds fuzz/seeds/foreign_operations).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "differential/held_file.h"
#include "differential/sequence.h"
#include "framework/module_heap.h"
#include "support/peer_tools.h"
#include "tools/qx/module_loader.h"

extern "C" qx::HRESULT QX_STDCALL QXGetClassObject(const qx::CLSID* clsid, const qx::IID* iid,
                                                   void** out);

#if defined(QX_COMPARING_ENGINE)
// The same engine built to trace its comparisons and count no edges
// (fuzz/CMakeLists.txt), for the first reading of each base.
extern "C" qx::HRESULT QX_STDCALL QXGetClassObjectComparing(const qx::CLSID* clsid,
                                                            const qx::IID* iid, void** out);
extern "C" bool QxAttachComparingEngine();

namespace {

// The base's bytes reach the engine's comparisons at the first open of an
// input; every later open of the same base, or of what the steps made of it,
// traced the same comparisons again for nothing new. So the first reading
// goes through the comparing engine and every session after it through the
// counting one, whose first step opens the base unchanged and counts the
// edges of reading it.
bool firstReading = false;

qx::HRESULT QX_STDCALL GetClassObject(const qx::CLSID* clsid, const qx::IID* iid, void** out) {
    return firstReading ? QXGetClassObjectComparing(clsid, iid, out)
                        : QXGetClassObject(clsid, iid, out);
}
}  // namespace
#else
namespace {

// Replayed over the one core of the test build.
bool firstReading = false;
constexpr auto GetClassObject = &QXGetClassObject;
bool QxAttachComparingEngine() {
    return true;
}

}  // namespace
#endif

namespace qxtool {

// The qx commands reach the library through its one export; here it is
// linked in, instrumented, rather than loaded.
void* LoadExport(const std::string&, const char* name) {
    return std::string(name) == "QXGetClassObject" ? reinterpret_cast<void*>(GetClassObject)
                                                   : nullptr;
}

}  // namespace qxtool

namespace {

// A folder of this process under /dev/shm, where no byte touches a disk,
// removed when the process ends (a crash leaves it beside its artifact).
// The name is never destroyed: the removal runs after the statics' ends.
const std::string& Scratch() {
    static const std::string* const folder = [] {
        auto* path = new std::string("/dev/shm/qx_foreign_operations." + std::to_string(getpid()));
        if (!qxtest::MakeFolders(*path)) abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(*folder, ignored);
        });
        return path;
    }();
    return *folder;
}

constexpr int MAX_STEPS = 48;

}  // namespace

// Each step maps and frees a few megabytes (sessions, copy buffers, trees);
// held in the default quarantine of 256 MiB, every new block was fresh
// pages, and faulting them in took a fifth of the run. A freed block still
// waits through 32 MiB of later frees, many sequences' worth, before reuse.
// A step makes a few hundred allocations, and recording the 30 callers of
// each (and of each free) took a tenth of the run; 8 still name the caller
// past the module heap's own frames. Every access is checked as before; only
// a report's allocation and free stacks are shorter, and a replay of the
// input with ASAN_OPTIONS=malloc_context_size=30 gives them whole.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=32:malloc_context_size=8";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return qx::ModuleHeap::Attach() && QxAttachComparingEngine() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t length = data[0] | static_cast<size_t>(data[1]) << 8;
    if (size < 2 + length + 512) return 0;
    // One array for every input: its memory is taken once, not per input.
    static qxdifftest::HeldFile file;
    file.Restart(data + 2 + length, size - 2 - length);
    // Every change is read back through a fresh session over the array.
    qxdifftest::Sequence sequence(
        {Scratch() + "/base.cfs", Scratch(), qxdifftest::KnownFaults(), false, &file});
    std::string problem;
    firstReading = true;
    const bool started = sequence.Start(&problem);
    firstReading = false;
    // A base either reader refuses is not a case; one they read otherwise is.
    if (!started) {
        if (!sequence.Misread()) return 0;
        fprintf(stderr, "%s\n", problem.c_str());
        abort();
    }
    qxdifftest::ByteChooser chooser(data + 2, length);
    bool sound = true;
    for (int step = 0; sound && step < MAX_STEPS && chooser.More(); ++step)
        sound = sequence.Step(chooser, &problem);
    if (sound && sequence.Steps() > 0) sound = sequence.Finish(&problem);
    if (!sound) {
        fprintf(stderr, "%s\n", problem.c_str());
        abort();
    }
    return 0;
}
