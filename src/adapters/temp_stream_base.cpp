/*
 * Records which file a temporary stream stands for and creates the real file stream behind it only
 * on demand. KeepContext must come first, since CreateBacking reaches the object factory through
 * context_, and OpenIdentity must supply the file system, path and mode that CreateBacking opens
 * with. backing_ is set only after the new stream has opened and answered for IFileStream. The
 * mode, delete and close operations reach that stream through BackingControl and skip it while
 * there is none.
 */
#include "adapters/temp_stream_base.h"

#include "adapters/adapter_constants.h"
#include "adapters/stream_path.h"
#include "framework/result.h"
#include "qx/classes.h"

namespace qx {

namespace {
constexpr uint32_t BACKING_ACCESS = STREAM_MODE_INPUT | STREAM_MODE_OUTPUT;
}  // namespace

HRESULT TempStreamBase::KeepContext(IUnknown* context) {
    InterfaceRef<IHostContext> host;
    if (Failed(QueryInto(context, IID_IHostContext, host)) || !host) return E_INVALIDARG;
    context_ = InterfaceRef<IHostContext>(host.Detach());
    return S_OK;
}

HRESULT TempStreamBase::OpenIdentity(IUnknown* self, const PathRecord* record, uint32_t mode) {
    InterfaceRef<IFileSystem> fileSystem;
    QX_RETURN_IF_FAILED(FileSystemFromBag(self, fileSystem));
    identity_.fileSystem = InterfaceRef<IFileSystem>(fileSystem.Detach());
    QX_RETURN_IF(!record || !record->text, E_INVALIDARG);
    WritePath(identity_.path, *record);
    // A VT_LPSTR with a null pointer, so a name left from an earlier Open does not carry over.
    PROPVARIANT noName = {};
    noName.vt = VT_LPSTR;
    identity_.secondaryName.Set(noName);
    identity_.mode = mode;
    identity_.state = StreamStateForMode(mode);
    return S_OK;
}

HRESULT TempStreamBase::SetStoredMode(uint32_t mode) {
    // While open, mode 0 strips the state to its open bits and leaves identity_.mode alone. When
    // no open bit is set, mode 0 falls through and the state is rebuilt from the stored mode.
    if (identity_.state & STATE_OPEN_BITS) {
        if (mode == 0) {
            identity_.state &= STATE_OPEN_BITS;
            return S_OK;
        }
        if (mode == identity_.mode) return S_OK;
    }
    const uint32_t oldMode = identity_.mode;
    if (mode != 0) identity_.mode = mode;
    InterfaceRef<IFileStreamControl> control;
    if (BackingControl(control)) {
        const HRESULT set = control->SetMode(identity_.mode | BACKING_ACCESS);
        if (Failed(set)) {
            // The backing file kept its old mode; so does the stream.
            identity_.mode = oldMode;
            return set;
        }
    }
    identity_.state = StreamStateForMode(identity_.mode);
    return S_OK;
}

HRESULT TempStreamBase::DeleteBacking() {
    DropBacking();
    identity_.state = STREAM_STATE_DELETED;
    return S_OK;
}

void TempStreamBase::DropBacking() {
    if (!backing_) return;
    InterfaceRef<IFileStreamControl> control;
    if (BackingControl(control)) control->Delete();
    // The control reference goes before backing_, so no count on the stream outlives this call.
    control.Reset();
    backing_.Reset();
}

void TempStreamBase::CloseBacking() {
    InterfaceRef<IFileStreamControl> control;
    if (BackingControl(control)) control->Close();
}

HRESULT TempStreamBase::CreateBacking() {
    QX_RETURN_IF(backing_, S_OK);
    QX_RETURN_IF(!context_, E_UNEXPECTED);
    InterfaceRef<IUnknown> service;
    QX_RETURN_IF_FAILED(context_->GetService(SERVICE_OBJECT_FACTORY, service.Put()));
    InterfaceRef<IHostObjectFactory> factory;
    if (Failed(QueryInto(service.Get(), IID_IHostObjectFactory, factory)) || !factory)
        return E_INVALIDARG;
    InterfaceRef<IFileStreamOpen> opener;
    QX_RETURN_IF_FAILED(factory->CreateObject(context_.Get(), CLSID_FileStream, nullptr,
                                              IID_IFileStreamOpen, opener.PutVoid()));
    QX_RETURN_IF(!opener, E_UNEXPECTED);
    InterfaceRef<IHostPropertyBag> bag;
    if (Succeeded(QueryInto(opener.Get(), IID_IHostPropertyBag, bag)) && bag) {
        PROPVARIANT fileSystem = {};
        fileSystem.vt = VT_UNKNOWN;
        // The variant borrows the pointer without adding a count; identity_ holds the reference
        // during the call.
        fileSystem.punkVal = identity_.fileSystem.Get();
        bag->SetProperty(PROP_FILE_SYSTEM, &fileSystem);
    }
    bag.Reset();  // a count on the new stream itself
    // The create bit stays in the stored mode, so SetStoredMode later compares against a mode that
    // includes it.
    identity_.mode |= STREAM_MODE_CREATE;
    const PathRecord path = ReadPath(identity_.path);
    QX_RETURN_IF_FAILED(opener->Open(&path, identity_.mode | BACKING_ACCESS));
    InterfaceRef<IFileStream> backing;
    // The file is already open here, so a failure must delete it; backing_ stays empty and a later
    // call starts again.
    if (Failed(QueryInto(opener.Get(), IID_IFileStream, backing)) || !backing) {
        InterfaceRef<IFileStreamControl> control;
        if (Succeeded(QueryInto(opener.Get(), IID_IFileStreamControl, control)) && control)
            control->Delete();
        return E_UNEXPECTED;
    }
    backing_ = InterfaceRef<IFileStream>(backing.Detach());
    return S_OK;
}

// The returned pointer is borrowed from `control` and is valid only while that holds it; null
// means no backing stream or no such interface.
IFileStreamControl* TempStreamBase::BackingControl(
    InterfaceRef<IFileStreamControl>& control) const {
    control.Reset();
    if (backing_) QueryInto(backing_.Get(), IID_IFileStreamControl, control);
    return control.Get();
}

void TempStreamBase::ReleaseHostReferences() {
    context_.Reset();
    identity_.path.Unbind();
    identity_.secondaryName.Unbind();
    identity_.fileSystem.Reset();
}

}  // namespace qx
