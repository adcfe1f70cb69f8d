/*
 * Gives tests scratch folders, whole-file input and output, and shell commands run through a pipe.
 * On Linux the folder cleanup, folder creation and tool probes all go through RunCommand, with
 * paths passed through ShellQuote. On Windows RunCommand and the probes report failure at once, so
 * GsfCreateOle returns false without starting anything.
 */
#include "support/peer_tools.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#if defined(_WIN32)
#include <process.h>

#include <filesystem>
#include <system_error>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qxtest {

#if defined(_WIN32)
// A folder of this process's own under the system's temporary folder: with
// no folder, the files would land at the root of the drive, where every run
// on the machine (each worktree, each build) writes the same names and one
// run's file is changed or held open by another's.
TemporaryFolder::TemporaryFolder() {
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) return;
    static unsigned made = 0;
    // create_directory returns false for a folder that already exists, for instance one left by an
    // earlier process with the same identifier. The counter then moves on to the next name. After
    // 100 failures path_ stays empty.
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path folder =
            base / ("qxtest." + std::to_string(ProcessId()) + "." + std::to_string(made++));
        if (std::filesystem::create_directory(folder, error)) {
            path_ = folder.generic_u8string();
            return;
        }
    }
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(std::filesystem::u8path(path_), ignored);
}
bool RunCommand(const std::string&, std::string*) {
    return false;
}
bool MakeFolders(const std::string&) {
    return false;
}
bool HaveGsf() {
    return false;
}
std::string OlefilePython() {
    return std::string();
}
#else
TemporaryFolder::TemporaryFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qxtest.XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern holds the real name afterwards.
    // On failure path_ stays empty and the destructor removes nothing.
    if (mkdtemp(&pattern[0]) != nullptr) path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    if (!path_.empty()) RunCommand("rm -rf " + ShellQuote(path_));
}

// Reads to the end of the output before pclose, so the command cannot block on a full pipe.
// *output is also set when the command exits with an error, but stays untouched if popen fails.
bool RunCommand(const std::string& command, std::string* output) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    std::string text;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
    const int status = pclose(pipe);
    if (output) *output = text;
    return status == 0;
}

bool MakeFolders(const std::string& path) {
    return RunCommand("mkdir -p " + ShellQuote(path));
}

bool HaveGsf() {
    // The probe runs once per process; later calls reuse the answer.
    static const bool have = RunCommand("command -v gsf >/dev/null 2>&1");
    return have;
}

std::string OlefilePython() {
    static const std::string python =
        RunCommand("/usr/bin/python3 -c 'import olefile' >/dev/null 2>&1") ? "/usr/bin/python3"
                                                                           : "";
    return python;
}
#endif

bool GsfCreateOle(const std::string& source, const std::string& output) {
    // The shell expands * after the cd, so entries are named relative to source and names starting
    // with a dot are skipped. A relative output path would also be taken from source.
    return HaveGsf() && RunCommand("cd " + ShellQuote(source) + " && gsf createole " +
                                   ShellQuote(output) + " * >/dev/null 2>&1");
}

std::string ShellQuote(const std::string& word) {
    std::string quoted = "'";
    // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
    // quote added and the word reopened: it's becomes 'it'\''s'.
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

int ProcessId() {
#if defined(_WIN32)
    return _getpid();
#else
    return getpid();
#endif
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
    // One read of the known size: a byte-by-byte iterator costs far more
    // than the file system in a sanitized build.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    // The stream was opened at its end, so tellg gives the file's size. A failed open or a short
    // read yields an empty vector, the same as an empty file does.
    std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!in) bytes.clear();
    return bytes;
}

std::string TestDataPath(const std::string& name) {
#if defined(_WIN32)
    return std::string("Z:") + QX_SOURCE_DIR + "/tests/data/" + name;
#else
    return std::string(QX_SOURCE_DIR) + "/tests/data/" + name;
#endif
}

bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::vector<uint8_t> PatternBytes(size_t count, uint32_t seed) {
    std::vector<uint8_t> bytes(count);
    // Unsigned arithmetic wraps by definition, so both builds get the same sequence. Bytes come
    // from bits 16 to 23 because the low bits of such a generator repeat quickly. Seed 0 starts
    // from state 1 and gives 0xC6 first.
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < count; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = static_cast<uint8_t>(state >> 16);
    }
    return bytes;
}

}  // namespace qxtest
