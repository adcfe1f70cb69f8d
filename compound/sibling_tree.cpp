/*
 * Answers the Directory operations on sibling trees with fixed results: searches and unlinking
 * give NOSTREAM, comparisons and rotations give false. No entry, path or output argument is
 * changed.
 */
#include "compound/sibling_tree.h"

#include "compound/compound_file.h"

namespace qx {

bool Directory::CompareEntryName(const char16_t*, uint32_t, uint8_t*, int32_t*) { return false; }
uint32_t Directory::FindChild(uint32_t, const char16_t*) { return NOSTREAM; }
uint32_t Directory::FindChildWithPath(uint32_t, const char16_t*, uint16_t, uint8_t*, TreePath&) {
    return NOSTREAM;
}
uint32_t Directory::UnlinkEntry(uint32_t, TreePath&) { return NOSTREAM; }
void Directory::InsertFixup(uint32_t, TreePath&) {}
void Directory::RemoveFixup(TreePath&) {}
bool Directory::RotateLeft(uint32_t, TreePath&) { return false; }
bool Directory::RotateRight(uint32_t, TreePath&) { return false; }

}  // namespace qx
