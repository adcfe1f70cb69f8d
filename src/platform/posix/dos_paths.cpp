// POSIX implementation of RtlDosPathNameToNtPathName_U: a path as a Linux host
// writes it, or as a Windows program writes it, becomes a native name.
//
// Native names of this layer:
//   \??\unix\home\ann\a.txt   the POSIX path /home/ann/a.txt
//   \??\C:\work\a.txt         drive C:, mapped when the file is opened
//   \??\UNC\server\share\x    a UNC path (no such thing here: never found)
// '/' and '\' both separate; a relative path is resolved against the current
// directory; '.' and '..' components and repeated separators are folded away;
// a final separator is kept (it tells "a directory" to the calls).
//
// Differences from Windows, on purpose: trailing dots and spaces are kept (they
// are part of Linux names); "C:name" counts from the root of C:, as no current
// directory per drive exists; a Linux name containing '\' cannot be named.
#include <string.h>

#include "platform/nt.h"
#include "platform/posix/layer_heap.h"
#include "platform/posix/syscalls.h"
#include "platform/posix/text_codec.h"

namespace {

constexpr char16_t PREFIX[] = u"\\??\\";
constexpr char16_t UNIX_ROOT[] = u"\\??\\unix\\";
constexpr char16_t UNC_ROOT[] = u"\\??\\UNC\\";
constexpr size_t MAX_NAME_UNITS = 0xFFFE / 2 - 1;  // a UNICODE_STRING counts 16-bit bytes

bool IsSeparator(char16_t unit) {
    return unit == u'\\' || unit == u'/';
}

bool IsDriveLetter(char16_t unit) {
    return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z');
}

// The native name under construction; `rootLength` units are never folded away.
class NameBuilder {
public:
    ~NameBuilder() { qx::posix::LayerFree(units_); }

    [[nodiscard]] bool Reserve(size_t units) {
        units_ = static_cast<char16_t*>(qx::posix::LayerAllocate((units + 1) * sizeof(char16_t)));
        capacity_ = units;
        return units_ != nullptr;
    }
    void Append(const char16_t* text, size_t units) {
        for (size_t i = 0; i < units && length_ < capacity_; ++i) units_[length_++] = text[i];
    }
    void Append(const char16_t* text) { Append(text, nt::QxWcsLen(text)); }
    void MarkRoot() { rootLength_ = length_; }

    // Adds the components of `text`, folding '.' and '..'.
    void AppendComponents(const char16_t* text, size_t units) {
        size_t i = 0;
        while (i < units) {
            while (i < units && IsSeparator(text[i])) ++i;
            const size_t start = i;
            while (i < units && !IsSeparator(text[i])) ++i;
            AppendComponent(text + start, i - start);
        }
    }
    void AppendSeparatorIfMissing() {
        if (length_ == 0 || units_[length_ - 1] != u'\\') Append(u"\\", 1);
    }
    bool Overflowed() const { return length_ >= capacity_ || length_ > MAX_NAME_UNITS; }

    char16_t* Detach(size_t* units) {
        units_[length_] = 0;
        *units = length_;
        char16_t* detached = units_;
        units_ = nullptr;
        return detached;
    }

private:
    void AppendComponent(const char16_t* name, size_t units) {
        if (units == 0 || (units == 1 && name[0] == u'.')) return;
        if (units == 2 && name[0] == u'.' && name[1] == u'.') {
            RemoveLastComponent();
            return;
        }
        AppendSeparatorIfMissing();
        Append(name, units);
    }
    // With the separator before it: "a\\b\\.." is "a", as "a\\b\\." is "a\\b",
    // and only a final separator of the path's own says "a directory".
    void RemoveLastComponent() {
        if (length_ <= rootLength_) return;
        if (units_[length_ - 1] == u'\\') --length_;
        while (length_ > rootLength_ && units_[length_ - 1] != u'\\') --length_;
        if (length_ > rootLength_) --length_;
    }

    char16_t* units_ = nullptr;
    size_t length_ = 0;
    size_t capacity_ = 0;
    size_t rootLength_ = 0;
};

// The current directory as UTF-16; null when it cannot be read.
char16_t* CurrentDirectory(size_t* units) {
    char bytes[4096];
    if (!qx::posix::Syscalls().getcwd(bytes, sizeof(bytes))) return nullptr;
    const size_t length = strlen(bytes);
    const size_t needed = qx::posix::Utf8ToUtf16(nullptr, 0, bytes, length, false);
    char16_t* text = static_cast<char16_t*>(qx::posix::LayerAllocate((needed + 1) * 2));
    if (!text) return nullptr;
    *units = qx::posix::Utf8ToUtf16(text, needed, bytes, length, false);
    return text;
}

bool BuildNativeName(const char16_t* dos, size_t units, NameBuilder& name) {
    const bool twoSeparators = units >= 2 && IsSeparator(dos[0]) && IsSeparator(dos[1]);
    if (twoSeparators && units >= 4 && (dos[2] == u'?' || dos[2] == u'.') && IsSeparator(dos[3])) {
        // \\?\ and \\.\ name native objects directly.
        if (!name.Reserve(units + 8)) return false;
        name.Append(PREFIX);
        name.Append(dos + 4, units - 4);
        return true;
    }
    char16_t* cwd = nullptr;
    size_t cwdUnits = 0;
    const bool drive = units >= 2 && IsDriveLetter(dos[0]) && dos[1] == u':';
    const bool rooted = !drive && units >= 1 && IsSeparator(dos[0]);
    if (!drive && !rooted) {
        cwd = CurrentDirectory(&cwdUnits);
        if (!cwd) return false;
    }
    const bool reserved = name.Reserve(units + cwdUnits + 16);
    if (reserved) {
        if (twoSeparators) {
            name.Append(UNC_ROOT);
            name.MarkRoot();
            name.AppendComponents(dos + 2, units - 2);
        } else if (drive) {
            name.Append(PREFIX);
            name.Append(dos, 2);
            name.Append(u"\\", 1);
            name.MarkRoot();
            name.AppendComponents(dos + 2, units - 2);
        } else {
            name.Append(UNIX_ROOT);
            name.MarkRoot();
            name.AppendComponents(cwd, cwdUnits);
            name.AppendComponents(dos, units);
        }
        // A bare drive names its root; a colon further on is part of a name
        // ("C:a:"), which a final separator would make a directory.
        if (IsSeparator(dos[units - 1]) || (drive && units == 2)) name.AppendSeparatorIfMissing();
    }
    qx::posix::LayerFree(cwd);
    return reserved;
}

}  // namespace

namespace nt {

BOOLEAN NTAPI RtlDosPathNameToNtPathName_U(const char16_t* dosName, UNICODE_STRING* ntName,
                                           char16_t** filePart, void* relativeName) {
    if (filePart) *filePart = nullptr;
    if (relativeName) memset(relativeName, 0, 4 * sizeof(void*));
    if (!dosName || !ntName) return 0;
    const size_t units = QxWcsLen(dosName);
    if (units == 0 || units > MAX_NAME_UNITS) return 0;
    NameBuilder name;
    if (!BuildNativeName(dosName, units, name) || name.Overflowed()) return 0;
    size_t length = 0;
    ntName->Buffer = name.Detach(&length);
    ntName->Length = static_cast<uint16_t>(length * 2);
    ntName->MaximumLength = static_cast<uint16_t>(length * 2 + 2);
    if (filePart) {
        char16_t* last = QxWcsRChr(ntName->Buffer, u'\\');
        if (last && last[1]) *filePart = last + 1;
    }
    return 1;
}

}  // namespace nt
