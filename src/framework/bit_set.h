// A fixed-size set of bits on ModuleHeap (which sectors are already claimed
// while a file is checked, which units a chain walk has visited).
#pragma once

#include <string.h>

#include "framework/module_heap.h"

namespace qx {

class BitSet {
public:
    BitSet() = default;
    ~BitSet() { ModuleHeap::Free(words_); }
    BitSet(const BitSet&) = delete;
    BitSet& operator=(const BitSet&) = delete;

    // All bits clear afterwards; false (and unchanged) when memory runs out.
    [[nodiscard]] bool Reset(size_t bits) {
        const size_t words = (bits + 31) / 32;
        uint32_t* fresh = nullptr;
        if (words) {
            fresh = HeapAllocateArray<uint32_t>(words);
            if (!fresh) return false;
            memset(fresh, 0, words * sizeof(uint32_t));
        }
        ModuleHeap::Free(words_);
        words_ = fresh;
        bits_ = bits;
        return true;
    }

    // The same bits as `other`; false (and unchanged) when memory runs out.
    [[nodiscard]] bool CopyFrom(const BitSet& other) {
        if (!Reset(other.bits_)) return false;
        if (bits_) memcpy(words_, other.words_, (bits_ + 31) / 32 * sizeof(uint32_t));
        return true;
    }

    // No bits at all; frees, so it cannot fail.
    void Release() {
        ModuleHeap::Free(words_);
        words_ = nullptr;
        bits_ = 0;
    }

    size_t Size() const { return bits_; }
    bool Test(size_t bit) const { return bit < bits_ && (words_[bit / 32] >> (bit % 32)) & 1u; }
    void Set(size_t bit) {
        if (bit < bits_) words_[bit / 32] |= 1u << (bit % 32);
    }
    void Clear(size_t bit) {
        if (bit < bits_) words_[bit / 32] &= ~(1u << (bit % 32));
    }
    // Sets the bit; false when it was set already (or is out of range).
    bool TestAndSet(size_t bit) {
        if (bit >= bits_ || Test(bit)) return false;
        Set(bit);
        return true;
    }

private:
    uint32_t* words_ = nullptr;
    size_t bits_ = 0;
};

}  // namespace qx
