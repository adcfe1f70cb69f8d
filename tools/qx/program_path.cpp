/*
 * Hides what differs between Windows and Linux at startup: where the executable lies, how
 * arguments become UTF-8, and whether the standard streams alter bytes. Paths come out with
 * forward slashes on both.
 */
#include "tools/qx/program_path.h"

#if defined(_WIN32)
// clang-format off
#include "hostkit/win32.h"  // before the other Windows headers
// clang-format on
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include "hostkit/utf8_path.h"
#else
#include <unistd.h>

#include <climits>
#endif

#include <cstdio>

namespace qxtool {

std::string ProgramDirectory() {
#if defined(_WIN32)
    std::wstring path(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    path.resize(n);
    std::string utf8 = qxhost::Utf8Path(path);
    for (char& c : utf8)
        if (c == '\\') c = '/';
#else
    char buffer[PATH_MAX];
    // readlink writes no terminator and returns -1 on failure, so the length is taken from n and a
    // failure gives an empty string.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string utf8(buffer, n > 0 ? static_cast<size_t>(n) : 0);
#endif
    const size_t slash = utf8.rfind('/');
    return slash == std::string::npos ? std::string() : utf8.substr(0, slash);
}

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
    std::vector<std::string> arguments;
#if defined(_WIN32)
    (void)argv;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 0; wide && i < count; ++i) arguments.push_back(qxhost::Utf8Path(wide[i]));
    if (wide) LocalFree(wide);
    // An empty result from Windows falls through to the plain argv below.
    if (!arguments.empty()) return arguments;
#endif
    for (int i = 0; i < argc; ++i) arguments.push_back(argv[i]);
    return arguments;
}

void SetBinaryStandardStreams() {
#if defined(_WIN32)
    // In text mode each \n written would become \r\n and spoil a stream's bytes.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
#endif
}

}  // namespace qxtool
