// Every allocation of an operation failed in turn: the operation fails
// cleanly, leaves no block behind and no half-made file.
#include <functional>

#include "framework/module_heap.h"
#include "platform/posix/heap_testing.h"
#include "posixlayer/posix_layer_fixture.h"
#include "support/heap_counts.h"

using namespace qx;
using qxtest::PosixLayer;

namespace {

class HeapFaults : public PosixLayer {
protected:
    size_t LiveBlocks() { return qxtest::LiveHeapBlocks(); }

    // Runs `operation` with its nth allocation failing, n = 1, 2, ... until
    // it runs without meeting the failure; `undo` puts the scratch directory
    // back after each run.
    void EveryAllocationFails(const std::function<HRESULT()>& operation,
                              const std::function<void()>& undo) {
        // The directory has to be ready for `operation` before this call and again after each
        // `undo`.
        ASSERT_EQ(operation(), S_OK);  // warm-up: tables grown once stay
        undo();
        const size_t baseline = LiveBlocks();
        // An operation with three allocations fails for n = 1, 2 and 3; at n = 4 the failure is
        // not met, the run succeeds and the loop ends. The bound stops an operation that keeps
        // meeting failures.
        for (uint64_t n = 1; n < 200; ++n) {
            qx::posix::HeapFailAllocation(n);
            const HRESULT result = operation();
            const bool delivered = qx::posix::HeapFailureDelivered();
            // Disarmed before the checks and `undo`, so they run with no failure pending.
            qx::posix::HeapFailAllocation(0);
            EXPECT_EQ(LiveBlocks(), baseline) << "allocation " << n;
            if (!delivered) {
                EXPECT_EQ(result, S_OK);
                // Returns without `undo`, so the last run's files stay for TearDown to remove.
                return;
            }
            // Failing HRESULTs are negative.
            EXPECT_LT(result, 0) << "allocation " << n;
            undo();
        }
        ADD_FAILURE() << "the operation never finished";
    }
};

TEST_F(HeapFaults, CopyFile) {
    WriteFixture("src", std::string(100000, 'c'));
    EveryAllocationFails([&] { return fs_->CopyFileW(W("src").c_str(), W("dst").c_str(), 1); },
                         [&] {
                             // After any run the target is either absent or complete; another size
                             // means a half-made copy.
                             EXPECT_FALSE(std::filesystem::exists(Host("dst")) &&
                                          std::filesystem::file_size(Host("dst")) != 100000u);
                             // Also needed for the next run, whose copy would fail on an existing
                             // target.
                             std::filesystem::remove(Host("dst"));
                         });
}

TEST_F(HeapFaults, FindFirstAndClose) {
    for (const char* name : {"a", "b", "c"}) WriteFixture(name, "");
    EveryAllocationFails(
        [&] {
            FindData data;
            FileSystemHandle find;
            const HRESULT result = fs_->FindFirstFileW(W("*").c_str(), &data, &find);
            // The close belongs to the operation, as an open search could still hold blocks when
            // they are counted.
            if (result == S_OK) fs_->FindClose(find);
            return result;
        },
        [] {});
}

TEST_F(HeapFaults, MoveFile) {
    WriteFixture("from", "m");
    EveryAllocationFails([&] { return fs_->MoveFileW(W("from").c_str(), W("to").c_str()); },
                         [&] {
                             // A failed move may have left the file at its old name, so it is
                             // renamed back only if it arrived.
                             if (std::filesystem::exists(Host("to")))
                                 std::filesystem::rename(Host("to"), Host("from"));
                         });
}

TEST_F(HeapFaults, CreateFileAForm) {
    const std::string path = Host("new").string();
    EveryAllocationFails(
        [&] {
            FileSystemHandle handle;
            const HRESULT result = fs_->CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr,
                                                    CREATE_NEW, 0, 0, &handle);
            // Closed inside the operation so that the handle's blocks are not counted as left
            // behind.
            if (result == S_OK) fs_->CloseHandle(handle);
            return result;
        },
        [&] { std::filesystem::remove(Host("new")); });
}

}  // namespace
