#include "compound/open_streams.h"

namespace qx {

OpenStreams::~OpenStreams() {
    for (size_t i = 0; i < streams_.Size(); ++i) HeapDelete(streams_[i]);
}

OpenStream* OpenStreams::Acquire(CompoundFile& file, uint32_t entry, HRESULT* result) {
    for (size_t i = 0; i < streams_.Size(); ++i) {
        if (streams_[i]->entry != entry) continue;
        ++streams_[i]->handles;
        *result = S_OK;
        return streams_[i];
    }
    OpenStream* stream = HeapNew<OpenStream>();
    if (!stream || !streams_.Append(stream)) {
        HeapDelete(stream);
        *result = E_OUTOFMEMORY;
        return nullptr;
    }
    *result = OpenStreamUnits(file, entry, stream);
    if (Failed(*result)) {
        streams_.PopBack();
        HeapDelete(stream);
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
    HeapDelete(stream);
}

void OpenStreams::ReleaseStorage(uint32_t entry) {
    for (size_t i = 0; i < storages_.Size(); ++i) {
        if (storages_[i] != entry) continue;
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
