// The stream adapters' named values in one place: limits of the 32-bit
// interfaces they serve and the sizes of their buffers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qx/stream.h"

namespace qx {

// The state word's bits that say a stream is open.
constexpr uint32_t STATE_OPEN_BITS = STREAM_STATE_INPUT | STREAM_STATE_OUTPUT;

// The largest distance a stream's Seek takes in its signed 32-bit low part.
constexpr uint32_t LARGEST_SEEK = 0x7FFFFFFFu;
// The largest position of a stream of 32-bit positions.
constexpr int64_t LARGEST_32_BIT_POSITION = 0xFFFFFFFF;

// The largest byte length of a converted path: the record's 32-bit length
// must hold it with its terminator and stay a positive 32-bit count.
constexpr size_t LARGEST_PATH_BYTES = 0x7FFFFFFE;
// What a conversion between wide and multibyte text returns when it fails.
constexpr size_t CONVERSION_FAILED = static_cast<size_t>(-1);

// The copy-on-write stream's read cache, and the step in which the head
// buffered stream moves bytes between its head and the backing stream.
constexpr uint32_t COPY_ON_WRITE_CACHE_BYTES = 4096;
constexpr uint32_t HEAD_MOVE_CHUNK_BYTES = 4096;

}  // namespace qx
