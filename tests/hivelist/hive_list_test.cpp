// The hive list a Linux host names with QX_HIVE_LIST: its entries become the
// values of the hivelist key, entries marked "load" are mounted at start, and
// HiveLoader mounts the software and user entries.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "support/peer_tools.h"
#include "support/shipped_library.h"

namespace qxtest {
namespace {

std::u16string NativeName(const std::string& path) {
    std::u16string native = u"\\??\\unix";
    for (char c : path) native += c == '/' ? u'\\' : static_cast<char16_t>(c);
    return native;
}

template <class T>
T* Create(const qx::CLSID& clsid, const qx::IID& iid) {
    qx::IClassFactoryEx* factory = ShippedClassFactory(clsid);
    T* object = nullptr;
    if (factory) {
        factory->CreateInstanceEx(nullptr, nullptr, iid, reinterpret_cast<void**>(&object));
        factory->Release();
    }
    return object;
}

// One test, as the list is read once per process.
TEST(HiveList, HiveList_EntriesFillTheHivelistKeyAndMarkedOnesMountAtStart) {
    TemporaryFolder folder;
    const std::string list = folder / "hives.txt", system = folder / "system",
                      software = folder / "software", user = folder / "user";
    {
        std::ofstream out(list);
        out << "# mount point, hive file, and whether it is mounted at start\n"
            << "\\Registry\\Machine\\QxSystem\t" << system << "\tload\n\n"
            << "\\Registry\\Machine\\Software\t" << software << "\n"
            << "\\Registry\\User\\QxUser\t" << user << "\r\n";
    }
    ASSERT_EQ(setenv("QX_HIVE_LIST", list.c_str(), 1), 0);

    qx::IRegistry* reg = Create<qx::IRegistry>(qx::CLSID_NativeRegistry, qx::IID_IRegistry);
    ASSERT_NE(reg, nullptr);
    qx::RegistryKeyHandle hives = 0;
    ASSERT_EQ(
        reg->RegOpenKeyExW(qx::HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Control\\hivelist",
                           0, qx::KEY_READ, &hives),
        qx::S_OK);
    char16_t data[512];
    uint32_t length = sizeof(data), type = 0;
    ASSERT_EQ(reg->RegQueryValueExW(hives, u"\\Registry\\User\\QxUser", nullptr, &type,
                                    reinterpret_cast<uint8_t*>(data), &length),
              qx::S_OK);
    EXPECT_EQ(type, qx::REG_SZ);
    const std::u16string native = NativeName(user);
    EXPECT_EQ(length, (native.size() + 1) * 2);  // the terminator counted, as Windows writes it
    EXPECT_EQ(std::u16string(data), native);
    reg->RegCloseKey(hives);

    // Mounted at start: the system hive, a new empty one.
    struct stat info;
    EXPECT_EQ(stat(system.c_str(), &info), 0);
    qx::RegistryKeyHandle key = 0;
    EXPECT_EQ(reg->RegOpenKeyExW(qx::HKEY_LOCAL_MACHINE, u"QxSystem", 0, qx::KEY_READ, &key),
              qx::S_OK);
    reg->RegCloseKey(key);
    EXPECT_EQ(reg->RegOpenKeyExW(qx::HKEY_USERS, u"QxUser", 0, qx::KEY_READ, &key),
              qx::HR_FILE_NOT_FOUND);

    qx::IHiveLoader* loader = Create<qx::IHiveLoader>(qx::CLSID_HiveLoader, qx::IID_IHiveLoader);
    ASSERT_NE(loader, nullptr);
    ASSERT_EQ(loader->LoadHives(), qx::S_OK);
    EXPECT_EQ(stat(user.c_str(), &info), 0);  // the file name carried no terminator
    EXPECT_EQ(stat(software.c_str(), &info), 0);
    ASSERT_EQ(reg->RegCreateKeyExW(qx::HKEY_USERS, u"QxUser\\Made", 0, nullptr, 0,
                                   qx::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              qx::S_OK);
    reg->RegCloseKey(key);
    reg->Release();  // its root keys close, so the hives can go
    EXPECT_EQ(loader->UnloadHives(), qx::S_OK);
    loader->Release();

    // Unloaded, and the change made it to the file.
    reg = Create<qx::IRegistry>(qx::CLSID_NativeRegistry, qx::IID_IRegistry);
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->RegOpenKeyExW(qx::HKEY_USERS, u"QxUser", 0, qx::KEY_READ, &key),
              qx::HR_FILE_NOT_FOUND);
    reg->Release();
    if (RunCommand("command -v hivexsh >/dev/null")) {
        std::string listing;
        EXPECT_TRUE(RunCommand("echo ls | hivexsh " + ShellQuote(user), &listing));
        EXPECT_EQ(listing, "Made\n");
    }
}

}  // namespace
}  // namespace qxtest
