// qx stat: the header facts of a compound file, or one element's entry
// (kind, size, class id, state bits, times); --json prints one object.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "tools/qx/commands.h"
#include "tools/qx/elements.h"
#include "tools/qx/failure.h"
#include "tools/qx/header_facts.h"
#include "tools/qx/text.h"

namespace qxtool {

namespace {

// The facts come from the raw byte array, while the storage and stream counts need a walk of the
// tree, so their cost grows with the number of elements. The ordered object keeps the keys in the
// sequence written here, which is also the sequence PrintObject shows.
nlohmann::ordered_json HeaderObject(qx::IFileSystem* fs, qx::ILockBytes* bytes) {
    const HeaderFacts h = ReadHeaderFacts(bytes);
    uint32_t storages = 0, streams = 0;
    Walk(fs, u"", [&](const Element& e) { ++(e.kind == Kind::storage ? storages : streams); });
    return {{"signature", h.signature},
            {"majorVersion", h.majorVersion},
            {"minorVersion", h.minorVersion},
            {"sectorSize", h.sectorSize},
            {"miniSectorSize", h.miniSectorSize},
            {"miniStreamCutoff", h.miniStreamCutoff},
            {"fileSize", h.fileSize},
            {"fatSectors", h.fatSectors},
            {"directorySectors", h.directorySectors},
            {"firstDirectorySector", h.firstDirectorySector},
            {"miniFatSectors", h.miniFatSectors},
            {"firstMiniFatSector", h.firstMiniFatSector},
            {"difatSectors", h.difatSectors},
            {"firstDifatSector", h.firstDifatSector},
            {"storages", storages},
            {"streams", streams}};
}

// Looks the element up through the session's own file system and throws when it is missing, before
// anything is opened. After that, path is relative to the session's view and entry to the whole
// file, so the two must not be swapped.
nlohmann::ordered_json ElementObject(const CompoundSession& session, const std::u16string& path) {
    qx::IFileSystem* fs = session.FileSystem();
    const Kind kind = KindOf(fs, path);
    if (kind == Kind::missing) throw Failure("stat " + DisplayPath(path), qx::HR_FILE_NOT_FOUND);
    // Opened in the whole file: a sub-view cannot open its own root.
    const std::u16string entry = session.EntryPath(path);
    OpenElement element(session.WholeFile(), entry, qx::OPEN_EXISTING);
    qx::FileTime created{}, modified{};
    element.Times(&created, &modified);
    nlohmann::ordered_json object = {
        {"path", path.empty() ? std::string("/") : DisplayPath(StoredPath(fs, path))},
        {"type", kind == Kind::storage ? (path.empty() ? "root" : "storage") : "stream"},
        {"size", kind == Kind::stream ? element.Size() : 0}};
    // Without a storage interface the two keys are left out altogether rather than filled with
    // zeros.
    if (qx::IFileSystemStorage* storage = session.Storage()) {
        // The root is named by a null pointer here, not by an empty string.
        const char16_t* argument = entry.empty() ? nullptr : entry.c_str();
        qx::CLSID clsid{};
        uint32_t bits = 0;
        Check(storage->GetClassId(argument, &clsid), "read the class id of " + DisplayPath(path));
        Check(storage->GetStateBits(argument, &bits),
              "read the state bits of " + DisplayPath(path));
        object["classId"] = FormatGuid(clsid);
        object["stateBits"] = bits;
    }
    object["created"] = FormatFileTime(created);
    object["modified"] = FormatFileTime(modified);
    return object;
}

// Names can carry lone surrogates, whose three-byte form is not valid UTF-8; the replace handler
// substitutes such bytes where the default one would throw.
void PrintObject(const nlohmann::ordered_json& object, bool json) {
    if (json) {
        const std::string text =
            object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
        return;
    }
    for (const auto& [key, value] : object.items()) {
        // Strings are taken as they are because dump would put quotes round them.
        const std::string shown =
            value.is_string()
                ? value.get<std::string>()
                : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // The width fits the longest key, firstDirectorySector, at 20 characters plus its colon.
        std::printf("%-21s %s\n", (key + ":").c_str(), shown.c_str());
    }
}

}  // namespace

// Only an argument left empty asks for the header. A typed "/" is not empty, yet InnerPath turns
// it into the empty path, so it shows the root's entry.
void CommandStat(const Options& options) {
    CompoundSession session = CompoundSession::Open(options.file, Access::read, options.choice);
    const bool header = options.inner.empty();
    PrintObject(header ? HeaderObject(session.FileSystem(), session.Bytes())
                       : ElementObject(session, InnerPath(options.inner)),
                options.json);
}

}  // namespace qxtool
