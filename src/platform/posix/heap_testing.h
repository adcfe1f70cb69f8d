// Test seams of the POSIX heap: live-block accounting and a countdown that
// makes the Nth allocation from now fail.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace qx::posix {

struct HeapCounts {
    size_t liveBlocks;
    size_t liveBytes;
};

HeapCounts HeapLiveCounts(void* heap);

// The nth allocation from now (1 = the next one) fails, on any heap; with
// `persist`, so does every allocation after it until the next call. 0 disarms.
void HeapFailAllocation(uint64_t nth, bool persist = false);
// Allocations asked of any heap since the process started, failed ones too.
uint64_t HeapAllocationsAsked();
// True once the armed failure has been delivered.
bool HeapFailureDelivered();
// Makes the next RtlCreateHeap fail (for the module-attach failure path).
void HeapFailNextCreate(bool fail);

}  // namespace qx::posix
