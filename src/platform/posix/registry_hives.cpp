// POSIX implementation of ZwLoadKey and ZwUnloadKey: hive files mounted into
// the registry namespace, and the hive list the host names.
//
// A mounted hive is read whole into keys of the namespace (hive_image.h) and
// written back whole: at ZwUnloadKey and at process detach, when it has
// changes, as a new file beside the old one that is flushed and then renamed
// over it, so that the file is always either the old hive or the new one.
// While mounted, the file holds a shared lock, exclusive from the first
// change on (open-file-description locks over the whole file, as the qx tool
// takes on compound files): a second writer, in this process or another, is refused
// with STATUS_SHARING_VIOLATION. A file without write permission (whoever
// the caller is, root included) mounts read-only and refuses every change
// with STATUS_ACCESS_DENIED. A missing file is a new empty hive, created at
// the mount.
//
// The hive list: the environment variable QX_HIVE_LIST names a text file of
// lines "MOUNT-POINT<TAB>HIVE-FILE[<TAB>load]" (blank lines and lines
// starting with '#' are skipped). When the namespace is first built, each
// line becomes a value of the hivelist key (its name the mount point, its
// data the file's native name with a terminating NUL, type REG_SZ), and the
// lines marked "load" are mounted at once.
//
// Differences from Windows, on purpose: no privilege is asked for; mount
// points may be any key directly below \Registry\Machine or \Registry\User;
// changes are written at unload and detach only (no log files, no flush
// call); a hive with open keys cannot be unloaded (STATUS_CANNOT_DELETE).
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "platform/posix/hive_image.h"
#include "platform/posix/layer_heap.h"
#include "platform/posix/native_names.h"
#include "platform/posix/registry_tree.h"
#include "platform/posix/status_table.h"
#include "platform/posix/syscalls.h"
#include "platform/posix/text_codec.h"

namespace qx::posix {

namespace {

constexpr size_t MAX_HIVE_BYTES = 0x7FFFF000u;
constexpr size_t MAX_LIST_BYTES = 1u << 20;
constexpr char NEW_SUFFIX[] = ".qxnew";

struct Mounted {
    uint32_t heapGeneration;  // the layer heap the hives live on
    Hive* first;
} mounted;

Hive*& FirstHive() {
    if (mounted.heapGeneration != LayerHeapGeneration())
        mounted = Mounted{LayerHeapGeneration(), nullptr};
    return mounted.first;
}

nt::NTSTATUS LastError() {
    return NtStatusFromErrno(errno);
}

// Locks the whole file without waiting: another holder is a sharing violation.
nt::NTSTATUS LockHive(int fd, bool exclusive) {
    struct flock lock = {};
    lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    for (;;) {
        if (Syscalls().lockFile(fd, F_OFD_SETLK, &lock) == 0) return nt::STATUS_SUCCESS;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EACCES ? nt::STATUS_SHARING_VIOLATION : LastError();
    }
}

bool IsMountParent(const RegistryKey* key) {
    const RegistryKey* root = RegistryRoot();
    return key && key->parent == root && !key->hive && key->permanent;
}

bool HasHandles(const RegistryKey* key) {
    if (key->handleCount) return true;
    for (uint32_t i = 0; i < key->subKeys.count; ++i)
        if (HasHandles(key->subKeys.items[i])) return true;
    return false;
}

nt::NTSTATUS WriteAll(int fd, const uint8_t* bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t written =
            Syscalls().pwrite(fd, bytes + done, size - done, static_cast<off_t>(done));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return written < 0 ? LastError() : nt::STATUS_DISK_FULL;
        done += static_cast<size_t>(written);
    }
    return nt::STATUS_SUCCESS;
}

nt::NTSTATUS ReadAll(int fd, uint8_t* bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t read =
            Syscalls().pread(fd, bytes + done, size - done, static_cast<off_t>(done));
        if (read < 0 && errno == EINTR) continue;
        if (read <= 0) return read < 0 ? LastError() : nt::STATUS_REGISTRY_CORRUPT;
        done += static_cast<size_t>(read);
    }
    return nt::STATUS_SUCCESS;
}

void FlushDirectoryOf(const char* path) {
    char directory[4096];
    if (!ParentOf(path, directory, sizeof(directory))) return;
    const int fd = Syscalls().open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return;
    Syscalls().fsync(fd);
    Syscalls().close(fd);
}

// Writes `image` as the hive file at `path`: beside it first, flushed, then
// renamed over it. On failure the file at `path` is as it was.
nt::NTSTATUS ReplaceFile(const char* path, const uint8_t* image, size_t size) {
    const size_t length = strlen(path);
    LayerBlock<char> beside;
    if (!beside.Allocate(length + sizeof(NEW_SUFFIX))) return nt::STATUS_INSUFFICIENT_RESOURCES;
    memcpy(beside.Get(), path, length);
    memcpy(beside.Get() + length, NEW_SUFFIX, sizeof(NEW_SUFFIX));
    const int fd = Syscalls().open(beside.Get(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return LastError();
    nt::NTSTATUS status = WriteAll(fd, image, size);
    if (status == nt::STATUS_SUCCESS && Syscalls().fsync(fd) != 0) status = LastError();
    if (Syscalls().close(fd) != 0 && status == nt::STATUS_SUCCESS) status = LastError();
    if (status == nt::STATUS_SUCCESS && Syscalls().rename(beside.Get(), path) != 0)
        status = LastError();
    if (status != nt::STATUS_SUCCESS) {
        Syscalls().unlink(beside.Get());
        return status;
    }
    FlushDirectoryOf(path);
    return nt::STATUS_SUCCESS;
}

nt::NTSTATUS Commit(Hive* hive) {
    if (!hive->dirty) return nt::STATUS_SUCCESS;
    uint8_t* image = nullptr;
    size_t size = 0;
    nt::NTSTATUS status = WriteHiveImage(hive->root, &image, &size);
    if (status == nt::STATUS_SUCCESS) status = ReplaceFile(hive->path, image, size);
    LayerFree(image);
    if (status == nt::STATUS_SUCCESS) hive->dirty = false;
    return status;
}

// Takes the hive out of the mounted list and closes its file; the record
// and its arena stay while deleted keys of the arena linger.
void ForgetHive(Hive* hive) {
    for (Hive** link = &FirstHive(); *link; link = &(*link)->next) {
        if (*link == hive) {
            *link = hive->next;
            break;
        }
    }
    if (hive->fd >= 0) Syscalls().close(hive->fd);  // the lock goes with it
    hive->fd = -1;
    LayerFree(hive->path);
    hive->path = nullptr;
    hive->root = nullptr;
    hive->mounted = false;
    if (hive->lingering == 0) ReleaseLingeringHive(hive);
}

// Opens (or creates) the hive file and takes its shared lock.
nt::NTSTATUS OpenHiveFile(Hive* hive, bool* created) {
    struct stat info;
    *created = false;
    if (Syscalls().stat(hive->path, &info) != 0) {
        if (errno != ENOENT) return LastError();
        // A new hive: laid out empty and in place before it is mounted.
        RegistryKey empty = {};
        empty.name = const_cast<char16_t*>(u"ROOT");
        empty.nameUnits = 4;
        empty.lastWrite = RegistryNow();
        uint8_t* image = nullptr;
        size_t size = 0;
        nt::NTSTATUS status = WriteHiveImage(&empty, &image, &size);
        if (status == nt::STATUS_SUCCESS) status = ReplaceFile(hive->path, image, size);
        LayerFree(image);
        if (status != nt::STATUS_SUCCESS) return status;
        *created = true;
        if (Syscalls().stat(hive->path, &info) != 0) return LastError();
    }
    if (!S_ISREG(info.st_mode)) return nt::STATUS_FILE_INVALID;
    if (static_cast<uint64_t>(info.st_size) > MAX_HIVE_BYTES) return nt::STATUS_REGISTRY_CORRUPT;
    hive->readOnly = (info.st_mode & 0222) == 0;
    hive->fd = Syscalls().open(hive->path, (hive->readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC, 0);
    if (hive->fd < 0 && !hive->readOnly && (errno == EACCES || errno == EROFS)) {
        hive->readOnly = true;
        hive->fd = Syscalls().open(hive->path, O_RDONLY | O_CLOEXEC, 0);
    }
    if (hive->fd < 0) return LastError();
    return LockHive(hive->fd, false);
}

nt::NTSTATUS ReadHiveFile(Hive* hive, RegistryKey* root) {
    struct stat info;
    if (Syscalls().stat(hive->path, &info) != 0) return LastError();
    const size_t size = static_cast<size_t>(info.st_size);
    LayerBlock<uint8_t> image;
    if (!image.Allocate(size ? size : 1)) return nt::STATUS_INSUFFICIENT_RESOURCES;
    const nt::NTSTATUS read = ReadAll(hive->fd, image.Get(), size);
    if (read != nt::STATUS_SUCCESS) return read;
    return ReadHiveImage(image.Get(), size, &hive->arena, root);
}

}  // namespace

void ReleaseLingeringHive(Hive* hive) {
    hive->arena.Release();
    LayerFree(hive);
}

nt::NTSTATUS PrepareChange(RegistryKey* key) {
    Hive* hive = key->hive;
    if (!hive) return nt::STATUS_SUCCESS;
    if (hive->readOnly) return nt::STATUS_ACCESS_DENIED;
    if (!hive->exclusive) {
        const nt::NTSTATUS locked = LockHive(hive->fd, true);
        if (locked != nt::STATUS_SUCCESS) return locked;
        hive->exclusive = true;
    }
    return nt::STATUS_SUCCESS;
}

void CommitMountedHives() {
    if (mounted.heapGeneration != LayerHeapGeneration()) return;
    while (Hive* hive = FirstHive()) {
        Commit(hive);
        FreeTree(hive->root);
        ForgetHive(hive);
    }
}

// Mounts the hive file of native name `file` at the key `walk` describes.
// A key of the namespace's skeleton (\Registry\Machine\Software, say) is
// only standing in for its hive: the hive replaces it while mounted.
nt::NTSTATUS MountHive(Walk walk, const nt::UNICODE_STRING* file) {
    RegistryKey* standIn = walk.found;
    if (standIn) {
        if (!standIn->permanent || standIn->hive || HasHandles(standIn))
            return nt::STATUS_OBJECT_NAME_COLLISION;
        walk.parent = standIn->parent;
        walk.last = standIn->name;
        walk.lastUnits = standIn->nameUnits;
        FindSubKey(walk.parent, walk.last, walk.lastUnits, &walk.slot);
    }
    if (!IsMountParent(walk.parent)) return nt::STATUS_INVALID_PARAMETER;
    PosixPath path = {};
    nt::NTSTATUS status = PosixPathFromNtName(file, true, &path);
    if (status != nt::STATUS_SUCCESS) return status;
    Hive* hive = LayerNew<Hive>();
    if (!hive) {
        FreePosixPath(&path);
        return nt::STATUS_INSUFFICIENT_RESOURCES;
    }
    *hive = Hive{};
    hive->fd = -1;
    hive->path = path.text;
    for (Hive* other = FirstHive(); other; other = other->next) {
        if (strcmp(other->path, hive->path) == 0) {
            ForgetHive(hive);
            return nt::STATUS_SHARING_VIOLATION;  // one mount per file, as one writer per file
        }
    }
    bool created = false;
    status = OpenHiveFile(hive, &created);
    RegistryKey* root = nullptr;
    LayerBlock<char16_t> name;
    if (status == nt::STATUS_SUCCESS && !name.Allocate(walk.lastUnits ? walk.lastUnits : 1))
        status = nt::STATUS_INSUFFICIENT_RESOURCES;
    if (status == nt::STATUS_SUCCESS) {
        memcpy(name.Get(), walk.last, walk.lastUnits * sizeof(char16_t));
        if (standIn) {
            FreeTree(standIn);
            FindSubKey(walk.parent, name.Get(), walk.lastUnits, &walk.slot);
        }
        root = AddSubKey(walk.parent, walk.slot, name.Get(), walk.lastUnits, nullptr, 0);
        if (!root) status = nt::STATUS_INSUFFICIENT_RESOURCES;
    }
    if (status == nt::STATUS_SUCCESS) {
        root->hive = hive;
        root->permanent = true;
        hive->root = root;
        status = ReadHiveFile(hive, root);
    }
    if (status != nt::STATUS_SUCCESS) {
        if (root) FreeTree(root);
        if (standIn) RestoreSkeleton();
        if (created) Syscalls().unlink(hive->path);  // what the mount made, it takes back
        ForgetHive(hive);
        return status;
    }
    hive->dirty = false;
    hive->mounted = true;
    hive->next = FirstHive();
    FirstHive() = hive;
    return nt::STATUS_SUCCESS;
}

namespace {

// One line of the hive list: its value in the hivelist key, and the mount
// when it is marked so.
void AddHiveListEntry(RegistryKey* list, const char* line, size_t length) {
    const char* tab = static_cast<const char*>(memchr(line, '\t', length));
    if (!tab) return;
    const size_t mountBytes = static_cast<size_t>(tab - line);
    const char* file = tab + 1;
    size_t fileBytes = length - mountBytes - 1;
    const char* flag = static_cast<const char*>(memchr(file, '\t', fileBytes));
    bool load = false;
    if (flag) {
        load =
            static_cast<size_t>(line + length - flag - 1) == 4 && memcmp(flag + 1, "load", 4) == 0;
        fileBytes = static_cast<size_t>(flag - file);
    }
    LayerBlock<char16_t> mount, filePath;
    if (!mount.Allocate(mountBytes + 1) || !filePath.Allocate(fileBytes + 1)) return;
    const size_t mountUnits = Utf8ToUtf16(mount.Get(), mountBytes + 1, line, mountBytes, true);
    Utf8ToUtf16(filePath.Get(), fileBytes + 1, file, fileBytes, true);
    nt::UNICODE_STRING native;
    if (!nt::RtlDosPathNameToNtPathName_U(filePath.Get(), &native, nullptr, nullptr)) return;
    // As the platform writes it: REG_SZ, the terminator counted.
    LayerBlock<char16_t> data;
    const size_t nativeUnits = native.Length / 2;
    if (data.Allocate(nativeUnits + 1)) {
        memcpy(data.Get(), native.Buffer, native.Length);
        data[nativeUnits] = 0;
        SetValue(list, mount.Get(), static_cast<uint32_t>(mountUnits), nt::REG_SZ, data.Get(),
                 static_cast<nt::ULONG>((nativeUnits + 1) * 2));
    }
    if (load) {
        nt::UNICODE_STRING target = {static_cast<uint16_t>(mountUnits * 2),
                                     static_cast<uint16_t>(mountUnits * 2), mount.Get()};
        nt::OBJECT_ATTRIBUTES attributes = {
            sizeof(nt::OBJECT_ATTRIBUTES), 0, &target, 0x40, nullptr, nullptr};
        Walk walk;
        if (WalkName(&attributes, true, &walk) == nt::STATUS_SUCCESS) MountHive(walk, &native);
    }
    nt::RtlFreeUnicodeString(&native);
}

}  // namespace

void LoadHiveList(RegistryKey* list) {
    const char* named = Syscalls().getenv("QX_HIVE_LIST");
    if (!named || !*named) return;
    const int fd = Syscalls().open(named, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return;
    struct stat info;
    LayerBlock<char> text;
    const bool readable = Syscalls().stat(named, &info) == 0 &&
                          static_cast<uint64_t>(info.st_size) <= MAX_LIST_BYTES &&
                          text.Allocate(static_cast<size_t>(info.st_size) + 1) &&
                          ReadAll(fd, reinterpret_cast<uint8_t*>(text.Get()),
                                  static_cast<size_t>(info.st_size)) == nt::STATUS_SUCCESS;
    Syscalls().close(fd);
    if (!readable) return;
    const size_t size = static_cast<size_t>(info.st_size);
    for (size_t start = 0; start < size;) {
        size_t end = start;
        while (end < size && text[end] != '\n') ++end;
        size_t length = end - start;
        if (length && text[start + length - 1] == '\r') --length;
        if (length && text[start] != '#') AddHiveListEntry(list, text.Get() + start, length);
        start = end + 1;
    }
}

}  // namespace qx::posix

namespace nt {

using namespace qx::posix;

NTSTATUS NTAPI ZwLoadKey(OBJECT_ATTRIBUTES* target, OBJECT_ATTRIBUTES* file) {
    if (!file || !file->ObjectName) return STATUS_INVALID_PARAMETER;
    Walk walk;
    const NTSTATUS walked = WalkName(target, true, &walk);
    if (walked != STATUS_SUCCESS) return walked;
    return MountHive(walk, file->ObjectName);
}

NTSTATUS NTAPI ZwUnloadKey(OBJECT_ATTRIBUTES* target) {
    Walk walk;
    const NTSTATUS walked = WalkName(target, false, &walk);
    if (walked != STATUS_SUCCESS) return walked;
    RegistryKey* key = walk.found;
    if (!key->hive || key->hive->root != key) return STATUS_INVALID_PARAMETER;
    if (key->hive->handles) return STATUS_CANNOT_DELETE;
    // Changes that cannot be written keep the hive mounted: nothing is lost.
    const NTSTATUS committed = Commit(key->hive);
    if (committed != STATUS_SUCCESS) return committed;
    Hive* hive = key->hive;
    FreeTree(key);
    ForgetHive(hive);
    RestoreSkeleton();
    return STATUS_SUCCESS;
}

}  // namespace nt
