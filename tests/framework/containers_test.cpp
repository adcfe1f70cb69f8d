// The heap-backed containers: growth keeps contents, failure leaves them as
// they were, paged elements never move.
#include <gtest/gtest.h>

#include "framework/bit_set.h"
#include "framework/growable_array.h"
#include "framework/module_heap.h"
#include "framework/paged_array.h"
#include "framework/u32_queue.h"
#if !defined(_WIN32)
#include "platform/posix/heap_testing.h"
#endif

using namespace qx;

namespace {

TEST(GrowableArray, AppendsInsertsAndRemovesInOrder) {
    GrowableArray<uint32_t> items;
    for (uint32_t i = 0; i < 1000; ++i) ASSERT_TRUE(items.Append(i));
    ASSERT_TRUE(items.InsertAt(0, 77));
    items.RemoveAt(500);
    ASSERT_EQ(items.Size(), 1000u);
    EXPECT_EQ(items[0], 77u);
    EXPECT_EQ(items[1], 0u);
    EXPECT_EQ(items[499], 498u);
    EXPECT_EQ(items[500], 500u);
    EXPECT_FALSE(items.InsertAt(2000, 1));
    ASSERT_TRUE(items.Resize(1005));
    EXPECT_EQ(items[1004], 0u);
}

// A count whose byte size wraps must be refused before the heap is asked, on
// every build: wrapped, it would be a small block the caller then overruns.
TEST(HeapBlock, RefusesACountWhoseSizeWraps) {
    HeapBlock<uint64_t> block;
    EXPECT_FALSE(block.Allocate(SIZE_MAX / 4));
    EXPECT_EQ(block.Get(), nullptr);
    EXPECT_EQ(HeapAllocateArray<uint32_t>(SIZE_MAX / 2), nullptr);
    ASSERT_TRUE(block.Allocate(3));
}

TEST(PagedArray, ElementsKeepTheirAddressesWhileGrowing) {
    PagedArray<uint64_t, 4> items;
    uint64_t* first = items.Append();
    ASSERT_NE(first, nullptr);
    *first = 42;
    for (uint64_t i = 1; i < 100; ++i) ASSERT_TRUE(items.Append(i));
    EXPECT_EQ(first, &items[0]);
    EXPECT_EQ(*first, 42u);
    EXPECT_EQ(items[99], 99u);
    items.Truncate(10);
    EXPECT_EQ(items.Size(), 10u);
}

TEST(U32Queue, IsFirstInFirstOutAcrossWrapAndGrowth) {
    U32Queue queue;
    uint32_t value = 0;
    EXPECT_FALSE(queue.Pop(&value));
    for (uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(queue.Push(i));
    for (uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(queue.Pop(&value));
    for (uint32_t i = 10; i < 100; ++i) ASSERT_TRUE(queue.Push(i));  // wraps, then grows
    EXPECT_EQ(queue.At(1), 6u);
    for (uint32_t i = 5; i < 100; ++i) {
        ASSERT_TRUE(queue.Pop(&value));
        ASSERT_EQ(value, i);
    }
    EXPECT_TRUE(queue.Empty());
}

TEST(BitSet, SetsTestsAndRefusesOutOfRange) {
    BitSet bits;
    ASSERT_TRUE(bits.Reset(70));
    EXPECT_TRUE(bits.TestAndSet(69));
    EXPECT_FALSE(bits.TestAndSet(69));
    EXPECT_FALSE(bits.TestAndSet(70));
    EXPECT_FALSE(bits.Test(1000));
    bits.Clear(69);
    EXPECT_FALSE(bits.Test(69));
    ASSERT_TRUE(bits.Reset(0));
    EXPECT_FALSE(bits.Test(0));
}

// The word-at-a-time forms answer as Test and TestAndSet of each bit would,
// across word edges and at the end of the set.
TEST(BitSet, RangesAnswerAsEachOfTheirBitsWould) {
    struct Case {
        size_t first;
        size_t count;
    };
    const Case cases[] = {{0, 0},   {0, 1},  {0, 32},  {0, 70},  {5, 3},
                          {30, 4},  {31, 1}, {32, 32}, {33, 37}, {60, 10},
                          {60, 11}, {69, 1}, {70, 1},  {75, 2},  {64, 6}};
    for (const Case& c : cases) {
        for (const size_t preset : {size_t{2}, size_t{31}, size_t{32}, size_t{63}, size_t{69}}) {
            SCOPED_TRACE(testing::Message() << c.first << "+" << c.count << ", " << preset);
            BitSet bits;
            ASSERT_TRUE(bits.Reset(70));
            bits.Set(preset);
            bool any = false;
            bool settable = true;
            for (size_t b = c.first; b < c.first + c.count; ++b) {
                any = any || bits.Test(b);
                settable = settable && b < 70 && !bits.Test(b);
            }
            EXPECT_EQ(bits.AnyIn(c.first, c.count), any);
            EXPECT_EQ(bits.TestAndSetRange(c.first, c.count), settable);
            for (size_t b = 0; b < 80; ++b) {
                const bool inRange = b >= c.first && b < c.first + c.count;
                EXPECT_EQ(bits.Test(b), b == preset || (settable && inRange && b < 70)) << b;
            }
        }
    }
}

#if !defined(_WIN32)
TEST(Containers, AllocationFailureLeavesContentsAsTheyWere) {
    GrowableArray<uint32_t> items;
    for (uint32_t i = 0; i < 8; ++i) ASSERT_TRUE(items.Append(i));  // capacity 8, full
    posix::HeapFailAllocation(1);
    EXPECT_FALSE(items.Append(8));
    ASSERT_EQ(items.Size(), 8u);
    EXPECT_EQ(items[7], 7u);

    // Past its own room, an inline array grows on the heap like any other.
    InlineArray<uint32_t, 4> small;
    posix::HeapFailAllocation(1, true);
    for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(small.Append(i));
    EXPECT_FALSE(small.Append(4));
    posix::HeapFailAllocation(0);
    ASSERT_EQ(small.Size(), 4u);
    EXPECT_EQ(small[3], 3u);
    ASSERT_TRUE(small.Append(4));
    EXPECT_EQ(small[4], 4u);
    small.Reset();
    posix::HeapFailAllocation(1, true);
    EXPECT_TRUE(small.Append(7));  // back in its own room
    posix::HeapFailAllocation(0);

    // The queue's first values live in the object; the growth past them fails.
    U32Queue queue;
    posix::HeapFailAllocation(1, true);
    uint32_t held = 0;
    while (queue.Push(held)) ++held;
    posix::HeapFailAllocation(0);
    ASSERT_GT(held, 0u);
    EXPECT_EQ(queue.Size(), held);
    uint32_t value = 0;
    for (uint32_t i = 0; i < held; ++i) {
        ASSERT_TRUE(queue.Pop(&value));
        EXPECT_EQ(value, i);
    }
    EXPECT_TRUE(queue.Empty());

    // The page list of a few pages is the array's own: the page of the fifth
    // is allocated, the grown page list is not.
    PagedArray<uint32_t, 2> paged;
    for (uint32_t i = 0; i < 8; ++i) ASSERT_TRUE(paged.Append(i));
    posix::HeapFailAllocation(2);
    EXPECT_FALSE(paged.Append(8));
    EXPECT_EQ(paged.Size(), 8u);
    EXPECT_EQ(paged[7], 7u);

    BitSet bits;
    ASSERT_TRUE(bits.Reset(10));
    bits.Set(3);
    posix::HeapFailAllocation(1);
    EXPECT_FALSE(bits.Reset(BitSet::INLINE_BITS + 100));
    EXPECT_TRUE(bits.Test(3));
    posix::HeapFailAllocation(1, true);
    ASSERT_TRUE(bits.Reset(BitSet::INLINE_BITS));  // no block needed
    posix::HeapFailAllocation(0);
    EXPECT_FALSE(bits.Test(3));
}
#endif

}  // namespace
