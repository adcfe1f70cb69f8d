/*
 * Answers what a path names, lists and walks storages, and wraps an open handle, all through
 * IFileSystem calls whose failures become a Failure naming the path. Children is the base of the
 * listing side: Walk recurses over it and StoredPath looks up one name at a time in it. It gathers
 * a whole storage and closes the find handle before returning, so no search is open while a
 * visitor runs. OpenElement borrows the file system and must be destroyed before it.
 */
#include "tools/qx/elements.h"

#include "tools/qx/failure.h"
#include "tools/qx/text.h"

namespace qxtool {

// The limit itself passes: 4294967295 bytes are accepted, 4294967296 are refused.
void ExpectFitsAStream(const std::string& source, uint64_t size) {
    if (size > LARGEST_STREAM)
        throw Failure(
            source + ": " + std::to_string(size) + " bytes, more than a stream holds (4 GiB - 1)",
            qx::HR_FILE_TOO_LARGE);
}

namespace {

// Deeper than any sound file nests; a damaged directory that loops is
// stopped here instead of exhausting the stack.
constexpr int MAX_DEPTH = 512;

// The root goes to the library as a null path, not as an empty string.
const char16_t* PathArgument(const std::u16string& path) {
    return path.empty() ? nullptr : path.c_str();
}

std::string Shown(const std::u16string& path) {
    return path.empty() ? std::string("/") : DisplayPath(path);
}

Element FromFindData(const std::u16string& parent, const qx::FindData& data) {
    Element element;
    element.name = data.fileName;
    element.path = JoinInner(parent, element.name);
    element.kind = (data.attributes & qx::FILE_ATTRIBUTE_DIRECTORY) ? Kind::storage : Kind::stream;
    // The high half is widened before the shift, since a 32-bit value cannot be shifted by 32.
    // High 1 and low 2 give 4294967298.
    element.size =
        element.kind == Kind::stream ? (uint64_t{data.sizeHigh} << 32) | data.sizeLow : 0;
    element.created = data.creationTime;
    element.modified = data.lastWriteTime;
    return element;
}

void WalkBelow(qx::IFileSystem* fs, const std::u16string& storage, int depth,
               const std::function<void(const Element&)>& visit) {
    // The starting storage is depth 0, so a storage 512 levels below it is still listed and one at
    // 513 throws.
    if (depth > MAX_DEPTH) throw Failure("walk " + Shown(storage), qx::HR_INVALID_FORMAT);
    for (const Element& child : Children(fs, storage)) {
        visit(child);
        if (child.kind == Kind::storage) WalkBelow(fs, child.path, depth + 1, visit);
    }
}

}  // namespace

Kind KindOf(qx::IFileSystem* fs, const std::u16string& path) {
    // The root is a storage; a sub-view (--root) answers no path for it.
    if (path.empty()) return Kind::storage;
    uint32_t attributes = 0;
    const qx::HRESULT hr = fs->GetFileAttributesW(PathArgument(path), &attributes);
    // Only these two statuses mean missing; any other failure throws, so a damaged file is not
    // mistaken for an absent name.
    if (hr == qx::HR_FILE_NOT_FOUND || hr == qx::HR_PATH_NOT_FOUND) return Kind::missing;
    Check(hr, [&] { return "look up " + Shown(path); });
    return (attributes & qx::FILE_ATTRIBUTE_DIRECTORY) ? Kind::storage : Kind::stream;
}

// Pass storage or stream as wanted: the message for a mismatch knows only these two.
void Expect(qx::IFileSystem* fs, const std::u16string& path, Kind wanted) {
    const Kind kind = KindOf(fs, path);
    if (kind == wanted) return;
    if (kind == Kind::missing) throw Failure("find " + Shown(path), qx::HR_FILE_NOT_FOUND);
    throw Failure(Shown(path) + (wanted == Kind::storage ? " is a stream, not a storage"
                                                         : " is a storage, not a stream"),
                  qx::E_INVALIDARG);
}

std::vector<Element> Children(qx::IFileSystem* fs, const std::u16string& storage) {
    std::vector<Element> children;
    const std::u16string pattern = JoinInner(storage, u"*");
    qx::FindData data{};
    qx::FileSystemHandle find = qx::INVALID_HANDLE;
    qx::HRESULT hr = fs->FindFirstFileW(pattern.c_str(), &data, &find);
    if (hr == qx::HR_FILE_NOT_FOUND) return children;  // an empty storage
    Check(hr, [&] { return "list " + Shown(storage); });
    for (;;) {
        children.push_back(FromFindData(storage, data));
        hr = fs->FindNextFileW(find, &data);
        // Either status is the normal end of the listing.
        if (hr == qx::HR_FILE_NOT_FOUND || hr == qx::HR_NO_MORE_FILES) break;
        if (qx::Failed(hr)) {
            // Closed before Check throws, because nothing else would release the find handle.
            fs->FindClose(find);
            Check(hr, [&] { return "list " + Shown(storage); });
        }
    }
    fs->FindClose(find);
    return children;
}

// Goes down one name at a time, listing the storage reached so far under its stored name. If the
// file holds "Docs" with "Read" in it, "docs\READ" first becomes "Docs", then "Docs\Read". A last
// name that matches no child stays as typed.
std::u16string StoredPath(qx::IFileSystem* fs, const std::u16string& path) {
    std::u16string stored;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string::npos) end = path.size();
        const std::u16string typed = path.substr(start, end - start);
        std::u16string name = typed;
        for (const Element& child : Children(fs, stored))
            if (SameName(child.name, typed)) name = child.name;
        stored = JoinInner(stored, name);
        // Steps over the separator; after the last name this is past the end and stops the loop.
        start = end + 1;
    }
    return stored;
}

void Walk(qx::IFileSystem* fs, const std::u16string& storage,
          const std::function<void(const Element&)>& visit) {
    WalkBelow(fs, storage, 0, visit);
}

OpenElement::OpenElement(qx::IFileSystem* fs, const std::u16string& path, uint32_t disposition,
                         bool writable, const std::u16string& shownAs)
    : fs_(fs), label_(Shown(shownAs.empty() ? path : shownAs)) {
    // Creating asks for write access whatever writable says; the flag matters only for
    // OPEN_EXISTING.
    const uint32_t access = disposition == qx::OPEN_EXISTING && !writable
                                ? qx::GENERIC_READ
                                : qx::GENERIC_READ | qx::GENERIC_WRITE;
    // A throw here means the destructor never runs, which is fine as the failed call left no
    // handle to close.
    Check(fs->CreateFileW(PathArgument(path), access, qx::FILE_SHARE_READ, nullptr, disposition, 0,
                          qx::INVALID_HANDLE, &handle_),
          [&] { return (disposition == qx::OPEN_EXISTING ? "open " : "create ") + label_; });
}

void OpenElement::Times(qx::FileTime* created, qx::FileTime* modified) {
    qx::FileTime access{};
    Check(fs_->GetFileTime(handle_, created, &access, modified),
          [&] { return "read the times of " + label_; });
}

void OpenElement::SetModified(qx::FileTime modified) {
    Check(fs_->SetFileTime(handle_, nullptr, nullptr, &modified),
          [&] { return "set the time of " + label_; });
}

OpenElement::~OpenElement() {
    if (handle_ != qx::INVALID_HANDLE) fs_->CloseHandle(handle_);
}

uint64_t OpenElement::Size() {
    int64_t size = 0;
    Check(fs_->GetFileSizeEx(handle_, &size), [&] { return "size " + label_; });
    return static_cast<uint64_t>(size);
}

// May return less than count without failing, so callers loop until it returns 0.
uint32_t OpenElement::Read(void* buffer, uint32_t count) {
    uint32_t read = 0;
    Check(fs_->ReadFile(handle_, buffer, count, &read, nullptr), [&] { return "read " + label_; });
    return read;
}

void OpenElement::Write(const void* buffer, uint32_t count) {
    uint32_t written = 0;
    Check(fs_->WriteFile(handle_, buffer, count, &written, nullptr),
          [&] { return "write " + label_; });
    // A short write that the library reports as success still counts as a failure, so no truncated
    // stream passes unnoticed.
    if (written != count) throw Failure("write " + label_, qx::E_UNEXPECTED);
}

}  // namespace qxtool
