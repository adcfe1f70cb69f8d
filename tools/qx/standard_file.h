// A file qx creates made standard, as other writers make them, so that the
// applications people use open it: the library writes its own signature, and
// the tool, as its host, rewrites the header fields and the root entry's name
// once the file is complete, through the same byte array.
#pragma once

#include <string>

#include "qx/lockbytes.h"

namespace qxtool {

// Why a standard file cannot hold this name, worded to follow "the name X"
// (empty when it can): at most 31 UTF-16 units, none of '/', '\', ':', '!'.
std::string StandardNameFault(const std::u16string& name);

// Whether a standard file would refuse the last name of `inner` as a new
// name: one another writer gave it ('!', over 31 units) can be kept but not
// taken again, so it must not be moved aside and back.
bool RefusedAnew(const std::u16string& inner);

// Whether the file in the byte array carries the standard signature, under
// which the library refuses a new name with a StandardNameFault (files other
// writers made may already hold such names). Throws Failure.
bool HasStandardSignature(qx::ILockBytes* bytes);

// Turns the complete file in the byte array (the library's own signature,
// the file system released) into a standard one. Throws Failure.
void MakeStandard(qx::ILockBytes* bytes);

}  // namespace qxtool
