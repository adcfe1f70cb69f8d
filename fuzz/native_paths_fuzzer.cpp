// Drives the POSIX layer's names and wildcards with its input, three fields
// split at a zero byte: a path, a name and an expression. Each byte below 0x80
// is that character; the bytes above pick characters that test case folding,
// surrogates and embedded NULs. Every answer is held to a simple model written
// here:
//   - the path as a program writes it becomes the native name the model folds
//     ('.' and '..' resolved, never above the root, separators collapsed);
//   - that native name, and the path taken as a native name itself, becomes
//     a POSIX path under its root (/ or the drive's directory) with one
//     component per native component and none that is empty, '.' or '..', or
//     is refused with the status the model expects; on the drives mapped to
//     a scratch tree the case-insensitive lookup may only swap a component
//     for an entry equal to it ignoring case;
//   - the path's bytes as a multi-byte string survive the round trip to UTF-16;
//   - both wildcard matchers (directory queries, compound finds) agree with a
//     plain recursive matcher of the same rules on the name and expression;
//   - the layer heap holds as many blocks afterwards as before.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "compound/element_operations.h"
#include "platform/nt.h"
#include "platform/posix/heap_testing.h"
#include "platform/posix/layer_heap.h"
#include "platform/posix/name_expression.h"
#include "platform/posix/native_names.h"
#include "platform/posix/text_codec.h"
#include "platform/posix/upcase.h"

using namespace qx;
using namespace qx::posix;

namespace {

// Longer paths only repeat what these lengths already reach; the matchers'
// model is quadratic in the lengths.
constexpr size_t MAX_PATH_UNITS = 600;
constexpr size_t MAX_MATCH_UNITS = 48;

// What the bytes 0x80..0xFF stand for (the byte's low four bits).
const char16_t SPECIAL[16] = {
    0x0000,          // an embedded NUL, which a counted native name can hold
    0x00E9, 0x00C9,  // e acute in both cases
    0x0130, 0x0131,  // dotted capital I, dotless small i
    0x017F,          // long s, which folds onto no ASCII letter here
    0x212A,          // Kelvin sign
    0xDC80, 0xDCFF,  // the lone surrogates that carry bytes that are not UTF-8
    0xD800, 0xDFFF,  // lone surrogates with no UTF-8 form
    0xFF0E,          // full-width full stop
    0x00DF, 0x1E9E,  // sharp s in both cases
    0xD83D,          // the first half of a pair (the next unit below completes it)
    0xDE00,
};

struct Fields {
    std::u16string path, name, expression;
    std::string pathBytes;  // the path's field as it came
};

Fields Decode(const uint8_t* data, size_t size) {
    Fields fields;
    std::u16string* into[3] = {&fields.path, &fields.name, &fields.expression};
    const size_t limits[3] = {MAX_PATH_UNITS, MAX_MATCH_UNITS, MAX_MATCH_UNITS};
    size_t field = 0;
    for (size_t i = 0; i < size && field < 3; ++i) {
        if (data[i] == 0) {
            ++field;
            continue;
        }
        if (into[field]->size() >= limits[field]) continue;
        if (field == 0) fields.pathBytes.push_back(static_cast<char>(data[i]));
        into[field]->push_back(data[i] < 0x80 ? data[i] : SPECIAL[data[i] & 15]);
    }
    return fields;
}

[[noreturn]] void Fault(const char* what) {
    fprintf(stderr, "native_paths: %s\n", what);
    abort();
}

// Prints both sides of a mismatch, units beyond ASCII as \uXXXX.
[[noreturn]] void Fault(const char* what, const std::u16string& got, const std::u16string& wanted) {
    for (const std::u16string* text : {&got, &wanted}) {
        fprintf(stderr, text == &got ? "got:    " : "wanted: ");
        for (char16_t unit : *text)
            fprintf(stderr, unit >= 0x20 && unit < 0x7F ? "%c" : "\\u%04X", unit);
        fprintf(stderr, "\n");
    }
    Fault(what);
}

bool IsSeparator(char16_t unit) {
    return unit == u'\\' || unit == u'/';
}

bool IsLetter(char16_t unit) {
    return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z');
}

// ---- the native name of a program's path ----

// Folds the components of `text` onto `components`.
void FoldOnto(std::vector<std::u16string>& components, const std::u16string& text) {
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && IsSeparator(text[i])) ++i;
        const size_t start = i;
        while (i < text.size() && !IsSeparator(text[i])) ++i;
        const std::u16string component = text.substr(start, i - start);
        if (component.empty() || component == u".") continue;
        if (component == u"..") {
            if (!components.empty()) components.pop_back();
            continue;
        }
        components.push_back(component);
    }
}

std::u16string CurrentDirectory() {
    char bytes[4096];
    if (!getcwd(bytes, sizeof(bytes))) Fault("no current directory");
    std::u16string units(strlen(bytes) * 2 + 1, u'\0');
    units.resize(Utf8ToUtf16(units.data(), units.size(), bytes, strlen(bytes), false));
    return units;
}

std::u16string ExpectedNativeName(const std::u16string& dos) {
    const size_t n = dos.size();
    const bool two = n >= 2 && IsSeparator(dos[0]) && IsSeparator(dos[1]);
    if (two && n >= 4 && (dos[2] == u'?' || dos[2] == u'.') && IsSeparator(dos[3]))
        return u"\\??\\" + dos.substr(4);
    const bool drive = n >= 2 && IsLetter(dos[0]) && dos[1] == u':';
    std::u16string root;
    std::vector<std::u16string> components;
    if (two) {
        root = u"\\??\\UNC\\";
        FoldOnto(components, dos.substr(2));
    } else if (drive) {
        root = u"\\??\\" + dos.substr(0, 2) + u"\\";
        FoldOnto(components, dos.substr(2));
    } else {
        root = u"\\??\\unix\\";
        if (!IsSeparator(dos[0])) FoldOnto(components, CurrentDirectory());
        FoldOnto(components, dos);
    }
    std::u16string name = root;
    for (size_t k = 0; k < components.size(); ++k) name += (k ? u"\\" : u"") + components[k];
    // A final separator says "a directory"; a bare drive names its root.
    if ((IsSeparator(dos[n - 1]) || (drive && n == 2)) && name.back() != u'\\') name += u'\\';
    return name;
}

void CheckNativeName(const std::u16string& dos) {
    nt::UNICODE_STRING native{};
    const bool converted = nt::RtlDosPathNameToNtPathName_U(dos.c_str(), &native, nullptr, nullptr);
    const size_t units = nt::QxWcsLen(dos.c_str());  // an embedded NUL ends the path
    if (units == 0) {
        if (converted) Fault("an empty path has a native name");
        return;
    }
    if (!converted) Fault("a path has no native name");
    const std::u16string got(native.Buffer, native.Length / 2);
    const bool terminated =
        native.Buffer[native.Length / 2] == 0 && native.MaximumLength == native.Length + 2;
    nt::RtlFreeUnicodeString(&native);
    if (!terminated) Fault("a native name is not terminated where its length says");
    const std::u16string wanted = ExpectedNativeName(dos.substr(0, units));
    if (got != wanted) Fault("a native name folds differently", got, wanted);
}

// ---- the POSIX path of a native name ----

// The drives the harness maps, and where.
std::string scratch;  // a tree with names that differ only in case

struct Drive {
    char letter;
    const char* mapping;  // null: the scratch tree, with this suffix
    const char* suffix;
};
const Drive DRIVES[] = {
    {'Q', nullptr, ""},
    {'T', nullptr, "//"},  // trailing slashes are not part of the root
    {'S', "/", nullptr},
    {'R', "relative/path", nullptr},  // not absolute: never a root
};

// UTF-8 with the surrogates U+DC80..U+DCFF as the bytes they carry; false for
// any other lone surrogate.
bool EncodeUtf8(const std::u16string& units, std::string& bytes) {
    for (size_t i = 0; i < units.size(); ++i) {
        uint32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        } else if (c >= 0xDC80 && c <= 0xDCFF) {
            bytes.push_back(static_cast<char>(c - 0xDC00));
            continue;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            return false;
        }
        if (c < 0x80) {
            bytes.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            bytes.push_back(static_cast<char>(0xC0 | c >> 6));
            bytes.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            bytes.push_back(static_cast<char>(0xE0 | c >> 12));
            bytes.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            bytes.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            bytes.push_back(static_cast<char>(0xF0 | c >> 18));
            bytes.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
            bytes.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            bytes.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return true;
}

struct ExpectedPath {
    nt::NTSTATUS status = nt::STATUS_SUCCESS;
    std::string root;                     // "/" or the drive's directory with its final '/'
    std::vector<std::u16string> names;    // the native components
    std::vector<std::string> components;  // as written, in UTF-8
    bool trailing = false;
    bool scratchDrive = false;
};

bool StartsIgnoringCase(const std::u16string& text, const std::u16string& prefix) {
    return text.size() >= prefix.size() &&
           EqualIgnoringCase(text.data(), prefix.size(), prefix.data(), prefix.size());
}

ExpectedPath ExpectedPosixPath(const std::u16string& native) {
    ExpectedPath expected;
    if (native.compare(0, 4, u"\\??\\") != 0 || native.size() < 4) {
        expected.status = nt::STATUS_OBJECT_PATH_SYNTAX_BAD;
        return expected;
    }
    std::u16string rest = native.substr(4);
    if (StartsIgnoringCase(rest, u"unix") && (rest.size() == 4 || rest[4] == u'\\')) {
        expected.root = "/";
        rest.erase(0, rest.size() > 4 ? 5 : 4);
    } else if (rest.size() >= 2 && IsLetter(rest[0]) && rest[1] == u':' &&
               (rest.size() == 2 || rest[2] == u'\\')) {
        const char letter = static_cast<char>(rest[0] & ~0x20);
        const Drive* drive = nullptr;
        for (const Drive& d : DRIVES)
            if (d.letter == letter) drive = &d;
        if (!drive || (drive->mapping && drive->mapping[0] != '/')) {
            expected.status = nt::STATUS_OBJECT_PATH_NOT_FOUND;
            return expected;
        }
        expected.root = drive->mapping ? drive->mapping : scratch;
        if (expected.root != "/") expected.root += '/';
        expected.scratchDrive = !drive->mapping;
        rest.erase(0, rest.size() > 2 ? 3 : 2);
    } else {
        expected.status = nt::STATUS_OBJECT_PATH_NOT_FOUND;
        return expected;
    }
    expected.trailing = !rest.empty() && rest.back() == u'\\';
    if (expected.trailing) rest.pop_back();
    if (rest.empty()) return expected;
    for (size_t i = 0;;) {
        size_t end = rest.find(u'\\', i);
        if (end == std::u16string::npos) end = rest.size();
        const std::u16string name = rest.substr(i, end - i);
        std::string bytes;
        const bool invalid = name.empty() || name == u"." || name == u".." ||
                             name.find(u'\0') != std::u16string::npos ||
                             name.find(u'/') != std::u16string::npos || !EncodeUtf8(name, bytes);
        if (invalid) {
            expected.status = nt::STATUS_OBJECT_NAME_INVALID;
            return expected;
        }
        expected.names.push_back(name);
        expected.components.push_back(bytes);
        if (end == rest.size()) break;
        i = end + 1;
    }
    return expected;
}

bool Exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

void CheckPosixPath(const std::u16string& native) {
    const ExpectedPath expected = ExpectedPosixPath(native);
    if (native.size() > 0x7FFF) return;  // a counted name holds no more
    nt::UNICODE_STRING name{static_cast<uint16_t>(native.size() * 2),
                            static_cast<uint16_t>(native.size() * 2),
                            const_cast<char16_t*>(native.data())};
    // Case-insensitive lookups read directories: only the scratch tree's.
    for (int caseInsensitive = 0; caseInsensitive <= (expected.scratchDrive ? 1 : 0);
         ++caseInsensitive) {
        PosixPath path{};
        const nt::NTSTATUS status = PosixPathFromNtName(&name, caseInsensitive, &path);
        if (status != expected.status) Fault("a native name converts with another status");
        if (!nt::NtSuccess(status)) continue;
        const std::string got(path.text, path.length);
        const bool trailing = path.trailingSeparator;
        FreePosixPath(&path);
        if (got.size() != strlen(got.c_str())) Fault("a POSIX path holds a NUL");
        if (trailing != expected.trailing) Fault("a final separator is lost");
        std::string written = expected.root;
        for (size_t k = 0; k < expected.components.size(); ++k)
            written += (k ? "/" : "") + expected.components[k];
        if (!caseInsensitive) {
            if (got != written) Fault("a native name converts to another POSIX path");
            continue;
        }
        if (Exists(written) && got != written) Fault("a path that exists is not kept as written");
        // Each component as written or an entry equal to it ignoring case,
        // below the same root: never one more or fewer, never a '.' or '..'.
        if (got.compare(0, expected.root.size(), expected.root) != 0)
            Fault("a case-insensitive lookup leaves its root");
        size_t at = expected.root.size();
        for (size_t k = 0; k < expected.names.size(); ++k) {
            const size_t end = k + 1 < expected.names.size() ? got.find('/', at) : got.size();
            if (end == std::string::npos || end == at) Fault("a lookup loses a component");
            const std::string component = got.substr(at, end - at);
            if (component == "." || component == "..") Fault("a lookup names a parent");
            if (component != expected.components[k]) {
                std::u16string units(component.size() + 1, u'\0');
                units.resize(Utf8ToUtf16(units.data(), units.size(), component.data(),
                                         component.size(), false));
                const std::u16string& wanted = expected.names[k];
                if (!EqualIgnoringCase(units.data(), units.size(), wanted.data(), wanted.size()))
                    Fault("a lookup swaps a component for one not equal ignoring case");
                if (!Exists(got.substr(0, end))) Fault("a lookup swaps in a missing entry");
            }
            at = end + 1;
        }
        if (at < got.size()) Fault("a lookup adds a component");
    }
}

// ---- multi-byte strings ----

void CheckMultiByte(const std::string& bytes) {
    nt::ANSI_STRING ansi;
    nt::RtlInitAnsiString(&ansi, bytes.c_str());
    nt::UNICODE_STRING wide{};
    if (!nt::NtSuccess(nt::RtlAnsiStringToUnicodeString(&wide, &ansi, 1)))
        Fault("a short multi-byte string does not convert");
    const size_t units = wide.Length / 2;
    if (wide.Buffer[units] != 0) Fault("a converted string is not terminated");
    std::vector<char> back(bytes.size() + 1, 'x');
    nt::ULONG written = 0;
    if (!nt::NtSuccess(nt::RtlUnicodeToMultiByteN(back.data(), static_cast<nt::ULONG>(back.size()),
                                                  &written, wide.Buffer, wide.Length)))
        Fault("converted text does not convert back");
    if (std::string(back.data(), written) != bytes)
        Fault("a multi-byte string changes on a round trip");
    // Into less room: a prefix, never a part of a character.
    if (written > 0) {
        const nt::ULONG room = written / 2;
        std::vector<char> part(room ? room : 1);
        nt::ULONG partial = 0;
        if (!nt::NtSuccess(nt::RtlUnicodeToMultiByteN(part.data(), room, &partial, wide.Buffer,
                                                      wide.Length)) ||
            partial > room || memcmp(part.data(), bytes.data(), partial) != 0)
            Fault("a conversion into less room is not a prefix");
    }
    std::vector<char16_t> again(units ? units : 1);
    nt::ULONG againBytes = 0;
    nt::RtlMultiByteToUnicodeN(again.data(), static_cast<nt::ULONG>(units * 2), &againBytes,
                               bytes.data(), static_cast<nt::ULONG>(bytes.size()));
    if (againBytes != units * 2 || memcmp(again.data(), wide.Buffer, againBytes) != 0)
        Fault("the two conversions to UTF-16 differ");
    nt::RtlFreeUnicodeString(&wide);
}

// ---- wildcards ----

bool SameIgnoringCase(char16_t a, char16_t b) {
    return a == b || nt::QxTowUpper(a) == nt::QxTowUpper(b);
}

// A matcher stated as rules on (name position, pattern position), each
// answer remembered: `Rules::Decide` says whether the rest matches.
template <class Rules>
class Model {
public:
    Model(const std::u16string& name, const std::u16string& pattern)
        : name_(name), pattern_(pattern), memo_((name.size() + 1) * (pattern.size() + 1), -1) {}
    bool Matches(size_t i = 0, size_t p = 0) {
        signed char& known = memo_[i * (pattern_.size() + 1) + p];
        if (known < 0) known = static_cast<Rules*>(this)->Decide(i, p);
        return known;
    }

protected:
    const std::u16string& name_;
    const std::u16string& pattern_;

private:
    std::vector<signed char> memo_;
};

// The directory queries' rules.
class ExpressionModel : public Model<ExpressionModel> {
public:
    ExpressionModel(const std::u16string& name, const std::u16string& expression)
        : Model(name, expression), lastDot_(name.rfind(u'.')) {}
    bool Decide(size_t i, size_t p) {
        const bool end = i == name_.size();
        if (p == pattern_.size()) return end;
        const char16_t c = end ? 0 : name_[i];
        switch (pattern_[p]) {
        case u'*':
            return Matches(i, p + 1) || (!end && Matches(i + 1, p));
        case u'<':  // any run that does not take the name's last '.'
            return Matches(i, p + 1) || (!end && i != lastDot_ && Matches(i + 1, p));
        case u'?':
            return !end && Matches(i + 1, p + 1);
        case u'>':  // one character that is not a '.', or nothing before a '.' or the end
            return (!end && c != u'.' && Matches(i + 1, p + 1)) ||
                   ((end || c == u'.') && Matches(i, p + 1));
        case u'"':  // a '.', or nothing at the end
            return (!end && c == u'.' && Matches(i + 1, p + 1)) || (end && Matches(i, p + 1));
        default:
            return !end && SameIgnoringCase(pattern_[p], c) && Matches(i + 1, p + 1);
        }
    }

private:
    size_t lastDot_;  // npos when the name has none
};

// The compound finds' rules: '*', '?', a backslash makes the next literal
// (a final one ends the pattern).
class PatternModel : public Model<PatternModel> {
public:
    using Model::Model;
    bool Decide(size_t i, size_t p) {
        const bool end = i == name_.size();
        if (p == pattern_.size() || (p + 1 == pattern_.size() && pattern_[p] == u'\\')) return end;
        if (pattern_[p] == u'*') return Matches(i, p + 1) || (!end && Matches(i + 1, p));
        if (end) return false;
        if (pattern_[p] == u'?') return Matches(i + 1, p + 1);
        const size_t width = pattern_[p] == u'\\' ? 2 : 1;
        return SameIgnoringCase(pattern_[p + width - 1], name_[i]) && Matches(i + 1, p + width);
    }
};

void CheckMatchers(const std::u16string& name, const std::u16string& expression) {
    // Exactly the room the matcher asks for, so a step past it is seen.
    bool* scratchPositions = new bool[expression.size() + 1];
    const bool matched = NameMatchesExpression(name.data(), name.size(), expression.data(),
                                               expression.size(), scratchPositions);
    delete[] scratchPositions;
    if (matched != ExpressionModel(name, expression).Matches())
        Fault("a directory query's expression matches otherwise than its rules");
    const bool found =
        MatchPattern(name.data(), static_cast<uint32_t>(name.size()), expression.data(),
                     static_cast<uint32_t>(expression.size())) == 0;
    if (found != PatternModel(name, expression).Matches())
        Fault("a find pattern matches otherwise than its rules");
}

void RemoveScratch() {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char folder[] = "/tmp/qx_native_paths.XXXXXX";
    if (!mkdtemp(folder)) return 1;
    scratch = folder;
    atexit(RemoveScratch);
    // Names that differ only in case (the smallest one bytewise wins), one
    // that is not UTF-8, one with non-ASCII letters, and one that a
    // non-ASCII letter folds onto (long s upper-cases to S).
    for (const char* entry :
         {"/Ab", "/aB", "/Ab/Cd", "/Ab/x.y.", "/\xc3\xa9t\xc3\xa9", "/\xff", "/Sx"})
        if (mkdir((scratch + entry).c_str(), 0700) != 0) return 1;
    for (const Drive& drive : DRIVES) {
        const std::string variable = std::string("QX_DRIVE_") + drive.letter;
        const std::string mapping = drive.mapping ? drive.mapping : scratch + drive.suffix;
        setenv(variable.c_str(), mapping.c_str(), 1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t blocksBefore = HeapLiveCounts(LayerHeap()).liveBlocks;
    const Fields fields = Decode(data, size);
    CheckNativeName(fields.path);
    CheckPosixPath(fields.path);
    nt::UNICODE_STRING native{};
    if (nt::RtlDosPathNameToNtPathName_U(fields.path.c_str(), &native, nullptr, nullptr)) {
        const std::u16string converted(native.Buffer, native.Length / 2);
        nt::RtlFreeUnicodeString(&native);
        CheckPosixPath(converted);
    }
    CheckMultiByte(fields.pathBytes);
    CheckMatchers(fields.name, fields.expression);
    if (HeapLiveCounts(LayerHeap()).liveBlocks != blocksBefore) Fault("a layer heap block leaked");
    return 0;
}
