// A byte array over a disk file mapped into memory: reads and writes are
// copies to and from the mapping, so the sector-by-sector traffic of the
// compound file engine costs no system call. The file grows ahead of the
// writes (by half again, like FileLockBytes) and is cut to the logical size
// and made durable at Flush, and cut when the last reference goes.
#pragma once

#include <memory>
#include <string>

#include "hostkit/disk_file.h"
#include "hostkit/host_lock_bytes.h"

namespace qxhost {

class MappedFileLockBytes final : public HostLockBytes {
public:
    // Opens (or, with FileAccess::create, creates) the file; one reference.
    // A new file's expected size, when known, is set aside at once, so that
    // the file is not resized and remapped while it grows up to it. The file
    // stays locked (disk_file.h) until the last reference goes: a file in
    // use is qx::HR_SHARING_VIOLATION, unless wait says to wait for it.
    static qx::HRESULT Open(const std::string& path, FileAccess access, MappedFileLockBytes** out,
                            uint64_t expectedSize = 0, LockWait wait = LockWait::no);

    qx::HRESULT QX_STDCALL Flush() override;

private:
    MappedFileLockBytes(std::unique_ptr<FileMapping> mapping, uint64_t size);
    ~MappedFileLockBytes() override;
    uint8_t* Bytes() const override { return mapping_->Data(); }
    bool Writable() const override { return mapping_->Writable(); }
    qx::HRESULT Reserve(uint64_t size) override;

    // The file is at least as long as the logical size; the slack past it
    // was added by a resize and so reads as zero.
    std::unique_ptr<FileMapping> mapping_;
};

}  // namespace qxhost
