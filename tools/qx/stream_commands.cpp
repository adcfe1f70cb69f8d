// qx cat, get and put: one stream's bytes to standard output or a disk file,
// and a disk file into a stream (created or replaced).
#include <vector>

#include "tools/qx/commands.h"
#include "tools/qx/disk_io.h"
#include "tools/qx/elements.h"
#include "tools/qx/failure.h"
#include "tools/qx/progress.h"
#include "tools/qx/text.h"

namespace qxtool {

namespace {

void CopyStreamTo(const Options& options, DiskFile& out, const char* verb) {
    CompoundSession session = CompoundSession::Open(options.file, Access::read, options.choice);
    const std::u16string path = InnerPath(options.inner);
    Expect(session.FileSystem(), path, Kind::stream);
    OpenElement stream(session.FileSystem(), path, qx::OPEN_EXISTING);
    Progress progress(verb, stream.Size());
    CopyBuffer buffer;
    while (const uint32_t n = stream.Read(buffer.data(), COPY_CHUNK)) {
        out.Write(buffer.data(), n);
        progress.Add(n);
    }
    out.Close();
}

}  // namespace

void CommandCat(const Options& options) {
    DiskFile out = DiskFile::StandardOutput();
    CopyStreamTo(options, out, "reading");
}

void CommandGet(const Options& options) {
    DiskFile out(DiskPath(options.other), "wb");
    CopyStreamTo(options, out, "copying");
}

void CommandPut(const Options& options) {
    DiskFile in(DiskPath(options.other), "rb");
    std::error_code unknown;  // then only the progress lacks a total
    const uint64_t total = std::filesystem::file_size(DiskPath(options.other), unknown);
    if (!unknown) ExpectFitsAStream("put " + options.other, total);
    CompoundSession session =
        CompoundSession::Open(options.file, Access::readWrite, options.choice);
    const std::u16string path = InnerPath(options.inner);
    if (path.empty() || KindOf(session.FileSystem(), path) == Kind::storage)
        Expect(session.FileSystem(), path, Kind::stream);
    {
        OpenElement stream(session.FileSystem(), path, qx::CREATE_ALWAYS);
        Progress progress("writing", total);
        CopyBuffer buffer;
        while (const size_t n = in.Read(buffer.data(), COPY_CHUNK)) {
            stream.Write(buffer.data(), static_cast<uint32_t>(n));
            progress.Add(n);
        }
    }
    session.Close();
}

}  // namespace qxtool
