// The qx commands, one function each; main parses the command line into
// these options and maps a thrown Failure to the error line and status 1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/qx/compound_session.h"

namespace qxtool {

struct Options {
    ByteArrayChoice choice;
    bool json = false;
    bool recursive = false;
    bool readOnly = false;    // mount
    bool foreground = false;  // mount
    bool standard = false;    // pack: a standard compound file
    uint32_t sectorSize = 512;
    std::string file;
    std::string inner;
    std::string other;  // the second path: DIR, SRC, DEST or TO
    // put's source already in memory, in place of the disk file other names:
    // a host that makes the content (a fuzz harness) need not write it to a
    // file only for put to read it back.
    const std::vector<uint8_t>* source = nullptr;
};

void CommandLs(const Options& options);
void CommandTree(const Options& options);
void CommandCat(const Options& options);
void CommandGet(const Options& options);
void CommandPut(const Options& options);
void CommandExtract(const Options& options);
void CommandPack(const Options& options);
void CommandMkdir(const Options& options);
void CommandRm(const Options& options);
void CommandMv(const Options& options);
void CommandStat(const Options& options);
// Returns the exit status: 0 when the file is sound, 1 with the fault printed.
int CommandCheck(const Options& options);
// Serves the file at a mount point until unmounted (not on Windows).
int CommandMount(const Options& options);

}  // namespace qxtool

namespace CLI {
class App;
}

namespace qxtool {

// qx reg ls|get|set|rm|export: adds the commands, each setting *run when chosen.
void AddRegCommands(CLI::App& app, int (**run)(const Options&));

}  // namespace qxtool
