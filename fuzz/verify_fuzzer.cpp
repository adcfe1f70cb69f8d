// The verifier on arbitrary bytes: `qx check` runs it on files from anywhere,
// so whatever the input it must end in a verdict, never a crash or a hang.
// Both option sets run, and a verdict of "sound" must hold for the library's
// own reading: such a file opens.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "compound/compound_file.h"
#include "framework/module_heap.h"
#include "support/memory_lock_bytes.h"
#include "verify_compound_file.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return qx::ModuleHeap::Attach() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qxverify::VerifyOptions lenient;
    lenient.allowUnreferenced = true;
    lenient.requireRedBlack = false;
    const bool strictOk = qxverify::VerifyCompoundFile(data, size).ok;
    const bool lenientOk = qxverify::VerifyCompoundFile(data, size, lenient).ok;
    if (strictOk && !lenientOk) abort();  // the lenient check accepts more, never less
    if (!lenientOk) return 0;
    qxtest::MemoryLockBytes bytes(std::vector<uint8_t>(data, data + size));
    qx::CompoundFile* file = qx::HeapNew<qx::CompoundFile>();
    if (!file) return 0;
    const qx::HRESULT opened = file->Open(&bytes, 1);
    const qx::HRESULT finished = qx::Succeeded(opened) ? file->FinishOpen() : opened;
    qx::HeapDelete(file);
    // Sector shifts 7 and 8 open read-only; anything the verifier accepts opens.
    if (qx::Failed(finished)) abort();
    return 0;
}
