/*
 * Builds compound files from seeded folder trees and checks how other programs read them. A tree
 * is first written to disk, then turned into one file by the chosen writer, either in process or
 * through a shell command. For the check, the model becomes a text listing, each reader's output
 * is brought to the same line form, and the two are compared as sorted lines. Two of the readers
 * cannot show everything the model holds, so the model's listing is adapted for them first.
 * Outcomes travel as strings, where empty means success or no difference.
 */
#include "differential/bases.h"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <vector>

#include "support/peer_tools.h"
#include "tools/qx/commands.h"
#include "tools/qx/failure.h"

namespace qxdifftest {

namespace {

namespace fs = std::filesystem;

const std::string PEERS = std::string(QX_SOURCE_DIR) + "/tests/differential/peers/";
// scripts/lib/setup.sh installs the npm package here.
const std::string NODE_MODULES = std::string(QX_SOURCE_DIR) + "/build/npm/node_modules";

// Fills one folder and calls itself for subfolders, all levels drawing from the one chooser, so
// adding, removing or reordering a draw changes every tree that follows it.
void WriteBelow(const fs::path& folder, SeededChooser& chooser, int depth) {
    fs::create_directories(folder);
    // This counts attempts, not children, since a name already taken is skipped. The root gets 2
    // to 8 attempts; a deeper folder gets 0 to 4, so empty folders occur too.
    const uint32_t count = depth == 0 ? 2 + chooser.Pick(7) : chooser.Pick(5);
    static const char* const NAMES[] = {"a",       "B",          "cc",
                                        "Data",    "data2",      "x.y",
                                        "S",       "Stream",     "Tables",
                                        "z9",      "1Table",     "WordDocument",
                                        "W o r d", "ObjectPool", "a_name_of_exactly_31_units_long"};
    constexpr uint32_t NAME_COUNT = sizeof(NAMES) / sizeof(NAMES[0]);
    // Mostly sizes at or next to 64, 512 and 4096, where the compound file format changes how a
    // stream is stored or how many sectors it fills.
    static const uint32_t SIZES[] = {0,    1,    63,   64,   65,    511,   512,  513,
                                     4095, 4096, 4097, 8192, 10000, 40960, 70000};
    constexpr uint32_t SIZE_COUNT = sizeof(SIZES) / sizeof(SIZES[0]);
    for (uint32_t k = 0; k < count; ++k) {
        // Distinct ignoring case: the writers do not all refuse such pairs.
        std::string name = NAMES[chooser.Pick(NAME_COUNT)];
        bool taken = false;
        for (const auto& entry : fs::directory_iterator(folder)) {
            std::string a = entry.path().filename().string(), b = name;
            std::transform(a.begin(), a.end(), a.begin(), ::toupper);
            std::transform(b.begin(), b.end(), b.begin(), ::toupper);
            taken = taken || a == b;
        }
        // The attempt is spent without drawing a kind, size or content.
        if (taken) continue;
        // One name in four becomes a folder. At depth 3 the first test fails and no draw is made,
        // so folders there hold files alone and the recursion ends.
        if (depth < 3 && chooser.Pick(4) == 0) {
            WriteBelow(folder / name, chooser, depth + 1);
        } else {
            std::vector<uint8_t> bytes =
                qxtest::PatternBytes(SIZES[chooser.Pick(SIZE_COUNT)], chooser.Pick(1u << 30));
            qxtest::WriteWholeFile((folder / name).u8string(), bytes);
        }
    }
}

// The script lies outside the npm folder, so NODE_PATH tells node where to look for the package.
// The arguments go in as they stand: callers must quote each path themselves.
std::string NodeCommand(const std::string& script, const std::string& arguments) {
    return "NODE_PATH=" + qxtest::ShellQuote(NODE_MODULES) + " node " +
           qxtest::ShellQuote(PEERS + script) + " " + arguments;
}

// Sorting is what set_difference in Compare requires. Repeated lines are kept, so their number
// still counts.
std::vector<std::string> SortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The order of the lines does not matter, but repeats do: a line expected twice and seen once is
// reported as lacking once. A stream with the wrong size or bytes shows up twice, as the expected
// line lacking and the read line shown.
std::string Compare(const char* peer, const std::string& expected, const std::string& seen) {
    const std::vector<std::string> want = SortedLines(expected), got = SortedLines(seen);
    std::vector<std::string> missing, extra;
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                        std::back_inserter(missing));
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(),
                        std::back_inserter(extra));
    std::string text;
    for (const std::string& line : missing) text += std::string("\n  ") + peer + " lacks  " + line;
    for (const std::string& line : extra) text += std::string("\n  ") + peer + " shows  " + line;
    return text;
}

// gsf list prints "KIND [DATE TIME] SIZE PATH"; one gsf cat of every stream
// gives their bytes one after the other. It shows a storage without children
// as an empty stream.
std::string GsfListing(const std::string& file, std::string* failure) {
    std::string list;
    if (!qxtest::RunCommand("gsf list " + qxtest::ShellQuote(file), &list)) {
        *failure = "gsf list failed";
        return "";
    }
    // The date and time group is optional and not captured, so the size is match 2 and the path
    // match 3 with or without it: "f 70 a/b" gives f, 70 and a/b.
    static const std::regex LINE("^([df]) +(?:[0-9-]+ [0-9:]+ +)?([0-9]+) (.*)$");
    std::string listing, names;
    std::vector<std::pair<std::string, size_t>> streams;
    std::stringstream in(list);
    std::string line;
    std::smatch match;
    while (std::getline(in, line)) {
        // The root has no line in the listing, and output that is not an entry is passed over.
        if (!std::regex_match(line, match, LINE) || match[3] == "*root*") continue;
        if (match[1] == "d") {
            listing += "d 0 0 " + match[3].str() + "\n";
        } else {
            // Sizes and quoted names are gathered in the same order, because the joined output of
            // gsf cat can be cut apart only by that order.
            streams.emplace_back(match[3].str(), std::stoull(match[2].str()));
            names += " " + qxtest::ShellQuote(match[3].str());
        }
    }
    const std::string scratch = file + ".gsfcat";
    // Without streams gsf cat is not run, and the empty byte array then agrees with a total of 0.
    const bool catted =
        streams.empty() || qxtest::RunCommand("gsf cat " + qxtest::ShellQuote(file) + names +
                                              " > " + qxtest::ShellQuote(scratch));
    const std::vector<uint8_t> bytes =
        streams.empty() ? std::vector<uint8_t>() : qxtest::ReadWholeFile(scratch);
    // Removing a file that was never made is no error, as when there were no streams.
    fs::remove(scratch);
    size_t at = 0;
    for (const auto& [path, size] : streams) at += size;
    // The total must match before the cutting below, or the iterators could run past the end of
    // the bytes. Sizes 3 and 5 need exactly 8 bytes.
    if (!catted || at != bytes.size()) {
        *failure = "gsf cat gave " + std::to_string(bytes.size()) + " bytes where gsf list shows " +
                   std::to_string(at);
        return "";
    }
    at = 0;
    for (const auto& [path, size] : streams) {
        const std::vector<uint8_t> content(bytes.begin() + static_cast<long>(at),
                                           bytes.begin() + static_cast<long>(at + size));
        at += size;
        // Holds only the part of bounded length: kind, size of up to 20 digits and 16 hash digits.
        // The path can be longer and is appended as a string.
        char head[64];
        std::snprintf(head, sizeof head, "f %zu %016llx ", size,
                      static_cast<unsigned long long>(Hash(content)));
        listing += head + path + "\n";
    }
    return listing;
}

// The model's listing as gsf shows it: empty storages as empty streams.
void EmptyStoragesAsStreams(Element& at) {
    // Changes the tree in place, so callers pass a copy. A storage whose only child is an empty
    // storage stays a storage, since the child is turned but not removed.
    for (Element& child : at.children) {
        if (child.storage && child.children.empty()) child.storage = false;
        if (child.storage) EmptyStoragesAsStreams(child);
    }
}

// A listing with each path cut to its last name.
std::string NamesOnly(const std::string& listing) {
    std::string text;
    for (const std::string& line : SortedLines(listing)) {
        // For "f 5 00ab x/y" the spaces are at 1, 3 and 8, so kind is 9 and the path starts there.
        // The last slash is at 10, which leaves "f 5 00ab y".
        const size_t kind = line.find(' ', line.find(' ', 2) + 1) + 1;  // after "K SIZE HASH "
        const size_t slash = line.rfind('/');
        text += line.substr(0, kind) +
                line.substr(slash == std::string::npos || slash < kind ? kind : slash + 1) + "\n";
    }
    return text;
}

}  // namespace

void WriteFolderTree(const std::string& folder, uint64_t seed) {
    SeededChooser chooser(seed);
    WriteBelow(fs::u8path(folder), chooser, 0);
}

// The names label the test output and also become file names in a test, so they must stay
// distinct, non-empty and free of slashes. An empty label makes RunSequences skip.
const char* WriterName(Writer writer) {
    switch (writer) {
    case Writer::engine512:
        return "qx pack";
    case Writer::engine4096:
        return "qx pack --sector-size 4096";
    case Writer::gsf:
        return "gsf createole";
    case Writer::cfb:
        return "npm cfb";
    }
    return "?";
}

bool WriterAvailable(Writer writer) {
#if defined(_WIN32)
    return writer == Writer::engine512 || writer == Writer::engine4096;
#else
    switch (writer) {
    case Writer::gsf:
        return qxtest::HaveGsf();
    case Writer::cfb:
        // Both the package and node itself are needed; the shell is asked only when the package
        // folder exists.
        return fs::exists(NODE_MODULES + "/cfb") &&
               qxtest::RunCommand("command -v node >/dev/null");
    default:
        return true;
    }
#endif
}

// RunSequences skips the writer's test while any fault named here is among the known ones.
std::set<std::string> FaultsOfWriter(Writer writer) {
    switch (writer) {
    case Writer::cfb:
        return {fault::FOREIGN_SHAPES, fault::SIBLING_ORDER};
    default:
        return {};
    }
}

std::string MakeBase(Writer writer, const std::string& folder, const std::string& output) {
    switch (writer) {
    case Writer::engine512:
    case Writer::engine4096: {
        qxtool::Options options;
        options.file = output;
        options.inner = folder;
        options.sectorSize = writer == Writer::engine512 ? 512 : 4096;
        try {
            // The pack command runs in this process and reports by throwing. A Failure becomes its
            // line of text, so callers test every writer the same way; other exceptions pass
            // through.
            qxtool::CommandPack(options);
        } catch (const qxtool::Failure& failure) {
            return failure.Line();
        }
        return "";
    }
    case Writer::gsf:
        return qxtest::GsfCreateOle(folder, output) ? "" : "gsf createole failed";
    case Writer::cfb:
        return qxtest::RunCommand(NodeCommand(
                   "cfb_write.js", qxtest::ShellQuote(folder) + " " + qxtest::ShellQuote(output)))
                   ? ""
                   : "cfb_write.js failed";
    }
    return "unknown writer";
}

// A reader missing on this machine is skipped without a word, so "" can also mean that none was
// there to ask.
std::string PeerDifferences(const std::string& file, const Element& model) {
#if defined(_WIN32)
    if (!file.empty()) return "";  // the peers cannot run under Wine
#endif
    const std::string expected = Listing(model);
    std::string text;
    const std::string python = qxtest::OlefilePython();
    if (!python.empty()) {
        std::string seen;
        // A failed command is reported as a refusal and its output is not compared.
        if (!qxtest::RunCommand(python + " " + qxtest::ShellQuote(PEERS + "olefile_listing.py") +
                                    " " + qxtest::ShellQuote(file),
                                &seen))
            text += "\n  olefile refuses the file";
        else
            text += Compare("olefile", expected, seen);
    }
    if (WriterAvailable(Writer::cfb)) {
        // cfb's reader can hang an element under the wrong storage (when its
        // sibling link comes before its storage in the directory), so it is
        // held to the elements and their bytes, by name alone.
        std::string seen;
        // Both sides drop the folders: the script through --names, the model through NamesOnly.
        // Equal names in different storages then give separate lines, which Compare still counts.
        if (!qxtest::RunCommand(
                NodeCommand("cfb_listing.js", qxtest::ShellQuote(file) + " --names"), &seen))
            text += "\n  cfb refuses the file";
        else
            text += Compare("cfb", NamesOnly(expected), seen);
    }
    if (qxtest::HaveGsf()) {
        std::string failure;
        const std::string seen = GsfListing(file, &failure);
        // A copy, because the model is const and its empty storages must be turned into streams
        // for gsf alone.
        Element shown = model;
        EmptyStoragesAsStreams(shown);
        // On failure the listing is empty, and comparing it would report every element as lacking,
        // so the reason is given instead.
        text += failure.empty() ? Compare("gsf", Listing(shown), seen) : "\n  " + failure;
    }
    return text;
}

}  // namespace qxdifftest
