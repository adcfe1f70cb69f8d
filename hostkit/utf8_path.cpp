/*
 * Converts paths between UTF-8 and UTF-16 on Windows, each way with one call that measures and a
 * second that fills a string of that size.
 */
#include "hostkit/utf8_path.h"

#if defined(_WIN32)
#include "hostkit/win32.h"  // first: before any QX header

namespace qxhost {

std::wstring WidePath(const std::string& path) {
    // The length is passed explicitly, so n counts no terminator: a two-byte "é" gives n = 1. An
    // empty path or a failed conversion gives an empty string.
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), &wide[0], n);
    return wide;
}

std::string Utf8Path(const std::wstring& path) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), &narrow[0], n,
                            nullptr, nullptr);
    return narrow;
}

}  // namespace qxhost
#endif
