// Mounts its input as a hive image: every key and every value is read into
// the registry layer's keys, the tree is written out as a new image, and
// that image must read back to the same tree. Whatever the bytes, this must
// end in a status, never a crash, a hang, a leak or unbounded memory.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "framework/module_heap.h"
#include "platform/posix/heap_testing.h"
#include "platform/posix/hive_image.h"
#include "platform/posix/layer_heap.h"

using namespace qx;
using namespace qx::posix;

namespace {

bool SameTree(const RegistryKey* a, const RegistryKey* b) {
    if (a->nameUnits != b->nameUnits || memcmp(a->name, b->name, a->nameUnits * 2u) != 0 ||
        a->classUnits != b->classUnits || a->lastWrite != b->lastWrite ||
        a->subKeys.count != b->subKeys.count || a->values.count != b->values.count)
        return false;
    if (a->classUnits && memcmp(a->className, b->className, a->classUnits * 2u) != 0) return false;
    for (uint32_t i = 0; i < a->values.count; ++i) {
        const RegistryValue& x = a->values.items[i];
        const RegistryValue& y = b->values.items[i];
        if (x.type != y.type || x.size != y.size || x.nameUnits != y.nameUnits ||
            memcmp(x.name, y.name, x.nameUnits * 2u) != 0 ||
            (x.size && memcmp(x.data, y.data, x.size) != 0))
            return false;
    }
    for (uint32_t i = 0; i < a->subKeys.count; ++i)
        if (!SameTree(a->subKeys.items[i], b->subKeys.items[i])) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return ModuleHeap::Attach() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const HeapCounts before = HeapLiveCounts(LayerHeap());
    RegistryKey* root = NewDetachedKey(u"FUZZ", 4);
    if (!root) return 0;
    KeyArena arena, againArena;
    if (ReadHiveImage(data, size, &arena, root) == nt::STATUS_SUCCESS) {
        uint8_t* image = nullptr;
        size_t imageSize = 0;
        if (WriteHiveImage(root, &image, &imageSize) == nt::STATUS_SUCCESS) {
            RegistryKey* again = NewDetachedKey(u"FUZZ", 4);
            if (again) {
                // What the layer writes it must read, and read as it was.
                if (ReadHiveImage(image, imageSize, &againArena, again) != nt::STATUS_SUCCESS)
                    abort();
                if (!SameTree(root, again)) abort();
                FreeTree(again);
                againArena.Release();
            }
            LayerFree(image);
        }
    }
    FreeTree(root);
    arena.Release();
    if (HeapLiveCounts(LayerHeap()).liveBlocks != before.liveBlocks) abort();
    return 0;
}
