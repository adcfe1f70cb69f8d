// A byte array in memory that grows as it is written: the fastest place to
// build a new compound file, which is then written to disk whole with one
// call instead of one call per sector.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostkit/host_lock_bytes.h"

namespace qxhost {

class GrowableMemoryLockBytes final : public HostLockBytes {
public:
    // A new, empty byte array with one reference; null when memory is short.
    // The expected size, when known, is set aside at once, so that the array
    // is never copied while it grows up to it.
    static GrowableMemoryLockBytes* Create(uint64_t expectedSize = 0);

    qx::HRESULT QX_STDCALL Flush() override { return qx::S_OK; }

    // Writes the whole array to a disk file (created or replaced); the
    // HRESULT of the first failing step.
    qx::HRESULT WriteToFile(const std::string& path) const;

private:
    GrowableMemoryLockBytes() : HostLockBytes(0) {}
    uint8_t* Bytes() const override { return const_cast<uint8_t*>(bytes_.data()); }
    bool Writable() const override { return true; }
    qx::HRESULT Reserve(uint64_t size) override;

    // Grows geometrically and zero-filled, so that a file written sector by
    // sector is not copied at every step.
    std::vector<uint8_t> bytes_;
};

}  // namespace qxhost
