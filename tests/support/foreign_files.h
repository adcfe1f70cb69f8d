// Files other writers made, kept as fixtures under tests/data so that both
// builds read the same files.
#pragma once

#include <cstdint>
#include <vector>

namespace qxtest {

// tests/data/cfb_written.cfb, 4608 bytes, written by the npm package cfb (1.2.2): a storage "dir"
// holding streams b, AB, C, aaa, Zz, d, ee, F, ggg (each "content of NAME\n"), and top.txt
// ("top level\n") beside it. Its writer orders sibling trees by code unit,
// not length first, marks the unused entries of the mini FAT and of the FAT
// ENDOFCHAIN, and adds a stream "\x01Sh33tJ5" of 4 bytes to the root.
const std::vector<uint8_t>& CfbWrittenFile();

}  // namespace qxtest
