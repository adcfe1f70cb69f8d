// The tests' in-memory byte array indexes memory with the format's 64-bit
// offsets: one past what this build's memory can index is refused, not
// truncated into a write somewhere else.
#include "support/memory_lock_bytes.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <vector>

namespace {

using qxtest::MemoryLockBytes;

std::vector<uint64_t> OffsetsPastMemory() {
    std::vector<uint64_t> offsets = {UINT64_MAX - 10};  // the end wraps
    if (sizeof(size_t) < sizeof(uint64_t)) offsets.push_back(uint64_t{1} << 32);
    return offsets;
}

TEST(MemoryLockBytes, WritesAndSizesPastWhatMemoryIndexesAreRefusedAndChangeNothing) {
    const uint8_t data[100] = {1, 2, 3};
    for (const uint64_t offset : OffsetsPastMemory()) {
        SCOPED_TRACE(offset);
        MemoryLockBytes bytes(std::vector<uint8_t>(512, 0x5A));
        qx::ULONG written = 77;
        EXPECT_EQ(bytes.WriteAt(offset, data, sizeof data, &written), qx::E_OUTOFMEMORY);
        EXPECT_EQ(written, 0u);
        if (sizeof(size_t) < sizeof(uint64_t)) {
            EXPECT_EQ(bytes.SetSize(offset), qx::E_OUTOFMEMORY);
        }
        EXPECT_EQ(bytes.bytes, std::vector<uint8_t>(512, 0x5A));
    }
}

}  // namespace
