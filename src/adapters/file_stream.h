// FileStream: a byte stream over one file of any IFileSystem. The file system
// and the path come from the host companion's bag: the file system is looked
// up at every Open, the path is read from the bag at every use.
#pragma once

#include "adapters/host_binding.h"
#include "qx/filesystem.h"
#include "qx/interface_ref.h"
#include "qx/stream.h"

namespace qx {

// What a stream object knows of its file beyond the handle; shared in shape by
// every stream class of this layer.
struct StreamIdentity {
    InterfaceRef<IFileSystem> fileSystem;  // empty until an Open found one
    PropertyReference path;                // PROP_FILE_PATH
    PropertyReference secondaryName;       // PROP_SECONDARY_NAME
    uint32_t state = 0;                    // STREAM_STATE_*
    uint32_t mode = 0;                     // STREAM_MODE_*
};

// The state word's access bits for a mode word's access bits.
uint32_t StreamStateForMode(uint32_t mode);

class FileStream final
    : public HostBoundObject<FileStream, IFileStream, IFileStreamControl, IFileStreamOpen> {
public:
    FileStream() = default;
    ~FileStream();

    // IFileStream
    HRESULT QX_STDCALL Read(void* buffer, uint32_t count, uint32_t* read) override;
    HRESULT QX_STDCALL Write(const void* buffer, uint32_t count, uint32_t* written) override;
    HRESULT QX_STDCALL Flush() override;
    HRESULT QX_STDCALL Seek(int32_t distance, const uint32_t* distanceHigh,
                            uint32_t moveMethod) override;
    HRESULT QX_STDCALL GetPosition(uint32_t* low, uint32_t* high) override;
    HRESULT QX_STDCALL GetSize(uint32_t* low, uint32_t* high) override;
    HRESULT QX_STDCALL SetSize(uint32_t size, const uint32_t* sizeHigh) override;
    uint32_t QX_STDCALL GetState() override;

    // Own operations: slots 11 and 12 of the primary table. They are declared
    // before the overriders of the secondary interfaces, which the compiler
    // also lists in the primary table, in declaration order, after them.
    virtual void QX_STDCALL Destroy(BOOL freeMemory);
    virtual HRESULT QX_STDCALL Initialize(IUnknown* context, IUnknown* outer);

    // IFileStreamControl
    HRESULT QX_STDCALL Close() override;
    HRESULT QX_STDCALL SetMode(uint32_t mode) override;
    HRESULT QX_STDCALL Delete() override;
    HRESULT QX_STDCALL Rename(const PathRecord* newName) override;
    // IFileStreamOpen
    HRESULT QX_STDCALL Open(const PathRecord* path, uint32_t mode) override;

    void* InterfaceFor(const IID& iid);

private:
    bool IsOpen() const { return handle_ != INVALID_HANDLE; }
    void ForgetTemporaryFile(const PathRecord& next);
    HRESULT OpenFile(bool reopen);
    void CloseHandleOnly();
    void RestoreAttributes();
    HRESULT ReadPosition(int64_t* position);
    HRESULT MoveTo(int64_t position);

    StreamIdentity identity_;
    FileSystemHandle handle_ = INVALID_HANDLE;
    uint32_t savedAttributes_ = INVALID_FILE_ATTRIBUTES;
    bool restoreAttributes_ = false;
    bool deleteOnRelease_ = false;
};

}  // namespace qx
