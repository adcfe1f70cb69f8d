// The verifier on arbitrary bytes: `qx check` runs it on files from anywhere,
// so whatever the input it must end in a verdict, never a crash or a hang.
// Both option sets run, and a verdict of "sound" must hold for the library's
// own reading: such a file opens. The lenient run also lists the tree, as the
// sequences' checks ask for it: the listing must be whole (every child and
// every stream's bytes where it says) and hold no more bytes than the input.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "compound/compound_file.h"
#include "framework/module_heap.h"
#include "support/memory_lock_bytes.h"
#include "verify_compound_file.h"

namespace {

bool WholeListing(const qxverify::VerifiedTree& tree, size_t size) {
    if (tree.elements.empty() || !tree.elements[0].storage) return false;
    size_t listed = 0;
    std::vector<uint8_t> content;
    for (const qxverify::VerifiedElement& element : tree.elements) {
        if (element.nameAt + element.nameLength > tree.names.size()) return false;
        if (element.storage) {
            if (element.first + element.count > tree.elements.size()) return false;
            continue;
        }
        if (element.firstPiece + element.pieces > tree.pieces.size()) return false;
        // Every piece is read: one outside the image or the check's copy
        // of its last sector is the sanitizer's to report.
        tree.CopyContent(element, &content);
        if (content.size() != element.size || !tree.SameContent(element, content.data()))
            return false;
        listed += content.size();
    }
    return listed <= size;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return qx::ModuleHeap::Attach() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qxverify::VerifyOptions lenient;
    lenient.allowUnreferenced = true;
    lenient.requireRedBlack = false;
    const bool strictOk = qxverify::VerifyCompoundFile(data, size).ok;
    static qxverify::VerifiedTree tree;  // its memory kept from one input to the next
    const bool lenientOk = qxverify::VerifyCompoundFile(data, size, lenient, &tree).ok;
    if (strictOk && !lenientOk) abort();  // the lenient check accepts more, never less
    if (!lenientOk) return 0;
    if (!WholeListing(tree, size)) abort();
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
