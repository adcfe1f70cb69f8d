/*
 * Puts a limited disk between the temporary streams and their backing files, and gives the tests
 * checked shorthands for stream calls. LimitedDiskHost names itself as the object factory, so
 * creation requests reach its CreateObject, which has the real host make the object and wraps it
 * if it is a FileStream. The wrapper reads the host's room and failure counters on each call, so a
 * test can change them while a stream is open. It holds the host by plain pointer, so the host
 * must outlive every stream it made.
 */
#include "temp_stream_fixtures.h"

#include <algorithm>

namespace streamtest {

using qx::InterfaceRef;
using qx::IsEqualGuid;

namespace {

// A FileStream seen through a disk of limited room: every call goes to the
// real stream, but writes stop at the host's room and seeks can be failed.
class LimitedFileStream final : public qx::IFileStream,
                                public qx::IFileStreamControl,
                                public qx::IFileStreamOpen {
public:
    LimitedFileStream(LimitedDiskHost* host, InterfaceRef<qx::IFileStream> inner)
        : host_(host), inner_(std::move(inner)) {
        // The results are not checked here, yet Close, SetMode, Delete, Rename and Open call
        // straight through these two references, so the inner stream must offer both interfaces.
        qxhost::Query(inner_.Get(), control_);
        qxhost::Query(inner_.Get(), opener_);
    }

    HRESULT QX_STDCALL QueryInterface(const qx::IID& iid, void** out) override {
        if (IsEqualGuid(iid, qx::IID_IUnknown) || IsEqualGuid(iid, qx::IID_IFileStream)) {
            *out = static_cast<qx::IFileStream*>(this);
        } else if (IsEqualGuid(iid, qx::IID_IFileStreamControl)) {
            *out = static_cast<qx::IFileStreamControl*>(this);
        } else if (IsEqualGuid(iid, qx::IID_IFileStreamOpen)) {
            *out = static_cast<qx::IFileStreamOpen*>(this);
        } else {
            // The inner stream answers with its own pointer and takes its own reference, so this
            // path must return before the AddRef below.
            return inner_->QueryInterface(iid, out);  // the bag of the real stream
        }
        AddRef();
        return qx::S_OK;
    }
    qx::ULONG QX_STDCALL AddRef() override { return ++references_; }
    qx::ULONG QX_STDCALL Release() override {
        const qx::ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

    HRESULT QX_STDCALL Read(void* buffer, uint32_t count, uint32_t* read) override {
        // The counter reaches zero on the call that fails: from 2, the first Read lowers it to 1
        // and passes, the second lowers it to 0 and fails. At 0 the first test stops the
        // decrement, so later reads pass and the counter does not wrap.
        if (host_->failReadAt && --host_->failReadAt == 0) return qx::E_FAIL;
        return inner_->Read(buffer, count, read);
    }
    HRESULT QX_STDCALL Write(const void* buffer, uint32_t count, uint32_t* written) override {
        uint32_t position = 0;
        HRESULT hr = inner_->GetPosition(&position, nullptr);
        if (qx::Failed(hr)) return hr;
        // Widened to 64 bits so that a position near the 4 GiB limit cannot wrap round and seem to
        // fit.
        const uint64_t end = uint64_t(position) + count;
        if (end <= host_->room) return inner_->Write(buffer, count, written);
        // With room 1000, position 900 and count 300, the end would be 1200, so 100 bytes go to
        // the real stream and the call reports a full disk. From position 1000 on nothing fits and
        // the real stream is not called.
        const uint32_t fits = position < host_->room ? host_->room - position : 0;
        if (fits) hr = inner_->Write(buffer, fits, written);
        // A failure of the real stream's own takes precedence over the full disk.
        return qx::Failed(hr) ? hr : HR_DISK_FULL;
    }
    HRESULT QX_STDCALL Flush() override { return inner_->Flush(); }
    HRESULT QX_STDCALL Seek(int32_t distance, const uint32_t* high, uint32_t method) override {
        if (host_->failSeekAt && --host_->failSeekAt == 0) return qx::E_FAIL;
        return inner_->Seek(distance, high, method);
    }
    HRESULT QX_STDCALL GetPosition(uint32_t* low, uint32_t* high) override {
        return inner_->GetPosition(low, high);
    }
    HRESULT QX_STDCALL GetSize(uint32_t* low, uint32_t* high) override {
        return inner_->GetSize(low, high);
    }
    HRESULT QX_STDCALL SetSize(uint32_t size, const uint32_t* high) override {
        // Refused before the real stream is asked, so its size and position stay as they were.
        if (size > host_->room) return HR_DISK_FULL;
        return inner_->SetSize(size, high);
    }
    uint32_t QX_STDCALL GetState() override { return inner_->GetState(); }

    HRESULT QX_STDCALL Close() override { return control_->Close(); }
    HRESULT QX_STDCALL SetMode(uint32_t mode) override { return control_->SetMode(mode); }
    HRESULT QX_STDCALL Delete() override { return control_->Delete(); }
    HRESULT QX_STDCALL Rename(const qx::PathRecord* name) override {
        return control_->Rename(name);
    }
    HRESULT QX_STDCALL Open(const qx::PathRecord* path, uint32_t mode) override {
        return opener_->Open(path, mode);
    }

private:
    // Private so that the object can end only through Release, not on the stack or by an outside
    // delete.
    ~LimitedFileStream() = default;

    qx::ULONG references_ = 1;
    LimitedDiskHost* host_;
    InterfaceRef<qx::IFileStream> inner_;
    InterfaceRef<qx::IFileStreamControl> control_;
    InterfaceRef<qx::IFileStreamOpen> opener_;
};

}  // namespace

HRESULT LimitedDiskHost::QueryInterface(const qx::IID& iid, void** out) {
    if (IsEqualGuid(iid, qx::IID_IUnknown) || IsEqualGuid(iid, qx::IID_IHostContext)) {
        *out = static_cast<qx::IHostContext*>(this);
    } else if (IsEqualGuid(iid, qx::IID_IHostObjectFactory)) {
        *out = static_cast<qx::IHostObjectFactory*>(this);
    } else {
        *out = nullptr;
        return qx::E_NOINTERFACE;
    }
    AddRef();
    return qx::S_OK;
}

HRESULT LimitedDiskHost::GetService(const qx::GUID& service, qx::IUnknown** out) {
    // Only the factory service is intercepted; other services come from the reference host
    // untouched.
    if (!IsEqualGuid(service, qx::SERVICE_OBJECT_FACTORY)) return real_->GetService(service, out);
    *out = static_cast<qx::IHostContext*>(this);
    AddRef();
    return qx::S_OK;
}

// The factory is fetched from the real host on each call, since asking this context for it would
// lead straight back here.
HRESULT LimitedDiskHost::CreateObject(qx::IUnknown* context, const qx::CLSID& clsid,
                                      qx::IUnknown* outer, const qx::IID& iid, void** out) {
    InterfaceRef<qx::IUnknown> service;
    HRESULT hr = real_->GetService(qx::SERVICE_OBJECT_FACTORY, service.Put());
    if (qx::Failed(hr)) return hr;
    InterfaceRef<qx::IHostObjectFactory> factory;
    hr = qxhost::Query(service.Get(), factory);
    if (qx::Failed(hr)) return hr;
    if (!IsEqualGuid(clsid, qx::CLSID_FileStream))
        return factory->CreateObject(context, clsid, outer, iid, out);
    InterfaceRef<qx::IFileStream> inner;
    // The backing stream is created in the real host's context, not the caller's, and always as an
    // IFileStream, because that is what the wrapper holds. The interface the caller wants is asked
    // of the wrapper afterwards.
    hr = factory->CreateObject(real_, clsid, outer, qx::IID_IFileStream, inner.PutVoid());
    if (qx::Failed(hr)) return hr;
    // Counts FileStreams actually made; failed attempts have returned above.
    ++backingsCreated;
    InterfaceRef<qx::IFileStream> wrapped(new LimitedFileStream(this, std::move(inner)));
    return wrapped->QueryInterface(iid, out);
}

InterfaceRef<qx::IFileStream> TempStreamTest::NewTempStream(const qx::CLSID& clsid,
                                                            const std::string& name, uint32_t mode,
                                                            qx::IHostContext* host) {
    InterfaceRef<qx::IFileStream> stream;
    // EXPECT is used because ASSERT cannot return from a function that yields a value; the null
    // check below stops the helper when creation failed.
    EXPECT_EQ(qxhost::CreateLibraryObject(host ? host : host_.Get(), clsid, stream), qx::S_OK);
    if (!stream) return stream;
    // The file system has to be in the bag before Open, which fails without it.
    EXPECT_EQ(qxhost::SetInterfaceProperty(stream.Get(), qx::PROP_FILE_SYSTEM, fs_.Get()),
              qx::S_OK);
    EXPECT_EQ(Open(stream.Get(), name, mode), qx::S_OK);
    return stream;
}

uint32_t TempStreamTest::Position(qx::IFileStream* stream) {
    // The high half starts at a nonzero value so that a call which forgets to write it is caught.
    uint32_t low = 0, high = 7;
    EXPECT_EQ(stream->GetPosition(&low, &high), qx::S_OK);
    EXPECT_EQ(high, 0u);
    return low;
}

uint32_t TempStreamTest::Size(qx::IFileStream* stream) {
    uint32_t low = 0, high = 7;
    EXPECT_EQ(stream->GetSize(&low, &high), qx::S_OK);
    EXPECT_EQ(high, 0u);
    return low;
}

std::vector<uint8_t> TempStreamTest::ReadBytes(qx::IFileStream* stream, uint32_t count) {
    std::vector<uint8_t> bytes(count);
    uint32_t read = 0;
    EXPECT_EQ(stream->Read(bytes.data(), count, &read), qx::S_OK);
    // Trimmed to the count reported, so a short read shows up as a shorter vector instead of
    // trailing zeros.
    bytes.resize(read);
    return bytes;
}

// A failed ASSERT leaves only this helper; the calling test records the failure and carries on.
void TempStreamTest::WriteBytes(qx::IFileStream* stream, const std::vector<uint8_t>& bytes) {
    uint32_t written = 0;
    ASSERT_EQ(stream->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written), qx::S_OK);
    ASSERT_EQ(written, bytes.size());
}

void TempStreamTest::SeekTo(qx::IFileStream* stream, uint32_t position) {
    // Seek takes a signed distance, so the position must not exceed 0x7FFFFFFF.
    ASSERT_EQ(stream->Seek(static_cast<int32_t>(position), nullptr, qx::STREAM_SEEK_SET), qx::S_OK);
}

}  // namespace streamtest
