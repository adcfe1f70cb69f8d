// Fixtures for tests that reach the disk through NativeFileSystem: a scratch
// directory per test, and small helpers to make and inspect files in it with
// the test program's own runtime (so the library is not its own witness).
#pragma once

#include <string>
#include <vector>

#include "stream_fixtures.h"

namespace streamtest {

class DiskTest : public HostTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The full path of `name` in the scratch directory, as multibyte text.
    std::string Path(const std::string& name) const;
    std::u16string WidePath(const std::string& name) const;

    void MakeFile(const std::string& name, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> FileBytes(const std::string& name) const;
    bool FileExists(const std::string& name) const;
    uint32_t Attributes(const std::string& name);
    void SetReadOnly(const std::string& name, bool readOnly);

    // A new FileStream over the native file system, not opened yet.
    qx::InterfaceRef<qx::IFileStream> NewStream();
    HRESULT Open(qx::IFileStream* stream, const std::string& name, uint32_t mode);
    HRESULT OpenWide(qx::IFileStream* stream, const std::string& name, uint32_t mode);
    qx::InterfaceRef<qx::IFileStreamControl> Control(qx::IFileStream* stream);

    qx::InterfaceRef<qx::IFileSystem> fs_;
    std::string directory_;
};

std::vector<uint8_t> Pattern(size_t size, uint8_t seed = 1);

}  // namespace streamtest
