// Every write of a change failing in turn: the change is all or nothing, the
// file stays sound (leftovers aside), and reopening shows either the old or
// the new state.
#include "compound_fixture.h"
#include "support/peer_tools.h"

namespace qxtest {
namespace {

class TreeFaults : public CompoundFixture {
protected:
    void Populate() {
        endCheck.allowUnreferenced = true;
        CreateNew();
        ASSERT_EQ(fs->CreateDirectoryW(u"d", nullptr), qx::S_OK);
        for (int i = 0; i < 24; ++i)
            PutStream(W(("d\\s" + std::to_string(i * 37 % 100)).c_str()), PatternBytes(300, i));
    }

    // Runs `change` with the nth write from now failing; returns its result.
    template <class Change>
    HRESULT WithFailingWrite(int nth, Change change) {
        bytes.FailCall(LockBytesCall::WriteAt, bytes.Calls(LockBytesCall::WriteAt) + nth,
                       qx::E_FAIL);
        return change();
    }

    void ExpectIntactAfterReopen(const std::vector<int>& kept) {
        EXPECT_FALSE(Object().Damaged());
        ExpectSound(true);
        ASSERT_EQ(Reopen(), qx::S_OK);
        for (int i : kept)
            EXPECT_EQ(GetStream(W(("d\\s" + std::to_string(i * 37 % 100)).c_str())),
                      PatternBytes(300, i));
        ExpectSound(true);
    }
};

TEST_F(TreeFaults, CreatingIsAllOrNothing) {
    std::vector<int> all;
    for (int i = 0; i < 24; ++i) all.push_back(i);
    for (int nth = 1; nth < 40; ++nth) {
        Populate();
        FileSystemHandle h = 0;
        const HRESULT hr = WithFailingWrite(nth, [&] {
            return fs->CreateFileW(u"d\\new", qx::GENERIC_WRITE, 0, nullptr, qx::CREATE_NEW, 0, 0,
                                   &h);
        });
        if (hr == qx::S_OK) fs->CloseHandle(h);
        ExpectIntactAfterReopen(all);
        uint32_t attributes = 0;
        EXPECT_EQ(fs->GetFileAttributesW(u"d\\new", &attributes),
                  hr == qx::S_OK ? qx::S_OK : qx::HR_FILE_NOT_FOUND)
            << nth;
    }
}

TEST_F(TreeFaults, DeletingIsAllOrNothing) {
    for (int nth = 1; nth < 40; ++nth) {
        Populate();
        const HRESULT hr = WithFailingWrite(nth, [&] { return fs->DeleteFileW(u"d\\s37"); });
        std::vector<int> kept;
        for (int i = 0; i < 24; ++i)
            if (i != 1) kept.push_back(i);
        ExpectIntactAfterReopen(kept);
        uint32_t attributes = 0;
        EXPECT_EQ(fs->GetFileAttributesW(u"d\\s37", &attributes),
                  hr == qx::S_OK ? qx::HR_FILE_NOT_FOUND : qx::S_OK)
            << nth;
    }
}

TEST_F(TreeFaults, MovingNeverLeavesTwoOwnersOfOneChain) {
    for (int nth = 1; nth < 40; ++nth) {
        Populate();
        const HRESULT hr =
            WithFailingWrite(nth, [&] { return fs->MoveFileW(u"d\\s37", u"moved"); });
        std::vector<int> kept;
        for (int i = 0; i < 24; ++i)
            if (i != 1) kept.push_back(i);
        ExpectIntactAfterReopen(kept);
        // The bytes are under one of the two names, whole (the verifier has
        // checked that no two entries share a chain).
        uint32_t attributes = 0;
        const bool atTarget = fs->GetFileAttributesW(u"moved", &attributes) == qx::S_OK;
        const bool atSource = fs->GetFileAttributesW(u"d\\s37", &attributes) == qx::S_OK;
        EXPECT_TRUE(atTarget || atSource) << nth;
        if (hr == qx::S_OK) {
            EXPECT_FALSE(atSource) << nth;
        }
        const std::vector<uint8_t> found = atTarget ? GetStream(u"moved") : std::vector<uint8_t>();
        if (!atTarget || found.empty()) {
            EXPECT_EQ(GetStream(u"d\\s37"), PatternBytes(300, 1)) << nth;
        } else {
            EXPECT_EQ(found, PatternBytes(300, 1)) << nth;
        }
    }
}

TEST_F(TreeFaults, AFailedUndoRefusesEveryFurtherChange) {
    Populate();
    verifyAtEnd = false;  // nothing promises a sound file once an undo failed
    // Every write from now on fails: the link fails and so does its undo.
    for (int k = 1; k < 200; ++k)
        bytes.FailCall(LockBytesCall::WriteAt, bytes.Calls(LockBytesCall::WriteAt) + k, qx::E_FAIL);
    FileSystemHandle h = 0;
    EXPECT_NE(fs->CreateFileW(u"d\\new", qx::GENERIC_WRITE, 0, nullptr, qx::CREATE_NEW, 0, 0, &h),
              qx::S_OK);
    if (Object().Damaged()) {
        EXPECT_EQ(fs->CreateDirectoryW(u"other", nullptr), qx::HR_FILE_CORRUPT);
        EXPECT_EQ(fs->DeleteFileW(u"d\\s0"), qx::HR_FILE_CORRUPT);
    }
}

}  // namespace
}  // namespace qxtest

namespace qxtest {
namespace {

// Resizes that allocate, move across the cutoff and free, with each of their
// writes failing in turn: the stream keeps a sound chain and opens again.
TEST_F(TreeFaults, ResizingAcrossTheCutoffSurvivesEveryFailedWrite) {
    for (int nth = 1; nth < 60; ++nth) {
        Populate();
        const FileSystemHandle h = OpenFile(u"d\\s0", qx::OPEN_EXISTING);
        const std::vector<uint8_t> data = PatternBytes(6000, 77);
        bytes.FailCall(LockBytesCall::WriteAt, bytes.Calls(LockBytesCall::WriteAt) + nth,
                       qx::E_FAIL);
        uint32_t done = 0;
        Seek(h, 200);
        fs->WriteFile(h, data.data(), 6000, &done, nullptr);  // 300 -> 6200: into sectors
        Seek(h, 1000);
        fs->SetEndOfFile(h);  // back into the mini stream
        Seek(h, 9000);
        fs->SetEndOfFile(h);  // and out again, zero-filled
        CloseFile(h);
        std::vector<int> others;
        for (int i = 1; i < 24; ++i) others.push_back(i);
        ExpectIntactAfterReopen(others);
        const FileSystemHandle again = OpenFile(u"d\\s0", qx::OPEN_EXISTING);
        EXPECT_EQ(Read(again, 20000).size(), static_cast<size_t>(Size(again))) << nth;
        CloseFile(again);
    }
}

}  // namespace
}  // namespace qxtest
