// qx mount as a person uses it: ordinary tools (find, cat, cp -r, mv, rm -r,
// truncate, >>) on a mounted file gsf made, then gsf and qx check on the file
// once unmounted; the errno each refusal gives; a second mount; a damaged
// file; readers and writers at once. Natively only: the Windows build has no
// mount and says so.
#include <gtest/gtest.h>
#include <unistd.h>
#if !defined(_WIN32)
#include <sys/mount.h>
#endif

#include <string>

#include "support/peer_tools.h"

namespace {

using qxtest::RunCommand;
using qxtest::ShellQuote;

std::string QxProgram() {
    return std::string(QX_BINARY_DIR) + "/" + QX_TOOL_FILE;
}

#if defined(_WIN32)

TEST(QxMount, IsRefusedOnWindowsWithOneLine) {
    // The Windows build cannot spawn through a shell here; the command's own
    // refusal is pinned by running qx.exe directly.
    const std::string command = "\"" + QxProgram() + "\" mount missing.cfb mnt 2>&1";
    FILE* pipe = _popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buffer[512];
    while (const size_t got = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, got);
    EXPECT_NE(_pclose(pipe), 0);
    EXPECT_NE(text.find("not available on Windows"), std::string::npos) << text;
}

#else

// Runs a bash script in dir; its status, and its output and errors together.
struct ShellRun {
    bool ok;
    std::string out;
};

ShellRun Bash(const std::string& dir, const std::string& script) {
    ShellRun run;
    const std::string preamble =
        "cd " + ShellQuote(dir) + " || exit 1; export QX=" + ShellQuote(QxProgram()) + "; ";
    run.ok = RunCommand("bash -c " + ShellQuote(preamble + script) + " 2>&1", &run.out);
    return run;
}

// Bounded waits, not timings: a mount comes up and a server goes away
// within the bound on any machine that runs the suite at all.
constexpr const char* WAIT_MOUNTED =
    "for i in $(seq 400); do mountpoint -q m && exit 0; "
    "kill -0 $(cat mount.pid) 2>/dev/null || break; sleep 0.05; done; cat mount.err; exit 1";
constexpr const char* UNMOUNT_AND_WAIT =
    "fusermount3 -u m 2>/dev/null || fusermount3 -uz m 2>/dev/null; "
    "for i in $(seq 400); do kill -0 $(cat mount.pid) 2>/dev/null || exit 0; sleep 0.05; done; "
    "kill -9 $(cat mount.pid); exit 1";

class QxMount : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(access("/dev/fuse", R_OK | W_OK), 0)
            << "qx mount needs the FUSE device /dev/fuse (run as root with it present)";
        ASSERT_TRUE(RunCommand("command -v fusermount3 >/dev/null"))
            << "fusermount3 is missing (Debian package fuse3)";
        ASSERT_TRUE(qxtest::HaveGsf()) << "gsf is missing (Debian package libgsf-bin)";
        ASSERT_FALSE(dir_.path().empty());
        const ShellRun made = Bash(dir_.path(),
                                   "set -e; mkdir -p src/sub/deep m; printf 'hello\\n' > src/a.txt;"
                                   "head -c 300000 /dev/urandom > src/sub/big.bin;"
                                   "seq 1 40000 > src/sub/nums.txt; printf x > src/sub/deep/x;"
                                   "printf c > src/$'ctl\\001name';"
                                   "gsf createole f.cfb src/* >/dev/null");
        ASSERT_TRUE(made.ok) << made.out;
    }
    void TearDown() override {
        if (mounted_) Unmount();
    }

    void Mount(const std::string& flags = "", const std::string& file = "f.cfb") {
        const ShellRun start = Bash(dir_.path(), "$QX mount " + file + " m --foreground " + flags +
                                                     " >mount.out 2>mount.err </dev/null & "
                                                     "echo $! > mount.pid");
        ASSERT_TRUE(start.ok) << start.out;
        mounted_ = true;
        const ShellRun up = Bash(dir_.path(), WAIT_MOUNTED);
        ASSERT_TRUE(up.ok) << "the mount did not come up: " << up.out;
    }
    // Unmounts and waits for the server, which flushes and closes the file.
    void Unmount() {
        mounted_ = false;
        const ShellRun down = Bash(dir_.path(), UNMOUNT_AND_WAIT);
        EXPECT_TRUE(down.ok) << "the mount server did not end: " << down.out;
    }
    ShellRun Sh(const std::string& script) { return Bash(dir_.path(), script); }

    qxtest::TemporaryFolder dir_;
    bool mounted_ = false;
};

// The elements of the compound file as olefile lists them: "path kind" a
// line, kind 1 for a storage and 2 for a stream, sorted.
constexpr const char* OLEFILE_LIST =
    "/usr/bin/python3 -c 'import olefile; o = olefile.OleFileIO(\"f.cfb\"); "
    "[print(\"/\".join(e), o.get_type(e)) for e in o.listdir(streams=True, storages=True)]' "
    "| LC_ALL=C sort";

// The disk tree ref and the compound file hold the same streams (olefile's
// list) with the same bytes (gsf's), and the file is sound.
const std::string SAME_AS_PEERS =
    std::string(
        "set -e; $QX check f.cfb >/dev/null; "
        "(cd ref && find . -type f | sed 's|^\\./||;s|$| 2|' | LC_ALL=C sort) > want.txt;") +
    OLEFILE_LIST +
    " | grep ' 2$' > got.txt; diff want.txt got.txt; "
    "while read -r p k; do gsf cat f.cfb \"$p\" | cmp - \"ref/$p\"; done < want.txt";

TEST_F(QxMount, ShowsAFileGsfMadeAsItsSourceTree) {
    Mount();
    const ShellRun same =
        Sh("set -e; diff <(cd src && find . | LC_ALL=C sort) "
           "<(cd m && find . | sed 's|ctl%01name|ctl\\x01name|' | LC_ALL=C sort) || "
           "diff <(cd src && find . -not -name 'ctl*' | LC_ALL=C sort) "
           "<(cd m && find . -not -name 'ctl*' | LC_ALL=C sort);"
           "for f in a.txt sub/big.bin sub/nums.txt sub/deep/x; do cmp src/$f m/$f; done;"
           "test \"$(cat m/ctl%01name)\" = c; test -d m/sub/deep; test ! -e m/nothing;"
           "test \"$(stat -c %s m/sub/big.bin)\" = 300000;"
           "test \"$(dd if=m/sub/big.bin bs=1 skip=123457 count=9 2>/dev/null | od -An -tx1)\" = "
           "\"$(dd if=src/sub/big.bin bs=1 skip=123457 count=9 2>/dev/null | od -An -tx1)\"");
    EXPECT_TRUE(same.ok) << same.out;
}

TEST_F(QxMount, ChangesMadeWithOrdinaryToolsAreWhatGsfReadsAfterUnmount) {
    // The same script runs on a disk copy (ref) and on the mount (m); the
    // compound file must then hold exactly the disk copy's tree.
    const ShellRun ref =
        Sh("cp -r src ref && mkdir -p tree/t1/t2 && seq 1 9999 > tree/t1/n &&"
           "head -c 70000 /dev/urandom > tree/t1/t2/r && : > tree/empty");
    ASSERT_TRUE(ref.ok) << ref.out;
    const std::string edits =
        "set -e; cd \"$1\"; cp -r ../tree .; mv tree/t1/n sub/moved.txt;"
        "mv sub/deep tree/t1/t2/deeper; rm -r tree/t1/t2; echo more >> a.txt;"
        "truncate -s 4000 sub/big.bin; truncate -s 5000 sub/nums.txt;"
        "printf 'ZZZ' | dd of=sub/nums.txt bs=1 seek=100 conv=notrunc 2>/dev/null;"
        "printf 'tail' | dd of=sub/nums.txt bs=1 seek=6000 conv=notrunc 2>/dev/null;"
        "echo one > r1; echo two > r2; mv r1 r2; mkdir -p d1/d2; mv r2 d1/d2/;"
        "rm ctl*; echo new > tree/empty;"
        "/usr/bin/python3 -c 'import os; f = os.open(\"a.txt\", os.O_RDWR); os.write(f, b\"H\");"
        " os.fsync(f); os.close(f)'";
    ASSERT_TRUE(Sh("bash -c " + ShellQuote(edits) + " edits ref").ok);
    Mount();
    const ShellRun changed = Sh("bash -c " + ShellQuote(edits) + " edits m");
    EXPECT_TRUE(changed.ok) << changed.out;
    Unmount();
    const ShellRun same = Sh(SAME_AS_PEERS);
    EXPECT_TRUE(same.ok) << same.out;
    const ShellRun storages = Sh(std::string(OLEFILE_LIST) + " | grep ' 1$' | tr '\\n' ' '");
    EXPECT_EQ(storages.out, "d1 1 d1/d2 1 sub 1 tree 1 tree/t1 1 ") << storages.out;
}

// A file opened to read is read past the kernel's cache; one opened to
// change keeps it, so a shared mapping of it writes through to the stream.
TEST_F(QxMount, MappingsOfAStreamReadAndWriteItsBytes) {
    Mount();
    const ShellRun mapped =
        Sh("/usr/bin/python3 -c '\n"
           "import mmap, os\n"
           "r = os.open(\"m/sub/big.bin\", os.O_RDONLY)\n"
           "m = mmap.mmap(r, 0, flags=mmap.MAP_PRIVATE, prot=mmap.PROT_READ)\n"
           "assert m[:] == open(\"src/sub/big.bin\", \"rb\").read()\n"
           "w = os.open(\"m/a.txt\", os.O_RDWR)\n"
           "s = mmap.mmap(w, 0)\n"
           "s[0:1] = b\"J\"; s.flush(); s.close(); os.close(w)\n"
           "assert open(\"m/a.txt\", \"rb\").read() == b\"Jello\\n\"\n'");
    EXPECT_TRUE(mapped.ok) << mapped.out;
    Unmount();
    EXPECT_EQ(Sh("gsf cat f.cfb a.txt").out, "Jello\n");
}

// A file opened to write only is written past the kernel's cache, beside an
// opening that reads and changes it through the cache and a shared mapping
// with a change of its own not yet written back: the mapping, the cached
// opening and, after the unmount, the file all hold what the last write put
// there, and a write past the end grows what the others see.
TEST_F(QxMount, AWriteOnlyOpeningAndACachedMappingOfOneStreamAgree) {
    Mount();
    const ShellRun both =
        Sh("/usr/bin/python3 -c '\n"
           "import mmap, os\n"
           "want = bytearray(open(\"src/sub/big.bin\", \"rb\").read())\n"
           "c = os.open(\"m/sub/big.bin\", os.O_RDWR)\n"
           "assert os.pread(c, len(want), 0) == want\n"
           "s = mmap.mmap(c, len(want))\n"
           "s[100:108] = b\"mappedXX\"; want[100:108] = b\"mappedXX\"\n"
           "s[5000:5008] = b\"mappedYY\"\n"
           "w = os.open(\"m/sub/big.bin\", os.O_WRONLY)\n"
           "os.pwrite(w, b\"directly\", 5000); want[5000:5008] = b\"directly\"\n"
           "os.pwrite(w, b\"tail\", len(want)); want += b\"tail\"\n"
           "os.close(w)\n"
           "assert s[:] == want[:len(s)]\n"
           "assert os.pread(c, len(want) + 10, 0) == want\n"
           "s.flush(); s.close(); os.close(c)\n"
           "open(\"want.bin\", \"wb\").write(want)\n'");
    ASSERT_TRUE(both.ok) << both.out;
    Unmount();
    const ShellRun kept = Sh("gsf cat f.cfb sub/big.bin | cmp - want.bin");
    EXPECT_TRUE(kept.ok) << kept.out;
}

// A file opened to read is read past the kernel's cache: a reader going
// front to back reads a change another open file made between its reads,
// and stops where a cut made it end.
TEST_F(QxMount, AReaderFrontToBackSeesAChangeMadeBetweenItsReads) {
    Mount();
    const ShellRun read =
        Sh("/usr/bin/python3 -c '\n"
           "import os\n"
           "want = bytearray(open(\"src/sub/big.bin\", \"rb\").read())\n"
           "r = os.open(\"m/sub/big.bin\", os.O_RDONLY)\n"
           "assert os.read(r, 65536) == want[:65536]\n"
           "w = os.open(\"m/sub/big.bin\", os.O_WRONLY)\n"
           "os.pwrite(w, b\"changed\", 65536 + 5); want[65541:65548] = b\"changed\"\n"
           "assert os.read(r, 65536) == want[65536:131072]\n"
           "os.ftruncate(w, 150000); os.close(w)\n"
           "assert os.read(r, 65536) == want[131072:150000]\n"
           "assert os.read(r, 65536) == b\"\"\n'");
    EXPECT_TRUE(read.ok) << read.out;
}

// A reader going front to back has its next piece read while it takes the
// last: a change made to that piece after it was read ahead, by a write or a
// cut of another open file, is what the reader gets.
TEST_F(QxMount, AChangeToAPieceAlreadyReadAheadIsWhatTheReaderGets) {
    Mount();
    const ShellRun read =
        Sh("/usr/bin/python3 -c '\n"
           "import os, time\n"
           "want = bytearray(open(\"src/sub/big.bin\", \"rb\").read())\n"
           "r = os.open(\"m/sub/big.bin\", os.O_RDONLY)\n"
           "for at in (0, 65536, 131072):\n"
           "    assert os.read(r, 65536) == want[at:at + 65536]\n"
           "time.sleep(0.3)\n"
           "w = os.open(\"m/sub/big.bin\", os.O_WRONLY)\n"
           "os.pwrite(w, b\"ahead\", 200000); want[200000:200005] = b\"ahead\"\n"
           "assert os.read(r, 65536) == want[196608:262144]\n"
           "time.sleep(0.3)\n"
           "os.ftruncate(w, 270000); os.close(w)\n"
           "assert os.read(r, 65536) == want[262144:270000]\n"
           "assert os.read(r, 65536) == b\"\"\n'");
    EXPECT_TRUE(read.ok) << read.out;
}

// fsync through the mount makes the disk file whole while the mount serves:
// no room grown ahead of the writes is left in it, so it has the length it
// keeps after the unmount, and another reader finds the stream in it.
TEST_F(QxMount, FsyncMakesTheDiskFileWholeWhileTheMountServes) {
    ASSERT_TRUE(Sh("head -c 3000000 /dev/urandom > three.bin").ok);
    Mount();
    const ShellRun synced =
        Sh("set -e; /usr/bin/python3 -c 'import os, sys; f = os.open(\"m/three.bin\", "
           "os.O_WRONLY | os.O_CREAT); os.write(f, open(\"three.bin\", \"rb\").read()); "
           "os.fsync(f); os.close(f)'; stat -c %s f.cfb > synced.len;"
           "gsf cat f.cfb three.bin | cmp - three.bin");
    EXPECT_TRUE(synced.ok) << synced.out;
    Unmount();
    const ShellRun same =
        Sh("test \"$(cat synced.len)\" = \"$(stat -c %s f.cfb)\" && "
           "$QX check f.cfb >/dev/null");
    EXPECT_TRUE(same.ok) << same.out << Sh("cat synced.len; stat -c %s f.cfb").out;
}

// A mount in the background (the server a child of the command, which has
// ended) that is written many megabytes, which its byte array hands to the
// disk behind the writer as they come, leaves every byte in the disk file
// once the server has closed it (the file is free for qx check again).
TEST_F(QxMount, ABackgroundMountWrittenManyMegabytesLeavesThemAllInTheFileWhenItEnds) {
    ASSERT_TRUE(Sh("set -e; cp -r src ref; mkdir many; for n in 1 2 3; do "
                   "head -c 9000000 /dev/urandom > many/part$n.bin; done; cp -r many ref/")
                    .ok);
    const ShellRun served =
        Sh("set -e; $QX mount f.cfb m; mountpoint -q m; cp -r many m/; fusermount3 -u m");
    ASSERT_TRUE(served.ok) << served.out;
    const ShellRun whole =
        Sh("for i in $(seq 400); do $QX check f.cfb >/dev/null 2>&1 && break; sleep 0.05; done; " +
           SAME_AS_PEERS);
    EXPECT_TRUE(whole.ok) << whole.out;
}

// The bytes a change overwrites are kept only until the request that made
// it ends: overwriting 64 MiB of a stream the file held grows the server's
// own memory by far less (what remains is the server's buffers, and the
// sanitizers' hold on freed memory).
TEST_F(QxMount, ALongMountDoesNotHoldEveryOverwrittenByte) {
    ASSERT_TRUE(Sh("mkdir big && head -c 67108864 /dev/urandom > big/b.bin && "
                   "gsf createole g.cfb big/b.bin >/dev/null")
                    .ok);
    Mount("", "g.cfb");
    const char* anonymous = "grep RssAnon /proc/$(cat mount.pid)/status | tr -dc 0-9";
    const ShellRun before = Sh(anonymous);
    const ShellRun overwrite =
        Sh("head -c 67108864 /dev/urandom | dd of=m/b.bin bs=1M conv=notrunc iflag=fullblock");
    ASSERT_TRUE(overwrite.ok) << overwrite.out;
    const ShellRun after = Sh(anonymous);
    ASSERT_FALSE(before.out.empty());
    ASSERT_FALSE(after.out.empty());
    EXPECT_LT(std::stol(after.out) - std::stol(before.out), 32 * 1024)
        << "KiB of anonymous memory before " << before.out << ", after " << after.out;
    Unmount();
    EXPECT_TRUE(Sh("$QX check g.cfb >/dev/null").ok);
}

TEST_F(QxMount, EscapedNamesAreStoredAsTheNamesTheyStandFor) {
    Mount();
    const ShellRun made =
        Sh("set -e; echo s > m/'star%2A'; mkdir m/'q%3Fd'; echo p > m/'pct%25';"
           "ls m | grep -qx 'star%2A'; test \"$(cat m/star%2A)\" = s");
    ASSERT_TRUE(made.ok) << made.out;
    // The library reads '/' inside a name as a separator: no such name is made.
    const ShellRun slash = Sh("echo s > m/'a%2Fb'");
    EXPECT_NE(slash.out.find("Invalid argument"), std::string::npos) << slash.out;
    Unmount();
    const ShellRun names = Sh(std::string(OLEFILE_LIST) + " | grep -e star -e q -e pct");
    EXPECT_EQ(names.out, "pct% 2\nq?d 1\nstar* 2\n");
}

struct RefusalCase {
    const char* script;   // run in the test folder with the file mounted at m
    const char* message;  // what the shell's tool prints: strerror of the errno
};

TEST_F(QxMount, RefusalsGiveTheErrnoAPersonExpects) {
    Mount();
    const std::string longName(40, 'n');   // past the 31 units of a standard name
    const std::string longPath(300, 'p');  // past the library's 259-character paths
    const RefusalCase cases[] = {
        {"cat m/missing", "No such file or directory"},
        {"mkdir m/sub", "File exists"},
        {"rmdir m/sub", "Directory not empty"},
        {"rm m/sub", "Is a directory"},
        {"rmdir m/a.txt", "Not a directory"},
        // rename(2) itself, which mv would not reach
        {"/usr/bin/python3 -c 'import os; os.rename(\"m/sub\", \"m/a.txt\")'", "Not a directory"},
        {"/usr/bin/python3 -c 'import os; os.rename(\"m/a.txt\", \"m/sub\")'", "Is a directory"},
        {"/usr/bin/python3 -c 'import os; os.rename(\"m/a.txt\", \"m/sub/deep/x/a\")'",
         "Not a directory"},
        {"echo x > m/sub/deep/x/y", "Not a directory"},
        {"touch m/nothing/x", "No such file or directory"},
        // a stream's size is a 32-bit field
        {"truncate -s 5G m/a.txt", "File too large"},
        {"echo x | dd of=m/a.txt bs=1 seek=4294967296 conv=notrunc", "File too large"},
    };
    for (const RefusalCase& c : cases) {
        const ShellRun run = Sh(c.script);
        EXPECT_FALSE(run.ok) << c.script;
        EXPECT_NE(run.out.find(c.message), std::string::npos) << c.script << ": " << run.out;
    }
    const ShellRun name = Sh("touch m/" + longName);
    EXPECT_NE(name.out.find("File name too long"), std::string::npos) << name.out;
    const ShellRun path =
        Sh("p=m; for i in 1 2 3 4 5 6 7 8 9 10 11 12; do p=$p/" + longPath.substr(0, 25) +
           "; mkdir $p || { rm -r m/ppp*; exit 0; }; done; exit 1");
    EXPECT_NE(path.out.find("File name too long"), std::string::npos) << path.out;
    // Nothing refused changed the file.
    Unmount();
    ASSERT_TRUE(Sh("cp -r src ref").ok);
    const ShellRun same = Sh(SAME_AS_PEERS);
    EXPECT_TRUE(same.ok) << same.out;
}

// gsf keeps a '!' in a name, which the library refuses for new names in a
// standard file: a rename onto that stream is refused before anything moves,
// instead of leaving the stream under the name it was set aside with.
TEST_F(QxMount, ARenameOntoANameRefusedAnewLeavesBothStreams) {
    ASSERT_TRUE(Sh("set -e; printf bang > 'src/!ig0'; rm f.cfb; gsf createole f.cfb src/* "
                   ">/dev/null")
                    .ok);
    Mount();
    const ShellRun run = Sh("/usr/bin/python3 -c 'import os; os.rename(\"m/a.txt\", \"m/!ig0\")'");
    EXPECT_FALSE(run.ok);
    EXPECT_NE(run.out.find("Invalid argument"), std::string::npos) << run.out;
    Unmount();
    ASSERT_TRUE(Sh("cp -r src ref").ok);
    const ShellRun same = Sh(SAME_AS_PEERS);
    EXPECT_TRUE(same.ok) << same.out;
}

TEST_F(QxMount, ReadOnlyRefusesEveryChangeAndLeavesTheFileAsItWas) {
    ASSERT_TRUE(Sh("cp f.cfb before.cfb").ok);
    Mount("--read-only");
    for (const char* change : {"echo x >> m/a.txt", "mkdir m/new", "rm m/a.txt", "mv m/a.txt m/b",
                               "truncate -s 0 m/a.txt", "touch m/new"}) {
        const ShellRun run = Sh(change);
        EXPECT_FALSE(run.ok) << change;
        EXPECT_NE(run.out.find("Read-only file system"), std::string::npos) << change << run.out;
    }
    EXPECT_TRUE(Sh("cmp src/sub/big.bin m/sub/big.bin").ok);
    Unmount();
    EXPECT_TRUE(Sh("cmp f.cfb before.cfb").ok);
}

TEST_F(QxMount, ASignalToAForegroundMountUnmountsAndKeepsWhatWasWritten) {
    Mount();
    ASSERT_TRUE(Sh("echo kept > m/new.txt").ok);
    // Enough written that the file's write-behind thread runs beside the
    // read-ahead one. A termination signal the kernel gave either of them
    // would run its handler there and leave the serving thread asleep until
    // the next request: only the serving thread may take one.
    ASSERT_TRUE(Sh("head -c 9M /dev/zero > m/big.bin").ok);
    const ShellRun helpers =
        Sh("pid=$(cat mount.pid); n=0; for task in /proc/$pid/task/*; do "
           "[ ${task##*/} = $pid ] && continue; n=$((n + 1)); "
           "mask=$(awk '/^SigBlk/ {print $2}' $task/status); "
           "for signal in 1 2 15; do (( 0x$mask >> (signal - 1) & 1 )) || "
           "{ echo \"thread ${task##*/} takes signal $signal\"; exit 1; }; done; done; echo $n");
    ASSERT_TRUE(helpers.ok) << helpers.out;
    EXPECT_EQ(helpers.out, "2\n") << "the helper threads of the mount";
    const ShellRun ended =
        Sh("kill -TERM $(cat mount.pid); for i in $(seq 400); do "
           "kill -0 $(cat mount.pid) 2>/dev/null || break; sleep 0.05; done;"
           "! kill -0 $(cat mount.pid) 2>/dev/null && ! grep -q \" $PWD/m \" /proc/mounts");
    EXPECT_TRUE(ended.ok) << ended.out;
    mounted_ = !ended.ok;
    const ShellRun kept =
        Sh("$QX check f.cfb >/dev/null && gsf cat f.cfb new.txt && "
           "gsf cat f.cfb big.bin | cmp - <(head -c 9M /dev/zero) && echo whole");
    EXPECT_EQ(kept.out, "kept\nwhole\n");
}

TEST_F(QxMount, ASecondMountOfTheSameFileIsRefusedClearly) {
    Mount();
    const ShellRun second =
        Sh("mkdir m2 && $QX mount f.cfb m2 --foreground; s=$?; "
           "mountpoint -q m2 && fusermount3 -u m2; exit $s");
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.out.rfind("qx: mount f.cfb: the file is already mounted", 0), 0u)
        << second.out;
    EXPECT_EQ(std::count(second.out.begin(), second.out.end(), '\n'), 1) << second.out;
    EXPECT_TRUE(Sh("cmp src/a.txt m/a.txt").ok) << "the first mount still serves";
}

// The mount holds the lock every qx command takes: a change from qx fails
// at once as in use, a reader waits for no writable mount, and a read-only
// mount lets readers in but still refuses a second mount.
TEST_F(QxMount, HoldsTheFileAsEveryQxCommandDoes) {
    ASSERT_TRUE(Sh("cp f.cfb before.cfb").ok);
    Mount();
    for (const char* use : {"$QX put f.cfb new.txt src/a.txt", "$QX cat f.cfb a.txt"}) {
        const ShellRun run = Sh(std::string("timeout 20 ") + use);
        EXPECT_FALSE(run.ok) << use;
        EXPECT_NE(run.out.find("in use"), std::string::npos) << use << ": " << run.out;
    }
    EXPECT_FALSE(Sh("test -e m/new.txt").ok);
    Unmount();
    EXPECT_TRUE(Sh("cmp f.cfb before.cfb").ok);

    Mount("--read-only");
    EXPECT_TRUE(Sh("$QX cat f.cfb a.txt | cmp - src/a.txt").ok);
    const ShellRun put = Sh("timeout 20 $QX put f.cfb new.txt src/a.txt");
    EXPECT_FALSE(put.ok);
    EXPECT_NE(put.out.find("in use"), std::string::npos) << put.out;
    const ShellRun second =
        Sh("mkdir m2 && timeout 20 $QX mount f.cfb m2 --read-only --foreground; s=$?; "
           "mountpoint -q m2 && fusermount3 -u m2; exit $s");
    EXPECT_FALSE(second.ok);
    EXPECT_NE(second.out.find("already mounted"), std::string::npos) << second.out;
}

// The compound file on a 1 MiB file system of its own.
class QxMountOnAFullDisk : public QxMount {
protected:
    void SetUp() override {
        QxMount::SetUp();
        if (HasFatalFailure()) return;
        disk_ = dir_.path() + "/disk";
        ASSERT_TRUE(Sh("mkdir disk").ok);
        if (geteuid() != 0 || ::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=1m") != 0)
            GTEST_SKIP() << "mounting a small file system needs root";
        disk_mounted_ = true;
        ASSERT_TRUE(Sh("cp f.cfb disk/f.cfb").ok);
    }
    void TearDown() override {
        QxMount::TearDown();  // the mount first: it holds the file on the disk
        if (disk_mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
    }
    std::string disk_;
    bool disk_mounted_ = false;
};

TEST_F(QxMountOnAFullDisk, AWriteWithNoRoomIsENOSPCAndTheMountServesOnAndTheFileStaysSound) {
    Mount("", "disk/f.cfb");
    const ShellRun fill = Sh("head -c 4000000 /dev/urandom > m/fill.bin");
    EXPECT_FALSE(fill.ok);
    EXPECT_NE(fill.out.find("No space left on device"), std::string::npos) << fill.out;
    EXPECT_TRUE(Sh("kill -0 $(cat mount.pid)").ok) << "the mount process ended";
    EXPECT_TRUE(Sh("cmp src/sub/big.bin m/sub/big.bin && ls m >/dev/null").ok);
    // What the failed write took is given back, and a small change then fits.
    const ShellRun after = Sh("rm m/fill.bin && printf after > m/after.txt && cat m/after.txt");
    EXPECT_TRUE(after.ok) << after.out;
    EXPECT_EQ(after.out, "after");
    Unmount();
    const ShellRun check = Sh("$QX check disk/f.cfb");
    EXPECT_TRUE(check.ok) << check.out;
    EXPECT_TRUE(Sh("gsf cat disk/f.cfb sub/big.bin | cmp - src/sub/big.bin && "
                   "gsf cat disk/f.cfb after.txt | grep -qx after")
                    .ok);
}

// The big stream's first sector is made to lead its chain past the file's
// end: the library still opens the file, the verifier finds the fault.
constexpr const char* BREAK_A_CHAIN = R"(/usr/bin/python3 - <<'EOF'
import struct
b = bytearray(open('f.cfb', 'rb').read())
shift = struct.unpack_from('<H', b, 0x1E)[0]; size = 1 << shift
sector = lambda n: (n + 1) * size
first_fat = struct.unpack_from('<I', b, 0x4C)[0]
name = 'big.bin'.encode('utf-16-le') + b'\0\0'
for at in range(512, len(b), 128):
    if b[at:at + len(name)] == name and b[at + 0x42] == 2:
        start = struct.unpack_from('<I', b, at + 0x74)[0]
struct.pack_into('<I', b, sector(first_fat) + 4 * start, 0x00FFFF00)
open('f.cfb', 'wb').write(b)
EOF)";

TEST_F(QxMount, ADamagedFileMountsReadOnlyAndItsDamagedStreamGivesEIO) {
    ASSERT_TRUE(Sh(BREAK_A_CHAIN).ok);
    ASSERT_TRUE(Sh("cp f.cfb before.cfb").ok);
    Mount();
    const ShellRun warned = Sh("cat mount.err");
    EXPECT_NE(warned.out.find("mounted read-only"), std::string::npos) << warned.out;
    EXPECT_EQ(std::count(warned.out.begin(), warned.out.end(), '\n'), 1) << warned.out;
    const ShellRun broken = Sh("cat m/sub/big.bin > /dev/null");
    EXPECT_FALSE(broken.ok);
    EXPECT_NE(broken.out.find("Input/output error"), std::string::npos) << broken.out;
    EXPECT_TRUE(Sh("cmp src/sub/nums.txt m/sub/nums.txt").ok) << "the sound parts still read";
    EXPECT_FALSE(Sh("echo x > m/new").ok);
    Unmount();
    EXPECT_TRUE(Sh("cmp f.cfb before.cfb").ok);
}

TEST_F(QxMount, AFileTheLibraryCannotOpenIsNotMountedAndSaysSoInOneLine) {
    ASSERT_TRUE(Sh("head -c 100 f.cfb > cut.cfb && head -c 4096 /dev/zero > zero.cfb").ok);
    for (const char* mount :
         {"cut.cfb m", "zero.cfb m", "missing.cfb m", "f.cfb nowhere", "f.cfb f.cfb"}) {
        const std::string file = mount;
        const ShellRun run = Sh(std::string("$QX mount ") + mount + " --foreground");
        EXPECT_FALSE(run.ok) << file;
        EXPECT_EQ(run.out.rfind("qx: ", 0), 0u) << run.out;
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
        EXPECT_FALSE(Sh("mountpoint -q m").ok) << file;
    }
}

TEST_F(QxMount, TwoReadersAndAWriterBesideALister) {
    Mount();
    const ShellRun together =
        Sh("set -e; cat m/sub/big.bin > r1 & a=$!; cat m/sub/nums.txt > r2 & b=$!;"
           "(for i in $(seq 1 150); do echo \"file $i\" > m/w$i; done) & w=$!;"
           "(for i in $(seq 1 150); do ls m > /dev/null; find m > /dev/null; done) & l=$!;"
           "wait $a; wait $b; wait $w; wait $l;"
           "cmp r1 src/sub/big.bin; cmp r2 src/sub/nums.txt;"
           "for i in $(seq 1 150); do test \"$(cat m/w$i)\" = \"file $i\"; done");
    EXPECT_TRUE(together.ok) << together.out;
    Unmount();
    const ShellRun check =
        Sh("$QX check f.cfb && test $(gsf list f.cfb | grep -c ' w[0-9]') = 150");
    EXPECT_TRUE(check.ok) << check.out;
}

#endif

}  // namespace
