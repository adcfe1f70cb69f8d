// qx: the command-line host of the QX library. It loads libqx.so / qx.dll by
// its one export, works on compound files through the public interfaces
// only, and reports: exit 0 on success; 1 with one line
// "qx: <what failed>: <HRESULT> <meaning>"; 2 with the usage on a usage error.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <vector>

#include "tools/qx/commands.h"
#include "tools/qx/failure.h"
#include "tools/qx/program_path.h"

namespace {

using qxtool::Options;

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// The parser keeps references to the fields of options, and the callbacks keep one to the whole
// object, so it must stay in place until parsing is done.
struct CommandLine {
    CLI::App app{"qx: list, read, write and check compound files with the QX library", "qx"};
    Options options;
    // Set during the parse by the chosen command's callback and called by main afterwards.
    int (*run)(const Options&) = nullptr;
    std::string only;  // the one command to define, or empty for all
    int defined = 0;
    // Both the filter and the count: with only set to "ls", the call for "ls" returns true and
    // raises defined to 1, and the others return false. With only empty each call returns true. A
    // defined of 0 after a pass tells main that the word was no command.
    bool Wants(const char* name) {
        if (!only.empty() && only != name) return false;
        ++defined;
        return true;
    }
};

// Gives a command that returns nothing the int signature run needs; such a command reports trouble
// by throwing. The command is a template argument, so each instance is a plain function that fits
// a function pointer. Commands with an exit status of their own, check and mount, are passed
// without it.
template <void (*Command)(const Options&)>
int Succeeding(const Options& options) {
    Command(options);
    return 0;
}

CLI::App* AddCommand(CommandLine& line, const char* name, const char* description,
                     int (*run)(const Options&)) {
    CLI::App* command = line.app.add_subcommand(name, description);
    // Only records the function. The command itself runs after the parse has returned, so what it
    // throws does not reach the handlers for usage errors. run is captured by value because this
    // parameter is gone by the time the callback is called.
    command->callback([&line, run] { line.run = run; });
    command->add_flag("--via-stream", line.options.choice.viaStream,
                      "use the library's FileStream and FileLockBytes instead of a mapped file");
    command->add_option("--root", line.options.choice.root,
                        "work inside this storage, as if it were the file's root");
    command->add_flag("--wait", line.options.choice.wait,
                      "wait while another program uses the file, instead of failing at once");
    return command;
}

// Positionals are filled in the order they are added, so a command calls this before adding its
// INNER, DIR or other names.
void AddFile(CLI::App* command, Options& options) {
    command->add_option("FILE", options.file, "the compound file")->required();
}

// Only the command the line names is defined when it names one: defining
// all of them (their options, names and checks) was a third of the processor
// time of a command on a small file. Any other line, a call for help among
// them, gets the whole set, and the same answer as before.
void DefineCommands(CommandLine& line) {
    Options& o = line.options;
    if (line.Wants("ls")) {
        CLI::App* c = AddCommand(line, "ls", "list the children of a storage (the root by default)",
                                 Succeeding<qxtool::CommandLs>);
        AddFile(c, o);
        c->add_option("INNER", o.inner, "a storage inside the file");
        c->add_flag("--json", o.json, "print a JSON array of {path, type, size}");
    }
    if (line.Wants("tree")) {
        CLI::App* c = AddCommand(line, "tree", "list every element with its full inner path",
                                 Succeeding<qxtool::CommandTree>);
        AddFile(c, o);
        c->add_flag("--json", o.json, "print a JSON array of {path, type, size}");
    }
    if (line.Wants("cat")) {
        CLI::App* c = AddCommand(line, "cat", "write a stream's bytes to standard output",
                                 Succeeding<qxtool::CommandCat>);
        AddFile(c, o);
        c->add_option("INNER", o.inner, "the stream")->required();
    }
    if (line.Wants("extract")) {
        CLI::App* c = AddCommand(line, "extract", "write the whole file into a directory",
                                 Succeeding<qxtool::CommandExtract>);
        AddFile(c, o);
        c->add_option("DIR", o.other, "the directory (created when missing)")->required();
    }
    if (line.Wants("pack")) {
        CLI::App* c = AddCommand(line, "pack", "make a new compound file from a directory tree",
                                 Succeeding<qxtool::CommandPack>);
        // DIR is added before FILE because it comes first on the line, which is why AddFile is not
        // used here. The directory travels in inner, so that file still names the compound file as
        // in the other commands.
        c->add_option("DIR", o.inner, "the directory to pack")->required();
        c->add_option("FILE", o.file, "the compound file to create (replaced if it exists)")
            ->required();
        // Any other value is refused during the parse, so it ends as a usage error before the
        // command starts.
        c->add_option("--sector-size", o.sectorSize, "512 or 4096")
            ->check(CLI::IsMember({512u, 4096u}));
        c->add_flag("--standard", o.standard,
                    "write a standard compound file, as other writers make them, that applications "
                    "open (version 3 with 512-byte sectors, 4 with 4096; names of at most 31 "
                    "characters, without / \\ : !)");
    }
    if (line.Wants("put")) {
        CLI::App* c = AddCommand(line, "put", "write a disk file as a stream (created or replaced)",
                                 Succeeding<qxtool::CommandPut>);
        AddFile(c, o);
        c->add_option("INNER", o.inner, "the stream")->required();
        // Here, as in get, other is a path on disk; in mv it is a second path inside the compound
        // file.
        c->add_option("SRC", o.other, "the disk file")->required();
    }
    if (line.Wants("get")) {
        CLI::App* c =
            AddCommand(line, "get", "copy a stream to a disk file", Succeeding<qxtool::CommandGet>);
        AddFile(c, o);
        c->add_option("INNER", o.inner, "the stream")->required();
        c->add_option("DEST", o.other, "the disk file (created or replaced)")->required();
    }
    if (line.Wants("mkdir")) {
        CLI::App* c = AddCommand(line, "mkdir", "create a storage (its parent must exist)",
                                 Succeeding<qxtool::CommandMkdir>);
        AddFile(c, o);
        c->add_option("INNER", o.inner, "the new storage")->required();
    }
    if (line.Wants("rm")) {
        CLI::App* c =
            AddCommand(line, "rm", "remove a stream or a storage", Succeeding<qxtool::CommandRm>);
        c->add_flag("-r,--recursive", o.recursive, "remove a storage with everything in it");
        AddFile(c, o);
        c->add_option("INNER", o.inner, "the element")->required();
    }
    if (line.Wants("mv")) {
        CLI::App* c = AddCommand(line, "mv", "move or rename a stream or storage",
                                 Succeeding<qxtool::CommandMv>);
        AddFile(c, o);
        c->add_option("FROM", o.inner, "the element")->required();
        c->add_option("TO", o.other, "its new path (must not exist)")->required();
    }
    if (line.Wants("stat")) {
        CLI::App* c = AddCommand(line, "stat", "header facts, or one element's entry",
                                 Succeeding<qxtool::CommandStat>);
        AddFile(c, o);
        c->add_option("INNER", o.inner, "an element (/ for the root entry)");
        c->add_flag("--json", o.json, "print one JSON object");
    }
    // Passed without Succeeding: the status it returns becomes the exit status of qx.
    if (line.Wants("check")) {
        CLI::App* c = AddCommand(
            line, "check",
            "read everything and verify the file's integrity (exit 1 on the first fault)",
            qxtool::CommandCheck);
        AddFile(c, o);
    }
    if (line.Wants("mount")) {
        CLI::App* c = AddCommand(line, "mount",
                                 "show the file as a directory tree through FUSE until unmounted "
                                 "(fusermount3 -u); not on Windows",
                                 qxtool::CommandMount);
        AddFile(c, o);
        c->add_option("MOUNTPOINT", o.other, "an empty directory")->required();
        c->add_flag("--read-only", o.readOnly, "refuse every change");
        c->add_flag("--foreground", o.foreground,
                    "stay in the foreground; a signal (Ctrl-C) unmounts");
    }
    if (line.Wants("reg")) {
        // Does not go through AddCommand, so it is given the address of run to set for itself and
        // none of the shared options defined there.
        qxtool::AddRegCommands(line.app, &line.run);
    }
}

}  // namespace

int main(int argc, char** argv) {
    qxtool::SetBinaryStandardStreams();
    CommandLine line;
    // Exactly one command: none at all is a parse error, answered with the usage, so main does not
    // go on to call a run that was not set.
    line.app.require_subcommand(1);
    // Inner paths may begin with '/': never read them as Windows-style options
    // (set before the commands are added, which inherit it).
    line.app.allow_windows_style_options(false);
    line.app.footer("Inner paths use / or \\ between names and ignore letter case.\n");
    std::vector<std::string> arguments = qxtool::Utf8Arguments(argc, argv);
    // Only the first word is looked at. For "qx ls a.qx" it is "ls", and one command gets defined;
    // for "qx --help" it is "--help", which matches none.
    if (arguments.size() > 1) line.only = arguments[1];
    DefineCommands(line);
    // The first pass added nothing, so defining the whole set now cannot add a command twice. A
    // plain "qx" does not come here: only was empty and the first pass already defined them all.
    if (line.defined == 0) {
        line.only.clear();
        DefineCommands(line);
    }

    // CLI11 takes a vector of arguments last first and without the program name. {"qx", "ls",
    // "a.qx"} becomes {"a.qx", "ls"}: rend() - 1 stops just before the first element.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend() - 1);
    try {
        // CallForHelp derives from ParseError, so its handler must come first; otherwise a request
        // for help would go to stderr with status 2.
        line.app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // The help of the command the parse had reached, as in "qx ls --help", or that of the
        // whole program if it had reached none.
        const CLI::App* command =
            line.app.get_subcommands().empty() ? &line.app : line.app.get_subcommands().front();
        std::fputs(command->help().c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError& error) {
        const CLI::App* command =
            line.app.get_subcommands().empty() ? &line.app : line.app.get_subcommands().front();
        std::fprintf(stderr, "qx: %s\n\n%s", error.what(), command->help().c_str());
        return EXIT_USAGE;
    }

    try {
        // Failure is also a std::exception and must be caught first, or its HRESULT would be
        // missing from the line.
        return line.run(line.options);
    } catch (const qxtool::Failure& failure) {
        // Output already printed may still sit in the buffer; flushing it puts it ahead of the
        // error line when both streams go to one place.
        std::fflush(stdout);
        std::fprintf(stderr, "qx: %s\n", qxtool::Explained(failure).Line().c_str());
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "qx: %s\n", error.what());
    }
    return EXIT_FAILED;
}
