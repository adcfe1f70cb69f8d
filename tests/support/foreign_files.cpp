// Files other writers made, kept as fixtures under tests/data so that both
// builds read the same files (see foreign_files.h).
#include "support/foreign_files.h"

#include "support/peer_tools.h"

namespace qxtest {

const std::vector<uint8_t>& CfbWrittenFile() {
    static const std::vector<uint8_t> bytes = ReadWholeFile(TestDataPath("cfb_written.cfb"));
    return bytes;
}

}  // namespace qxtest
