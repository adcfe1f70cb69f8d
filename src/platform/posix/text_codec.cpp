/*
 * Converts text between UTF-8 and UTF-16 so that any byte string survives the trip to UTF-16 and
 * back unchanged. Both directions take one character at a time into a small local buffer, then
 * copy it whole, or only count it when there is no destination. A byte that DecodeUtf8 refuses
 * becomes one escape unit, which Utf16ToUtf8 turns back into that byte. No state is kept between
 * calls.
 */
#include "platform/posix/text_codec.h"

namespace qx::posix {

namespace {

constexpr char16_t ESCAPE_FIRST = 0xDC80;  // U+DC80 + byte (0x80..0xFF) carries an invalid byte
constexpr char16_t ESCAPE_LAST = 0xDCFF;

// Decodes one UTF-8 sequence at `source`; returns its length, or 0 when the
// byte there does not start a valid, shortest-form sequence of a scalar value.
size_t DecodeUtf8(const unsigned char* source, size_t available, uint32_t* codePoint) {
    // Read without a check, so `available` must be at least 1; the loop in Utf8ToUtf16 ensures it.
    const unsigned char lead = source[0];
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    }
    size_t length;
    uint32_t value, minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        // A continuation byte (0x80..0xBF) or 0xF8 and above cannot lead a sequence.
        return 0;
    }
    // Tested before the continuation bytes are read, so a sequence cut off by the end of the input
    // is refused without reading past it.
    if (length > available) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((source[i] & 0xC0) != 0x80) return 0;
        value = (value << 6) | (source[i] & 0x3F);
    }
    // The minimum refuses overlong forms: C0 80 gives 0, below 0x80. Without it two byte strings
    // would decode to the same text and the way back could not tell them apart.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *codePoint = value;
    return length;
}

// `out` needs room for four bytes, and the value must be at most 0x10FFFF, which is not checked
// here. U+20AC takes the three-byte branch and gives E2 82 AC.
size_t EncodeUtf8(uint32_t codePoint, char* out) {
    if (codePoint < 0x80) {
        out[0] = static_cast<char>(codePoint);
        return 1;
    }
    if (codePoint < 0x800) {
        out[0] = static_cast<char>(0xC0 | (codePoint >> 6));
        out[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
        return 2;
    }
    if (codePoint < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (codePoint >> 12));
        out[1] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (codePoint >> 18));
    out[1] = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (codePoint & 0x3F));
    return 4;
}

}  // namespace

size_t Utf16ToUtf8(char* destination, size_t capacity, const char16_t* source, size_t units,
                   bool terminate) {
    size_t written = 0;
    for (size_t i = 0; i < units;) {
        char encoded[4];
        size_t length;
        const char16_t unit = source[i];
        // An escape unit gives back its raw byte: 0xDCFF becomes 0xFF. One that follows a high
        // surrogate never gets here, as the pair branch consumes both units.
        if (unit >= ESCAPE_FIRST && unit <= ESCAPE_LAST) {
            encoded[0] = static_cast<char>(unit - 0xDC00);
            length = 1;
            i += 1;
        } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units && source[i + 1] >= 0xDC00 &&
                   source[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            const uint32_t codePoint = 0x10000 + ((unit - 0xD800) << 10) + (source[i + 1] - 0xDC00);
            length = EncodeUtf8(codePoint, encoded);
            i += 2;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            return CONVERSION_FAILED;
        } else {
            length = EncodeUtf8(unit, encoded);
            i += 1;
        }
        if (destination) {
            if (written + length > capacity) return written;  // no partial character
            for (size_t k = 0; k < length; ++k) destination[written + k] = encoded[k];
        }
        written += length;
    }
    if (destination && terminate && written < capacity) destination[written] = 0;
    return written;
}

size_t Utf8ToUtf16(char16_t* destination, size_t capacity, const char* source, size_t bytes,
                   bool terminate) {
    const unsigned char* input = reinterpret_cast<const unsigned char*>(source);
    size_t written = 0;
    for (size_t i = 0; i < bytes;) {
        uint32_t codePoint;
        size_t consumed = DecodeUtf8(input + i, bytes - i, &codePoint);
        char16_t encoded[2];
        size_t length;
        if (consumed == 0) {
            // Only bytes from 0x80 up are refused, so the unit falls in U+DC80..U+DCFF. One byte
            // is consumed and decoding resumes at the next: ED A0 80, an encoded surrogate,
            // becomes three escapes.
            encoded[0] = static_cast<char16_t>(0xDC00 + input[i]);
            length = 1;
            consumed = 1;
        } else if (codePoint >= 0x10000) {
            // The reverse of the pair arithmetic above: 0x1F600 leaves 0xF600, whose upper bits
            // give D83D and lower ten DE00.
            encoded[0] = static_cast<char16_t>(0xD800 + ((codePoint - 0x10000) >> 10));
            encoded[1] = static_cast<char16_t>(0xDC00 + ((codePoint - 0x10000) & 0x3FF));
            length = 2;
        } else {
            encoded[0] = static_cast<char16_t>(codePoint);
            length = 1;
        }
        if (destination) {
            if (written + length > capacity) return written;
            for (size_t k = 0; k < length; ++k) destination[written + k] = encoded[k];
        }
        written += length;
        i += consumed;
    }
    if (destination && terminate && written < capacity) destination[written] = 0;
    return written;
}

}  // namespace qx::posix
