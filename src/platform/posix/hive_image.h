// The registry hive file format ("regf"), read into and written from the
// in-memory keys of registry_tree.h.
#pragma once

#include <stddef.h>

#include "platform/posix/registry_tree.h"

namespace qx::posix {

// Fills `root` (an empty key) with the class, time, subkeys and values of the
// hive in `image`. Every offset, count and length of the image is checked
// before use and every cell is used at most once, so a damaged or hostile
// image ends in STATUS_REGISTRY_CORRUPT with memory bounded by its size.
// Keys, names, classes, lists and values come from `arena`, which the caller
// releases after FreeTree(root). On failure the subkeys and values added so
// far stay for the caller to free.
nt::NTSTATUS ReadHiveImage(const uint8_t* image, size_t size, KeyArena* arena, RegistryKey* root);

// Lays out the tree below `root` as a complete hive image on the layer heap.
nt::NTSTATUS WriteHiveImage(const RegistryKey* root, uint8_t** image, size_t* size);

}  // namespace qx::posix
