// Storages and streams of an open compound file as qx sees them, read through
// IFileSystem only: what a path names, the children of a storage, a walk of
// a whole tree, and an open stream handle that closes itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qx/qx.h"

namespace qxtool {

enum class Kind { missing, storage, stream };

// A stream's size is recorded in 32 bits: a disk file larger than this is
// refused before anything is written.
constexpr uint64_t LARGEST_STREAM = 0xFFFFFFFFu;
void ExpectFitsAStream(const std::string& source, uint64_t size);

struct Element {
    std::u16string path;  // inner path from the root, '\' between names
    std::u16string name;
    Kind kind = Kind::missing;
    uint64_t size = 0;  // 0 for storages
    qx::FileTime created{};
    qx::FileTime modified{};
};

// What the path names (the empty path is the root storage).
Kind KindOf(qx::IFileSystem* fs, const std::u16string& path);
// Throws Failure unless the path names an element of the wanted kind.
void Expect(qx::IFileSystem* fs, const std::u16string& path, Kind wanted);

// The path with each name as the file holds it (the path must exist).
std::u16string StoredPath(qx::IFileSystem* fs, const std::u16string& path);

// The children of a storage, in the file's order.
std::vector<Element> Children(qx::IFileSystem* fs, const std::u16string& storage);

// Visits every element below the storage, each storage before its children.
void Walk(qx::IFileSystem* fs, const std::u16string& storage,
          const std::function<void(const Element&)>& visit);

// A handle on a stream (or, opened existing, on a storage for its times).
class OpenElement {
public:
    // disposition: qx::OPEN_EXISTING, qx::CREATE_NEW or qx::CREATE_ALWAYS; an
    // existing element opens for reading unless writable. Throws Failure,
    // naming the element shownAs when given (a stand-in the user never named).
    OpenElement(qx::IFileSystem* fs, const std::u16string& path, uint32_t disposition,
                bool writable = false, const std::u16string& shownAs = std::u16string());
    ~OpenElement();
    OpenElement(const OpenElement&) = delete;
    OpenElement& operator=(const OpenElement&) = delete;

    uint64_t Size();
    // Up to count bytes; 0 at the end.
    uint32_t Read(void* buffer, uint32_t count);
    void Write(const void* buffer, uint32_t count);
    // The entry's creation and modified times.
    void Times(qx::FileTime* created, qx::FileTime* modified);
    void SetModified(qx::FileTime modified);
    qx::FileSystemHandle Handle() const { return handle_; }

private:
    qx::IFileSystem* fs_;
    std::string label_;
    qx::FileSystemHandle handle_ = qx::INVALID_HANDLE;
};

}  // namespace qxtool
