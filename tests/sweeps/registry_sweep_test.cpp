// NativeRegistry and HiveLoader on a hive file mounted below HKEY_USERS,
// under every allocation failure and every failing system call of the POSIX
// layer: keys made, values set, replaced and removed, key trees deleted, the
// hive mounted (also from a missing file) and unmounted with changes to
// write. After each run the file is read as it stands, then the hive is
// unmounted with nothing failing, which writes what the registry holds, and
// the file read again: that is the state judged (before the operation or
// after it), and the first reading must be the file as prepared or that
// state, a whole hive either way, never a torn one.
#if !defined(_WIN32)
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "framework/class_table.h"
#include "hostkit/hostkit.h"
#include "platform/posix/hive_image.h"
#include "platform/posix/layer_heap.h"
#include "qx/qx.h"
#include "support/peer_tools.h"
#include "sweep.h"

namespace qxtest {
namespace {

namespace fsys = std::filesystem;
using qx::HRESULT;
using qx::RegistryKeyHandle;

constexpr char16_t HIVE_LIST[] = u"System\\CurrentControlSet\\Control\\hivelist";
const StateSnapshot NO_HIVE = {{u"<no hive>", ""}};

HRESULT QX_STDCALL ClassObjects(const qx::CLSID* clsid, const qx::IID* iid, void** out) {
    return qx::GetClassObject(clsid, iid, out);
}

std::u16string Widen(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

std::string Bytes(size_t size, uint32_t seed) {
    const std::vector<uint8_t> data = PatternBytes(size, seed);
    return std::string(data.begin(), data.end());
}

// Every key of a hive image as "<key>" and its class, every value as its
// type and data, by path below the hive's root; the times are left out, as
// every change moves them.
void Flatten(const qx::posix::RegistryKey* key, const std::u16string& path, StateSnapshot* state) {
    (*state)[path + u"\\"] =
        "<key>" + std::string(reinterpret_cast<const char*>(key->className), key->classUnits * 2u);
    for (uint32_t i = 0; i < key->values.count; ++i) {
        const qx::posix::RegistryValue& value = key->values.items[i];
        const std::string data(reinterpret_cast<const char*>(value.data), value.size);
        (*state)[path + u"|" + std::u16string(value.name, value.nameUnits)] =
            std::to_string(value.type) + ":" + data;
    }
    for (uint32_t i = 0; i < key->subKeys.count; ++i) {
        const qx::posix::RegistryKey* sub = key->subKeys.items[i];
        Flatten(sub, path + u"\\" + std::u16string(sub->name, sub->nameUnits), state);
    }
}

// A hive file mounted at HKEY_USERS\<mount> by the world's HiveLoader, from
// an image made once: Software\App with a string, a number and a value of
// several segments, Software\App\Sub with a class, an empty key and a tree.
class HiveWorld final : public SweepWorld {
public:
    HiveWorld() {
        const std::string id = std::to_string(getpid());
        folder_ = fsys::temp_directory_path() / ("qx-hive-sweeps-" + id);
        fsys::create_directories(folder_);
        file_ = folder_ / "user.hive";
        mount = u"qx-sweep-" + Widen(id);
        EXPECT_EQ(qxhost::CreateHostContext(ClassObjects, host_.Put()), qx::S_OK);
        EXPECT_EQ(qxhost::CreateObject(host_.Get(), qx::CLSID_NativeRegistry, qx::IID_IRegistry,
                                       registry.PutVoid()),
                  qx::S_OK);
        EXPECT_EQ(qx::QueryInto(registry.Get(), qx::IID_IRegistryEx, registryEx), qx::S_OK);
        EXPECT_EQ(qxhost::CreateObject(host_.Get(), qx::CLSID_HiveLoader, qx::IID_IHiveLoader,
                                       loader.PutVoid()),
                  qx::S_OK);
        SetListEntry(true);
        EXPECT_EQ(loader->LoadHives(), qx::S_OK);  // the file is missing: an empty hive
        const RegistryKeyHandle app = Create(u"Software\\App");
        SetValue(app, u"name", qx::REG_SZ, std::string("v\0a\0l\0u\0e\0\0\0", 12));
        SetValue(app, u"count", qx::REG_DWORD, std::string("\x2a\0\0\0", 4));
        SetValue(app, u"big", qx::REG_BINARY, Bytes(20000, 3));
        registry->RegCloseKey(app);
        RegistryKeyHandle sub = 0;
        EXPECT_EQ(
            registry->RegCreateKeyExW(qx::HKEY_USERS, (mount + u"\\Software\\App\\Sub").c_str(), 0,
                                      u"SubClass", 0, qx::KEY_ALL_ACCESS, nullptr, &sub, nullptr),
            qx::S_OK);
        registry->RegCloseKey(sub);
        registry->RegCloseKey(Create(u"Empty"));
        const RegistryKeyHandle leaf = Create(u"Tree\\a\\b");
        SetValue(leaf, u"x", qx::REG_QWORD, std::string(8, '\x07'));
        registry->RegCloseKey(leaf);
        registry->RegCloseKey(Create(u"Tree\\c"));
        EXPECT_EQ(loader->UnloadHives(), qx::S_OK);
        std::ifstream in(file_, std::ios::binary);
        image_.assign(std::istreambuf_iterator<char>(in), {});
        EXPECT_GT(image_.size(), 4096u);
    }
    ~HiveWorld() override {
        if (loader) loader->UnloadHives();
        SetListEntry(false);
        loader.Reset();
        registryEx.Reset();
        registry.Reset();
        host_.Reset();
        std::error_code ignored;
        fsys::remove_all(folder_, ignored);
    }

    void Prepare() override {
        {
            std::ofstream out(file_, std::ios::binary | std::ios::trunc);
            out.write(image_.data(), static_cast<std::streamsize>(image_.size()));
        }
        EXPECT_EQ(loader->LoadHives(), qx::S_OK);
        prepared_ = Current();
    }

    bool Settle(bool faultDelivered, StateSnapshot* state) override {
        const fsys::path beside = file_.string() + ".qxnew";
        if (fsys::exists(beside)) {
            // Only a failed removal after a failed write leaves it.
            EXPECT_TRUE(faultDelivered) << "the new hive was left beside the old one";
            fsys::remove(beside);
        }
        const StateSnapshot standing = Current();
        if (standing != prepared_ && standing.count(u"<unreadable>")) {
            ADD_FAILURE() << "the hive file is torn after the operation";
            return false;
        }
        const HRESULT unloaded = loader->UnloadHives();
        if (unloaded != qx::S_OK) {
            ADD_FAILURE() << "the hive does not unmount with nothing failing: 0x" << std::hex
                          << unloaded << " (a key handle left open?)";
            return false;
        }
        *state = Current();
        if (state->count(u"<unreadable>")) {
            ADD_FAILURE() << "the hive file is unreadable once unmounted";
            return false;
        }
        if (standing != prepared_ && standing != *state) {
            ADD_FAILURE() << "the file held neither the prepared hive nor the final one: "
                          << Describe(standing);
            return false;
        }
        return true;
    }

    StateSnapshot Current() override {
        StateSnapshot state;
        std::ifstream in(file_, std::ios::binary);
        if (!in) return NO_HIVE;
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        qx::posix::RegistryKey* root = qx::posix::NewDetachedKey(u"ROOT", 4);
        if (!root) return {{u"<unreadable>", "no memory"}};
        qx::posix::KeyArena arena;
        if (qx::posix::ReadHiveImage(bytes.data(), bytes.size(), &arena, root) ==
            nt::STATUS_SUCCESS)
            Flatten(root, u"", &state);
        else
            state = {{u"<unreadable>", ""}};
        qx::posix::FreeTree(root);
        arena.Release();
        return state;
    }

    // A key below the mount point, made (or opened) with full access, and
    // the keys on the way (the native call makes the last one only).
    RegistryKeyHandle Create(const std::u16string& path) {
        RegistryKeyHandle key = 0;
        for (size_t end = path.find(u'\\');; end = path.find(u'\\', end + 1)) {
            if (key) registry->RegCloseKey(key);
            EXPECT_EQ(registry->RegCreateKeyExW(
                          qx::HKEY_USERS, (mount + u"\\" + path.substr(0, end)).c_str(), 0, nullptr,
                          0, qx::KEY_ALL_ACCESS, nullptr, &key, nullptr),
                      qx::S_OK);
            if (end == std::u16string::npos) return key;
        }
    }
    void SetValue(RegistryKeyHandle key, const char16_t* name, uint32_t type,
                  const std::string& data) {
        EXPECT_EQ(registry->RegSetValueExW(key, name, 0, type,
                                           reinterpret_cast<const uint8_t*>(data.data()),
                                           static_cast<uint32_t>(data.size())),
                  qx::S_OK);
    }
    void RemoveFile() { fsys::remove(file_); }

    qx::InterfaceRef<qx::IRegistry> registry;
    qx::InterfaceRef<qx::IRegistryEx> registryEx;
    qx::InterfaceRef<qx::IHiveLoader> loader;
    std::u16string mount;

private:
    // The hive list's entry for the mount point, naming the file.
    void SetListEntry(bool present) {
        RegistryKeyHandle list = 0;
        ASSERT_EQ(registry->RegCreateKeyExW(qx::HKEY_LOCAL_MACHINE, HIVE_LIST, 0, nullptr, 0,
                                            qx::KEY_ALL_ACCESS, nullptr, &list, nullptr),
                  qx::S_OK);
        const std::u16string name = u"\\Registry\\User\\" + mount;
        if (present) {
            std::u16string native = u"\\??\\unix" + file_.u16string();
            for (char16_t& c : native)
                if (c == u'/') c = u'\\';
            SetValue(list, name.c_str(), qx::REG_SZ,
                     std::string(reinterpret_cast<const char*>(native.c_str()),
                                 (native.size() + 1) * 2));
        } else {
            registry->RegDeleteValueW(list, name.c_str());
        }
        registry->RegCloseKey(list);
    }

    qx::InterfaceRef<qx::IHostContext> host_;
    fsys::path folder_, file_;
    std::string image_;
    StateSnapshot prepared_;
};

// Opens `path` below the mount point, runs `work` on the key and closes it.
HRESULT WithKey(HiveWorld& w, const std::u16string& path,
                const std::function<HRESULT(RegistryKeyHandle)>& work) {
    RegistryKeyHandle key = 0;
    HRESULT hr = w.registry->RegOpenKeyExW(qx::HKEY_USERS, (w.mount + u"\\" + path).c_str(), 0,
                                           qx::KEY_ALL_ACCESS, &key);
    if (qx::Failed(hr)) return hr;
    hr = work(key);
    const HRESULT closed = w.registry->RegCloseKey(key);
    return qx::Failed(hr) ? hr : closed;
}

HRESULT CreateAndClose(HiveWorld& w, const std::u16string& path) {
    RegistryKeyHandle key = 0;
    HRESULT hr =
        w.registry->RegCreateKeyExW(qx::HKEY_USERS, (w.mount + u"\\" + path).c_str(), 0, nullptr, 0,
                                    qx::KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (qx::Failed(hr)) return hr;
    return w.registry->RegCloseKey(key);
}

HRESULT Set(qx::IRegistry* registry, RegistryKeyHandle key, const char16_t* name, uint32_t type,
            const std::string& data) {
    return registry->RegSetValueExW(key, name, 0, type,
                                    reinterpret_cast<const uint8_t*>(data.data()),
                                    static_cast<uint32_t>(data.size()));
}

// Every subkey and value of Software\App, each value read whole.
HRESULT ReadApp(HiveWorld& w) {
    return WithKey(w, u"Software\\App", [&w](RegistryKeyHandle key) {
        HRESULT hr = qx::S_OK;
        for (uint32_t index = 0; qx::Succeeded(hr); ++index) {
            char16_t name[256];
            uint32_t units = 256, type = 0;
            std::vector<uint8_t> data(30000);
            uint32_t size = static_cast<uint32_t>(data.size());
            hr = w.registry->RegEnumValueW(key, index, name, &units, nullptr, &type, data.data(),
                                           &size);
            if (hr == qx::HR_NO_MORE_ITEMS) break;
        }
        if (hr != qx::HR_NO_MORE_ITEMS) return hr;
        for (uint32_t index = 0;; ++index) {
            char16_t name[256];
            uint32_t units = 256;
            hr = w.registry->RegEnumKeyExW(key, index, name, &units, nullptr, nullptr, nullptr,
                                           nullptr);
            if (hr == qx::HR_NO_MORE_ITEMS) return qx::S_OK;
            if (qx::Failed(hr)) return hr;
        }
    });
}

// The `partial` of a tree delete: every key and value as before, except that
// some keys below `top` (a key path with its final backslash), `top` among
// them, are gone with their values and everything below them.
PartialState LessSomeSubtreesOf(std::u16string top) {
    return [top](const StateSnapshot& before, const StateSnapshot& state, bool) {
        for (const auto& [path, content] : state) {
            const auto found = before.find(path);
            if (found == before.end() || found->second != content) return false;
            // A key or value that stays keeps every key above it.
            const size_t end = std::min(path.find(u'|'), path.size() - 1);
            for (size_t at = path.find(u'\\'); at < end; at = path.find(u'\\', at + 1))
                if (!state.count(path.substr(0, at + 1))) return false;
        }
        for (const auto& entry : before)
            if (!state.count(entry.first) && entry.first.compare(0, top.size(), top) != 0)
                return false;
        return true;
    };
}

std::vector<SweepScenario> Scenarios(HiveWorld& w) {
    qx::IRegistry* reg = w.registry.Get();
    const std::string big = Bytes(40000, 5);
    return {
        {"registry: create a key", [&w] { return CreateAndClose(w, u"Software\\App\\New"); }},
        {"registry: create a key with a class",
         [&w, reg] {
             RegistryKeyHandle key = 0;
             HRESULT hr =
                 reg->RegCreateKeyExW(qx::HKEY_USERS, (w.mount + u"\\Classy").c_str(), 0,
                                      u"AClassName", 0, qx::KEY_ALL_ACCESS, nullptr, &key, nullptr);
             return qx::Succeeded(hr) ? reg->RegCloseKey(key) : hr;
         }},
        {"registry: set a new value",
         [&w, reg] {
             return WithKey(w, u"Software\\App", [reg](RegistryKeyHandle key) {
                 return Set(reg, key, u"added", qx::REG_SZ, std::string("n\0e\0w\0\0\0", 8));
             });
         }},
        {"registry: replace a value with one of several segments",
         [&w, reg, big] {
             return WithKey(w, u"Software\\App", [reg, &big](RegistryKeyHandle key) {
                 return Set(reg, key, u"name", qx::REG_BINARY, big);
             });
         }},
        {"registry: replace a big value with a number",
         [&w, reg] {
             return WithKey(w, u"Software\\App", [reg](RegistryKeyHandle key) {
                 return Set(reg, key, u"big", qx::REG_DWORD, std::string("\1\2\3\4", 4));
             });
         }},
        {"registry: delete a value",
         [&w, reg] {
             return WithKey(w, u"Software\\App", [reg](RegistryKeyHandle key) {
                 return reg->RegDeleteValueW(key, u"count");
             });
         }},
        {"registry: delete a key",
         [&w, reg] { return reg->RegDeleteKeyW(qx::HKEY_USERS, (w.mount + u"\\Empty").c_str()); }},
        // Each key goes on its own, children first: a failure part of the way
        // leaves the tree less some of its subtrees, and reports what stopped
        // it (never the "still has subkeys" of the key above).
        {"registry: delete a key tree",
         [&w] {
             const HRESULT hr =
                 w.registryEx->DeleteKeyTreeW(qx::HKEY_USERS, (w.mount + u"\\Tree").c_str());
             EXPECT_NE(hr, qx::E_ACCESSDENIED) << "a child's failure is reported as access denied";
             return hr;
         },
         false, nullptr, false, LessSomeSubtreesOf(u"\\Tree\\")},
        {"registry: enumerate and read every value", [&w] { return ReadApp(w); }, true},
        {"hive: mount", [&w] { return w.loader->LoadHives(); }, true,
         [&w] { EXPECT_EQ(w.loader->UnloadHives(), qx::S_OK); }},
        {"hive: mount a missing file as a new empty hive", [&w] { return w.loader->LoadHives(); },
         false,
         [&w] {
             EXPECT_EQ(w.loader->UnloadHives(), qx::S_OK);
             w.RemoveFile();
         }},
        {"hive: unmount writes the changes", [&w] { return w.loader->UnloadHives(); }, false,
         [&w, reg] {
             EXPECT_EQ(WithKey(w, u"Software\\App",
                               [reg](RegistryKeyHandle key) {
                                   return Set(reg, key, u"pending", qx::REG_DWORD,
                                              std::string("\5\0\0\0", 4));
                               }),
                       qx::S_OK);
         }},
    };
}

TEST(RegistrySweep, EveryAllocationFailureLeavesTheHiveBeforeOrAfter) {
    HiveWorld world;
    AllocationInjection faults;
    Sweep(world, faults, Scenarios(world));
}

TEST(RegistrySweep, EverySystemCallFailingLeavesTheHiveFileBeforeOrAfter) {
    HiveWorld world;
    SweepEverySystemCall(world, Scenarios(world));
}

}  // namespace
}  // namespace qxtest
#endif
