/*
 * Converts between the UTF-8 that qx reads and prints and the library's UTF-16, and builds on that
 * pair to handle inner paths, escaped disk names, file times and GUIDs. Bytes that do not decode
 * become units from U+DC80 to U+DCFF and turn back into the same bytes on the way out. The path
 * helpers split and join on the backslash alone, so typed text has to go through InnerPath first.
 */
#include "tools/qx/text.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cwctype>

namespace qxtool {

namespace {

constexpr char16_t SEPARATOR = u'\\';

// Surrogates are not refused: a lone 0xD800 takes the three-byte branch and becomes ED A0 80,
// which DecodeUtf8 accepts again.
void AppendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

void AppendUtf16(std::u16string& out, uint32_t code) {
    if (code < 0x10000) {
        out += static_cast<char16_t>(code);
    } else {
        code -= 0x10000;
        // For 0x1F600 the remainder is 0xF600, whose upper bits 0x3D give 0xD83D and whose lower
        // ten bits 0x200 give 0xDE00 below.
        out += static_cast<char16_t>(0xD800 | (code >> 10));
        out += static_cast<char16_t>(0xDC00 | (code & 0x3FF));
    }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the
// bytes there are not a well-formed sequence.
size_t DecodeUtf8(const std::string& s, size_t i, uint32_t* code) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t lead = byte(i);
    // Leads from 0x80 to 0xC1 give 0: they are continuation bytes, or could only begin an overlong
    // form.
    size_t length = lead < 0x80                   ? 1
                    : lead >= 0xF0 && lead < 0xF5 ? 4
                    : lead >= 0xE0                ? 3
                    : lead >= 0xC2                ? 2
                                                  : 0;
    // Leads from 0xF5 up fall into the three-byte case above, so they are turned away here.
    if (lead >= 0xF5) length = 0;
    if (length == 0 || i + length > s.size()) return 0;
    // The mask strips the length marker from the lead: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    uint32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    // Indexed by length, the smallest value that needs that many bytes. E0 80 80 decodes to 0,
    // below 0x800, and is refused as overlong.
    const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < minimum[length] || value > 0x10FFFF) return 0;
    *code = value;
    return length;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The percent sign is in the list because it starts an escape: left alone, an element named "%41"
// would come back from disk as "A".
bool UnsafeOnDisk(char16_t c) {
    switch (c) {
    case u'/':
    case u'\\':
    case u':':
    case u'*':
    case u'?':
    case u'"':
    case u'<':
    case u'>':
    case u'|':
    case u'%':
        return true;
    default:
        return c < 0x20 || c == 0x7F;
    }
}

}  // namespace

std::u16string Utf16(const std::string& utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        uint32_t code = 0;
        const size_t length = DecodeUtf8(utf8, i, &code);
        // A three-byte lone surrogate is taken as it stands, so that what
        // Utf8 wrote for one comes back unchanged.
        if (length == 0) {
            // ASCII always decodes, so a byte that gets here is at least 0x80 and the unit lies
            // between 0xDC80 and 0xDCFF. Only one byte is consumed, and decoding resumes at the
            // next.
            out += static_cast<char16_t>(0xDC00 | static_cast<uint8_t>(utf8[i]));
            ++i;
        } else {
            AppendUtf16(out, code);
            i += length;
        }
    }
    return out;
}

std::string Utf8(const std::u16string& utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (size_t i = 0; i < utf16.size(); ++i) {
        const uint32_t c = utf16[i];
        // The pair test must come before the raw-byte test, since a low surrogate between 0xDC80
        // and 0xDCFF may be the second half of a real pair.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] < 0xE000) {
            AppendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
            ++i;
        } else if (c >= 0xDC80 && c < 0xDD00) {
            out += static_cast<char>(c & 0xFF);  // a byte that was not UTF-8
        } else {
            AppendUtf8(out, c);
        }
    }
    return out;
}

std::string Utf8(const char16_t* utf16) {
    return Utf8(std::u16string(utf16 ? utf16 : u""));
}

std::u16string InnerPath(const std::string& typed) {
    // The names are moved down over the separators and empty names within
    // the converted string itself, which is never shorter than the path: one
    // heap block a path, where a block for each name and for the path grew
    // as they were appended to (every command of a session makes a few).
    std::u16string path = Utf16(typed);
    size_t kept = 0, start = 0;
    // Runs one step past the end so that a last name without a trailing separator is still moved.
    // "/a//bc/" becomes "a\bc", with kept going from 0 to 1 to 4.
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != u'/' && path[i] != u'\\') continue;
        if (i > start) {
            // Once a name is kept, at least one separator has been passed, so kept is below start
            // and this write cannot hit a name not yet moved.
            if (kept > 0) path[kept++] = SEPARATOR;
            std::copy(path.begin() + static_cast<ptrdiff_t>(start),
                      path.begin() + static_cast<ptrdiff_t>(i),
                      path.begin() + static_cast<ptrdiff_t>(kept));
            kept += i - start;
        }
        start = i + 1;
    }
    path.resize(kept);
    return path;
}

std::string DisplayPath(const std::u16string& inner) {
    std::string out = Utf8(inner);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

std::u16string JoinInner(const std::u16string& parent, const std::u16string& name) {
    return parent.empty() ? name : parent + SEPARATOR + name;
}

std::u16string LastName(const std::u16string& inner) {
    const size_t separator = inner.rfind(SEPARATOR);
    return separator == std::u16string::npos ? inner : inner.substr(separator + 1);
}

std::u16string ParentOf(const std::u16string& inner) {
    const size_t separator = inner.rfind(SEPARATOR);
    return separator == std::u16string::npos ? std::u16string() : inner.substr(0, separator);
}

// Compares unit by unit, so surrogate halves are matched separately, and towupper follows the C
// locale in force.
bool SameName(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towupper(static_cast<wint_t>(a[i])) != std::towupper(static_cast<wint_t>(b[i])))
            return false;
    return true;
}

std::string FormatFileTime(qx::FileTime time) {
    const uint64_t ticks = (uint64_t{time.high} << 32) | time.low;
    if (ticks == 0) return "-";
    constexpr uint64_t TICKS_1601_TO_1970 = 116444736000000000ull;
    // Signed arithmetic lets times before 1970 come out as negative seconds instead of wrapping;
    // fractions of a second are dropped.
    const int64_t seconds =
        (static_cast<int64_t>(ticks) - static_cast<int64_t>(TICKS_1601_TO_1970)) / 10000000;
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
#if defined(_WIN32)
    if (gmtime_s(&parts, &t) != 0) return "-";
#else
    if (!gmtime_r(&t, &parts)) return "-";
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

qx::FileTime FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds) {
    // One tick is 100 nanoseconds, so 1 second and 500 nanoseconds add 10000005 to the 1970
    // offset. Negative seconds wrap in the cast, and adding the offset wraps them back for dates
    // from 1601 on.
    const uint64_t ticks =
        static_cast<uint64_t>(seconds * 10000000 + nanoseconds / 100) + 116444736000000000ull;
    return qx::FileTime{static_cast<uint32_t>(ticks), static_cast<uint32_t>(ticks >> 32)};
}

std::string DiskNameFromElement(const std::u16string& name) {
    std::u16string out;
    const auto escape = [&out](char16_t c) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned>(c));
        out += Utf16(hex);
    };
    // These two names are escaped in full, ".." becoming "%2E%2E", whereas in other names only a
    // final dot or space is: "a." becomes "a%2E".
    const bool dots = name == u"." || name == u"..";
    for (size_t i = 0; i < name.size(); ++i) {
        const char16_t c = name[i];
        const bool last = i + 1 == name.size();
        if (dots || UnsafeOnDisk(c) || (last && (c == u'.' || c == u' ')))
            escape(c);
        else
            out += c;
    }
    return Utf8(out);
}

std::u16string ElementNameFromDisk(const std::string& name) {
    std::string decoded;
    for (size_t i = 0; i < name.size(); ++i) {
        // Two characters must follow the percent sign, and the first digit must be below 8, so
        // only ASCII codes are decoded. "%3A" becomes ":", while "%C3" or a cut-off "%4" stays as
        // written. Decoded text is not scanned again, so "%2541" yields "%41".
        const int high = i + 2 < name.size() && name[i] == '%' ? HexValue(name[i + 1]) : -1;
        const int low = high >= 0 && high < 8 ? HexValue(name[i + 2]) : -1;
        if (low >= 0) {
            decoded += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            decoded += name[i];
        }
    }
    return Utf16(decoded);
}

std::string FormatGuid(const qx::GUID& g) {
    // The text takes 38 characters and a terminator.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1,
                  g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                  g.data4[5], g.data4[6], g.data4[7]);
    return text;
}

}  // namespace qxtool
