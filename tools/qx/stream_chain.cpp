/*
 * Builds a byte array over a disk file from the library's own objects, each made from the one
 * before: host context, native file system, file stream, lock bytes. Each step is checked under
 * one label, and the two out parameters are assigned only after the last step succeeds, so a
 * failure leaves them as they were.
 */
#include "tools/qx/stream_chain.h"

#include <filesystem>

#include "hostkit/hostkit.h"
#include "tools/qx/failure.h"
#include "tools/qx/library.h"
#include "tools/qx/text.h"

namespace qxtool {

Ref<qx::ILockBytes> OpenThroughStream(const std::string& path, bool writable, bool create,
                                      Ref<qx::IUnknown>* keepAlive,
                                      Ref<qx::IFileStream>* streamOut) {
    const std::string label = "open " + path + " through the library's file stream";
    Ref<qx::IHostContext> host;
    Check(qxhost::CreateHostContext(Library::Get().GetClassObject(), host.Put()), label);
    Ref<qx::IFileSystem> disk;
    Check(qxhost::CreateLibraryObject(host.Get(), qx::CLSID_NativeFileSystem, disk), label);
    // The native file system wants a full path.
    std::error_code ignored;
    const std::filesystem::path full =
        std::filesystem::absolute(std::filesystem::u8path(path), ignored);
    // Input is always asked for; writable and create each add their own bit, so create alone does
    // not ask for output.
    uint32_t mode = qx::STREAM_MODE_INPUT;
    if (writable) mode |= qx::STREAM_MODE_OUTPUT;
    if (create) mode |= qx::STREAM_MODE_CREATE;
    Ref<qx::IFileStream> stream;
    Check(qxhost::OpenFileStream(host.Get(), disk.Get(), Utf16(full.u8string()).c_str(), mode,
                                 stream),
          label);
    Ref<qx::ILockBytes> bytes;
    Check(qxhost::CreateLockBytes(host.Get(), stream.Get(), bytes), label);
    *keepAlive = Ref<qx::IUnknown>(host.Detach());
    *streamOut = std::move(stream);
    return bytes;
}

}  // namespace qxtool
