// A compound file presented as a directory tree through FUSE: storages are
// directories, streams are files, and every request becomes one operation of
// the file's IFileSystem (no other way into the file). Requests arrive on
// several threads; the library is entered under one lock.
#pragma once

#include <functional>
#include <string>

#include "qx/qx.h"

namespace qxtool {

struct MountRequest {
    std::string mountPoint;
    std::string source;  // the file as the mount table names it
    std::string label;   // how messages name the file
    bool readOnly = false;
    bool foreground = false;
    // The file has the standard signature: new names follow its rules
    // (StandardNameFault), also where another writer's file broke them.
    bool standardNames = false;
    // The byte array under the file, which the mount reaches only through
    // these (see CompoundSession):
    // its last failure since the last keepChanges, which the library may
    // report as a different status;
    std::function<qx::HRESULT()> byteArrayFailure;
    // called after every request that changed the file, which is then sound:
    // what the array kept to undo a failed session is dropped, so a mount
    // serving for hours holds one request's overwritten bytes, not all;
    std::function<void()> keepChanges;
    // fsync: every change durable on the disk.
    std::function<qx::HRESULT()> flushBytes;
};

// Serves the file system at the mount point until it is unmounted (or, in
// the foreground, until SIGINT/SIGTERM/SIGHUP). Returns 0 when the mount
// ended normally; throws Failure when it could not be made.
int ServeMount(qx::IFileSystem* fs, const MountRequest& request);

// The errno a person expects for a library status (EIO for anything that
// says the file is damaged).
int ErrnoOf(qx::HRESULT hr);

}  // namespace qxtool
