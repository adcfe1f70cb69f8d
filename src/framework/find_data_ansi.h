// The one conversion of a wide find record into its multibyte form, shared by
// every file system's A find operations.
#pragma once

#include "qx/filesystem.h"

namespace qx {

// Attributes, times and sizes are copied; the caller's reserved words are
// kept. Names are converted with the platform's wcstombs: a name whose
// multibyte form fills its field is not terminated, one that cannot be
// converted is left empty.
void ConvertFindDataToAnsi(const FindData& wide, FindDataA* data);

}  // namespace qx
