// The installed peer tools (gsf, olefile) as black-box oracles: temporary
// folders, whole-file reads and writes, and running a command for its output.
// On the Windows build the tools are out of reach and the helpers say so.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxtest {

// A fresh folder under the system's temporary folder, removed on destruction.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// This process's identifier: scratch names of suites that several checkouts
// run at once must differ.
int ProcessId();

std::vector<uint8_t> ReadWholeFile(const std::string& path);
// The path of a committed fixture under tests/data/, as this build's file
// calls take it (through Wine's Z: drive on the Windows build).
std::string TestDataPath(const std::string& name);
bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes);
bool MakeFolders(const std::string& path);

// Runs a shell command; true when it exits with 0. Its standard output goes
// to *output when given.
bool RunCommand(const std::string& command, std::string* output = nullptr);

// Quotes a word for the shell.
std::string ShellQuote(const std::string& word);

// gsf from libgsf-bin; empty when missing (scripts/test installs it).
bool HaveGsf();
// Runs `gsf createole` on every file and folder of source (a folder becomes
// a storage); true when the tool succeeded.
bool GsfCreateOle(const std::string& source, const std::string& output);
// Debian's own python3 with python3-olefile (another python3 may come first
// on PATH); empty when missing.
std::string OlefilePython();

// Deterministic bytes for fixtures: the same seed gives the same bytes.
std::vector<uint8_t> PatternBytes(size_t count, uint32_t seed);

}  // namespace qxtest
