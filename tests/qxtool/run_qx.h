// Runs the built qx program with arguments and collects its exit status and
// both output streams, as a shell would see them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qxtooltest {

struct QxRun {
    int status = -1;
    std::string out;
    std::string err;
};

QxRun RunQx(const std::vector<std::string>& arguments);

// A fresh directory for one test, removed with the fixture.
std::filesystem::path FreshDirectory(const std::string& name);

std::string ReadBytes(const std::filesystem::path& path);
void WriteBytes(const std::filesystem::path& path, const std::string& bytes);

}  // namespace qxtooltest
