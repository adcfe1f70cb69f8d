// qx check: the library opens the file and every element is walked and every
// stream read to its end; then the independent integrity verifier, which
// shares no code with the library, checks the bytes themselves. The first
// fault found is the one line printed; shapes that every reader reads but
// that are not standard are printed as warnings and do not fail.
#include <cstdio>
#include <deque>
#include <memory>
#include <vector>

#include "hostkit/windowed_file_lock_bytes.h"
#include "tools/qx/commands.h"
#include "tools/qx/disk_io.h"
#include "tools/qx/elements.h"
#include "tools/qx/failure.h"
#include "tools/qx/progress.h"
#include "tools/qx/text.h"
#include "tools/verify/verify_compound_file.h"

namespace qxtool {

namespace {

struct WalkTotals {
    uint32_t storages = 0;
    uint32_t streams = 0;
    uint64_t bytes = 0;
};

WalkTotals ReadEverything(const Options& options) {
    CompoundSession session = CompoundSession::Open(options.file, Access::read, options.choice);
    std::vector<Element> elements;
    WalkTotals totals;
    Walk(session.FileSystem(), u"", [&](const Element& e) {
        elements.push_back(e);
        if (e.kind == Kind::storage)
            ++totals.storages;
        else
            totals.bytes += e.size;
    });
    Progress progress("checking", totals.bytes);
    CopyBuffer buffer;
    for (const Element& e : elements) {
        if (e.kind != Kind::stream) continue;
        ++totals.streams;
        OpenElement stream(session.FileSystem(), e.path, qx::OPEN_EXISTING);
        uint64_t read = 0;
        while (const uint32_t n = stream.Read(buffer.data(), COPY_CHUNK)) {
            read += n;
            progress.Add(n);
        }
        if (read != e.size)
            throw Failure("read " + DisplayPath(e.path) + ": " + std::to_string(read) + " of " +
                              std::to_string(e.size) + " bytes",
                          qx::HR_INVALID_FORMAT);
    }
    return totals;
}

// The verifier's view of the disk file: each piece it asks for (the header,
// tables, directory and mini stream, never the streams' data) read once and
// kept, so a file of any size is checked in memory its tables' size.
class DiskImage final : public qxverify::ImageReader {
public:
    explicit DiskImage(qxhost::WindowedFileLockBytes* bytes) : bytes_(bytes) {}
    ~DiskImage() { bytes_->Release(); }
    const uint8_t* Bytes(uint64_t offset, size_t count) override {
        std::vector<uint8_t> piece(count);
        qx::ULONG read = 0;
        if (count > UINT32_MAX ||
            qx::Failed(
                bytes_->ReadAt(offset, piece.data(), static_cast<qx::ULONG>(count), &read)) ||
            read != count)
            return nullptr;
        pieces_.push_back(std::move(piece));
        return pieces_.back().data();
    }

private:
    qxhost::WindowedFileLockBytes* bytes_;
    std::deque<std::vector<uint8_t>> pieces_;  // stable addresses
};

}  // namespace

int CommandCheck(const Options& options) {
    const WalkTotals totals = ReadEverything(options);
    qxhost::WindowedFileLockBytes* bytes = nullptr;
    Check(qxhost::WindowedFileLockBytes::Open(options.file, qxhost::FileAccess::read, &bytes),
          "open " + options.file);
    DiskImage image(bytes);
    const uint8_t* header = image.Bytes(0, 8);
    const qxverify::VerifyReport report = qxverify::VerifyCompoundFile(
        image, bytes->Size(), qxverify::OptionsForFile(header, header ? 8 : 0));
    if (!report.ok) {
        std::fprintf(stderr, "qx: check %s: %s\n", options.file.c_str(), report.fault.c_str());
        return 1;
    }
    // Shapes every reader reads: named, and no failure.
    for (const std::string& warning : report.warnings)
        std::fprintf(stderr, "qx: check %s: warning: %s\n", options.file.c_str(), warning.c_str());
    std::printf("ok: %u storages, %u streams, %llu bytes in streams\n", totals.storages,
                totals.streams, static_cast<unsigned long long>(totals.bytes));
    return 0;
}

}  // namespace qxtool
