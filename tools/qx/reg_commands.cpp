// qx reg: keys and values of a registry hive file, through NativeRegistry
// and HiveLoader. The hive is named in the hive list as a user hive
// (\Registry\User\QxReg-<pid>), mounted by LoadHives, changed through the
// registry and written back by UnloadHives; key paths inside the hive use
// '\' or '/' between names and ignore letter case, as the registry does.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qx/qx.h"
#include "tools/qx/commands.h"
#include "tools/qx/failure.h"
#include "tools/qx/library.h"
#include "tools/qx/text.h"

namespace qxtool {

namespace {

constexpr char16_t HIVE_LIST[] = u"System\\CurrentControlSet\\Control\\hivelist";

// One instance serves every reg subcommand: the parser fills it and the command that was chosen
// reads it. Fields a subcommand does not offer keep their defaults, empty or false.
struct RegOptions {
    bool json = false;
    bool recursive = false;
    std::string hive, key, value, type, data;
} reg;

// A key path inside the hive: '/' or '\' between names, no outer separators.
std::u16string KeyPath(const std::string& typed) {
    // Separators are unified first, so the trimming has only one kind to look for: "/Software/Qx/"
    // becomes "Software\Qx". A path of separators alone ends up empty, which the commands take as
    // the hive's root.
    std::u16string path;
    for (char16_t c : Utf16(typed)) path += c == u'/' ? u'\\' : c;
    while (!path.empty() && path.front() == u'\\') path.erase(0, 1);
    while (!path.empty() && path.back() == u'\\') path.pop_back();
    return path;
}

// The hive file's native name: \??\unix\... for a POSIX path, \??\C:\...
// for a Windows one.
std::u16string NativeFileName(const std::string& file) {
    const std::string absolute = std::filesystem::absolute(file).string();
    std::u16string native = absolute.front() == '/' ? u"\\??\\unix" : u"\\??\\";
    for (char16_t c : Utf16(absolute)) native += c == u'/' ? u'\\' : c;
    return native;
}

// The hive file mounted for the lifetime of the session.
class HiveSession {
public:
    // The order matters: the list entry that ties the mount point to the file has to be written
    // before LoadHives, which takes its work from that list. A failure at any step throws, so a
    // constructed session has its hive mounted.
    explicit HiveSession(const std::string& file) : file_(file) {
        registry_ =
            Library::Get().Create<qx::IRegistry>(qx::CLSID_NativeRegistry, qx::IID_IRegistry);
        registry_->QueryInterface(qx::IID_IRegistryEx, extended_.PutVoid());
        loader_ = Library::Get().Create<qx::IHiveLoader>(qx::CLSID_HiveLoader, qx::IID_IHiveLoader);
        // The process id keeps the mount points of concurrent qx runs apart. For pid 4711 the key
        // is "QxReg-4711" below HKEY_USERS, while entry_ holds the same place as a native path,
        // "\Registry\User\QxReg-4711".
        mount_ = u"QxReg-" + Utf16(std::to_string(getpid()));
        entry_ = u"\\Registry\\User\\" + mount_;
        qx::RegistryKeyHandle list = 0;
        Check(registry_->RegCreateKeyExW(qx::HKEY_LOCAL_MACHINE, HIVE_LIST, 0, nullptr,
                                         qx::REG_OPTION_VOLATILE, qx::KEY_ALL_ACCESS, nullptr,
                                         &list, nullptr),
              "open the hive list");
        const std::u16string native = NativeFileName(file);
        // The result is kept and checked only after the list key is closed, so a failure does not
        // leave that handle open. The size is in bytes and counts the terminator, two bytes for
        // each UTF-16 unit.
        const qx::HRESULT listed = registry_->RegSetValueExW(
            list, entry_.c_str(), 0, qx::REG_SZ, reinterpret_cast<const uint8_t*>(native.c_str()),
            static_cast<uint32_t>((native.size() + 1) * 2));
        registry_->RegCloseKey(list);
        Check(listed, "name " + file + " in the hive list");
        Check(loader_->LoadHives(), "mount " + file);
        mounted_ = true;
    }
    // Results are ignored because a destructor must not throw. After a successful Commit there are
    // no keys left to close and nothing to unmount, so only the hive list entry is removed; in a
    // command that only reads, or one that failed, this is also where the hive is unmounted.
    ~HiveSession() {
        for (qx::RegistryKeyHandle key : open_) registry_->RegCloseKey(key);
        if (mounted_) loader_->UnloadHives();
        qx::RegistryKeyHandle list = 0;
        if (qx::Succeeded(registry_->RegOpenKeyExW(qx::HKEY_LOCAL_MACHINE, HIVE_LIST, 0,
                                                   qx::KEY_ALL_ACCESS, &list))) {
            registry_->RegDeleteValueW(list, entry_.c_str());
            registry_->RegCloseKey(list);
        }
    }

    qx::IRegistry* Registry() const { return registry_.Get(); }
    qx::IRegistryEx* Extended() const { return extended_.Get(); }
    // Turns a path inside the hive into one relative to HKEY_USERS; the empty path names the mount
    // key, which is the hive's root.
    std::u16string Below(const std::u16string& key) const {
        return key.empty() ? mount_ : mount_ + u"\\" + key;
    }

    // Opens a key of the hive (closed with the session); with `create`, makes
    // every missing key on the way.
    qx::RegistryKeyHandle Open(const std::u16string& key, bool create, const std::string& what) {
        qx::RegistryKeyHandle handle = 0;
        if (!create) {
            Check(registry_->RegOpenKeyExW(qx::HKEY_USERS, Below(key).c_str(), 0,
                                           qx::KEY_ALL_ACCESS, &handle),
                  what);
        } else {
            // Goes down one name at a time from the mount key, which must already exist. For "a\b"
            // it creates or opens "a" below the mount, then "b" below "a"; an empty path skips the
            // loop and returns the root.
            std::u16string path = mount_;
            size_t start = 0;
            Check(registry_->RegOpenKeyExW(qx::HKEY_USERS, path.c_str(), 0, qx::KEY_ALL_ACCESS,
                                           &handle),
                  what);
            while (start < key.size()) {
                size_t end = key.find(u'\\', start);
                if (end == std::u16string::npos) end = key.size();
                qx::RegistryKeyHandle child = 0;
                const qx::HRESULT made = registry_->RegCreateKeyExW(
                    handle, key.substr(start, end - start).c_str(), 0, nullptr, 0,
                    qx::KEY_ALL_ACCESS, nullptr, &child, nullptr);
                // The parent is closed before the result is checked, so neither a failure nor the
                // next step leaves it open. At most one handle is held during the walk.
                registry_->RegCloseKey(handle);
                Check(made, what);
                handle = child;
                start = end + 1;
            }
        }
        // The session owns the handle from here on; callers use it but do not close it.
        open_.push_back(handle);
        return handle;
    }

    // Writes the changes back now; failures are reported.
    void Commit() {
        // Handles that Open returned are invalid after this. Clearing the list keeps the
        // destructor from closing them a second time.
        for (qx::RegistryKeyHandle key : open_) registry_->RegCloseKey(key);
        open_.clear();
        Check(loader_->UnloadHives(), "write " + file_);
        // Reached only when the unload succeeded. If it failed, Check has thrown and the flag is
        // still set, so the destructor tries the unload once more.
        mounted_ = false;
    }

private:
    std::string file_;
    Ref<qx::IRegistry> registry_;
    Ref<qx::IRegistryEx> extended_;
    Ref<qx::IHiveLoader> loader_;
    std::u16string mount_, entry_;
    std::vector<qx::RegistryKeyHandle> open_;
    // True from a successful LoadHives until a successful Commit; tells the destructor whether an
    // unload is still due.
    bool mounted_ = false;
};

// A value as the registry stores it: the data is raw bytes, with text still in UTF-16 and any
// terminators included. An empty name stands for the key's default value.
struct Value {
    std::u16string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

std::vector<std::u16string> SubKeys(qx::IRegistry* registry, qx::RegistryKeyHandle key) {
    std::vector<std::u16string> names;
    for (uint32_t index = 0;; ++index) {
        char16_t name[256];
        // The length goes in as the buffer's capacity and comes back as the name's length, so it
        // has to be set again on every pass.
        uint32_t length = 256;
        const qx::HRESULT hr =
            registry->RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (hr == qx::HR_NO_MORE_ITEMS) break;
        Check(hr, "list the subkeys");
        names.emplace_back(name, length);
    }
    return names;
}

// Asks the key for its longest name and largest data first, so that one buffer size fits each
// value and no call has to be repeated with a larger one.
std::vector<Value> Values(qx::IRegistry* registry, qx::RegistryKeyHandle key) {
    uint32_t longestName = 0, longestData = 0;
    Check(registry->RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, &longestName, &longestData, nullptr, nullptr),
          "query the key");
    std::vector<Value> values;
    std::vector<char16_t> name(longestName + 1);
    for (uint32_t index = 0;; ++index) {
        Value value;
        // The extra byte keeps the buffer from being empty when no value has data; likewise the
        // extra unit in the name buffer leaves room for a terminator. Both are cut to the lengths
        // the call reports.
        value.data.resize(longestData + 1);
        uint32_t nameLength = static_cast<uint32_t>(name.size());
        uint32_t dataLength = static_cast<uint32_t>(value.data.size());
        const qx::HRESULT hr =
            registry->RegEnumValueW(key, index, name.data(), &nameLength, nullptr, &value.type,
                                    value.data.data(), &dataLength);
        if (hr == qx::HR_NO_MORE_ITEMS) break;
        Check(hr, "list the values");
        value.name.assign(name.data(), nameLength);
        value.data.resize(dataLength);
        values.push_back(std::move(value));
    }
    return values;
}

bool IsText(uint32_t type) {
    return type == qx::REG_SZ || type == qx::REG_EXPAND_SZ || type == qx::REG_MULTI_SZ;
}

// Reads the bytes as little-endian by starting from the last: 01 02 00 00 gives 0, 0, 2 and then 2
// * 256 + 1 = 513. The result holds eight bytes, so callers check the type and size first.
uint64_t Number(const Value& value) {
    uint64_t number = 0;
    for (size_t i = value.data.size(); i > 0; --i) number = (number << 8) | value.data[i - 1];
    return number;
}

// The size has to match the type. A REG_DWORD of three bytes, for example, is not treated as a
// number and is printed as hex instead.
bool IsNumber(const Value& value) {
    return (value.type == qx::REG_DWORD && value.data.size() == 4) ||
           (value.type == qx::REG_QWORD && value.data.size() == 8);
}

// Decodes little-endian UTF-16 units; an odd last byte is left out.
std::u16string Text(const Value& value) {
    std::u16string text(value.data.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(value.data[2 * i] | (value.data[2 * i + 1] << 8));
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    // Runs after the trailing zeros are gone, so only the zeros between strings become line
    // breaks: "a", 0, "b", 0, 0 turns into two lines, "a" and "b", with no blank ones after them.
    if (value.type == qx::REG_MULTI_SZ)
        for (char16_t& c : text)
            if (c == u'\0') c = u'\n';
    return text;
}

// The separator goes between bytes, not after the last: 0a and ff with "," give "0a,ff". Empty
// data gives an empty string.
std::string Hex(const std::vector<uint8_t>& data, const char* separator) {
    std::string text;
    char byte[4];
    for (size_t i = 0; i < data.size(); ++i) {
        std::snprintf(byte, sizeof(byte), "%02x", data[i]);
        if (i) text += separator;
        text += byte;
    }
    return text;
}

// The position in the table is the type's number, so the order must not change: REG_SZ is 1 and
// REG_QWORD is 11. TypeNumber searches the same table for the reverse direction.
const char* TypeName(uint32_t type) {
    static const char* const NAMES[] = {"REG_NONE",
                                        "REG_SZ",
                                        "REG_EXPAND_SZ",
                                        "REG_BINARY",
                                        "REG_DWORD",
                                        "REG_DWORD_BIG_ENDIAN",
                                        "REG_LINK",
                                        "REG_MULTI_SZ",
                                        "REG_RESOURCE_LIST",
                                        "REG_FULL_RESOURCE_DESCRIPTOR",
                                        "REG_RESOURCE_REQUIREMENTS_LIST",
                                        "REG_QWORD"};
    return type < sizeof(NAMES) / sizeof(NAMES[0]) ? NAMES[type] : "REG_UNKNOWN";
}

// The names are compared exactly, letter case included. Anything else is read as a number, where
// base 0 accepts both "7" and "0x7", so types without a name in the table can be given too.
uint32_t TypeNumber(const std::string& name) {
    for (uint32_t type = 0; type <= qx::REG_QWORD; ++type)
        if (name == TypeName(type)) return type;
    try {
        return static_cast<uint32_t>(std::stoul(name, nullptr, 0));
    } catch (const std::exception&) {
        throw Failure("unknown value type " + name, qx::E_INVALIDARG);
    }
}

// Builds the stored bytes for a typed argument, the counterpart of Text, Number and Hex. The type
// alone decides how the argument is read: as text, as a number or, for the remaining types, as hex
// digits.
std::vector<uint8_t> ParseData(uint32_t type, const std::string& data) {
    std::vector<uint8_t> bytes;
    auto putText = [&bytes](std::u16string text) {
        for (char16_t c : text) {
            bytes.push_back(static_cast<uint8_t>(c));
            bytes.push_back(static_cast<uint8_t>(c >> 8));
        }
    };
    if (IsText(type)) {
        std::u16string text = Utf16(data);
        if (type == qx::REG_MULTI_SZ) {
            for (char16_t& c : text)
                if (c == u'\n') c = u'\0';
            // Each string of a REG_MULTI_SZ ends in a zero and the list in one more. The lines "a"
            // and "b" become a, 0, b, 0 here, and the zero added for all text types below closes
            // the list, ten bytes in total.
            text += u'\0';
        }
        putText(text + u'\0');
        return bytes;
    }
    if (type == qx::REG_DWORD || type == qx::REG_QWORD) {
        uint64_t number;
        try {
            number = std::stoull(data, nullptr, 0);
        } catch (const std::exception&) {
            throw Failure("not a number: " + data, qx::E_INVALIDARG);
        }
        // Lowest byte first, the order Number reads: 0x201 as a REG_DWORD is stored as 01 02 00
        // 00.
        for (int i = 0; i < (type == qx::REG_DWORD ? 4 : 8); ++i)
            bytes.push_back(static_cast<uint8_t>(number >> (8 * i)));
        return bytes;
    }
    // Characters that are not hex digits are skipped, so "0a ff", "0a,ff" and "0aff" all mean the
    // same two bytes. The spaced form is what the get command prints, so its output can be passed
    // back in.
    std::string digits;
    for (char c : data)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    if (digits.size() % 2) throw Failure("odd number of hex digits: " + data, qx::E_INVALIDARG);
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Writes by length and without a format string, so percent signs and zero bytes in names or data
// come out unchanged.
void Print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

int CommandRegLs(const Options&) {
    HiveSession session(reg.hive);
    const qx::RegistryKeyHandle key = session.Open(KeyPath(reg.key), false, "open " + reg.key);
    const std::vector<std::u16string> keys = SubKeys(session.Registry(), key);
    const std::vector<Value> values = Values(session.Registry(), key);
    if (reg.json) {
        nlohmann::ordered_json out = {{"keys", nlohmann::ordered_json::array()},
                                      {"values", nlohmann::ordered_json::array()}};
        for (const std::u16string& name : keys) out["keys"].push_back(Utf8(name));
        for (const Value& value : values)
            out["values"].push_back(
                {{"name", Utf8(value.name)}, {"type", value.type}, {"size", value.data.size()}});
        // The replace handler puts a substitute character where a string is not valid UTF-8; the
        // default handler would throw and print nothing.
        Print(out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
        return 0;
    }
    // The trailing backslash tells subkeys from values in the listing.
    for (const std::u16string& name : keys) Print(Utf8(name) + "\\\n");
    for (const Value& value : values) {
        // Only the type and size go through the fixed buffer: the longest type name has 30
        // characters, which makes a line of 43 and leaves room for wider sizes. The value's name,
        // whose length varies, is appended as a string.
        char line[64];
        std::snprintf(line, sizeof(line), "  %-14s %8zu  ", TypeName(value.type),
                      value.data.size());
        Print(line + (value.name.empty() ? std::string("(default)") : Utf8(value.name)) + "\n");
    }
    return 0;
}

int CommandRegGet(const Options&) {
    HiveSession session(reg.hive);
    const qx::RegistryKeyHandle key = session.Open(KeyPath(reg.key), false, "open " + reg.key);
    const std::u16string wanted = Utf16(reg.value);
    Value found;
    bool have = false;
    // Searches the enumerated values, which yields name, type and data together. Moving the match
    // out is fine because the list is a temporary that ends with the loop.
    for (Value& value : Values(session.Registry(), key)) {
        if (SameName(value.name, wanted)) {
            found = std::move(value);
            have = true;
            break;
        }
    }
    if (!have) throw Failure("get " + reg.key + " " + reg.value, qx::HR_FILE_NOT_FOUND);
    if (reg.json) {
        nlohmann::ordered_json out = {{"name", Utf8(found.name)}, {"type", found.type}};
        // Text is tested first, then numbers of the proper size, and hex takes what remains. JSON
        // gets the hex digits without separators, while plain output puts spaces between the
        // bytes.
        if (IsText(found.type))
            out["data"] = Utf8(Text(found));
        else if (IsNumber(found))
            out["data"] = Number(found);
        else
            out["data"] = Hex(found.data, "");
        Print(out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    } else if (IsText(found.type)) {
        Print(Utf8(Text(found)) + "\n");
    } else if (IsNumber(found)) {
        char line[64];
        std::snprintf(line, sizeof(line), "%llu (0x%llx)\n",
                      static_cast<unsigned long long>(Number(found)),
                      static_cast<unsigned long long>(Number(found)));
        Print(line);
    } else {
        Print(Hex(found.data, " ") + "\n");
    }
    return 0;
}

int CommandRegSet(const Options&) {
    HiveSession session(reg.hive);
    // Missing keys on the path are created here, so setting a value in a new key needs no separate
    // step.
    const qx::RegistryKeyHandle key = session.Open(KeyPath(reg.key), true, "create " + reg.key);
    const uint32_t type = TypeNumber(reg.type);
    const std::vector<uint8_t> data = ParseData(type, reg.data);
    Check(session.Registry()->RegSetValueExW(key, Utf16(reg.value).c_str(), 0, type, data.data(),
                                             static_cast<uint32_t>(data.size())),
          "set " + reg.key + " " + reg.value);
    // Writing back through Commit is what lets a failed write reach the user; the destructor's own
    // unload would drop the error.
    session.Commit();
    return 0;
}

int CommandRegRm(const Options&) {
    HiveSession session(reg.hive);
    const std::u16string path = KeyPath(reg.key);
    // An empty name counts as omitted, and the command then removes the key instead of a value.
    if (!reg.value.empty()) {
        const qx::RegistryKeyHandle key = session.Open(path, false, "open " + reg.key);
        Check(session.Registry()->RegDeleteValueW(key, Utf16(reg.value).c_str()),
              "remove " + reg.key + " " + reg.value);
    } else {
        // Below would turn an empty path into the mount key itself, so the root is refused before
        // a deletion can reach it.
        if (path.empty()) throw Failure("remove the hive's root", qx::E_INVALIDARG);
        // The key is named by its path from HKEY_USERS and is not opened through the session, so
        // the session holds no handle to it while it is deleted.
        const std::u16string below = session.Below(path);
        Check(reg.recursive ? session.Extended()->DeleteKeyTreeW(qx::HKEY_USERS, below.c_str())
                            : session.Registry()->RegDeleteKeyW(qx::HKEY_USERS, below.c_str()),
              "remove " + reg.key);
    }
    session.Commit();
    return 0;
}

// The export text of hivexregedit: keys depth first, each "[\path]" with its
// values sorted by name, strings and other types as hex(N), DWORDs as dword.
void Export(qx::IRegistry* registry, qx::RegistryKeyHandle key, const std::u16string& path,
            std::string& out) {
    // The path is kept without a leading separator and gets it here: the root prints as "[\]" and
    // a key below it as "[\Software]".
    out += "[\\" + Utf8(path) + "]\n";
    std::vector<Value> values = Values(registry, key);
    // Compares the UTF-8 bytes, so the order does not depend on the locale or on how the registry
    // enumerates. The default value has an empty name and therefore comes first.
    std::sort(values.begin(), values.end(),
              [](const Value& a, const Value& b) { return Utf8(a.name) < Utf8(b.name); });
    for (const Value& value : values) {
        std::string name = value.name.empty() ? "@" : "\"" + Utf8(value.name) + "\"";
        // A REG_DWORD of another size cannot be written as dword and falls through to the hex
        // form, hex(4), which keeps its exact bytes. A proper 513 becomes dword:00000201.
        if (value.type == qx::REG_DWORD && value.data.size() == 4) {
            char number[16];
            std::snprintf(number, sizeof(number), "%08llx",
                          static_cast<unsigned long long>(Number(value)));
            out += name + "=dword:" + number + "\n";
        } else {
            char type[16];
            // The type number is printed in hex, so REG_SZ gives "hex(1):" and REG_QWORD
            // "hex(b):". The longest form, with eight digits, takes 15 bytes with its terminator.
            std::snprintf(type, sizeof(type), "hex(%x):", value.type);
            out += name + "=" + type + Hex(value.data, ",") + "\n";
        }
    }
    out += "\n";
    for (const std::u16string& name : SubKeys(registry, key)) {
        qx::RegistryKeyHandle child = 0;
        Check(registry->RegOpenKeyExW(key, name.c_str(), 0, qx::KEY_READ, &child),
              "open " + Utf8(name));
        // Each child is open while its whole subtree is written, so the number of open handles
        // grows with the depth of the tree, not with its size. The path has no separator added
        // below the root, where it is still empty.
        Export(registry, child, path.empty() ? name : path + u"\\" + name, out);
        registry->RegCloseKey(child);
    }
}

int CommandRegExport(const Options&) {
    HiveSession session(reg.hive);
    const std::u16string path = KeyPath(reg.key);
    const qx::RegistryKeyHandle key = session.Open(path, false, "open " + reg.key);
    std::string out = "Windows Registry Editor Version 5.00\n\n";
    // The text is collected in full before anything is printed, so an error halfway through the
    // tree leaves no partial export on standard output.
    Export(session.Registry(), key, path, out);
    Print(out);
    return 0;
}

}  // namespace

// Parsing only stores the chosen command's function in *run; the caller invokes it afterwards. The
// options are bound by reference to reg, which lives as long as the program and so outlasts this
// function.
void AddRegCommands(CLI::App& app, int (**run)(const Options&)) {
    CLI::App* group = app.add_subcommand("reg", "keys and values of a registry hive file");
    group->require_subcommand(1);
    // HIVE is added first, which makes it the first positional argument of every subcommand. The
    // order of the add_option calls that follow is likewise the order on the command line.
    auto command = [&](const char* name, const char* description, int (*function)(const Options&)) {
        CLI::App* c = group->add_subcommand(name, description);
        // Captures run and function by value because the callback is called during parsing, after
        // this function has returned.
        c->callback([run, function] { *run = function; });
        c->add_option("HIVE", reg.hive, "the hive file")->required();
        return c;
    };
    CLI::App* c = command("ls", "list a key's subkeys and values", CommandRegLs);
    c->add_option("KEY", reg.key, "a key inside the hive (the root by default)");
    c->add_flag("--json", reg.json, "print {keys: [...], values: [{name, type, size}]}");
    c = command("get", "print a value, typed", CommandRegGet);
    c->add_option("KEY", reg.key, "the key")->required();
    c->add_option("VALUE", reg.value, "the value's name (the default value when omitted)");
    c->add_flag("--json", reg.json, "print {name, type, data}");
    c = command("set", "set a value (keys on the way are created)", CommandRegSet);
    c->add_option("KEY", reg.key, "the key")->required();
    c->add_option("VALUE", reg.value, "the value's name")->required();
    c->add_option("TYPE", reg.type,
                  "REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, "
                  "REG_BINARY, REG_NONE or a number")
        ->required();
    c->add_option("DATA", reg.data,
                  "text (lines for REG_MULTI_SZ), a number (0x for hex) or hex bytes")
        ->required();
    c = command("rm", "remove a value, or a key", CommandRegRm);
    c->add_flag("-r,--recursive", reg.recursive, "remove a key with everything below it");
    c->add_option("KEY", reg.key, "the key")->required();
    c->add_option("VALUE", reg.value, "the value to remove (the key itself when omitted)");
    c = command("export", "print a key and everything below it as registry export text",
                CommandRegExport);
    c->add_option("KEY", reg.key, "the key (the root by default)");
}

}  // namespace qxtool
