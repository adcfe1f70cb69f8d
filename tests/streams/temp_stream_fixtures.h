// Fixtures of the temporary-stream tests: the streams opened on a path of the
// scratch directory, and a host whose backing files live on a disk of limited
// room (or whose seeks fail), so a full disk and a broken file can be shown
// on both builds.
#pragma once

#include <string>
#include <vector>

#include "disk_fixtures.h"

namespace streamtest {

constexpr uint32_t TEMP_READ = qx::STREAM_MODE_INPUT;
constexpr uint32_t TEMP_READ_WRITE = qx::STREAM_MODE_INPUT | qx::STREAM_MODE_OUTPUT;
constexpr HRESULT HR_DISK_FULL = qx::HResultFromWin32(112);  // ERROR_DISK_FULL

// A host context that is also its own object factory: every object comes
// from the reference host, except that each FileStream it hands out is
// wrapped so that its file holds at most `room` bytes (a write past them puts
// what fits and fails with HR_DISK_FULL) and its `failSeekAt`-th Seek and
// `failReadAt`-th Read fail with E_FAIL.
class LimitedDiskHost final : public qx::IHostContext, public qx::IHostObjectFactory {
public:
    explicit LimitedDiskHost(qx::IHostContext* real) : real_(real) {}

    HRESULT QX_STDCALL QueryInterface(const qx::IID& iid, void** out) override;
    qx::ULONG QX_STDCALL AddRef() override { return ++references; }
    qx::ULONG QX_STDCALL Release() override { return --references; }
    HRESULT QX_STDCALL Reserved1() override { return qx::E_NOTIMPL; }
    HRESULT QX_STDCALL Reserved2() override { return qx::E_NOTIMPL; }
    HRESULT QX_STDCALL Reserved3() override { return qx::E_NOTIMPL; }
    HRESULT QX_STDCALL GetService(const qx::GUID& service, qx::IUnknown** out) override;
    HRESULT QX_STDCALL CreateObject(qx::IUnknown* context, const qx::CLSID& clsid,
                                    qx::IUnknown* outer, const qx::IID& iid, void** out) override;

    static constexpr uint32_t UNLIMITED = 0xFFFFFFFF;
    uint32_t room = UNLIMITED;
    uint32_t failSeekAt = 0;  // 0: none; counts down over every backing Seek
    uint32_t failReadAt = 0;  // 0: none; counts down over every backing Read
    uint32_t backingsCreated = 0;
    qx::ULONG references = 1;

private:
    qx::IHostContext* real_;
};

class TempStreamTest : public DiskTest {
protected:
    // A new stream of `clsid` created through `host` (the reference host by
    // default), its bag naming the native file system, opened on `name`.
    qx::InterfaceRef<qx::IFileStream> NewTempStream(const qx::CLSID& clsid, const std::string& name,
                                                    uint32_t mode = TEMP_READ_WRITE,
                                                    qx::IHostContext* host = nullptr);

    uint32_t Position(qx::IFileStream* stream);
    uint32_t Size(qx::IFileStream* stream);
    std::vector<uint8_t> ReadBytes(qx::IFileStream* stream, uint32_t count);
    void WriteBytes(qx::IFileStream* stream, const std::vector<uint8_t>& bytes);
    void SeekTo(qx::IFileStream* stream, uint32_t position);
};

}  // namespace streamtest
