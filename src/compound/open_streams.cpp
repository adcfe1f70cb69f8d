/*
 * Shares one state object among the handles of a stream and tracks which entries are open. Acquire
 * finds or builds that state, Release gives it up when the handle count reaches zero, and one
 * emptied object is kept for the next Acquire. Storages have no state here, just a list element
 * per hold.
 */
#include "compound/open_streams.h"

namespace qx {

OpenStreams::~OpenStreams() {
    for (size_t i = 0; i < streams_.Size(); ++i) HeapDelete(streams_[i]);
    HeapDelete(spare_);
}

namespace {
// A stream's state as a new one's, keeping the memory its lists hold.
void Recycle(OpenStream* stream) {
    stream->entry = NOSTREAM;
    stream->size = 0;
    stream->handles = 0;
    stream->lists[0].Truncate(0);
    stream->lists[1].Truncate(0);
    stream->active = 0;
}
}  // namespace

void OpenStreams::GiveUp(OpenStream* stream) {
    if (spare_) {
        HeapDelete(stream);
        return;
    }
    Recycle(stream);
    spare_ = stream;
}

OpenStream* OpenStreams::Acquire(CompoundFile& file, uint32_t entry, HRESULT* result) {
    for (size_t i = 0; i < streams_.Size(); ++i) {
        if (streams_[i]->entry != entry) continue;
        ++streams_[i]->handles;
        *result = S_OK;
        return streams_[i];
    }
    OpenStream* stream = spare_ ? spare_ : HeapNew<OpenStream>();
    // Cleared before anything can fail: GiveUp would otherwise take this same object for a second
    // spare and free it while spare_ still pointed at it.
    spare_ = nullptr;
    if (!stream || !streams_.Append(stream)) {
        if (stream) GiveUp(stream);
        *result = E_OUTOFMEMORY;
        return nullptr;
    }
    *result = OpenStreamUnits(file, entry, stream);
    if (Failed(*result)) {
        // Off the list before GiveUp, which may free the object.
        streams_.PopBack();
        GiveUp(stream);
        return nullptr;
    }
    stream->handles = 1;
    return stream;
}

void OpenStreams::Release(OpenStream* stream) {
    if (--stream->handles != 0) return;
    for (size_t i = 0; i < streams_.Size(); ++i) {
        if (streams_[i] != stream) continue;
        streams_.RemoveAt(i);
        break;
    }
    GiveUp(stream);
}

void OpenStreams::ReleaseStorage(uint32_t entry) {
    for (size_t i = 0; i < storages_.Size(); ++i) {
        if (storages_[i] != entry) continue;
        // Drops a single hold: with entry 5 held twice, the first release leaves one 5 and
        // IsOpen(5) stays true.
        storages_.RemoveAt(i);
        return;
    }
}

bool OpenStreams::IsOpen(uint32_t entry) const {
    for (size_t i = 0; i < streams_.Size(); ++i)
        if (streams_[i]->entry == entry) return true;
    for (size_t i = 0; i < storages_.Size(); ++i)
        if (storages_[i] == entry) return true;
    return false;
}

}  // namespace qx
