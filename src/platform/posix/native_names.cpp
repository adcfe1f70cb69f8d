// POSIX side of native names: \??\unix\a\b is /a/b; \??\X:\a is the directory
// named by the environment variable QX_DRIVE_X (for example QX_DRIVE_C=/srv/c)
// followed by a; a drive without that variable, and any UNC name, is not found.
//
// Case-insensitive lookup (OBJ_CASE_INSENSITIVE) costs nothing when the path
// exists as written; otherwise each component that does not exist is looked up
// in its directory ignoring case, the smallest matching name (bytewise) winning
// when several differ only in case, so the answer does not depend on the order
// the directory lists them in. Differences from Windows, on purpose: drives are
// mapped per process by the environment, not by a device namespace.
#include "platform/posix/native_names.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "platform/posix/layer_heap.h"
#include "platform/posix/syscalls.h"
#include "platform/posix/text_codec.h"
#include "platform/posix/upcase.h"

namespace qx::posix {

namespace {

constexpr size_t NAME_UNITS = 512;  // a Linux name is at most 255 bytes

// A NUL-terminated byte string on the layer heap that grows as it is appended to.
class PathText {
public:
    ~PathText() { LayerFree(bytes_); }
    [[nodiscard]] bool Append(const char* text, size_t length) {
        if (!Reserve(length_ + length + 1)) return false;
        memcpy(bytes_ + length_, text, length);
        length_ += length;
        bytes_[length_] = 0;
        return true;
    }
    void Truncate(size_t length) {
        length_ = length;
        if (bytes_) bytes_[length_] = 0;
    }
    const char* Text() const { return bytes_ ? bytes_ : ""; }
    size_t Length() const { return length_; }
    char* Detach() {
        char* bytes = bytes_;
        bytes_ = nullptr;
        return bytes;
    }

private:
    [[nodiscard]] bool Reserve(size_t bytes) {
        return LayerGrowArray(&bytes_, &capacity_, bytes, length_);
    }
    char* bytes_ = nullptr;
    size_t length_ = 0, capacity_ = 0;
};

bool StartsWith(const char16_t* units, size_t count, const char16_t* prefix) {
    const size_t length = nt::QxWcsLen(prefix);
    if (count < length) return false;
    for (size_t i = 0; i < length; ++i)
        if (units[i] != prefix[i]) return false;
    return true;
}

bool StartsWithIgnoringCase(const char16_t* units, size_t count, const char16_t* prefix) {
    const size_t length = nt::QxWcsLen(prefix);
    return count >= length && EqualIgnoringCase(units, length, prefix, length);
}

// Where the native name's root is on this machine: "/" or a mapped drive.
nt::NTSTATUS AppendRoot(const char16_t* units, size_t count, PathText& out, size_t* consumed) {
    if (!StartsWith(units, count, u"\\??\\")) return nt::STATUS_OBJECT_PATH_SYNTAX_BAD;
    units += 4, count -= 4;
    if (StartsWithIgnoringCase(units, count, u"unix") && (count == 4 || units[4] == u'\\')) {
        *consumed = 4 + (count > 4 ? 5 : 4);
        return out.Append("/", 1) ? nt::STATUS_SUCCESS : nt::STATUS_NO_MEMORY;
    }
    const bool drive =
        count >= 2 && units[1] == u':' && (count == 2 || units[2] == u'\\') &&
        ((units[0] >= u'A' && units[0] <= u'Z') || (units[0] >= u'a' && units[0] <= u'z'));
    if (!drive) return nt::STATUS_OBJECT_PATH_NOT_FOUND;
    char variable[] = "QX_DRIVE_?";
    variable[9] = static_cast<char>(nt::QxTowUpper(units[0]));
    const char* directory = Syscalls().getenv(variable);
    if (!directory || directory[0] != '/') return nt::STATUS_OBJECT_PATH_NOT_FOUND;
    size_t length = strlen(directory);
    while (length > 1 && directory[length - 1] == '/') --length;
    if (!out.Append(directory, length)) return nt::STATUS_NO_MEMORY;
    if (length > 1 && !out.Append("/", 1)) return nt::STATUS_NO_MEMORY;
    *consumed = 4 + (count > 2 ? 3 : 2);
    return nt::STATUS_SUCCESS;
}

bool IsDotName(const char16_t* name, size_t units) {
    return (units == 1 && name[0] == u'.') || (units == 2 && name[0] == u'.' && name[1] == u'.');
}

bool Exists(const char* path) {
    struct stat info;
    return Syscalls().lstat(path, &info) == 0;
}

// A quick refusal for the common case of an ASCII entry: it can only equal
// `name` ignoring case with as many units, each the same letter in either case
// (a non-ASCII unit may fold onto an ASCII letter, so only ASCII is judged here).
bool CouldEqual(const char* entry, size_t bytes, const char16_t* name, size_t units) {
    for (size_t i = 0; i < bytes; ++i)
        if (static_cast<unsigned char>(entry[i]) >= 0x80) return true;
    if (bytes != units) return false;
    for (size_t i = 0; i < bytes; ++i) {
        const char16_t a = static_cast<unsigned char>(entry[i]), b = name[i];
        if (a == b) continue;
        if (b >= 0x80) return true;  // a non-ASCII unit of the name: let the full compare judge
        const char16_t upperA = (a >= 'a' && a <= 'z') ? a - 32 : a;
        const char16_t upperB = (b >= 'a' && b <= 'z') ? b - 32 : b;
        if (upperA != upperB) return false;
    }
    return true;
}

// Finds in `directory` the entry equal to `name` ignoring case; copies it into
// `found` (NUL-terminated). False when there is none or the directory cannot be read.
bool FindIgnoringCase(const char* directory, const char16_t* name, size_t units, char* found,
                      size_t capacity) {
    DIR* listing = Syscalls().opendir(directory[0] ? directory : "/");
    if (!listing) return false;
    bool any = false;
    while (struct dirent* entry = Syscalls().readdir(listing)) {
        const size_t bytes = strlen(entry->d_name);
        if (!CouldEqual(entry->d_name, bytes, name, units)) continue;
        char16_t candidate[NAME_UNITS];
        const size_t length = Utf8ToUtf16(candidate, NAME_UNITS, entry->d_name, bytes, false);
        if (!EqualIgnoringCase(candidate, length, name, units) || bytes >= capacity) continue;
        if (!any || strcmp(entry->d_name, found) < 0) memcpy(found, entry->d_name, bytes + 1);
        any = true;
    }
    Syscalls().closedir(listing);
    return any;
}

// Appends one component (UTF-16) to `out`, as written or as the directory has it.
nt::NTSTATUS AppendComponent(const char16_t* name, size_t units, bool caseInsensitive, bool lookUp,
                             PathText& out) {
    if (units == 0 || IsDotName(name, units)) return nt::STATUS_OBJECT_NAME_INVALID;
    for (size_t i = 0; i < units; ++i)
        if (name[i] == 0 || name[i] == u'/') return nt::STATUS_OBJECT_NAME_INVALID;
    const size_t bytes = Utf16ToUtf8(nullptr, 0, name, units, false);
    if (bytes == CONVERSION_FAILED) return nt::STATUS_OBJECT_NAME_INVALID;
    const size_t directoryLength = out.Length();
    char* written = static_cast<char*>(LayerAllocate(bytes + 1));
    if (!written) return nt::STATUS_NO_MEMORY;
    Utf16ToUtf8(written, bytes, name, units, false);
    bool appended = out.Append(written, bytes);
    LayerFree(written);
    if (!appended) return nt::STATUS_NO_MEMORY;
    if (!caseInsensitive || !lookUp || Exists(out.Text())) return nt::STATUS_SUCCESS;
    char found[NAME_UNITS];
    out.Truncate(directoryLength);
    char directory[4096];
    const size_t copy =
        directoryLength < sizeof(directory) ? directoryLength : sizeof(directory) - 1;
    memcpy(directory, out.Text(), copy);
    directory[copy] = 0;
    if (copy > 1) directory[copy - 1] = 0;  // without its final '/'
    if (FindIgnoringCase(directory, name, units, found, sizeof(found)))
        appended = out.Append(found, strlen(found));
    else {
        written = static_cast<char*>(LayerAllocate(bytes + 1));
        if (!written) return nt::STATUS_NO_MEMORY;
        Utf16ToUtf8(written, bytes, name, units, false);
        appended = out.Append(written, bytes);
        LayerFree(written);
    }
    return appended ? nt::STATUS_SUCCESS : nt::STATUS_NO_MEMORY;
}

}  // namespace

nt::NTSTATUS PosixPathFromNtName(const nt::UNICODE_STRING* name, bool caseInsensitive,
                                 PosixPath* path) {
    if (!name || !name->Buffer) return nt::STATUS_OBJECT_NAME_INVALID;
    const char16_t* units = name->Buffer;
    size_t count = name->Length / 2;
    PathText out;
    size_t consumed = 0;
    const nt::NTSTATUS rooted = AppendRoot(units, count, out, &consumed);
    if (!nt::NtSuccess(rooted)) return rooted;
    if (consumed > count) consumed = count;
    units += consumed, count -= consumed;
    const bool trailing = count > 0 && units[count - 1] == u'\\';
    if (trailing) --count;
    // The whole path first: when it exists as written no directory is read.
    bool lookUp = false;
    const size_t rootLength = out.Length();
    for (int pass = 0; pass < 2; ++pass) {
        size_t i = 0;
        while (i < count) {
            size_t end = i;
            while (end < count && units[end] != u'\\') ++end;
            if (i > 0 && !out.Append("/", 1)) return nt::STATUS_NO_MEMORY;
            const nt::NTSTATUS status =
                AppendComponent(units + i, end - i, caseInsensitive, lookUp, out);
            if (!nt::NtSuccess(status)) return status;
            i = end + 1;
            if (end == count) break;
            if (i == count) return nt::STATUS_OBJECT_NAME_INVALID;  // an empty last component
        }
        if (!caseInsensitive || lookUp || Exists(out.Text())) break;
        lookUp = true;
        out.Truncate(rootLength);
    }
    path->length = out.Length();
    path->trailingSeparator = trailing;
    path->text = out.Detach();  // never null: the root is always there
    return nt::STATUS_SUCCESS;
}

void FreePosixPath(PosixPath* path) {
    LayerFree(path->text);
    path->text = nullptr;
    path->length = 0;
}

bool ParentOf(const char* path, char* directory, size_t capacity) {
    const char* slash = strrchr(path, '/');
    if (!slash) return false;
    size_t length = static_cast<size_t>(slash - path);
    if (length == 0) length = 1;  // the parent of /x is /
    if (length >= capacity) return false;
    memcpy(directory, path, length);
    directory[length] = 0;
    return true;
}

nt::NTSTATUS MissingNameStatus(const PosixPath& path) {
    char directory[4096];
    struct stat info;
    if (ParentOf(path.text, directory, sizeof(directory)) &&
        Syscalls().stat(directory, &info) == 0 && S_ISDIR(info.st_mode))
        return nt::STATUS_OBJECT_NAME_NOT_FOUND;
    return nt::STATUS_OBJECT_PATH_NOT_FOUND;
}

}  // namespace qx::posix
