// Find patterns: "?" one character, "*" any run (none included), a backslash
// makes the next pattern character literal, and letters compare upper-cased.
// Greedy matching that returns to the last "*" on a mismatch: linear space,
// and no recursion whatever the pattern.
#include "compound/element_operations.h"
#include "platform/nt.h"

namespace qx {

namespace {

constexpr char16_t ANY_RUN = u'*';
constexpr char16_t ANY_ONE = u'?';
constexpr char16_t ESCAPE = u'\\';

// A backslash as the very last character ends the pattern: it escapes nothing.
uint32_t EffectiveLength(const char16_t* pattern, uint32_t length) {
    for (uint32_t p = 0; p < length; ++p) {
        if (pattern[p] != ESCAPE) continue;
        if (p + 1 == length) return p;
        ++p;
    }
    return length;
}

}  // namespace

int MatchPattern(const char16_t* name, uint32_t nameLength, const char16_t* pattern,
                 uint32_t patternLength) {
    const uint32_t end = EffectiveLength(pattern, patternLength);
    uint32_t n = 0, p = 0;
    bool haveStar = false;
    uint32_t starPattern = 0, starName = 0;
    while (n < nameLength) {
        if (p < end) {
            const char16_t c = pattern[p];
            if (c == ANY_RUN) {
                haveStar = true;
                starPattern = ++p;
                starName = n;
                continue;
            }
            if (c == ANY_ONE) {
                ++p;
                ++n;
                continue;
            }
            const uint32_t width = c == ESCAPE ? 2 : 1;
            const char16_t literal = c == ESCAPE ? pattern[p + 1] : c;
            if (nt::QxTowUpper(literal) == nt::QxTowUpper(name[n])) {
                p += width;
                ++n;
                continue;
            }
        }
        if (!haveStar) return 1;
        p = starPattern;
        n = ++starName;
    }
    while (p < end && pattern[p] == ANY_RUN) ++p;
    return p == end ? 0 : 1;
}

}  // namespace qx
