// qx mount: a compound file as a directory tree for ls, find, cp, editors.
// The file is held by the lock every qx command takes (exclusive while
// mounted writable, shared read-only), so a qx put into it fails as in use
// and a second mount is refused; a file the verifier finds damaged is served read-only, and
// one the library cannot open is not mounted at all.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "hostkit/disk_file.h"
#include "tools/qx/commands.h"
#include "tools/qx/compound_mount.h"
#include "tools/qx/failure.h"
#include "tools/qx/standard_file.h"
#include "tools/verify/verify_compound_file.h"

namespace qxtool {

namespace {

// /proc/mounts escapes these in a source field.
std::string MountTableField(const std::string& text) {
    std::string field;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\%03o", static_cast<unsigned char>(c));
            field += escaped;
        } else {
            field += c;
        }
    }
    return field;
}

// Whether a qx mount serves this file now. The file's lock (the same one
// every qx command takes) is what refuses a second user; this only tells a
// person which kind of user holds it. Mounts are named by the file's
// absolute path, so one file has one name in the table.
bool IsMounted(const std::string& absolute) {
    FILE* table = std::fopen("/proc/self/mounts", "r");
    if (!table) return false;
    const std::string wanted = MountTableField(absolute) + " ";
    bool found = false;
    char line[PATH_MAX * 2];
    while (!found && std::fgets(line, sizeof line, table)) {
        const std::string entry(line);
        found = entry.compare(0, wanted.size(), wanted) == 0 &&
                entry.find(" fuse.qx ", wanted.size() - 1) != std::string::npos;
    }
    std::fclose(table);
    return found;
}

std::string AbsolutePath(const std::string& path) {
    char absolute[PATH_MAX];
    return ::realpath(path.c_str(), absolute) ? absolute : path;
}

// The verifier's first fault, or empty when the bytes are sound.
std::string FaultOf(const std::string& path) {
    std::unique_ptr<qxhost::FileMapping> mapping;
    Check(qxhost::FileMapping::Open(path, qxhost::FileAccess::read, &mapping), "open " + path);
    const auto size = static_cast<size_t>(mapping->Length());
    qxverify::VerifyOptions options;
    options.requireRedBlack = qxverify::HasOwnSignature(mapping->Data(), size);
    const qxverify::VerifyReport report =
        qxverify::VerifyCompoundFile(mapping->Data(), size, options);
    return report.ok ? std::string() : report.fault;
}

}  // namespace

int CommandMount(const Options& options) {
    // Checked here so that the one line says it (FUSE would add its own).
    struct stat point {};
    if (::stat(options.other.c_str(), &point) != 0 || !S_ISDIR(point.st_mode))
        throw Failure("mount " + options.file + " at " + options.other + ": not a directory",
                      qx::HR_PATH_NOT_FOUND);
    const std::string file = AbsolutePath(options.file);
    if (IsMounted(file))
        throw Failure("mount " + options.file + ": the file is already mounted",
                      qx::HR_SHARING_VIOLATION);
    const std::string fault = options.readOnly ? std::string() : FaultOf(options.file);
    const bool readOnly = options.readOnly || !fault.empty();
    CompoundSession session = CompoundSession::Open(
        options.file, readOnly ? Access::read : Access::readWrite, options.choice);
    // Said only once the file opened: a file that cannot be opened at all
    // gets the one line of that failure instead.
    if (!fault.empty())
        std::fprintf(stderr, "qx: %s is damaged (%s): mounted read-only\n", options.file.c_str(),
                     fault.c_str());
    MountRequest request;
    // Absolute: the server leaves the working directory, and the unmount at
    // its end (after a signal) must still find the folder.
    request.mountPoint = AbsolutePath(options.other);
    request.source = file;
    request.label = options.file;
    request.readOnly = readOnly;
    request.foreground = options.foreground;
    request.standardNames = HasStandardSignature(session.Bytes());
    request.byteArrayFailure = [&session] { return session.ByteArrayFailure(); };
    request.keepChanges = [&session] { session.KeepChanges(); };
    request.flushBytes = [&session] { return session.FlushBytes(); };
    const int status = ServeMount(session.FileSystem(), request);
    session.Close();
    return status;
}

}  // namespace qxtool
