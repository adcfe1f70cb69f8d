// Fields of the compound file's header and tables, which are little-endian
// whatever the machine, read and written a byte at a time.
#pragma once

#include <cstdint>

namespace qxtool {

inline uint16_t Load16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t Load32(const uint8_t* p) {
    return Load16(p) | (static_cast<uint32_t>(Load16(p + 2)) << 16);
}

inline void Store16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

inline void Store32(uint8_t* p, uint32_t value) {
    Store16(p, static_cast<uint16_t>(value));
    Store16(p + 2, static_cast<uint16_t>(value >> 16));
}

}  // namespace qxtool
