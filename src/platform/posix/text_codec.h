// UTF-8 <-> UTF-16 conversion of the POSIX layer, lossless for byte strings
// that are not valid UTF-8 (each invalid byte <-> U+DC80..U+DCFF).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace qx::posix {

constexpr size_t CONVERSION_FAILED = static_cast<size_t>(-1);

// Converts `units` UTF-16 units. With a null destination, returns the bytes
// needed (terminator not counted). Otherwise writes at most `capacity` bytes,
// never a partial character, adds a NUL when `terminate` and room remain, and
// returns the bytes written (NUL not counted). CONVERSION_FAILED for a lone
// surrogate outside U+DC80..U+DCFF.
size_t Utf16ToUtf8(char* destination, size_t capacity, const char16_t* source, size_t units,
                   bool terminate);

// Converts `bytes` bytes of UTF-8 (never fails). The same conventions, in units.
size_t Utf8ToUtf16(char16_t* destination, size_t capacity, const char* source, size_t bytes,
                   bool terminate);

}  // namespace qx::posix
