// qx extract and qx pack: a whole compound file to a directory tree and
// back. Storages are directories, streams files; names a disk cannot hold
// travel as %XX (see DiskNameFromElement), so the two round-trip.
#include <algorithm>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

#include "hostkit/disk_file.h"
#include "tools/qx/commands.h"
#include "tools/qx/disk_io.h"
#include "tools/qx/elements.h"
#include "tools/qx/failure.h"
#include "tools/qx/progress.h"
#include "tools/qx/text.h"

namespace qxtool {

namespace {

namespace fs = std::filesystem;

// Deeper than any directory a person packs; a symbolic-link loop stops here.
constexpr int MAX_PACK_DEPTH = 256;

// What an extract made that was not there before, taken away again (the
// newest first) unless the extract succeeds: a failed extract leaves behind
// none of its own files and folders.
class MadeOnDisk {
public:
    ~MadeOnDisk() {
        std::error_code ignored;
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) fs::remove(*it, ignored);
    }
    // Call before making path.
    void Note(const fs::path& path) {
        std::error_code error;
        if (!fs::exists(fs::symlink_status(path, error))) made_.push_back(path);
    }
    void Keep() { made_.clear(); }

private:
    std::vector<fs::path> made_;
};

void MakeDirectory(const fs::path& dir, MadeOnDisk& made) {
    std::error_code error;
    // Each missing folder on the way, the outermost first.
    std::vector<fs::path> missing;
    for (fs::path at = dir; !at.empty() && !fs::exists(at, error); at = at.parent_path()) {
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) made.Note(*it);
    fs::create_directories(dir, error);
    if (error) throw Failure("create " + Utf8Of(dir), StatusOf(error));
}

// Written under another name and moved into place when whole, so a file the
// directory held before is replaced only by a complete one.
void ExtractStream(qx::IFileSystem* fs, const Element& element, const fs::path& target,
                   Progress& progress, CopyBuffer& buffer, const std::string& compound,
                   MadeOnDisk& made) {
    RefuseTheCompoundFile(compound, target, "extract into");
    OpenElement stream(fs, element.path, qx::OPEN_EXISTING);
    ReplacingFile replacing(target);
    DiskFile out(replacing.Path(), "wb");
    while (const uint32_t n = stream.Read(buffer.data(), COPY_CHUNK)) {
        out.Write(buffer.data(), n);
        progress.Add(n);
    }
    out.Close();
    made.Note(target);
    replacing.Commit();
}

struct DiskEntry {
    fs::path path;
    std::u16string name;
    bool directory;
    uint64_t size;
    qx::FileTime modified;
};

qx::FileTime ModifiedTime(const fs::path& path) {
    std::error_code error;
    const auto time = fs::last_write_time(path, error);
    if (error) return qx::FileTime{};
    // The file clock's epoch differs between libraries; measure from now.
    const auto since = time - fs::file_time_type::clock::now();
    const auto unixNow = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since + unixNow);
    const int64_t count = nanos.count();
    return FileTimeFromUnix(count / 1000000000, static_cast<uint32_t>(count % 1000000000));
}

std::vector<DiskEntry> DiskChildren(const fs::path& dir) {
    std::vector<DiskEntry> entries;
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        const fs::file_status status = it->status(error);
        if (error) break;
        const bool directory = fs::is_directory(status);
        if (!directory && !fs::is_regular_file(status)) continue;  // sockets, devices
        DiskEntry entry{it->path(), ElementNameFromDisk(Utf8Of(it->path().filename())), directory,
                        0, ModifiedTime(it->path())};
        if (!directory) entry.size = it->file_size(error);
        entries.push_back(std::move(entry));
    }
    if (error) throw Failure("read the directory " + Utf8Of(dir), StatusOf(error));
    std::sort(entries.begin(), entries.end(),
              [](const DiskEntry& a, const DiskEntry& b) { return a.path < b.path; });
    return entries;
}

uint64_t TotalBytes(const fs::path& dir, int depth) {
    if (depth > MAX_PACK_DEPTH) throw Failure("read " + Utf8Of(dir), qx::HResultFromWin32(206));
    uint64_t total = 0;
    for (const DiskEntry& entry : DiskChildren(dir)) {
        if (!entry.directory) ExpectFitsAStream("pack " + Utf8Of(entry.path), entry.size);
        total += entry.directory ? TotalBytes(entry.path, depth + 1) : entry.size;
    }
    return total;
}

void PackFile(qx::IFileSystem* fs, const DiskEntry& entry, const std::u16string& inner,
              Progress& progress, CopyBuffer& buffer) {
    DiskFile in(entry.path, "rb");
    OpenElement stream(fs, inner, qx::CREATE_NEW);
    while (const size_t n = in.Read(buffer.data(), COPY_CHUNK)) {
        stream.Write(buffer.data(), static_cast<uint32_t>(n));
        progress.Add(n);
    }
    stream.SetModified(entry.modified);
}

// The depth is bounded by TotalBytes, which walks the same tree first.
void PackDirectory(qx::IFileSystem* fs, const fs::path& dir, const std::u16string& storage,
                   Progress& progress, CopyBuffer& buffer) {
    for (const DiskEntry& entry : DiskChildren(dir)) {
        const std::u16string inner = JoinInner(storage, entry.name);
        if (!entry.directory) {
            PackFile(fs, entry, inner, progress, buffer);
            continue;
        }
        Check(fs->CreateDirectoryW(inner.c_str(), nullptr), "create " + DisplayPath(inner));
        PackDirectory(fs, entry.path, inner, progress, buffer);
        OpenElement(fs, inner, qx::OPEN_EXISTING, true).SetModified(entry.modified);
    }
}

}  // namespace

void CommandExtract(const Options& options) {
    CompoundSession session = CompoundSession::Open(options.file, Access::read, options.choice);
    qx::IFileSystem* fs = session.FileSystem();
    std::vector<Element> elements;
    uint64_t total = 0;
    Walk(fs, u"", [&](const Element& element) {
        elements.push_back(element);
        total += element.size;
    });
    const fs::path root = DiskPath(options.other);
    MadeOnDisk made;
    MakeDirectory(root, made);
    // Each element's disk path is its parent's plus its own escaped name;
    // the walk visits every storage before its children.
    std::map<std::u16string, fs::path> directories{{u"", root}};
    Progress progress("extracting", total);
    CopyBuffer buffer;
    for (const Element& element : elements) {
        const std::u16string parent =
            element.path.size() > element.name.size()
                ? element.path.substr(0, element.path.size() - element.name.size() - 1)
                : std::u16string();
        const fs::path target =
            directories.at(parent) / DiskPath(DiskNameFromElement(element.name));
        if (element.kind == Kind::storage) {
            MakeDirectory(target, made);
            directories[element.path] = target;
        } else {
            ExtractStream(fs, element, target, progress, buffer, options.file, made);
        }
    }
    made.Keep();
}

void CommandPack(const Options& options) {
    const fs::path dir = DiskPath(options.inner);
    std::error_code error;
    if (!fs::is_directory(dir, error))
        throw Failure("pack " + options.inner + ": not a directory", qx::HR_PATH_NOT_FOUND);
    // The new file would otherwise be packed into itself while it grows.
    const fs::path target = fs::weakly_canonical(DiskPath(options.file), error);
    const fs::path source = fs::weakly_canonical(dir, error);
    const auto [differs, rest] =
        std::mismatch(source.begin(), source.end(), target.begin(), target.end());
    if (differs == source.end())
        throw Failure("pack " + options.inner + " into " + options.file + ", which lies inside it",
                      qx::E_INVALIDARG);
    const uint32_t shift = options.sectorSize == 4096 ? 12 : 9;
    const uint64_t total = TotalBytes(dir, 0);
    // A file of that name in use by another program is not replaced under it.
    std::unique_ptr<qxhost::FileLock> lock;
    if (fs::exists(DiskPath(options.file), error))
        Check(qxhost::FileLock::Take(
                  options.file, true,
                  options.choice.wait ? qxhost::LockWait::yes : qxhost::LockWait::no, &lock),
              "replace " + options.file);
    // Built under another name: a pack that fails leaves no half-made file
    // and whatever had the name before.
    ReplacingFile built(DiskPath(options.file));
    {
        CompoundSession session =
            CompoundSession::Create(Utf8Of(built.Path()), shift, total, options.choice);
        Progress progress("packing", total);
        CopyBuffer buffer;
        PackDirectory(session.FileSystem(), dir, u"", progress, buffer);
        session.Close();
    }
    lock.reset();  // Windows renames nothing over a file still open
    built.Commit();
}

}  // namespace qxtool
