// A fixed-size set of bits on ModuleHeap (which sectors are already claimed
// while a file is checked, which units a chain walk has visited). A set of up
// to INLINE_BITS lives in the object itself: the sets of a small file's
// sectors and entries, made on every open and every change, take no heap
// block at all.
#pragma once

#include <string.h>

#include "framework/module_heap.h"

namespace qx {

class BitSet {
public:
    BitSet() = default;
    ~BitSet() { FreeWords(); }
    BitSet(const BitSet&) = delete;
    BitSet& operator=(const BitSet&) = delete;

    // All bits clear afterwards; false (and unchanged) when memory runs out.
    [[nodiscard]] bool Reset(size_t bits) {
        const size_t words = (bits + 31) / 32;
        uint32_t* fresh = inline_;
        if (words > INLINE_WORDS) {
            fresh = HeapAllocateArray<uint32_t>(words);
            if (!fresh) return false;
        }
        FreeWords();
        if (words) memset(fresh, 0, words * sizeof(uint32_t));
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
        FreeWords();
        words_ = inline_;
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

    // Whether any of the `count` bits from `first` is set: Test of each, a
    // word at a time (bits past the end read as clear).
    bool AnyIn(size_t first, size_t count) const {
        if (first >= bits_) return false;
        if (count > bits_ - first) count = bits_ - first;
        return ForEachWordOf(first, count,
                             [](uint32_t word, uint32_t mask) { return (word & mask) != 0; });
    }
    // Sets the `count` bits from `first` unless one of them is set already or
    // lies past the end (false, and nothing changes): TestAndSet of each, a
    // word at a time.
    bool TestAndSetRange(size_t first, size_t count) {
        if (first >= bits_ || count > bits_ - first || AnyIn(first, count)) return false;
        ForEachWordOf(first, count, [](uint32_t& word, uint32_t mask) {
            word |= mask;
            return false;
        });
        return true;
    }

    static constexpr size_t INLINE_BITS = 256;

private:
    static constexpr size_t INLINE_WORDS = INLINE_BITS / 32;

    void FreeWords() {
        if (words_ != inline_) ModuleHeap::Free(words_);
    }

    // Calls visit(word, mask) for the words the bits [first, first + count)
    // touch, with the mask of those bits, until it returns true; true then.
    template <typename Words, typename Visit>
    static bool ForEachWordIn(Words* words, size_t first, size_t count, Visit visit) {
        size_t bit = first;
        const size_t end = first + count;
        while (bit < end) {
            const uint32_t shift = static_cast<uint32_t>(bit % 32);
            const size_t take = end - bit < 32 - shift ? end - bit : 32 - shift;
            const uint32_t mask = (take == 32 ? 0xFFFFFFFFu : ((1u << take) - 1)) << shift;
            if (visit(words[bit / 32], mask)) return true;
            bit += take;
        }
        return false;
    }
    template <typename Visit>
    bool ForEachWordOf(size_t first, size_t count, Visit visit) const {
        return ForEachWordIn(static_cast<const uint32_t*>(words_), first, count, visit);
    }
    template <typename Visit>
    bool ForEachWordOf(size_t first, size_t count, Visit visit) {
        return ForEachWordIn(words_, first, count, visit);
    }

    uint32_t inline_[INLINE_WORDS];
    uint32_t* words_ = inline_;
    size_t bits_ = 0;
};

}  // namespace qx
