// Hive files mounted by HiveLoader through the hive list, changed through
// NativeRegistry and read back by it and by the hivex tools. Natively the
// library's own layer mounts regf files; Wine's ZwLoadKey reads only Wine's
// own text format and asks for the restore privilege, so these run natively.
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "registry/registry_fixture.h"
#include "support/peer_tools.h"

namespace qxtest {
namespace {

constexpr char16_t HIVE_LIST[] = u"System\\CurrentControlSet\\Control\\hivelist";
// Win32 error 1015 is ERROR_REGISTRY_CORRUPT, which as an HRESULT is 0x800703F7.
constexpr qx::HRESULT HR_REGISTRY_CORRUPT = qx::HResultFromWin32(1015);

// Widens byte by byte without decoding UTF-8, so it suits only ASCII text such as the generated
// value names.
std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// Mounts one hive file per test. SetEntry writes the hive list value that ties the mount point to
// the file, LoadHives acts on that list, Open reaches the hive below HKEY_USERS, and UnloadHives
// writes changes back and lets the file go. The tests close their key handles before they unload,
// then look at the file or mount it again.
class HiveFile : public Registry {
protected:
    void SetUp() override {
        Registry::SetUp();
        loader_ = CreateHiveLoader();
        ASSERT_NE(loader_, nullptr);
        mount_ = scratchName_;
        // Only the path is set here. The file doesn't exist until the first mount creates it, and
        // a test may choose another path before it calls Load.
        hive_ = folder_ / "hive";
    }
    void TearDown() override {
        // SetUp may have stopped before the loader existed. The hive is unloaded before its list
        // entry goes, and the base is torn down last because SetEntry still needs reg_.
        if (loader_) {
            loader_->UnloadHives();
            loader_->Release();
        }
        SetEntry(false);
        Registry::TearDown();
    }
    // The hive list entry naming the hive file at \Registry\User\<mount>.
    void SetEntry(bool present) {
        // Creating the key opens it if it is already there. A failed ASSERT leaves only this
        // helper, not the test that called it.
        qx::RegistryKeyHandle list = 0;
        ASSERT_EQ(reg_->RegCreateKeyExW(qx::HKEY_LOCAL_MACHINE, HIVE_LIST, 0, nullptr, 0,
                                        qx::KEY_ALL_ACCESS, nullptr, &list, nullptr),
                  qx::S_OK);
        // The value's name is the mount point. \Registry\User is what HKEY_USERS stands for, which
        // is why Open can use mount_ directly below that root.
        const std::u16string name = u"\\Registry\\User\\" + mount_;
        if (present) {
            std::u16string native = u"\\??\\unix" + Wide(hive_);
            for (char16_t& c : native)
                if (c == u'/') c = u'\\';
            SetString(list, name.c_str(), native);
        } else {
            // The result is ignored because the entry may already be gone: the full disk test
            // removes it itself and TearDown does so again.
            reg_->RegDeleteValueW(list, name.c_str());
        }
        reg_->RegCloseKey(list);
    }
    qx::HRESULT Load() {
        SetEntry(true);
        return loader_->LoadHives();
    }
    // Creates the key if it is missing, so success here doesn't prove that a key survived a
    // remount. Tests that need this proof call RegOpenKeyExW or read a value back. The caller
    // closes the handle.
    qx::RegistryKeyHandle Open(const std::u16string& below = u"") {
        qx::RegistryKeyHandle key = 0;
        const std::u16string path = mount_ + (below.empty() ? u"" : u"\\" + below);
        EXPECT_EQ(reg_->RegCreateKeyExW(qx::HKEY_USERS, path.c_str(), 0, nullptr, 0,
                                        qx::KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  qx::S_OK);
        return key;
    }
    std::string Query(qx::RegistryKeyHandle key, const char16_t* name, uint32_t* type) {
        uint32_t length = 0;
        // The buffer is larger than the biggest value stored here, 400,000 bytes, so one call is
        // enough. The length goes in as the capacity and comes back as the data's size, to which
        // the string is then cut.
        std::string data(500000, '\0');
        length = static_cast<uint32_t>(data.size());
        EXPECT_EQ(reg_->RegQueryValueExW(key, name, nullptr, type,
                                         reinterpret_cast<uint8_t*>(&data[0]), &length),
                  qx::S_OK);
        data.resize(length);
        return data;
    }

    qx::IHiveLoader* loader_ = nullptr;
    TemporaryFolder folder_;
    std::u16string mount_;
    std::string hive_;
};

// An open-file-description lock on the whole file, as qx and the library
// take them; false when another holder is in the way.
bool LockWhole(int fd, short type) {
    // Zeroed start and length cover the file from its first byte to its end, however far it grows.
    // Open-file-description locks also require l_pid to be zero.
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    // F_OFD_SETLK fails at once if it meets a conflicting lock. Such locks belong to the open file
    // description, so two opens within this one process can conflict, which ordinary POSIX record
    // locks would not do.
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool HaveHivex() {
    return RunCommand("command -v hivexget >/dev/null && command -v hivexregedit >/dev/null");
}

TEST_F(HiveFile, HiveFile_MissingFileMountsAsANewEmptyHive) {
    ASSERT_EQ(Load(), qx::S_OK);
    const qx::RegistryKeyHandle root = Open();
    // Started at 9 so that a zero afterwards shows the query really filled them in.
    uint32_t subKeys = 9, values = 9;
    EXPECT_EQ(reg_->RegQueryInfoKeyW(root, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr,
                                     &values, nullptr, nullptr, nullptr, nullptr),
              qx::S_OK);
    EXPECT_EQ(subKeys, 0u);
    EXPECT_EQ(values, 0u);
    reg_->RegCloseKey(root);
    struct stat info;
    // Nothing has been unloaded yet, so the file must already exist from the mount itself.
    EXPECT_EQ(stat(hive_.c_str(), &info), 0);
}

// The big values straddle the single-cell limit of 16,344 bytes; the writer
// packs their last segments tightly.
TEST_F(HiveFile, HiveFile_KeysValuesClassesAndTimesSurviveUnloadAndRemount) {
    ASSERT_EQ(Load(), qx::S_OK);
    // The name ends in a capital A with diaeresis and is opened with the small one after the
    // remount, so lookup has to fold case beyond ASCII.
    const qx::RegistryKeyHandle key = Open(u"Sub\u00C4");
    SetString(key, u"text", u"h\u00E9llo");
    // Little-endian bytes of 0x12345678.
    SetBytes(key, u"dword", qx::REG_DWORD, std::string("\x78\x56\x34\x12", 4));
    // 16,344 bytes just fit one cell and the next two sizes run over by 4 and 8 bytes. 100,000
    // bytes need seven segments: six full ones hold 98,064 and the last holds 1,936.
    const std::vector<uint32_t> sizes = {16344, 16348, 16352, 100000};
    for (uint32_t size : sizes) {
        std::string bytes(size, '\0');
        // The pattern repeats every 256 bytes, and 16,344 is not a multiple of 256, so each full
        // segment starts at another point of the pattern. Segments that were swapped or left out
        // would change the bytes read back.
        for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + size);
        SetBytes(key, Wide("big" + std::to_string(size)).c_str(), qx::REG_BINARY, bytes);
    }
    qx::RegistryKeyHandle classed = 0;
    ASSERT_EQ(reg_->RegCreateKeyExW(key, u"withClass", 0, u"TheClass", 0, qx::KEY_ALL_ACCESS,
                                    nullptr, &classed, nullptr),
              qx::S_OK);
    // The subkey's last write time, taken before the unload; the remounted hive must give back the
    // same one and not the time of loading.
    qx::FileTime before = {};
    ASSERT_EQ(reg_->RegQueryInfoKeyW(classed, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, &before),
              qx::S_OK);
    reg_->RegCloseKey(classed);
    reg_->RegCloseKey(key);
    ASSERT_EQ(loader_->UnloadHives(), qx::S_OK);

    ASSERT_EQ(Load(), qx::S_OK);
    const qx::RegistryKeyHandle again = Open(u"sub\u00E4");  // another case, non-ASCII
    uint32_t type = 0;
    const std::string text = Query(again, u"TEXT", &type);
    EXPECT_EQ(type, qx::REG_SZ);
    // Six units are compared, five letters and the terminator, so the terminating zero must have
    // been stored too.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text.data()), 6),
              std::u16string(u"h\u00E9llo", 6));
    for (uint32_t size : sizes) {
        const std::string data = Query(again, Wide("big" + std::to_string(size)).c_str(), &type);
        ASSERT_EQ(data.size(), size);
        // One flag for the whole value gives a single failure, where a check on each byte could
        // print 100,000.
        bool same = true;
        for (uint32_t i = 0; i < size; ++i)
            same = same && data[i] == static_cast<char>(i * 7 + size);
        EXPECT_TRUE(same) << size;
    }
    char16_t className[16];
    uint32_t classLength = 16;
    qx::FileTime after = {};
    char16_t name[16];
    uint32_t nameLength = 16;
    // Index 0 is the only subkey, withClass. The lengths go in as buffer sizes in characters, and
    // 16 has room for both the name and the class with their terminators.
    ASSERT_EQ(
        reg_->RegEnumKeyExW(again, 0, name, &nameLength, nullptr, className, &classLength, &after),
        qx::S_OK);
    EXPECT_EQ(std::u16string(className), u"TheClass");
    EXPECT_EQ(after.low, before.low);
    EXPECT_EQ(after.high, before.high);
    reg_->RegCloseKey(again);
}

TEST_F(HiveFile, HiveFile_ReadOnlyFileMountsButRefusesChangesAndStaysAsItWas) {
    ASSERT_EQ(Load(), qx::S_OK);
    qx::RegistryKeyHandle root = Open();
    SetString(root, u"v", u"first");
    reg_->RegCloseKey(root);
    ASSERT_EQ(loader_->UnloadHives(), qx::S_OK);
    const std::vector<uint8_t> before = ReadWholeFile(hive_);
    // The file is made read-only only between mounts, after its first value has been written back
    // and its bytes recorded.
    ASSERT_EQ(chmod(hive_.c_str(), 0444), 0);
    ASSERT_EQ(Load(), qx::S_OK);
    // Opened, not created, so the key must come from the file. Even a handle with full access is
    // granted; the refusal comes at the first change.
    ASSERT_EQ(reg_->RegOpenKeyExW(qx::HKEY_USERS, mount_.c_str(), 0, qx::KEY_ALL_ACCESS, &root),
              qx::S_OK);
    EXPECT_EQ(reg_->RegSetValueExW(root, u"v", 0, qx::REG_BINARY,
                                   reinterpret_cast<const uint8_t*>("x"), 1),
              qx::E_ACCESSDENIED);
    uint32_t type = 0;
    // The old value is intact: "first" and its terminator are six units, 12 bytes.
    EXPECT_EQ(Query(root, u"v", &type).size(), 12u);
    reg_->RegCloseKey(root);
    EXPECT_EQ(loader_->UnloadHives(), qx::S_OK);
    EXPECT_EQ(ReadWholeFile(hive_), before);
    chmod(hive_.c_str(), 0644);
}

TEST_F(HiveFile, HiveFile_SecondWriterIsRefusedWhileTheFileIsLocked) {
    ASSERT_EQ(Load(), qx::S_OK);
    // A second open has its own file description, so its locks compete with those of the mount as
    // another program's would.
    const int other = open(hive_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // The mount holds the file: no one else may take it for writing.
    EXPECT_FALSE(LockWhole(other, F_WRLCK));
    // Another holder keeps the mount from becoming the writer.
    ASSERT_TRUE(LockWhole(other, F_RDLCK));
    // The mount has refused a write lock but allowed a read lock, so at this point it only shares
    // the file. The first change has to turn that into a write lock, which the other reader
    // prevents.
    const qx::RegistryKeyHandle root = Open();
    EXPECT_EQ(reg_->RegSetValueExW(root, u"v", 0, qx::REG_BINARY,
                                   reinterpret_cast<const uint8_t*>("x"), 1),
              qx::HR_SHARING_VIOLATION);
    ASSERT_TRUE(LockWhole(other, F_UNLCK));
    EXPECT_EQ(reg_->RegSetValueExW(root, u"v", 0, qx::REG_BINARY,
                                   reinterpret_cast<const uint8_t*>("x"), 1),
              qx::S_OK);
    // With the change made, even a shared lock is refused: the mount is now the file's only
    // holder.
    EXPECT_FALSE(LockWhole(other, F_RDLCK));
    close(other);
    reg_->RegCloseKey(root);
}

TEST_F(HiveFile, HiveFile_DamagedFileIsRefusedAtMountAndLeftAsItWas) {
    ASSERT_EQ(Load(), qx::S_OK);
    ASSERT_EQ(loader_->UnloadHives(), qx::S_OK);
    // A valid empty hive, made by mounting and unloading a missing file, from which each damaged
    // copy is built.
    std::vector<uint8_t> good = ReadWholeFile(hive_);
    // Three kinds of damage: the 4096-byte header with nothing behind it, a header whose root
    // offset is wrong, and a bin whose contents are overwritten.
    const std::vector<std::vector<uint8_t>> damaged = {
        std::vector<uint8_t>(good.begin(), good.begin() + 4096),  // no bins
        [&] {
            std::vector<uint8_t> bytes = good;
            bytes[36] ^= 0x55;  // the root cell's offset
            return bytes;
        }(),
        [&] {
            std::vector<uint8_t> bytes = good;
            // The bin's 32-byte header is kept, so it still looks like a bin. The first cell
            // behind it now has a size of 0xFFFFFFFF, -1 as a signed number, which is no multiple
            // of 8.
            for (size_t i = 4096 + 32; i < bytes.size(); ++i) bytes[i] = 0xFF;
            return bytes;
        }(),
    };
    // All copies use the same file and mount point, so a refused mount must leave nothing behind
    // that blocks the next round.
    for (const std::vector<uint8_t>& bytes : damaged) {
        ASSERT_TRUE(WriteWholeFile(hive_, bytes));
        EXPECT_EQ(Load(), HR_REGISTRY_CORRUPT);
        EXPECT_EQ(ReadWholeFile(hive_), bytes);
    }
}

// A write-back that finds the disk full leaves the file as it was and the
// hive mounted with its changes; once they fit, the next unload writes them.
TEST_F(HiveFile, HiveFile_WriteBackOnAFullDiskLeavesTheFileAndKeepsTheChanges) {
    const std::string disk = folder_ / "disk";
    ASSERT_TRUE(MakeFolders(disk));
    // Gives the hive a file system of 262,144 bytes to itself, so it can be filled without
    // touching the machine's own disk.
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    // Unmounts on every way out of the test once the mount has succeeded, a failed ASSERT
    // included. It runs before TearDown, and a file still open there would keep the file system
    // busy.
    struct Unmount {
        std::string path;
        ~Unmount() { umount(path.c_str()); }
    } unmount{disk};
    hive_ = disk + "/hive";
    ASSERT_EQ(Load(), qx::S_OK);
    const std::vector<uint8_t> empty = ReadWholeFile(hive_);
    qx::RegistryKeyHandle root = Open();
    // 400,000 bytes can't fit into 256 KiB, so this value is sure to make the write-back fail.
    SetBytes(root, u"big", qx::REG_BINARY, std::string(400000, 'x'));
    reg_->RegCloseKey(root);
    EXPECT_EQ(loader_->UnloadHives(), qx::S_OK);  // its results are not reported
    EXPECT_EQ(ReadWholeFile(hive_), empty);
    struct stat info;
    EXPECT_NE(stat((hive_ + ".qxnew").c_str(), &info), 0);  // nothing left beside it
    // Still mounted, the change still there: the user can make room.
    ASSERT_EQ(reg_->RegOpenKeyExW(qx::HKEY_USERS, mount_.c_str(), 0, qx::KEY_ALL_ACCESS, &root),
              qx::S_OK);
    uint32_t type = 0;
    EXPECT_EQ(Query(root, u"big", &type).size(), 400000u);
    // Replacing the value with 1,000 bytes makes the hive small enough for the next unload to
    // write it.
    SetBytes(root, u"big", qx::REG_BINARY, std::string(1000, 'y'));
    reg_->RegCloseKey(root);
    EXPECT_EQ(loader_->UnloadHives(), qx::S_OK);
    // This shows only that the file changed; the remount below checks what is in it.
    EXPECT_NE(ReadWholeFile(hive_), empty);
    ASSERT_EQ(Load(), qx::S_OK);
    root = Open();
    EXPECT_EQ(Query(root, u"big", &type), std::string(1000, 'y'));
    reg_->RegCloseKey(root);
    // The hive must let go of the file before unmount's destructor runs, and the list entry must
    // not go on naming a path that is about to vanish.
    EXPECT_EQ(loader_->UnloadHives(), qx::S_OK);
    SetEntry(false);
}

// Keys nest at most 512 deep counting from \Registry, as on Windows, so a
// hive's write-back and its reading never walk deeper than that.
TEST_F(HiveFile, HiveFile_KeysNestNoDeeperThanTheHiveCanBeWrittenAndRead) {
    ASSERT_EQ(Load(), qx::S_OK);
    qx::RegistryKeyHandle key = Open();
    uint32_t made = 0;
    // 600 lies well above the limit, so the loop should end through a refused create. made counts
    // only the keys that were created, since the break skips the increment.
    for (; made < 600; ++made) {
        qx::RegistryKeyHandle child = 0;
        const qx::HRESULT hr = reg_->RegCreateKeyExW(key, u"d", 0, nullptr, 0, qx::KEY_ALL_ACCESS,
                                                     nullptr, &child, nullptr);
        // The parent is closed whether or not the child was made, so only one handle is open at a
        // time. Clearing key then keeps the close after the loop from closing it twice.
        reg_->RegCloseKey(key);
        key = 0;
        if (qx::Failed(hr)) {
            EXPECT_EQ(hr, qx::E_INVALIDARG);
            break;
        }
        key = child;
    }
    if (key) reg_->RegCloseKey(key);
    // 512 levels less the three named here leave 509.
    EXPECT_EQ(made, 509u);  // below \Registry, \Registry\User and the hive's root
    // The unload and the mount after it walk the full depth once each, writing and then reading.
    ASSERT_EQ(loader_->UnloadHives(), qx::S_OK);
    ASSERT_EQ(Load(), qx::S_OK);
    std::u16string deepest;
    // 509 names joined by 508 backslashes, opened as one path without creating anything, so every
    // level must have come from the file.
    for (uint32_t i = 0; i < made; ++i) deepest += i ? u"\\d" : u"d";
    qx::RegistryKeyHandle found = 0;
    EXPECT_EQ(reg_->RegOpenKeyExW(qx::HKEY_USERS, (mount_ + u"\\" + deepest).c_str(), 0,
                                  qx::KEY_READ, &found),
              qx::S_OK);
    reg_->RegCloseKey(found);
}

TEST_F(HiveFile, HiveFile_PeersReadWhatWasWrittenAndWhatTheyMergeIsReadBack) {
    if (!HaveHivex())
        GTEST_SKIP() << "hivexget/hivexregedit missing (libhivex-bin, libwin-hivex-perl)";
    ASSERT_EQ(Load(), qx::S_OK);
    const qx::RegistryKeyHandle key = Open(u"Written");
    SetString(key, u"text", u"hello");
    // The length is given because the string would otherwise end at its first zero byte; the value
    // is 42, little-endian.
    SetBytes(key, u"number", qx::REG_DWORD, std::string("\x2a\0\0\0", 4));
    SetBytes(key, u"bytes", qx::REG_BINARY, std::string("\x01\x02\xff", 3));
    reg_->RegCloseKey(key);
    ASSERT_EQ(loader_->UnloadHives(), qx::S_OK);

    std::string text, number, exported;
    // hivexget reads the file on its own, so it must already be unloaded; the value alone is
    // printed, with the number in decimal.
    ASSERT_TRUE(RunCommand("hivexget " + ShellQuote(hive_) + " '\\Written' text", &text));
    EXPECT_EQ(text, "hello\n");
    ASSERT_TRUE(RunCommand("hivexget " + ShellQuote(hive_) + " '\\Written' number", &number));
    EXPECT_EQ(number, "42\n");
    ASSERT_TRUE(RunCommand("hivexregedit --export " + ShellQuote(hive_) + " '\\'", &exported));
    EXPECT_NE(exported.find("[\\Written]"), std::string::npos) << exported;
    EXPECT_NE(exported.find("\"bytes\"=hex(3):01,02,ff"), std::string::npos) << exported;
    EXPECT_NE(exported.find("\"number\"=dword:0000002a"), std::string::npos) << exported;
    // The tool exports strings as hex(1), the UTF-16 bytes with the low one first: 68,00 is "h",
    // and the closing 00,00 is the terminator.
    EXPECT_NE(exported.find("\"text\"=hex(1):68,00,65,00,6c,00,6c,00,6f,00,00,00"),
              std::string::npos)
        << exported;

    const std::string merge = folder_ / "merge.reg";
    ASSERT_TRUE(WriteWholeFile(merge, [] {
        // The hive library writes a value over 16,344 bytes as one cell, not
        // in segments: the layer reads that layout too.
        std::string large = "\"large\"=hex:";
        for (int i = 0; i < 100000; ++i) {
            // Four bytes hold a comma, two digits and the terminating zero; the first byte goes
            // without the comma.
            char byte[4];
            snprintf(byte, sizeof(byte), i ? ",%02x" : "%02x", (i * 13) & 0xFF);
            large += byte;
        }
        const std::string reg =
            "Windows Registry Editor Version 5.00\n\n[\\Merged]\n"
            "\"name\"=\"merged text\"\n\"count\"=dword:00000007\n"
            "\"blob\"=hex:de,ad,be,ef,00\n" +
            large + "\n";
        return std::vector<uint8_t>(reg.begin(), reg.end());
    }()));
    // Merged while the hive is unloaded, so the tool changes the file itself and the next mount
    // has to read what it wrote.
    ASSERT_TRUE(RunCommand("hivexregedit --merge " + ShellQuote(hive_) + " " + ShellQuote(merge)));
    ASSERT_EQ(Load(), qx::S_OK);
    qx::RegistryKeyHandle merged = 0;
    // Asked for in lower case though merged as "Merged", and opened without creating, so the key
    // must come from the tool's file.
    ASSERT_EQ(reg_->RegOpenKeyExW(qx::HKEY_USERS, (mount_ + u"\\merged").c_str(), 0, qx::KEY_READ,
                                  &merged),
              qx::S_OK);
    uint32_t type = 0;
    const std::string name = Query(merged, u"name", &type);
    EXPECT_EQ(type, qx::REG_SZ);
    // Twelve units: the 11 characters of the text and the terminator the tool stored with it.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name.data()), name.size() / 2),
              std::u16string(u"merged text", 12));
    EXPECT_EQ(Query(merged, u"count", &type), std::string("\7\0\0\0", 4));
    EXPECT_EQ(type, qx::REG_DWORD);
    EXPECT_EQ(Query(merged, u"blob", &type), std::string("\xde\xad\xbe\xef\0", 5));
    EXPECT_EQ(type, qx::REG_BINARY);
    const std::string large = Query(merged, u"large", &type);
    // Must stop the test on failure, since the loop below indexes all 100,000 bytes.
    ASSERT_EQ(large.size(), 100000u);
    bool same = true;
    for (int i = 0; i < 100000; ++i) same = same && large[i] == static_cast<char>((i * 13) & 0xFF);
    EXPECT_TRUE(same);
    reg_->RegCloseKey(merged);
}

}  // namespace
}  // namespace qxtest
#endif
