// Every allocation of an operation failing in turn (the POSIX heap's
// countdown): the operation fails cleanly or succeeds, the file stays sound,
// reopens, and nothing stays allocated once the object is gone.
#include "compound_fixture.h"
#include "support/heap_counts.h"
#include "support/peer_tools.h"

#if !defined(_WIN32)
#include "platform/posix/heap_testing.h"

namespace qxtest {
namespace {

// The tests hand an operation to Sweep, which builds the same file anew for each allocation it
// lets fail. Operations ignore most statuses on purpose: what counts is the state they leave
// behind, not whether they succeed.
class AllocationFaults : public CompoundFixture {
protected:
    void Populate() {
        CreateNew();
        ASSERT_EQ(fs->CreateDirectoryW(u"d", nullptr), qx::S_OK);
        ASSERT_EQ(fs->CreateDirectoryW(u"d\\e", nullptr), qx::S_OK);
        // Sizes run from 0 to 7700 bytes in steps of 700, so there are an empty stream, streams
        // small enough for the mini stream (up to s5 with 3500) and larger ones from s6 with 4200.
        for (int i = 0; i < 12; ++i)
            PutStream(W(("d\\s" + std::to_string(i)).c_str()), PatternBytes(i * 700, i));
        PutStream(u"d\\e\\a long name of more than thirty-one characters", PatternBytes(5000, 1));
    }

    // Runs `operation` with the nth allocation failing, for every n until
    // one run needs no failure; each run ends sound and without leaks.
    template <class Operation>
    void Sweep(Operation operation) {
        for (uint64_t nth = 1; nth < 2000; ++nth) {
            // Counted before the object exists, so the comparison after the last Close covers its
            // whole life, not just the operation.
            const size_t before = qxtest::LiveHeapBlocks();
            Populate();
            // Armed only after Populate, so that nth counts the allocations of the operation and
            // not those of building the file.
            qx::posix::HeapFailAllocation(nth);
            operation();
            const bool delivered = qx::posix::HeapFailureDelivered();
            // The countdown is turned off before the checks, because they and the reopening
            // allocate too and must not meet the failure.
            qx::posix::HeapFailAllocation(0);
            EXPECT_FALSE(Object().Damaged()) << nth;
            Close();
            ExpectSound(true);
            ASSERT_EQ(Reopen(), qx::S_OK) << nth;
            Close();
            EXPECT_EQ(qxtest::LiveHeapBlocks(), before) << "leak with allocation " << nth;
            // No failure was delivered, so the operation makes fewer than nth allocations and each
            // of them has had its turn.
            if (!delivered) {
                RecordProperty("allocations_swept", static_cast<int>(nth));
                return;
            }
        }
        ADD_FAILURE() << "the operation never ran without an allocation failing";
    }

    // The stream s3 starts with 3 * 700 = 2100 bytes, and 3000 bytes written at 1500 end at 4500.
    // Cutting it to 100 bytes moves it back. Later calls go on even if an earlier one failed, so
    // the handle is closed in every case where it was opened.
    void WriteAcrossTheCutoff() {
        FileSystemHandle h = qx::INVALID_HANDLE;
        if (fs->CreateFileW(u"d\\s3", qx::GENERIC_READ | qx::GENERIC_WRITE, 0, nullptr,
                            qx::OPEN_EXISTING, 0, 0, &h) != qx::S_OK)
            return;
        const std::vector<uint8_t> data = PatternBytes(3000, 9);
        uint32_t done = 0;
        fs->SetFilePointerEx(h, 1500, 0, nullptr, qx::FILE_BEGIN);
        fs->WriteFile(h, data.data(), 3000, &done, nullptr);  // 2100 -> 4500 bytes
        fs->SetFilePointerEx(h, 100, 0, nullptr, qx::FILE_BEGIN);
        fs->SetEndOfFile(h);  // and back into the mini stream
        fs->CloseHandle(h);
    }
};

TEST_F(AllocationFaults, CreatingStreamsAndStorages) {
    endCheck.allowUnreferenced = true;
    Sweep([this] {
        FileSystemHandle h = qx::INVALID_HANDLE;
        if (fs->CreateFileW(u"d\\a new stream with a name longer than thirty-one",
                            qx::GENERIC_WRITE, 0, nullptr, qx::CREATE_NEW, 0, 0, &h) == qx::S_OK)
            fs->CloseHandle(h);
        fs->CreateDirectoryW(u"d\\new storage", nullptr);
    });
}

TEST_F(AllocationFaults, RemovingAStorageWithEverythingInIt) {
    endCheck.allowUnreferenced = true;
    Sweep([this] { fs->RemoveDirectoryW(u"d"); });
}

TEST_F(AllocationFaults, MovingAndFinding) {
    endCheck.allowUnreferenced = true;
    Sweep([this] {
        fs->MoveFileW(u"d\\e", u"moved");
        qx::FindData data;
        FileSystemHandle find = 0;
        if (fs->FindFirstFileW(u"d\\*", &data, &find) == qx::S_OK) {
            // Any status but S_OK ends the loop, so a failed allocation stops it just as the end
            // of the listing does, and the find handle is still closed.
            while (fs->FindNextFileW(find, &data) == qx::S_OK) {
            }
            fs->FindClose(find);
        }
    });
}

TEST_F(AllocationFaults, WritingAcrossTheCutoffAndBack) {
    endCheck.allowUnreferenced = true;
    Sweep([this] { WriteAcrossTheCutoff(); });
}

}  // namespace
}  // namespace qxtest
#endif
