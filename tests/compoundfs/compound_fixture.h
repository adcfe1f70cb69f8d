// A compound file system over an in-memory byte array, with the few steps
// every test of this suite takes: create or reopen, open handles, write and
// read whole buffers, and check the image with the independent verifier.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compound/compound_file_system.h"
#include "framework/class_table.h"
#include "qx/qx.h"
#include "support/memory_lock_bytes.h"
#include "verify_compound_file.h"

namespace qxtest {

using qx::FileSystemHandle;
using qx::HRESULT;

// Drives the library through its file-system interface over bytes kept in memory, so a test can
// close the object, alter or inspect the image and open it again. CreateNew or Reopen comes first,
// since the helpers use the interface pointers without checking them, and both close the previous
// object. OpenFile records its handles, CloseFile forgets them, and Close releases what remains,
// which TearDown relies on before it verifies the image. The free function widens byte strings to
// UTF-16 for names built from numbers.
inline std::u16string W(const char* text) {
    std::u16string wide;
    while (*text) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text++)));
    return wide;
}

class CompoundFixture : public ::testing::Test {
protected:
    // Every test ends with the verifier on whatever the byte array holds,
    // unless it says why not (a file damaged on purpose).
    void TearDown() override {
        // Handles and the object go first, so the verifier also sees whatever closing writes.
        Close();
        // An empty array holds no file to check, as when a test never created one.
        if (!verifyAtEnd || bytes.bytes.empty()) return;
        const qxverify::VerifyReport report =
            qxverify::VerifyCompoundFile(bytes.bytes.data(), bytes.bytes.size(), endCheck);
        EXPECT_TRUE(report.ok) << "at the end of the test: " << report.fault;
    }

    bool verifyAtEnd = true;
    // The options for the final check only. A test that knowingly leaves sectors without an owner
    // sets allowUnreferenced here before it ends.
    qxverify::VerifyOptions endCheck;

    // A new file (512-byte sectors, 64-byte mini sectors, cutoff 4096 unless told).
    void CreateNew(uint32_t sectorShift = 9, uint32_t miniShift = 6, uint32_t cutoff = 4096,
                   uint32_t inMemoryMetadata = 0) {
        // The old object goes before the array is replaced, because it was given the address of
        // this same member.
        Close();
        bytes = MemoryLockBytes();
        MakeObject();
        ASSERT_EQ(open->Create(&bytes, 0, 0, sectorShift, miniShift, cutoff, inMemoryMetadata),
                  qx::S_OK);
    }

    // Opens whatever the byte array holds now.
    HRESULT Reopen(uint32_t inMemoryMetadata = 0) {
        Close();
        MakeObject();
        // The result goes back to the caller instead of being asserted, so a test can also expect
        // a refusal.
        return open->Open(&bytes, 0, 0, inMemoryMetadata);
    }

    // The object starts with one reference, held by fs, and QueryInterface adds a second for open.
    // Close must therefore release both.
    void MakeObject() {
        void* out = nullptr;
        ASSERT_EQ(qx::CreateCompoundFileSystem(nullptr, nullptr, qx::IID_IFileSystem, &out),
                  qx::S_OK);
        fs = static_cast<qx::IFileSystem*>(out);
        ASSERT_EQ(fs->QueryInterface(qx::IID_ICompoundFileOpen, &out), qx::S_OK);
        open = static_cast<qx::ICompoundFileOpen*>(out);
    }

    void Close() {
        // Handles are closed while fs still exists. The pointers end up null and the list empty,
        // so a second call does nothing, as when TearDown follows a test that closed the file
        // itself.
        for (FileSystemHandle h : handles_) fs->CloseHandle(h);
        handles_.clear();
        if (open) open->Release();
        if (fs) fs->Release();
        open = nullptr;
        fs = nullptr;
    }

    // The downcast holds because fs comes from CreateCompoundFileSystem alone. What Object and
    // Engine return dies with Close, so fetch it again after a Reopen.
    qx::CompoundFileSystem& Object() { return *static_cast<qx::CompoundFileSystem*>(fs); }
    qx::CompoundFile& Engine() { return Object().Engine(); }

    FileSystemHandle OpenFile(const std::u16string& path, uint32_t disposition = qx::OPEN_ALWAYS,
                              uint32_t access = qx::GENERIC_READ | qx::GENERIC_WRITE) {
        FileSystemHandle h = qx::INVALID_HANDLE;
        const HRESULT hr = fs->CreateFileW(path.c_str(), access, 0, nullptr, disposition, 0, 0, &h);
        EXPECT_EQ(hr, qx::S_OK) << "opening the stream";
        // Only a successful open is recorded. After a failure the caller gets h as the call left
        // it, and Close has nothing to close for it.
        if (hr == qx::S_OK) handles_.push_back(h);
        return h;
    }

    void CloseFile(FileSystemHandle h) {
        // The handle leaves the list first, or Close would close it a second time. One that was
        // opened directly through fs is not in the list and is simply closed.
        for (size_t i = 0; i < handles_.size(); ++i)
            if (handles_[i] == h) handles_.erase(handles_.begin() + static_cast<long>(i));
        EXPECT_EQ(fs->CloseHandle(h), qx::S_OK);
    }

    void Write(FileSystemHandle h, const std::vector<uint8_t>& data) {
        uint32_t written = 0;
        ASSERT_EQ(
            fs->WriteFile(h, data.data(), static_cast<uint32_t>(data.size()), &written, nullptr),
            qx::S_OK);
        ASSERT_EQ(written, data.size());
    }

    std::vector<uint8_t> Read(FileSystemHandle h, uint32_t count) {
        std::vector<uint8_t> data(count);
        uint32_t read = 0;
        EXPECT_EQ(fs->ReadFile(h, data.data(), count, &read, nullptr), qx::S_OK);
        // Cut to what was really read: asking for 100 bytes of a 10-byte stream returns 10.
        data.resize(read);
        return data;
    }

    void Seek(FileSystemHandle h, int64_t position, uint32_t method = qx::FILE_BEGIN) {
        // The interface takes the offset in two halves, the upper one signed. Position 4294967298
        // goes out as low 2 and high 1, and -1 as low 0xFFFFFFFF and high -1.
        ASSERT_EQ(fs->SetFilePointerEx(h, static_cast<uint32_t>(position),
                                       static_cast<int32_t>(position >> 32), nullptr, method),
                  qx::S_OK);
    }

    int64_t Size(FileSystemHandle h) {
        // No stream has size -1, so a failed call that stores nothing cannot pass for an empty
        // stream.
        int64_t size = -1;
        EXPECT_EQ(fs->GetFileSizeEx(h, &size), qx::S_OK);
        return size;
    }

    // A stream at `path` holding exactly `data`, closed again.
    void PutStream(const std::u16string& path, const std::vector<uint8_t>& data) {
        const FileSystemHandle h = OpenFile(path, qx::CREATE_ALWAYS);
        Write(h, data);
        CloseFile(h);
    }

    std::vector<uint8_t> GetStream(const std::u16string& path) {
        const FileSystemHandle h = OpenFile(path, qx::OPEN_EXISTING);
        // A failed open returns the same empty vector as an empty stream, but OpenFile has already
        // recorded the failure.
        if (h == qx::INVALID_HANDLE) return {};
        std::vector<uint8_t> data = Read(h, static_cast<uint32_t>(Size(h)));
        CloseFile(h);
        return data;
    }

    // The names the pattern finds, as stored, in enumeration order.
    std::vector<std::u16string> List(const std::u16string& pattern) {
        std::vector<std::u16string> names;
        qx::FindData data;
        FileSystemHandle h = 0;
        // Without a match there is no search handle to close. With one, the first entry is already
        // in data, so the loop stores a name before it asks for the next.
        if (fs->FindFirstFileW(pattern.c_str(), &data, &h) != qx::S_OK) return names;
        do names.push_back(data.fileName);
        while (fs->FindNextFileW(h, &data) == qx::S_OK);
        EXPECT_EQ(fs->FindClose(h), qx::S_OK);
        return names;
    }

    // The file as it stands in the byte array passes the independent check.
    void ExpectSound(bool allowLeftovers = false) {
        qxverify::VerifyOptions options;
        options.allowUnreferenced = allowLeftovers;
        const qxverify::VerifyReport report =
            qxverify::VerifyCompoundFile(bytes.bytes.data(), bytes.bytes.size(), options);
        EXPECT_TRUE(report.ok) << report.fault;
    }

    uint32_t EntryIndex(const std::u16string& path) {
        // Looks the path up in the engine itself, past the interface and its handles. The probe
        // needs something that tells which entries are open, and none_ answers that none is.
        qx::ElementOperations probe(Engine(), none_);
        return probe.ResolvePath(path.c_str());
    }
    const qx::DirectoryEntry* Entry(const std::u16string& path) {
        const uint32_t index = EntryIndex(path);
        // Null when the path leads nowhere. The pointer reaches into the engine's directory, so do
        // not keep it past Close or Reopen.
        return index == qx::NOSTREAM ? nullptr : &Engine().directory.GetEntry(index);
    }

    MemoryLockBytes bytes;
    qx::IFileSystem* fs = nullptr;
    qx::ICompoundFileOpen* open = nullptr;

private:
    struct NoneOpen : qx::OpenEntries {
        bool IsOpen(uint32_t) const override { return false; }
    };
    std::vector<FileSystemHandle> handles_;
    NoneOpen none_;
};

}  // namespace qxtest
