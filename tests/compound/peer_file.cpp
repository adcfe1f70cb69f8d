// A compound file written by another implementation (gsf createole of a.txt
// "hello world", big.bin of 5000 bytes and a storage sub holding inner.txt),
// kept as a fixture so that both builds read the same file.
#include "compound/compound_fixture.h"
#include "support/peer_tools.h"

const std::vector<uint8_t>& PeerFileWithStorage() {
    static const std::vector<uint8_t> bytes =
        qxtest::ReadWholeFile(qxtest::TestDataPath("gsf_storage_and_streams.cfb"));
    return bytes;
}
