// Case-insensitive comparison of UTF-16 text as the native layer does it:
// unit by unit through the upper-case table (no locale, no normalisation).
#pragma once

#include "platform/nt.h"

namespace qx::posix {

// The upper-case table's answer, without a call for ASCII.
inline char16_t UpperUnit(char16_t unit) {
    if (unit < 0x80) return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 32) : unit;
    return nt::QxTowUpper(unit);
}

inline bool EqualIgnoringCase(const char16_t* a, size_t aUnits, const char16_t* b, size_t bUnits) {
    if (aUnits != bUnits) return false;
    for (size_t i = 0; i < aUnits; ++i)
        if (a[i] != b[i] && UpperUnit(a[i]) != UpperUnit(b[i])) return false;
    return true;
}

// Orders names by their upper-cased units (the order directory queries report).
inline int CompareIgnoringCase(const char16_t* a, size_t aUnits, const char16_t* b, size_t bUnits) {
    const size_t common = aUnits < bUnits ? aUnits : bUnits;
    for (size_t i = 0; i < common; ++i) {
        const char16_t x = UpperUnit(a[i]), y = UpperUnit(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (aUnits != bUnits) return aUnits < bUnits ? -1 : 1;
    return 0;
}

}  // namespace qx::posix
