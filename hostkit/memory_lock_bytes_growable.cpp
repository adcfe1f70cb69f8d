#include "hostkit/memory_lock_bytes_growable.h"

#include <new>

#include "hostkit/disk_file.h"

namespace qxhost {

GrowableMemoryLockBytes* GrowableMemoryLockBytes::Create(uint64_t expectedSize) {
    auto* bytes = new (std::nothrow) GrowableMemoryLockBytes();
    if (bytes && expectedSize && expectedSize < SIZE_MAX / 2) {
        try {
            bytes->bytes_.reserve(static_cast<size_t>(expectedSize));
        } catch (const std::bad_alloc&) {
            // Only a hint: the array still grows as it is written.
        }
    }
    return bytes;
}

qx::HRESULT GrowableMemoryLockBytes::Reserve(uint64_t size) {
    if (size <= bytes_.size()) return qx::S_OK;
    if (size > SIZE_MAX / 2) return qx::E_OUTOFMEMORY;
    // Within the capacity set aside, grow only as far as asked (each page is
    // touched once); beyond it, double.
    const uint64_t doubled = static_cast<uint64_t>(bytes_.size()) * 2;
    const uint64_t target = size <= bytes_.capacity() ? size : doubled > size ? doubled : size;
    try {
        bytes_.resize(static_cast<size_t>(target));
    } catch (const std::bad_alloc&) {
        return qx::E_OUTOFMEMORY;
    }
    return qx::S_OK;
}

qx::HRESULT GrowableMemoryLockBytes::WriteToFile(const std::string& path) const {
    return WriteWholeFile(path, Data(), Size());
}

}  // namespace qxhost
