// The files that have open handles, with the share-access rules between those
// handles and the delete disposition that takes effect at the last close.
#pragma once

#include "platform/posix/handle_table.h"

namespace qx::posix {

FileNode* FindNode(dev_t device, ino_t inode);

// Whether a new open with `access` and `shareAccess` is compatible with every
// handle already open on the node (null: no handle is open).
nt::NTSTATUS CheckShareAccess(const FileNode* node, nt::ACCESS_MASK access, nt::ULONG shareAccess);

// Counts a new handle on the node of (device, inode), creating the node (with
// a copy of `path`) when none is open; null when memory runs out.
FileNode* AttachNode(dev_t device, ino_t inode, const char* path, bool isDirectory,
                     nt::ACCESS_MASK access, nt::ULONG shareAccess);

// Takes a handle's counts off its node; the last one out carries out a
// pending delete and frees the node. The errno of a pending delete that
// failed, else 0.
int DetachNode(FileNode* node, nt::ACCESS_MASK access, nt::ULONG shareAccess);

// Gives the node a new name (after a rename through one of its handles).
bool RenameNode(FileNode* node, const char* path);

}  // namespace qx::posix
