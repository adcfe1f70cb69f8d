#include "hostkit/mapped_file_lock_bytes.h"

#include <new>

namespace qxhost {

namespace {

// The file grows in steps of at least this much, so that a file written a
// sector at a time is resized and remapped rarely.
constexpr uint64_t GROWTH_GRANULE = 1u << 20;

uint64_t GrownLength(uint64_t current, uint64_t needed) {
    const uint64_t ahead = current + current / 2;
    const uint64_t target = ahead > needed ? ahead : needed;
    return (target + GROWTH_GRANULE - 1) / GROWTH_GRANULE * GROWTH_GRANULE;
}

}  // namespace

qx::HRESULT MappedFileLockBytes::Open(const std::string& path, FileAccess access,
                                      MappedFileLockBytes** out, uint64_t expectedSize,
                                      LockWait wait) {
    if (!out) return qx::E_POINTER;
    *out = nullptr;
    std::unique_ptr<FileMapping> mapping;
    const qx::HRESULT hr = FileMapping::Open(path, access, &mapping, wait);
    if (qx::Failed(hr)) return hr;
    if (access == FileAccess::create && expectedSize) mapping->Resize(expectedSize);  // a hint
    const uint64_t size = access == FileAccess::create ? 0 : mapping->Length();
    *out = new (std::nothrow) MappedFileLockBytes(std::move(mapping), size);
    return *out ? qx::S_OK : qx::E_OUTOFMEMORY;
}

MappedFileLockBytes::MappedFileLockBytes(std::unique_ptr<FileMapping> mapping, uint64_t size)
    : HostLockBytes(size), mapping_(std::move(mapping)) {}

MappedFileLockBytes::~MappedFileLockBytes() {
    // The slack grown ahead of the writes never stays in the file.
    if (mapping_->Writable()) mapping_->Resize(Size());
}

qx::HRESULT MappedFileLockBytes::Flush() {
    if (!mapping_->Writable()) return qx::S_OK;
    const qx::HRESULT hr = mapping_->Resize(Size());
    if (qx::Failed(hr)) return hr;
    return mapping_->Sync();
}

qx::HRESULT MappedFileLockBytes::Reserve(uint64_t size) {
    if (size <= mapping_->Length()) return qx::S_OK;
    // Growing ahead is only a saving: a disk without room for it may still
    // hold what is needed.
    const qx::HRESULT ahead = mapping_->Resize(GrownLength(mapping_->Length(), size));
    return qx::Succeeded(ahead) ? ahead : mapping_->Resize(size);
}

}  // namespace qxhost
