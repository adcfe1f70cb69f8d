// Wildcard matching of directory queries (see name_expression.h), as a set of
// expression positions advanced one name character at a time: linear in the
// product of the two lengths, whatever the expression, with no backtracking.
#include "platform/posix/name_expression.h"

#include <string.h>

#include "platform/posix/upcase.h"

namespace qx::posix {

namespace {

constexpr char16_t DOS_STAR = u'<';
constexpr char16_t DOS_QM = u'>';
constexpr char16_t DOS_DOT = u'"';

// Adds the positions reachable without consuming a character: past '*' and
// '<' always, past '>' before a '.' or at the end, past '"' at the end.
void Close(bool* active, const char16_t* expression, size_t units, char16_t next, bool atEnd) {
    for (size_t p = 0; p < units; ++p) {
        if (!active[p]) continue;
        const char16_t e = expression[p];
        const bool skips = e == u'*' || e == DOS_STAR || (e == DOS_QM && (atEnd || next == u'.')) ||
                           (e == DOS_DOT && atEnd);
        if (skips) active[p + 1] = true;
    }
}

}  // namespace

bool NameMatchesExpression(const char16_t* name, size_t nameUnits, const char16_t* expression,
                           size_t expressionUnits, bool* active) {
    size_t lastDot = nameUnits;
    for (size_t i = 0; i < nameUnits; ++i)
        if (name[i] == u'.') lastDot = i;
    const size_t positions = expressionUnits + 1;
    memset(active, 0, positions * sizeof(bool));
    active[0] = true;
    for (size_t i = 0; i < nameUnits; ++i) {
        const char16_t c = name[i];
        Close(active, expression, expressionUnits, c, false);
        // The end of the expression consumes nothing. Walk downwards so that a
        // position advanced to q + 1 is not seen again in this round.
        active[expressionUnits] = false;
        bool any = false;
        for (size_t q = expressionUnits; q-- > 0;) {
            if (!active[q]) continue;
            active[q] = false;
            const char16_t e = expression[q];
            bool stay = false, advance = false;
            if (e == u'*')
                stay = true;
            else if (e == DOS_STAR)
                stay = !(c == u'.' && i == lastDot);
            else if (e == u'?')
                advance = true;
            else if (e == DOS_QM)
                advance = c != u'.';
            else if (e == DOS_DOT)
                advance = c == u'.';
            else
                advance = e == c || nt::QxTowUpper(e) == nt::QxTowUpper(c);
            if (stay) active[q] = true;
            if (advance) active[q + 1] = true;
            any = any || stay || advance;
        }
        if (!any) return false;
    }
    Close(active, expression, expressionUnits, 0, true);
    return active[expressionUnits];
}

}  // namespace qx::posix
