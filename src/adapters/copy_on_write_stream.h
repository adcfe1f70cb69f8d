// CopyOnWriteStream: one item of a host IItemSource as a stream. Reads go to
// the source through a 4096-byte cache with read-ahead; the first change, or
// too many reads before the cache window, copy the whole item into a
// temporary backing file, and from then on the stream works on the copy.
#pragma once

#include "adapters/adapter_constants.h"
#include "adapters/temp_stream_base.h"

namespace qx {

class CopyOnWriteStream final : public TempStream<CopyOnWriteStream, IItemSourceBinding> {
public:
    static constexpr const IID& OWN_IID = IID_IItemSourceBinding;
    static constexpr uint32_t CACHE_SIZE = COPY_ON_WRITE_CACHE_BYTES;

    CopyOnWriteStream() = default;
    ~CopyOnWriteStream() = default;

    // IFileStream
    HRESULT QX_STDCALL Read(void* buffer, uint32_t count, uint32_t* read) override;
    HRESULT QX_STDCALL Write(const void* buffer, uint32_t count, uint32_t* written) override;
    HRESULT QX_STDCALL Flush() override;
    HRESULT QX_STDCALL Seek(int32_t distance, const uint32_t* distanceHigh,
                            uint32_t moveMethod) override;
    HRESULT QX_STDCALL GetPosition(uint32_t* low, uint32_t* high) override;
    HRESULT QX_STDCALL GetSize(uint32_t* low, uint32_t* high) override;
    HRESULT QX_STDCALL SetSize(uint32_t size, const uint32_t* sizeHigh) override;

    // IFileStreamControl
    HRESULT QX_STDCALL Close() override;
    // IItemSourceBinding
    HRESULT QX_STDCALL BindSource(uint32_t size, IUnknown* source, uint32_t item,
                                  uint32_t backwardReadLimit) override;

    void QX_STDCALL Destroy(BOOL freeMemory) override;

private:
    bool Opened() const {
        return (identity_.state & (STREAM_STATE_INPUT | STREAM_STATE_OUTPUT)) != 0;
    }
    HRESULT CopyItem(bool withBytes);
    HRESULT CountBackwardRead();
    void ReleaseSource();
    // Reads the source at the position into `buffer`; the count it reports
    // is clamped to what was asked.
    HRESULT ReadSource(uint8_t* buffer, uint32_t count, uint32_t* got);

    uint32_t backwardReadLimit_ = BACKWARD_ACCESS_LIMIT;
    uint32_t backwardReads_ = 0;
    uint32_t item_ = NO_ITEM;
    InterfaceRef<IItemSource> source_;  // released once the item is copied
    uint32_t size_ = 0;
    uint32_t position_ = 0;
    uint8_t cache_[CACHE_SIZE];
    uint32_t cacheStart_ = 0;
    uint32_t cacheLength_ = 0;
};

}  // namespace qx
