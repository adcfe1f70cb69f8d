// Paths cross the host kit as UTF-8; Windows calls take UTF-16.
#pragma once

#include <string>

namespace qxhost {

#if defined(_WIN32)
std::wstring WidePath(const std::string& path);
std::string Utf8Path(const std::wstring& path);
#endif

}  // namespace qxhost
