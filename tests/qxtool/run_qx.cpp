/*
 * Runs the qx program as a child process and hands back its exit status and everything it printed.
 * RunQx picks a pair of output files, the platform's Spawn points the child's standard output and
 * error at them and blocks until it ends, and ReadBytes then loads both before they are deleted.
 * With files in place of pipes, a child that prints a lot can't stall while its parent is waiting
 * for it to exit. All scratch paths lie in one folder named after the process id, which the test
 * directories share with the run outputs.
 */
#include "qxtool/run_qx.h"

#include <atomic>
#include <fstream>
#include <iterator>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace qxtooltest {

namespace fs = std::filesystem;

namespace {

std::string QxProgram() {
    return std::string(QX_BINARY_DIR) + "/" + QX_TOOL_FILE;
}

// Several checkouts may run this suite at once on one machine: every path is
// this process's own.
fs::path ProcessDirectory() {
#if defined(_WIN32)
    const unsigned long id = GetCurrentProcessId();
#else
    const unsigned long id = static_cast<unsigned long>(getpid());
#endif
    return fs::temp_directory_path() / ("qxtool_tests_" + std::to_string(id));
}

#if defined(_WIN32)
std::wstring Quoted(const std::string& argument) {
    // The quoting CommandLineToArgvW undoes: backslashes double only before a quote.
    std::wstring out = L"\"";
    size_t slashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        // A quote after n backslashes gets 2n + 1 of them, so \" goes out as \\\", while the
        // single backslash in a\b stays single.
        out.append(c == '"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        // Going through unsigned char keeps a byte such as 0xC3 at 0x00C3; a signed char would
        // widen to 0xFFC3.
        out += static_cast<wchar_t>(static_cast<unsigned char>(c));
    }
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}

int Spawn(const std::vector<std::string>& arguments, const fs::path& out, const fs::path& err) {
    std::wstring line = Quoted(QxProgram());
    for (const std::string& argument : arguments) line += L" " + Quoted(argument);
    // The handles must be inheritable, and CreateProcessW must be told to pass them on, for the
    // child to write to these files.
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE outFile = CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                 CREATE_ALWAYS, 0, nullptr);
    HANDLE errFile = CreateFileW(err.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                 CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = outFile;
    startup.hStdError = errFile;
    PROCESS_INFORMATION process{};
    // Stays in place if the process can't be started and becomes -1 as an int, the same result the
    // POSIX version gives.
    DWORD status = 0xFFFFFFFF;
    // CreateProcessW may write to its command line, so it gets the string's own buffer and not a
    // constant.
    if (CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                       &process)) {
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &status);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(outFile);
    CloseHandle(errFile);
    return static_cast<int>(status);
}
#else
int Spawn(const std::vector<std::string>& arguments, const fs::path& out, const fs::path& err) {
    const std::string program = QxProgram();
    // The pointers refer to strings owned by program and arguments, which outlive the call; the
    // list must end in a null pointer.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, and zero means the child was started.
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    // Death by a signal is reported as shells do it: signal 11 gives 139.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

}  // namespace

QxRun RunQx(const std::vector<std::string>& arguments) {
    // Runs may overlap (two programs at one file): each has its own outputs.
    static std::atomic<unsigned> runs{0};
    // The atomic increment gives overlapping calls in different threads different numbers.
    const std::string number = std::to_string(runs++);
    const fs::path dir = ProcessDirectory() / "runs";
    fs::create_directories(dir);
    const fs::path out = dir / ("out" + number), err = dir / ("err" + number);
    QxRun run;
    run.status = Spawn(arguments, out, err);
    run.out = ReadBytes(out);
    run.err = ReadBytes(err);
    // With an error code, a failed delete doesn't throw and the run's result still reaches the
    // caller.
    std::error_code ignored;
    fs::remove(out, ignored);
    fs::remove(err, ignored);
    return run;
}

fs::path FreshDirectory(const std::string& name) {
    const fs::path dir = ProcessDirectory() / name;
    // Removing a path that doesn't exist is no error; a second call with the same name wipes what
    // the first one held.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::string ReadBytes(const fs::path& path) {
    // In one read: a character at a time takes seconds for the outputs of
    // tens of MiB some tests compare.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // A missing file and an empty one look alike to the caller.
    if (!in) return std::string();
    // The stream was opened at its end, so the position is the file's size; the later resize drops
    // whatever the read didn't deliver.
    std::string bytes(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace qxtooltest
