// Countdown seams run over every N: each allocation and each byte-array call
// of opening and of growing a file may fail, and every failure is survived,
// reported, and leaves nothing allocated once the engine is gone.
#include "compound_fixture.h"
#include "support/heap_counts.h"
#if !defined(_WIN32)
#include "platform/posix/heap_testing.h"
#endif

using namespace qx;
using namespace qxtest;

namespace {

// A file with a storage, long names, a mini stream and two FAT sectors.
std::vector<uint8_t> RichFile() {
    Compound compound;
    EXPECT_EQ(compound.Create(), S_OK);
    const uint32_t storage = AddChild(*compound.file, 0, u"storage", ENTRY_STORAGE);
    for (int i = 0; i < 6; ++i) {
        AddChild(*compound.file, storage, std::u16string(40, static_cast<char16_t>(u'a' + i)));
    }
    EXPECT_NE(NewChain(compound.file->fat, 150), FREESECT);
    return compound.bytes.bytes;
}

TEST(FaultLoop, EveryFailingReadWhileOpeningIsReported) {
    const std::vector<uint8_t> file = RichFile();
    for (int nth = 1;; ++nth) {
        Compound compound;
        compound.bytes.bytes = file;
        compound.bytes.FailCall(LockBytesCall::ReadAt, nth, E_ACCESSDENIED);
        const HRESULT opened = compound.Open();
        if (opened == S_OK) {
            EXPECT_LT(compound.bytes.Calls(LockBytesCall::ReadAt), nth);
            break;
        }
        EXPECT_EQ(opened, E_ACCESSDENIED) << nth;
        Compound shortened;
        shortened.bytes.bytes = file;
        shortened.bytes.ShortenCall(LockBytesCall::ReadAt, nth, 3);
        EXPECT_EQ(shortened.Open(), nth == 1 ? BAD_FORMAT : E_UNEXPECTED) << nth;
    }
}

TEST(FaultLoop, EveryFailingWriteWhileGrowingLeavesAFileThatOpens) {
    for (int nth = 1; nth < 40; ++nth) {
        Compound compound;
        ASSERT_EQ(compound.Create(), S_OK);
        compound.bytes.FailCall(LockBytesCall::WriteAt,
                                compound.bytes.Calls(LockBytesCall::WriteAt) + nth, E_ACCESSDENIED);
        NewChain(compound.file->fat, 130);
        NewChain(compound.file->miniFat, 130);
        AddChild(*compound.file, 0, std::u16string(50, u'z'));
        // A failed write of the tree change puts the tree back.
        ASSERT_EQ(compound.Reopen(), S_OK) << nth;
        EXPECT_EQ(CheckRedBlack(*compound.file, 0), "") << nth;
    }
}

#if !defined(_WIN32)
size_t LiveBlocks() {
    return qxtest::LiveHeapBlocks();
}

TEST(FaultLoop, EveryAllocationFailureWhileOpeningIsSurvivedWithoutLeaks) {
    const std::vector<uint8_t> file = RichFile();
    const size_t before = LiveBlocks();
    for (uint64_t nth = 1;; ++nth) {
        HRESULT opened;
        {
            Compound compound;
            compound.bytes.bytes = file;
            posix::HeapFailAllocation(nth);
            opened = compound.Open();
            const bool delivered = posix::HeapFailureDelivered();
            posix::HeapFailAllocation(0);
            if (!delivered) {
                EXPECT_EQ(opened, S_OK);
                break;
            }
            EXPECT_EQ(opened, E_OUTOFMEMORY) << nth;
        }
        EXPECT_EQ(LiveBlocks(), before) << nth;
    }
    EXPECT_EQ(LiveBlocks(), before);
}

// A tree change that runs out of memory says so (the guard's record, the
// way down, a long name's mini chain), and leaves a sound tree. A small
// tree's record and path fit in the guard's own room; a tree of some hundred
// children takes the guard past it, so its heap growth fails too.
TEST(FaultLoop, EveryAllocationFailureOfATreeChangeIsReportedAsOutOfMemory) {
    struct Case {
        int children;
        uint64_t leastAllocations;  // the change makes at least these
    };
    for (const Case c : {Case{5, 2}, Case{300, 3}}) {
        for (uint64_t nth = 1;; ++nth) {
            Compound compound;
            ASSERT_EQ(compound.Create(), S_OK);
            for (int i = 0; i < c.children; ++i) {
                const std::u16string child = {static_cast<char16_t>(u'a' + i % 26),
                                              static_cast<char16_t>(u'a' + i / 26)};
                ASSERT_NE(AddChild(*compound.file, 0, child), NOSTREAM);
            }
            EntryName name;
            ASSERT_TRUE(ToEntryName(std::u16string(40, u'q'), &name));
            HRESULT created;
            bool delivered;
            {
                ElementOperations elements(*compound.file, NothingOpen());
                uint32_t entry = NOSTREAM;
                posix::HeapFailAllocation(nth);
                created = elements.CreateChild(0, name, ENTRY_STREAM, &entry);
                delivered = posix::HeapFailureDelivered();
                posix::HeapFailAllocation(0);
            }
            ASSERT_EQ(compound.Reopen(), S_OK) << c.children << " " << nth;
            EXPECT_EQ(CheckRedBlack(*compound.file, 0), "") << c.children << " " << nth;
            if (!delivered) {
                EXPECT_EQ(created, S_OK);
                EXPECT_GT(nth, c.leastAllocations) << c.children;
                break;
            }
            // Some allocations only speed a later reuse up; their failure is
            // survived, never reported as anything but memory.
            EXPECT_TRUE(created == S_OK || created == E_OUTOFMEMORY)
                << c.children << " " << nth << " " << std::hex << created;
        }
    }
}

TEST(FaultLoop, EveryAllocationFailureWhileGrowingLeavesAFileThatOpens) {
    for (uint64_t nth = 1; nth < 200; ++nth) {
        Compound compound;
        ASSERT_EQ(compound.Create(), S_OK);
        posix::HeapFailAllocation(nth);
        NewChain(compound.file->fat, 130);
        NewChain(compound.file->miniFat, 130);
        const bool delivered = posix::HeapFailureDelivered();
        posix::HeapFailAllocation(0);
        ASSERT_EQ(compound.Reopen(), S_OK) << nth;
        if (!delivered) break;
    }
}
#endif

}  // namespace
