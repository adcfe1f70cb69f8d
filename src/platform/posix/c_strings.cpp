// POSIX implementation of the C string routines ntdll exports (reached as
// QxWcsLen and friends, see nt.h).
//
// Multibyte text on Linux is UTF-8, whatever the process locale. Bytes that are
// not valid UTF-8 become lone surrogates U+DC80..U+DCFF and convert back to the
// same bytes, so every Linux file name survives a round trip through UTF-16.
// Any other lone surrogate cannot be written as multibyte text: the conversion
// fails with (size_t)-1, as wcstombs does for an unconvertible character.
// QxTowUpper is locale-independent: the simple upper-case mapping of the BMP.
#include <string.h>

#include "platform/nt.h"
#include "platform/posix/text_codec.h"

namespace {

struct UpcaseRun {
    uint16_t first;
    uint16_t count;
    int32_t delta;
    uint16_t step;
};

const UpcaseRun UPCASE_RUNS[] = {
#include "platform/posix/upcase_table.inc"
};

}  // namespace

namespace nt {

size_t QxWcsLen(const char16_t* text) {
    size_t length = 0;
    while (text[length]) ++length;
    return length;
}

char16_t* QxWcsCpy(char16_t* destination, const char16_t* source) {
    size_t i = 0;
    do {
        destination[i] = source[i];
    } while (source[i++]);
    return destination;
}

char16_t* QxWcsRChr(const char16_t* text, char16_t unit) {
    const char16_t* found = nullptr;
    for (;; ++text) {
        if (*text == unit) found = text;
        if (!*text) break;
    }
    return const_cast<char16_t*>(found);
}

size_t QxWcsToMbs(char* destination, const char16_t* source, size_t bytes) {
    return qx::posix::Utf16ToUtf8(destination, bytes, source, QxWcsLen(source), true);
}

size_t QxMbsToWcs(char16_t* destination, const char* source, size_t units) {
    return qx::posix::Utf8ToUtf16(destination, units, source, strlen(source), true);
}

char16_t QxTowUpper(char16_t unit) {
    // Names are mostly ASCII: its one run needs no search.
    if (unit < 0x80) return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 32) : unit;
    // Binary search for the last run starting at or below the unit.
    size_t low = 0, high = sizeof(UPCASE_RUNS) / sizeof(UPCASE_RUNS[0]);
    while (low < high) {
        const size_t middle = (low + high) / 2;
        if (UPCASE_RUNS[middle].first <= unit)
            low = middle + 1;
        else
            high = middle;
    }
    if (low == 0) return unit;
    const UpcaseRun& run = UPCASE_RUNS[low - 1];
    const uint32_t offset = unit - run.first;
    if (offset % run.step != 0 || offset / run.step >= run.count) return unit;
    return static_cast<char16_t>(unit + run.delta);
}

void* QxMemMove(void* destination, const void* source, size_t bytes) {
    return memmove(destination, source, bytes);
}

}  // namespace nt
