// Disk files as qx reads and writes them: UTF-8 paths on every platform,
// big unbuffered-by-stdio chunks, failures as Failure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "qx/base.h"

namespace qxtool {

// The chunk qx moves between a stream and a disk file in one call.
constexpr uint32_t COPY_CHUNK = 1u << 20;

// The chunk buffer, aligned to a page: the engine copies whole sectors into
// it, and page-aligned copies of page-sized sectors run at full speed. A copy
// whose size is known takes no more than it needs (in whole pages): most
// streams are far below a chunk, and a megabyte taken and given back for
// each costs more than the copy.
class CopyBuffer {
public:
    explicit CopyBuffer(uint64_t needed = COPY_CHUNK)
        : size_(Rounded(needed)), storage_(new uint8_t[size_ + PAGE]) {
        const uintptr_t at = reinterpret_cast<uintptr_t>(storage_.get());
        data_ = storage_.get() + ((PAGE - at % PAGE) % PAGE);
    }
    uint8_t* data() { return data_; }
    // Bytes it holds: up to COPY_CHUNK.
    uint32_t size() const { return size_; }

private:
    static constexpr uintptr_t PAGE = 4096;
    // At least a page: an empty source is still read to its end.
    static uint32_t Rounded(uint64_t needed) {
        if (needed >= COPY_CHUNK) return COPY_CHUNK;
        return needed == 0 ? PAGE : static_cast<uint32_t>((needed + PAGE - 1) / PAGE * PAGE);
    }
    uint32_t size_;
    std::unique_ptr<uint8_t[]> storage_;
    uint8_t* data_;
};

std::filesystem::path DiskPath(const std::string& utf8);
std::string Utf8Of(const std::filesystem::path& path);
// The HRESULT of a failed std::filesystem call.
qx::HRESULT StatusOf(const std::error_code& error);

class DiskFile {
public:
    // mode: "rb" or "wb". Throws Failure naming the path.
    DiskFile(const std::filesystem::path& path, const char* mode);
    // Standard output or input, already open.
    static DiskFile StandardOutput();
    DiskFile(DiskFile&& other) noexcept;
    ~DiskFile();

    size_t Read(void* buffer, size_t count);
    void Write(const void* buffer, size_t count);
    // Flushes and closes; throws Failure when the bytes could not be written.
    void Close();

private:
    DiskFile() = default;
    std::FILE* file_ = nullptr;
    bool owned_ = true;
    std::string label_;
};

// A disk file written under a temporary name beside its final one and moved
// there by Commit, so that a command failing halfway leaves whatever was at
// the final name as it was (and no half-written file). A final name that is
// no regular file (a device, a pipe) is written directly.
class ReplacingFile {
public:
    explicit ReplacingFile(const std::filesystem::path& final);
    ~ReplacingFile();  // removes the temporary file unless committed
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Where to write.
    const std::filesystem::path& Path() const { return written_; }
    // Moves the written file to its final name; throws Failure.
    void Commit();

private:
    std::filesystem::path final_;
    std::filesystem::path written_;
    bool pending_ = false;
};

// Throws Failure (verb and the path named) when path is the compound file
// itself: checked before anything is opened for writing.
void RefuseTheCompoundFile(const std::string& compound, const std::filesystem::path& path,
                           const std::string& verb);

}  // namespace qxtool
