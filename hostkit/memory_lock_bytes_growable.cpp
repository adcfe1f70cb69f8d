#include "hostkit/memory_lock_bytes_growable.h"

#include <new>

#include "hostkit/disk_file.h"

namespace qxhost {

GrowableMemoryLockBytes* GrowableMemoryLockBytes::Create() {
    return new (std::nothrow) GrowableMemoryLockBytes();
}

qx::HRESULT GrowableMemoryLockBytes::Reserve(uint64_t size) {
    if (size <= bytes_.size()) return qx::S_OK;
    if (size > SIZE_MAX / 2) return qx::E_OUTOFMEMORY;
    const uint64_t doubled = static_cast<uint64_t>(bytes_.size()) * 2;
    try {
        bytes_.resize(static_cast<size_t>(doubled > size ? doubled : size));
    } catch (const std::bad_alloc&) {
        return qx::E_OUTOFMEMORY;
    }
    return qx::S_OK;
}

qx::HRESULT GrowableMemoryLockBytes::WriteToFile(const std::string& path) const {
    return WriteWholeFile(path, Data(), Size());
}

}  // namespace qxhost
