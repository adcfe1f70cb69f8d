// Which entries of a compound file have open handles, and the one shared
// OpenStream of every stream that has any (see stream_io.h for why the
// handles of one stream share its state).
#pragma once

#include "compound/element_operations.h"
#include "compound/stream_io.h"

namespace qx {

class OpenStreams : public OpenEntries {
public:
    OpenStreams() = default;
    ~OpenStreams();
    OpenStreams(const OpenStreams&) = delete;
    OpenStreams& operator=(const OpenStreams&) = delete;

    // The shared state of the stream at `entry`, built from its entry on the
    // first handle; null with the failure in *result otherwise.
    OpenStream* Acquire(CompoundFile& file, uint32_t entry, HRESULT* result);
    void Release(OpenStream* stream);
    // Storage handles and find handles keep their storage from being
    // deleted or moved.
    bool HoldStorage(uint32_t entry) { return storages_.Append(entry); }
    void ReleaseStorage(uint32_t entry);

    bool IsOpen(uint32_t entry) const override;

private:
    // Keeps `stream` as the spare, or frees it when there is one.
    void GiveUp(OpenStream* stream);
    // The state a stream's last handle gave up, kept for the next stream
    // opened: a host reading the streams of a file one after another opens
    // each on the same block and the same pages of units.
    OpenStream* spare_ = nullptr;
    InlineArray<OpenStream*, 8> streams_;
    InlineArray<uint32_t, 8> storages_;  // one element per handle
};

}  // namespace qx
