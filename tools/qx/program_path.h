// Where the running qx executable lives (UTF-8, no trailing separator), and
// the command line as UTF-8 on every platform.
#pragma once

#include <string>
#include <vector>

namespace qxtool {

std::string ProgramDirectory();

// Windows hands main its arguments in the ANSI code page; qx works in UTF-8,
// so there they are taken from the wide command line.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

// Standard output and input carry bytes, not text (no newline translation).
void SetBinaryStandardStreams();

}  // namespace qxtool
