// The layer's own heap (layer_heap.h), made through the same heap calls the
// module's heap is made with.
#include "platform/posix/layer_heap.h"

#include <string.h>

#include "platform/nt.h"

namespace qx::posix {

namespace {
void* layerHeap = nullptr;
// Goes up by one with each heap made and keeps its value through a teardown: 1 for the first heap,
// 2 for the one made after DestroyLayerHeap.
uint32_t layerGeneration = 0;
}  // namespace

void* LayerHeap() {
    if (layerHeap) return layerHeap;
    nt::RTL_HEAP_PARAMETERS parameters = {};
    layerHeap = nt::RtlCreateHeap(nt::HEAP_GROWABLE, nullptr, 0, 0, nullptr, &parameters);
    if (layerHeap) ++layerGeneration;
    return layerHeap;
}

uint32_t LayerHeapGeneration() {
    // Makes the heap first, so a table that asks before any allocation gets 1 rather than 0 and
    // sees no false change later.
    LayerHeap();
    return layerGeneration;
}

void DestroyLayerHeap() {
    if (!layerHeap) return;
    nt::RtlDestroyHeap(layerHeap);
    layerHeap = nullptr;
}

void* LayerAllocate(size_t bytes) {
    void* heap = LayerHeap();
    return heap ? nt::RtlAllocateHeap(heap, 0, bytes) : nullptr;
}

void* LayerAllocateArray(size_t count, size_t elementSize) {
    if (elementSize != 0 && count > SIZE_MAX / elementSize) return nullptr;
    return LayerAllocate(count * elementSize);
}

void LayerFree(void* block) {
    // Tests layerHeap rather than calling LayerHeap(), so a late free after a teardown does not
    // bring a new heap to life.
    if (block && layerHeap) nt::RtlFreeHeap(layerHeap, 0, block);
}

bool LayerGrow(void** block, size_t* capacity, size_t needed, size_t used, size_t elementSize) {
    if (needed <= *capacity) return true;
    // Capacity 16 with 17 needed gives 32, with 100 needed 100; an empty block starts at 16.
    size_t grown = *capacity > SIZE_MAX / 2 ? needed : *capacity * 2;
    if (grown < needed) grown = needed;
    if (grown < 16) grown = 16;
    void* fresh = LayerAllocateArray(grown, elementSize);
    if (!fresh) return false;
    if (used) memcpy(fresh, *block, used * elementSize);
    LayerFree(*block);
    *block = fresh;
    *capacity = grown;
    return true;
}

}  // namespace qx::posix
