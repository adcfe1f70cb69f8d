// POSIX share access and delete disposition, kept by the layer itself.
//
// POSIX has neither, so the layer keeps, per open file, the counts Windows
// keeps in a file object's share-access record and applies the same rule: an
// open conflicts when it asks for an access an existing handle does not share,
// or refuses to share an access an existing handle holds. Only read/execute,
// write/append and delete take part; an open asking for none of them (say,
// attributes only) never conflicts. Differences from Windows, on purpose:
// handles of other processes are not seen, and a file is known by device and
// inode, so two hard links to one file share one record.
#include "platform/posix/file_nodes.h"

#include <errno.h>
#include <string.h>

#include "platform/invariant.h"
#include "platform/posix/layer_heap.h"
#include "platform/posix/syscalls.h"

namespace qx::posix {

namespace {

FileNode* openNodes = nullptr;
uint32_t nodesGeneration = 0;  // of the layer heap the nodes live on

// A layer heap torn down at detach took the old nodes with it.
void FollowHeap() {
    if (nodesGeneration == LayerHeapGeneration()) return;
    openNodes = nullptr;
    nodesGeneration = LayerHeapGeneration();
}

constexpr nt::ACCESS_MASK READ_RIGHTS = nt::FILE_READ_DATA | nt::FILE_EXECUTE;
constexpr nt::ACCESS_MASK WRITE_RIGHTS = nt::FILE_WRITE_DATA | nt::FILE_APPEND_DATA;

struct ShareRequest {
    bool read, write, remove;
    bool shareRead, shareWrite, shareDelete;
};

ShareRequest RequestOf(nt::ACCESS_MASK access, nt::ULONG share) {
    return {(access & READ_RIGHTS) != 0,         (access & WRITE_RIGHTS) != 0,
            (access & nt::DELETE) != 0,          (share & nt::FILE_SHARE_READ) != 0,
            (share & nt::FILE_SHARE_WRITE) != 0, (share & nt::FILE_SHARE_DELETE) != 0};
}

bool TakesPart(const ShareRequest& r) {
    return r.read || r.write || r.remove;
}

char* CopyText(const char* text) {
    const size_t bytes = strlen(text) + 1;
    char* copy = static_cast<char*>(LayerAllocate(bytes));
    if (copy) memcpy(copy, text, bytes);
    return copy;
}

void Count(FileNode* node, const ShareRequest& r, int delta) {
    node->readers += r.read ? delta : 0;
    node->writers += r.write ? delta : 0;
    node->deleters += r.remove ? delta : 0;
    node->sharedRead += r.shareRead ? delta : 0;
    node->sharedWrite += r.shareWrite ? delta : 0;
    node->sharedDelete += r.shareDelete ? delta : 0;
}

void Unlink(FileNode* node) {
    for (FileNode** link = &openNodes; *link; link = &(*link)->next) {
        if (*link == node) {
            *link = node->next;
            return;
        }
    }
}

bool Compatible(uint32_t holders, uint32_t sharers, uint32_t open) {
    if (holders == 0) return true;
    return holders == 1 ? sharers + 1 >= open : sharers == open;
}

// The layer's invariants (files.cpp) that one node shows, after every change
// of its counts: 1, the handles counted; 2, the share counts summed over the
// handles that take part in sharing, none of which outnumbers them.
void CheckInvariants(const FileNode* node) {
    QX_INVARIANT(node->handleCount >= node->openCount);  // 1
    const uint32_t open = node->openCount;               // 2
    QX_INVARIANT(node->readers <= open && node->writers <= open && node->deleters <= open);
    QX_INVARIANT(node->sharedRead <= open && node->sharedWrite <= open &&
                 node->sharedDelete <= open);
    // 2: the handles are pairwise compatible. Beside one handle with an
    // access, every other shares it; beside two, all do.
    QX_INVARIANT(Compatible(node->readers, node->sharedRead, open));
    QX_INVARIANT(Compatible(node->writers, node->sharedWrite, open));
    QX_INVARIANT(Compatible(node->deleters, node->sharedDelete, open));
    (void)node;
}

}  // namespace

FileNode* FindNode(dev_t device, ino_t inode) {
    FollowHeap();
    for (FileNode* node = openNodes; node; node = node->next)
        if (node->device == device && node->inode == inode) return node;
    return nullptr;
}

nt::NTSTATUS CheckShareAccess(const FileNode* node, nt::ACCESS_MASK access, nt::ULONG shareAccess) {
    const ShareRequest r = RequestOf(access, shareAccess);
    if (!node || !TakesPart(r)) return nt::STATUS_SUCCESS;
    const uint32_t open = node->openCount;
    const bool conflict =
        (r.read && node->sharedRead < open) || (r.write && node->sharedWrite < open) ||
        (r.remove && node->sharedDelete < open) || (node->readers && !r.shareRead) ||
        (node->writers && !r.shareWrite) || (node->deleters && !r.shareDelete);
    return conflict ? nt::STATUS_SHARING_VIOLATION : nt::STATUS_SUCCESS;
}

FileNode* AttachNode(dev_t device, ino_t inode, const char* path, bool isDirectory,
                     nt::ACCESS_MASK access, nt::ULONG shareAccess) {
    FileNode* node = FindNode(device, inode);
    if (!node) {
        node = static_cast<FileNode*>(LayerAllocate(sizeof(FileNode)));
        if (!node) return nullptr;
        memset(node, 0, sizeof(*node));
        node->path = CopyText(path);
        if (!node->path) {
            LayerFree(node);
            return nullptr;
        }
        node->device = device;
        node->inode = inode;
        node->isDirectory = isDirectory;
        node->next = openNodes;
        openNodes = node;
    }
    node->handleCount++;
    // Only handles that take part in sharing are counted as open for it, so
    // that "every open handle shares it" above compares like with like.
    const ShareRequest r = RequestOf(access, shareAccess);
    if (TakesPart(r)) {
        node->openCount++;
        Count(node, r, 1);
    }
    CheckInvariants(node);
    return node;
}

int DetachNode(FileNode* node, nt::ACCESS_MASK access, nt::ULONG shareAccess) {
    const ShareRequest r = RequestOf(access, shareAccess);
    if (TakesPart(r)) {
        node->openCount--;
        Count(node, r, -1);
    }
    QX_INVARIANT(node->handleCount > 0);  // 1
    if (--node->handleCount != 0) {
        CheckInvariants(node);
        return 0;
    }
    QX_INVARIANT(node->openCount == 0);  // 1
    int error = 0;
    if (node->deletePending) {
        const int removed =
            node->isDirectory ? Syscalls().rmdir(node->path) : Syscalls().unlink(node->path);
        if (removed != 0) error = errno;
    }
    Unlink(node);
    LayerFree(node->path);
    LayerFree(node);
    return error;
}

bool RenameNode(FileNode* node, const char* path) {
    char* copy = CopyText(path);
    if (!copy) return false;
    LayerFree(node->path);
    node->path = copy;
    return true;
}

}  // namespace qx::posix
