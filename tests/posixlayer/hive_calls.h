// A hive file mounted and unmounted through the native calls, as HiveLoader
// does it.
#pragma once

#include <filesystem>

#include "platform/nt.h"

namespace qxtest {

nt::NTSTATUS LoadHive(const char16_t* mount, const std::filesystem::path& file);
nt::NTSTATUS UnloadHive(const char16_t* mount);

}  // namespace qxtest
