// The files the sequences start from: trees written by other programs at
// test time (gsf createole, the npm package cfb) and by the engine itself
// (qx pack), and small committed files of shapes other writers produce; and
// the peer readers that must read at the end exactly what the model holds.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "differential/sequence.h"

namespace qxdifftest {

enum class Writer { engine512, engine4096, gsf, cfb };

// Writes a varied folder tree under folder (the same seed, the same tree).
void WriteFolderTree(const std::string& folder, uint64_t seed);

// Makes a base from a folder tree with the writer; "" on success, else what
// failed. Writers missing on this machine report so (see WriterAvailable).
std::string MakeBase(Writer writer, const std::string& folder, const std::string& output);
bool WriterAvailable(Writer writer);
const char* WriterName(Writer writer);

// The faults whose operations a base of this writer would meet at once.
std::set<std::string> FaultsOfWriter(Writer writer);

// The peers' listing of the file against the model's; "" when every peer
// available reads exactly the model, else the differences, peer by peer.
std::string PeerDifferences(const std::string& file, const Element& model);

}  // namespace qxdifftest
