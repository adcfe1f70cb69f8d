// The library's own byte array over a disk file: NativeFileSystem, a
// FileStream opened on the file through the host kit's services, and
// FileLockBytes attached to the stream. Every sector moved costs a system
// call, so qx uses it only when asked (--via-stream) or when mapping fails.
#pragma once

#include <string>

#include "qx/qx.h"
#include "tools/qx/ref.h"

namespace qxtool {

// The chain's ILockBytes; *keepAlive receives what must outlive it (the host
// context), *stream the file stream under it. Throws Failure.
Ref<qx::ILockBytes> OpenThroughStream(const std::string& path, bool writable, bool create,
                                      Ref<qx::IUnknown>* keepAlive, Ref<qx::IFileStream>* stream);

}  // namespace qxtool
