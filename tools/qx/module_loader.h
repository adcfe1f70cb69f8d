// Loading a shared library and finding one export, kept apart from the QX
// headers because <windows.h> defines many of their names as macros.
#pragma once

#include <string>

namespace qxtool {

// The address of the export, or null when the library or export is missing.
void* LoadExport(const std::string& path, const char* name);

}  // namespace qxtool
