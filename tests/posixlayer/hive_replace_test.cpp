// A mounted hive is written back as a whole new file beside the old one,
// flushed, then renamed over it; a write-back that fails at its last step
// leaves the old file as it was and nothing beside it. What it reads back is
// checked as untrusted input.
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "native/object_attributes.h"
#include "platform/posix/syscalls.h"
#include "posixlayer/posix_layer_fixture.h"
#include "qx/registry.h"

using qx::posix::Syscalls;
using qxtest::PosixLayer;

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the seam saw, in order: "f" for a flush of the file beside the hive,
// "r" for the rename over it, "d" for a flush of their folder; and the two
// files' contents at the moment of the rename.
struct Seen {
    std::string hive;
    std::string calls;
    std::string besideAtRename;
    std::string hiveAtRename;
    int besideFd = -1;
    int folderFd = -1;
};
Seen* seen = nullptr;

class HiveReplace : public PosixLayer {
protected:
    void SetUp() override {
        PosixLayer::SetUp();
        hive_ = Host("hive").string();
        state_.hive = hive_;
        seen = &state_;
    }
    void TearDown() override {
        seen = nullptr;
        PosixLayer::TearDown();
    }
    nt::NTSTATUS Load() {
        std::u16string file = u"\\??\\unix" + Host("hive").u16string();
        for (char16_t& c : file)
            if (c == u'/') c = u'\\';
        nt::UNICODE_STRING mount, path;
        nt::RtlInitUnicodeString(&mount, mount_.c_str());
        nt::RtlInitUnicodeString(&path, file.c_str());
        nt::OBJECT_ATTRIBUTES target = qx::ObjectAttributes(0, &mount);
        nt::OBJECT_ATTRIBUTES source = qx::ObjectAttributes(0, &path);
        return nt::ZwLoadKey(&target, &source);
    }
    nt::NTSTATUS Unload() {
        nt::UNICODE_STRING mount;
        nt::RtlInitUnicodeString(&mount, mount_.c_str());
        nt::OBJECT_ATTRIBUTES target = qx::ObjectAttributes(0, &mount);
        return nt::ZwUnloadKey(&target);
    }
    void SetValue(const char16_t* name, const std::string& data) {
        nt::UNICODE_STRING mount, value;
        nt::RtlInitUnicodeString(&mount, mount_.c_str());
        nt::RtlInitUnicodeString(&value, name);
        nt::OBJECT_ATTRIBUTES target = qx::ObjectAttributes(0, &mount);
        nt::HANDLE key = 0;
        ASSERT_EQ(nt::ZwOpenKey(&key, nt::KEY_ALL_ACCESS, &target), nt::STATUS_SUCCESS);
        EXPECT_EQ(nt::ZwSetValueKey(key, &value, 0, qx::REG_BINARY, data.data(),
                                    static_cast<nt::ULONG>(data.size())),
                  nt::STATUS_SUCCESS);
        nt::ZwClose(key);
    }
    // Records the flush of the file beside the hive and the rename over it;
    // the rename fails with `renameError` when it is not 0.
    void WatchReplace() {
        Syscalls().open = [](const char* path, int flags, mode_t mode) {
            const int fd = ::open(path, flags, mode);
            if (!seen) return fd;
            const std::string name(path);
            if (name == seen->hive + ".qxnew")
                seen->besideFd = fd;
            else if (fd == seen->besideFd)
                seen->besideFd = -1;
            if (seen->hive.rfind(name + "/", 0) == 0 &&
                seen->hive.find('/', name.size() + 1) == std::string::npos)
                seen->folderFd = fd;
            else if (fd == seen->folderFd)
                seen->folderFd = -1;
            return fd;
        };
        Syscalls().fsync = [](int fd) {
            if (seen && fd == seen->besideFd) seen->calls += "f";
            if (seen && fd == seen->folderFd) seen->calls += "d";
            return ::fsync(fd);
        };
        Syscalls().rename = [](const char* from, const char* to) {
            if (!seen || std::string(to) != seen->hive) return ::rename(from, to);
            seen->calls += "r";
            seen->besideAtRename = ReadAll(from);
            seen->hiveAtRename = ReadAll(to);
            if (renameError) {
                errno = renameError;
                return -1;
            }
            return ::rename(from, to);
        };
    }

    static int renameError;
    const std::u16string mount_ = u"\\Registry\\User\\qx-hive-replace";
    std::string hive_;
    Seen state_;
};
int HiveReplace::renameError = 0;

TEST_F(HiveReplace, HiveIsFlushedBesideThenRenamedAndAFailedRenameKeepsTheOldFile) {
    ASSERT_EQ(Load(), nt::STATUS_SUCCESS);
    const std::string empty = ReadAll(hive_);
    ASSERT_FALSE(empty.empty());  // a new hive is laid out at mount
    SetValue(u"first", "one");
    WatchReplace();
    renameError = EIO;
    EXPECT_NE(Unload(), nt::STATUS_SUCCESS);
    EXPECT_EQ(state_.calls, "fr");
    EXPECT_EQ(state_.hiveAtRename, empty);
    EXPECT_EQ(ReadAll(hive_), empty);
    struct stat info;
    EXPECT_NE(stat((hive_ + ".qxnew").c_str(), &info), 0);  // nothing left beside it
    EXPECT_NE(state_.besideAtRename.find("first"), std::string::npos);

    // Still mounted with its change: the next write-back replaces the file
    // with the whole image it flushed beside it.
    state_.calls.clear();
    renameError = 0;
    EXPECT_EQ(Unload(), nt::STATUS_SUCCESS);
    EXPECT_EQ(state_.calls, "frd");  // the rename itself made durable
    EXPECT_EQ(ReadAll(hive_), state_.besideAtRename);
    EXPECT_NE(ReadAll(hive_), empty);
}

// Two values of one key whose names differ only in case are a damaged hive,
// among a few values and among many.
TEST_F(HiveReplace, ValueNamesEqualIgnoringCaseAreRefusedAtMount) {
    for (int values : {3, 20}) {
        std::error_code ignored;
        std::filesystem::remove(hive_, ignored);
        ASSERT_EQ(Load(), nt::STATUS_SUCCESS);
        for (int i = 0; i + 2 < values; ++i)
            SetValue(std::u16string(1, static_cast<char16_t>(u'a' + i)).c_str(), "x");
        SetValue(u"dupa", "1");
        SetValue(u"DUPB", "2");
        ASSERT_EQ(Unload(), nt::STATUS_SUCCESS);
        std::string image = ReadAll(hive_);
        const size_t at = image.find("DUPB");
        ASSERT_NE(at, std::string::npos);
        image[at + 3] = 'A';
        std::ofstream(hive_, std::ios::binary | std::ios::trunc) << image;
        EXPECT_EQ(Load(), nt::STATUS_REGISTRY_CORRUPT) << values;
        Unload();
    }
}

}  // namespace
