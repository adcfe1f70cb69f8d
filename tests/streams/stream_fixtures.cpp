/*
 * Supplies the hosts and streams that the suite's tests run against, and checks that module heap
 * blocks are given back. MemoryStream keeps a logical size apart from the bytes it stores: Read
 * fills the difference with zeros, while Write and SetSize keep the stored bytes from outrunning
 * the size. FaultyHost either forwards a service request to the real host or answers with a
 * ServiceObject, which adjusts the host's live count at birth and death and so needs the host to
 * outlive it.
 */
#include "stream_fixtures.h"

#include <algorithm>
#include <cstring>

#include "framework/class_table.h"
#include "framework/module_heap.h"
#include "support/heap_counts.h"
#if !defined(_WIN32)
#include "platform/posix/heap_testing.h"
#endif

namespace streamtest {

using qx::IsEqualGuid;

HRESULT QX_STDCALL StaticGetClassObject(const qx::CLSID* clsid, const qx::IID* iid, void** out) {
    return qx::GetClassObject(clsid, iid, out);
}

size_t LiveHeapBlocks() {
#if defined(_WIN32)
    // With 0 at both ends of a test, the comparison in TearDown passes on Windows whatever was
    // allocated.
    return 0;
#else
    return qxtest::LiveHeapBlocks();
#endif
}

void HostTest::SetUp() {
    blocksAtStart_ = LiveHeapBlocks();
    ASSERT_EQ(qxhost::CreateHostContext(StaticGetClassObject, host_.Put()), qx::S_OK);
}

void HostTest::TearDown() {
    // The host must go first: blocks it still holds would otherwise be counted as leaked.
    host_.Reset();
    EXPECT_EQ(LiveHeapBlocks(), blocksAtStart_) << "module heap blocks leaked";
}

// --- MemoryStream ----------------------------------------------------------

qx::InterfaceRef<MemoryStream> MemoryStream::Create(uint32_t size) {
    qx::InterfaceRef<MemoryStream> stream(new MemoryStream());
    stream->size = size;
    // At most 1 MiB is stored: a size of 3 MiB keeps 1,048,576 patterned bytes, and Read gives
    // zeros for the other 2 MiB.
    stream->bytes.resize(std::min<uint32_t>(size, 1u << 20));
    for (size_t i = 0; i < stream->bytes.size(); ++i)
        stream->bytes[i] = static_cast<uint8_t>(i * 7);
    return stream;
}

HRESULT MemoryStream::Read(void* buffer, uint32_t count, uint32_t* read) {
    if (!read && requireCounts) return qx::E_POINTER;
    lastReadCount = count;
    // A position at or past the end leaves nothing to read, and the comparison keeps the unsigned
    // subtraction from wrapping. Such a read still succeeds, with a count of 0.
    const uint32_t available = position < size ? size - position : 0;
    const uint32_t n = std::min(count, available);
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < n; ++i) {
        const size_t at = size_t(position) + i;
        out[i] = at < bytes.size() ? bytes[at] : 0;
    }
    position += n;
    if (read) *read = n;
    return qx::S_OK;
}

HRESULT MemoryStream::Write(const void* buffer, uint32_t count, uint32_t* written) {
    if (!written && requireCounts) return qx::E_POINTER;
    // The sum is taken in 64 bits so that it cannot wrap: position 0xFFFFFFF0 plus 0x20 gives
    // 0x100000010, which is refused before anything changes.
    const uint64_t end = uint64_t(position) + count;
    if (end > 0xFFFFFFFFu) return qx::E_INVALIDARG;
    const uint32_t reached = static_cast<uint32_t>(end);
    // Storage grows to the end of the write, and resize zero-fills a gap between the old stored
    // bytes and the position, matching what Read gave there before.
    if (reached > bytes.size()) bytes.resize(reached);
    if (count) std::memcpy(bytes.data() + position, buffer, count);
    position = reached;
    size = std::max(size, position);
    if (written) *written = count;
    return qx::S_OK;
}

HRESULT MemoryStream::Flush() {
    ++flushCalls;
    return qx::S_OK;
}

HRESULT MemoryStream::Seek(int32_t distance, const uint32_t* high, uint32_t method) {
    if (high && *high) return qx::E_INVALIDARG;
    // A method other than SET or CUR counts from the end: with size 100, a distance of -30 lands
    // on 70 and one of -101 is refused, leaving the position alone.
    int64_t base = method == qx::STREAM_SEEK_SET   ? 0
                   : method == qx::STREAM_SEEK_CUR ? position
                                                   : size;
    const int64_t target = base + distance;
    if (target < 0 || target > 0xFFFFFFFF) return qx::E_INVALIDARG;
    position = static_cast<uint32_t>(target);
    return qx::S_OK;
}

HRESULT MemoryStream::GetPosition(uint32_t* low, uint32_t* high) {
    if (high) *high = 0;
    *low = position;
    return qx::S_OK;
}

HRESULT MemoryStream::GetSize(uint32_t* low, uint32_t* high) {
    if (high) *high = 0;
    *low = size;
    return qx::S_OK;
}

HRESULT MemoryStream::SetSize(uint32_t newSize, const uint32_t* high) {
    if (high && *high) return qx::E_INVALIDARG;
    // Counted before the room check, so a refused call shows here but not in lastSetSize.
    ++setSizeCalls;
    if (newSize > room) return qx::HResultFromWin32(112);  // ERROR_DISK_FULL
    lastSetSize = newSize;
    size = newSize;
    // Cut bytes are dropped so that growing again reads zeros there, not old data.
    if (bytes.size() > size) bytes.resize(size);
    position = size;
    return qx::S_OK;
}

// --- ForeignObject ---------------------------------------------------------

HRESULT ForeignObject::QueryInterface(const qx::IID&, void** out) {
    *out = nullptr;
    return qx::E_NOINTERFACE;
}

// --- FaultyHost ------------------------------------------------------------

namespace {

// A service object that counts itself alive in its host; it may offer a
// factory whose every CreateObject fails.
class ServiceObject final : public qx::IHostObjectFactory {
public:
    ServiceObject(FaultyHost* host, bool offersFactory)
        : host_(host), offersFactory_(offersFactory) {
        ++host_->liveServiceObjects;
    }
    HRESULT QX_STDCALL QueryInterface(const qx::IID& iid, void** out) override {
        if (IsEqualGuid(iid, qx::IID_IUnknown) ||
            (offersFactory_ && IsEqualGuid(iid, qx::IID_IHostObjectFactory))) {
            *out = static_cast<qx::IHostObjectFactory*>(this);
            AddRef();
            return qx::S_OK;
        }
        *out = nullptr;
        return qx::E_NOINTERFACE;
    }
    qx::ULONG QX_STDCALL AddRef() override { return ++references_; }
    qx::ULONG QX_STDCALL Release() override {
        const qx::ULONG left = --references_;
        // The host's count falls before the delete, because host_ is a member of the object being
        // destroyed.
        if (left == 0) {
            --host_->liveServiceObjects;
            delete this;
        }
        return left;
    }
    HRESULT QX_STDCALL CreateObject(qx::IUnknown*, const qx::CLSID&, qx::IUnknown*, const qx::IID&,
                                    void** out) override {
        *out = nullptr;
        return FaultyHost::COMPANION_FAILURE;
    }

private:
    qx::ULONG references_ = 1;
    FaultyHost* host_;
    bool offersFactory_;
};

}  // namespace

HRESULT FaultyHost::QueryInterface(const qx::IID& iid, void** out) {
    if (IsEqualGuid(iid, qx::IID_IUnknown) || IsEqualGuid(iid, qx::IID_IHostContext)) {
        *out = static_cast<qx::IHostContext*>(this);
        AddRef();
        return qx::S_OK;
    }
    *out = nullptr;
    return qx::E_NOINTERFACE;
}

// For a fault other than None the requested service is ignored. CompanionFails gets furthest: its
// object does offer a factory, whose CreateObject then returns COMPANION_FAILURE.
HRESULT FaultyHost::GetService(const qx::GUID& service, qx::IUnknown** out) {
    switch (fault_) {
    case HostFault::None:
        return real_->GetService(service, out);
    case HostFault::ServiceFails:
        // Delivers an object and fails anyway: the caller must still release it.
        *out = new ServiceObject(this, false);
        return SERVICE_FAILURE;
    case HostFault::ServiceWithoutFactory:
        *out = new ServiceObject(this, false);
        return qx::S_OK;
    case HostFault::CompanionFails:
        *out = new ServiceObject(this, true);
        return qx::S_OK;
    }
    return qx::E_FAIL;
}

}  // namespace streamtest
