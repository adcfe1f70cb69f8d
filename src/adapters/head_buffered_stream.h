// HeadBufferedStream: a temporary stream whose first bytes live in memory.
// Logical position capacity + k is byte k of the backing file until Flush
// moves the file's bytes up and writes the head in front of them; from then
// on everything passes through to the file.
#pragma once

#include "adapters/temp_stream_base.h"

namespace qx {

class HeadBufferedStream final : public TempStream<HeadBufferedStream, IStreamHeadBuffer> {
public:
    static constexpr const IID& OWN_IID = IID_IStreamHeadBuffer;

    HeadBufferedStream() = default;
    ~HeadBufferedStream() = default;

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
    // IStreamHeadBuffer
    HRESULT QX_STDCALL SetHeadBufferSize(uint32_t size) override;

    void QX_STDCALL Destroy(BOOL freeMemory) override;

private:
    bool HasHead() const { return head_ != nullptr; }
    void FreeHead();
    using BackingCount = HRESULT (QX_STDCALL IFileStream::*)(uint32_t* low, uint32_t* high);
    HRESULT Logical(uint32_t inHead, BackingCount count, uint32_t* value);
    HRESULT LogicalPosition(uint32_t* position);
    HRESULT LogicalSize(uint32_t* size);
    // Head bytes from the length to the capacity count as content once bytes
    // lie beyond the head; they are zeros (invariant 1).
    void FillHead() { length_ = capacity_; }
    HRESULT ReserveMovedFile(uint32_t moved, uint8_t* zeros);
    HRESULT MoveFileUp(uint32_t moved, uint8_t* buffer);
    HRESULT WriteBacking(const void* bytes, uint32_t count);

    uint8_t* head_ = nullptr;  // on ModuleHeap; null when there is none
    uint32_t capacity_ = 0;
    uint32_t length_ = 0;
    uint32_t headPosition_ = 0;
};

}  // namespace qx
