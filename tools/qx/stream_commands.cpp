// qx cat, get and put: one stream's bytes to standard output or a disk file,
// and a disk file into a stream (created or replaced).
#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "tools/qx/commands.h"
#include "tools/qx/disk_io.h"
#include "tools/qx/elements.h"
#include "tools/qx/failure.h"
#include "tools/qx/progress.h"
#include "tools/qx/standard_file.h"
#include "tools/qx/text.h"

namespace qxtool {

namespace {

constexpr uint32_t FIRST_UNKNOWN_CHUNK = 64 * 1024;

void CopyStreamTo(CompoundSession& session, const std::string& inner,
                  const std::function<DiskFile()>& open, const char* verb) {
    const std::u16string path = InnerPath(inner);
    Expect(session.FileSystem(), path, Kind::stream);
    OpenElement stream(session.FileSystem(), path, qx::OPEN_EXISTING);
    // Opened only once the stream is known: a wrong path leaves the disk alone.
    DiskFile out = open();
    Progress progress(verb, stream.Size());
    CopyBuffer buffer(stream.Size());
    while (const uint32_t n = stream.Read(buffer.data(), buffer.size())) {
        out.Write(buffer.data(), n);
        progress.Add(n);
    }
    out.Close();
}

// A name for the new content beside the old stream, free in its storage and
// short enough for any file.
std::u16string SiblingName(qx::IFileSystem* fs, const std::u16string& path) {
    const std::u16string parent = ParentOf(path);
    for (uint32_t n = 0;; ++n) {
        const std::string digits = std::to_string(n);
        const std::u16string candidate =
            JoinInner(parent, u"~qx-new-" + std::u16string(digits.begin(), digits.end()));
        if (KindOf(fs, candidate) == Kind::missing) return candidate;
    }
}

}  // namespace

void CommandCat(const Options& options) {
    CompoundSession session = CompoundSession::Open(options.file, Access::read, options.choice);
    CopyStreamTo(
        session, options.inner, [] { return DiskFile::StandardOutput(); }, "reading");
}

void CommandGet(const Options& options) {
    const std::filesystem::path dest = DiskPath(options.other);
    RefuseTheCompoundFile(options.file, dest, "get into");
    CompoundSession session = CompoundSession::Open(options.file, Access::read, options.choice);
    ReplacingFile target(dest);
    CopyStreamTo(
        session, options.inner, [&] { return DiskFile(target.Path(), "wb"); }, "copying");
    target.Commit();
}

void CommandPut(const Options& options) {
    std::optional<DiskFile> in;
    uint64_t total = 0;
    std::error_code unknown;  // then only the progress lacks a total
    if (options.source) {
        total = options.source->size();
    } else {
        const std::filesystem::path source = DiskPath(options.other);
        RefuseTheCompoundFile(options.file, source, "put from");
        in.emplace(source, "rb");
        total = std::filesystem::file_size(source, unknown);
    }
    if (!unknown) ExpectFitsAStream("put " + options.other, total);
    CompoundSession session =
        CompoundSession::Open(options.file, Access::readWrite, options.choice);
    qx::IFileSystem* fs = session.FileSystem();
    const std::u16string path = InnerPath(options.inner);
    const Kind kind = path.empty() ? Kind::storage : KindOf(fs, path);
    if (kind == Kind::storage) Expect(fs, path, Kind::stream);
    const std::u16string stored = kind == Kind::stream ? StoredPath(fs, path) : path;
    // A replaced stream's new content is written beside it and takes its
    // place only when whole, so the old sectors are never overwritten by a
    // copy that may yet fail (and need not be kept to be restored). A name
    // the library would refuse as a new one (a standard file another writer
    // gave a '!' or an over-long name) cannot be moved onto again: that
    // stream is rewritten where it stands, and the session puts the bytes
    // it overwrote back if the copy fails.
    const bool inPlace =
        kind == Kind::stream && HasStandardSignature(session.Bytes()) && RefusedAnew(stored);
    const std::u16string written = kind == Kind::stream && !inPlace ? SiblingName(fs, path) : path;
    {
        OpenElement stream(fs, written, inPlace ? qx::CREATE_ALWAYS : qx::CREATE_NEW, false, path);
        Progress progress("writing", total);
        if (options.source) {
            for (size_t done = 0; done < total;) {
                const size_t n = std::min<size_t>(COPY_CHUNK, options.source->size() - done);
                stream.Write(options.source->data() + done, static_cast<uint32_t>(n));
                progress.Add(n);
                done += n;
            }
        } else {
            // A source that tells no size (a pipe) is read in a chunk of a
            // pipe's capacity that doubles while the source fills it: a
            // megabyte taken for a source of a few bytes, or of none, costs
            // more than the copy.
            CopyBuffer buffer(unknown ? FIRST_UNKNOWN_CHUNK : total);
            while (const size_t n = in->Read(buffer.data(), buffer.size())) {
                stream.Write(buffer.data(), static_cast<uint32_t>(n));
                progress.Add(n);
                if (unknown && n == buffer.size() && n < COPY_CHUNK) buffer = CopyBuffer(2 * n);
            }
        }
    }
    if (written != path) {
        const std::string label = "replace " + DisplayPath(stored);
        Check(fs->DeleteFileW(stored.c_str()), label);
        Check(fs->MoveFileW(written.c_str(), stored.c_str()), label);  // keeps the name's case
    }
    session.Close();
}

}  // namespace qxtool
