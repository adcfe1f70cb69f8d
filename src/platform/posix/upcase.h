// Case-insensitive comparison of UTF-16 text as the native layer does it:
// unit by unit through the upper-case table (no locale, no normalisation).
#pragma once

#include "platform/nt.h"

namespace qx::posix {

inline bool EqualIgnoringCase(const char16_t* a, size_t aUnits, const char16_t* b, size_t bUnits) {
    if (aUnits != bUnits) return false;
    for (size_t i = 0; i < aUnits; ++i)
        if (a[i] != b[i] && nt::QxTowUpper(a[i]) != nt::QxTowUpper(b[i])) return false;
    return true;
}

// Orders names by their upper-cased units (the order directory queries report).
inline int CompareIgnoringCase(const char16_t* a, size_t aUnits, const char16_t* b, size_t bUnits) {
    const size_t common = aUnits < bUnits ? aUnits : bUnits;
    for (size_t i = 0; i < common; ++i) {
        const char16_t x = nt::QxTowUpper(a[i]), y = nt::QxTowUpper(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (aUnits != bUnits) return aUnits < bUnits ? -1 : 1;
    return 0;
}

}  // namespace qx::posix
