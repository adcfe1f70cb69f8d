// The wildcard expressions of directory queries, matched as the native layer
// matches them: '*' any run, '?' any one character, and the DOS forms '<'
// (any run up to the name's last '.'), '>' (any one character, or nothing at a
// '.' or at the end) and '"' (a '.', or nothing at the end); everything else
// compared ignoring case.
#pragma once

#include <stddef.h>

namespace qx::posix {

// `scratch` holds at least expressionUnits + 1 booleans.
bool NameMatchesExpression(const char16_t* name, size_t nameUnits, const char16_t* expression,
                           size_t expressionUnits, bool* scratch);

}  // namespace qx::posix
