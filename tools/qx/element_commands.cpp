// qx mkdir, rm and mv: storages and streams changed in place.
#include "tools/qx/commands.h"
#include "tools/qx/elements.h"
#include "tools/qx/failure.h"
#include "tools/qx/text.h"

namespace qxtool {

namespace {

// Windows error 145 is 0x91, so this is 0x80070091, which DescribeStatus words as "the storage is
// not empty".
constexpr qx::HRESULT HR_DIR_NOT_EMPTY = qx::HResultFromWin32(145);

// Refuses the empty path, since the root cannot be created, removed or moved. The verb only words
// the message.
std::u16string ElementPath(const std::string& typed, const char* verb) {
    std::u16string path = InnerPath(typed);
    if (path.empty()) throw Failure(std::string(verb) + " the root storage", qx::E_INVALIDARG);
    return path;
}

// True only for a path strictly below the storage. With storage "A\B", the path "A\B\C" has its
// separator at index 3 and matches; "A\BC" has a letter there and does not, and "A\B" itself is
// too short.
bool IsInside(const std::u16string& path, const std::u16string& storage) {
    return path.size() > storage.size() && path[storage.size()] == u'\\' &&
           SameName(path.substr(0, storage.size()), storage);
}

}  // namespace

// Like rm and mv, runs its checks before the one library call that changes the file, and calls
// Close last: a Failure thrown earlier skips Close, so the session undoes the change.
void CommandMkdir(const Options& options) {
    CompoundSession session =
        CompoundSession::Open(options.file, Access::readWrite, options.choice);
    const std::u16string path = ElementPath(options.inner, "create");
    // The library accepts an existing storage silently; qx mkdir does not.
    if (KindOf(session.FileSystem(), path) != Kind::missing)
        throw Failure("create " + DisplayPath(path), qx::HR_ALREADY_EXISTS);
    // KindOf also answers missing when a parent storage is absent, so that case gets this far and
    // its outcome rests on the library's status.
    Check(session.FileSystem()->CreateDirectoryW(path.c_str(), nullptr),
          "create " + DisplayPath(path));
    session.Close();
}

void CommandRm(const Options& options) {
    CompoundSession session =
        CompoundSession::Open(options.file, Access::readWrite, options.choice);
    qx::IFileSystem* fs = session.FileSystem();
    const std::u16string path = ElementPath(options.inner, "remove");
    const std::string label = "remove " + DisplayPath(path);
    switch (KindOf(fs, path)) {
    case Kind::missing:
        throw Failure(label, qx::HR_FILE_NOT_FOUND);
    case Kind::stream:
        Check(fs->DeleteFileW(path.c_str()), label);
        break;
    case Kind::storage:
        // With -r the children are not even listed, and the call below receives the storage with
        // whatever it holds.
        if (!options.recursive && !Children(fs, path).empty())
            throw Failure(label + " (use -r)", HR_DIR_NOT_EMPTY);
        Check(fs->RemoveDirectoryW(path.c_str()), label);
        break;
    }
    session.Close();
}

void CommandMv(const Options& options) {
    CompoundSession session =
        CompoundSession::Open(options.file, Access::readWrite, options.choice);
    const std::u16string from = ElementPath(options.inner, "move");
    const std::u16string to = ElementPath(options.other, "move onto");
    const std::string label = "move " + DisplayPath(from) + " to " + DisplayPath(to);
    // The source is looked up first, so when it is missing and the target exists, "not found" is
    // what the user reads.
    if (KindOf(session.FileSystem(), from) == Kind::missing)
        throw Failure(label, qx::HR_FILE_NOT_FOUND);
    // A new name that differs only in letter case names the element itself:
    // the library renames it where it stands.
    if (!SameName(to, from) && KindOf(session.FileSystem(), to) != Kind::missing)
        throw Failure(label, qx::HR_ALREADY_EXISTS);
    // A storage moved below itself would leave the tree unreachable.
    if (IsInside(to, from)) throw Failure(label + " (inside itself)", qx::E_INVALIDARG);
    Check(session.FileSystem()->MoveFileW(from.c_str(), to.c_str()), label);
    session.Close();
}

}  // namespace qxtool
