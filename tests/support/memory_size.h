// The format's offsets and sizes are 64-bit; the tests' in-memory images are
// indexed by size_t, 32 bits on the i686 build. A value past what memory can
// index is refused here rather than truncated into a wrong place.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace qxtest {

// value as a size_t; false, with *out untouched, where size_t cannot hold it.
[[nodiscard]] inline bool ToMemorySize(uint64_t value, size_t* out) {
    if constexpr (sizeof(size_t) < sizeof(uint64_t)) {
        if (value > static_cast<size_t>(-1)) return false;
    }
    *out = static_cast<size_t>(value);
    return true;
}

}  // namespace qxtest
