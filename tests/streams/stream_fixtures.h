// Shared fixtures of the stream suite: the reference host over the static
// core, an in-memory IFileStream that records what it is asked, and a host
// context whose services can be made to fail.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "hostkit/hostkit.h"
#include "qx/qx.h"

namespace streamtest {

using qx::HRESULT;

// QXGetClassObject of the static core, with the export's calling convention.
HRESULT QX_STDCALL StaticGetClassObject(const qx::CLSID* clsid, const qx::IID* iid, void** out);

// Live blocks on the module heap (0 on Windows, where the count is not kept).
size_t LiveHeapBlocks();

// A test with a reference host over the static core, checking at its end that
// every block the test took from the module heap was given back.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    qx::InterfaceRef<qx::IHostContext> host_;

private:
    size_t blocksAtStart_ = 0;
};

// An IFileStream over bytes in memory, with 32-bit positions like the
// library's streams. Bytes past the stored ones read as zeros, so a size of
// gigabytes costs nothing. Records the last counts and sizes it was given.
class MemoryStream final : public qxhost::SingleInterfaceObject<MemoryStream, qx::IFileStream> {
public:
    static qx::InterfaceRef<MemoryStream> Create(uint32_t size = 0);

    HRESULT QX_STDCALL Read(void* buffer, uint32_t count, uint32_t* read) override;
    HRESULT QX_STDCALL Write(const void* buffer, uint32_t count, uint32_t* written) override;
    HRESULT QX_STDCALL Flush() override;
    HRESULT QX_STDCALL Seek(int32_t distance, const uint32_t* high, uint32_t method) override;
    HRESULT QX_STDCALL GetPosition(uint32_t* low, uint32_t* high) override;
    HRESULT QX_STDCALL GetSize(uint32_t* low, uint32_t* high) override;
    HRESULT QX_STDCALL SetSize(uint32_t size, const uint32_t* high) override;
    uint32_t QX_STDCALL GetState() override { return 0; }

    uint32_t size = 0;
    uint32_t position = 0;
    std::vector<uint8_t> bytes;  // the first bytes; the rest reads as zeros
    uint32_t lastReadCount = 0;
    uint32_t lastSetSize = 0;
    uint32_t setSizeCalls = 0;
    uint32_t flushCalls = 0;
    // Makes the next Read and Write require an out count (as a file system's
    // calls do), failing with E_POINTER when none is given.
    bool requireCounts = true;
    // The most the disk under the stream holds: a larger size fails as a
    // full disk, as a file system that allocates at once does.
    uint32_t room = UINT32_MAX;

private:
    MemoryStream() = default;
};

// An object that offers no IFileStream but would notice being used as one.
class ForeignObject final : public qx::IFileStream {
public:
    HRESULT QX_STDCALL QueryInterface(const qx::IID& iid, void** out) override;
    qx::ULONG QX_STDCALL AddRef() override { return 2; }
    qx::ULONG QX_STDCALL Release() override { return 1; }
    HRESULT QX_STDCALL Read(void*, uint32_t, uint32_t*) override { return Used(); }
    HRESULT QX_STDCALL Write(const void*, uint32_t, uint32_t*) override { return Used(); }
    HRESULT QX_STDCALL Flush() override { return Used(); }
    HRESULT QX_STDCALL Seek(int32_t, const uint32_t*, uint32_t) override { return Used(); }
    HRESULT QX_STDCALL GetPosition(uint32_t*, uint32_t*) override { return Used(); }
    HRESULT QX_STDCALL GetSize(uint32_t*, uint32_t*) override { return Used(); }
    HRESULT QX_STDCALL SetSize(uint32_t, const uint32_t*) override { return Used(); }
    uint32_t QX_STDCALL GetState() override { return Used(); }

    bool used = false;

private:
    HRESULT Used() {
        used = true;
        return qx::S_OK;
    }
};

// How a FaultyHost's services misbehave.
enum class HostFault { None, ServiceFails, ServiceWithoutFactory, CompanionFails };

// A host context over the reference host that can fail one step of the
// binding; it counts the objects it handed out that are still alive.
class FaultyHost final : public qx::IHostContext {
public:
    FaultyHost(HostFault fault, qx::IHostContext* real) : fault_(fault), real_(real) {}

    HRESULT QX_STDCALL QueryInterface(const qx::IID& iid, void** out) override;
    qx::ULONG QX_STDCALL AddRef() override { return ++references_; }
    qx::ULONG QX_STDCALL Release() override { return --references_; }
    HRESULT QX_STDCALL Reserved1() override { return qx::E_NOTIMPL; }
    HRESULT QX_STDCALL Reserved2() override { return qx::E_NOTIMPL; }
    HRESULT QX_STDCALL Reserved3() override { return qx::E_NOTIMPL; }
    HRESULT QX_STDCALL GetService(const qx::GUID& service, qx::IUnknown** out) override;

    static constexpr HRESULT SERVICE_FAILURE = static_cast<HRESULT>(0x80041234u);
    static constexpr HRESULT COMPANION_FAILURE = static_cast<HRESULT>(0x80045678u);

    // Counts held on this context and on the objects it delivered.
    int liveServiceObjects = 0;
    qx::ULONG references_ = 1;

    HostFault fault_;
    qx::IHostContext* real_;
};

}  // namespace streamtest
