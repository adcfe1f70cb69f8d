// qx check: the library opens the file and every element is walked and every
// stream read to its end; then the independent integrity verifier, which
// shares no code with the library, checks the bytes themselves. The first
// fault found is the one line printed; shapes that every reader reads but
// that are not standard are printed as warnings and do not fail.
#include <cstdio>
#include <memory>
#include <vector>

#include "hostkit/disk_file.h"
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

}  // namespace

int CommandCheck(const Options& options) {
    const WalkTotals totals = ReadEverything(options);
    std::unique_ptr<qxhost::FileMapping> mapping;
    Check(qxhost::FileMapping::Open(options.file, qxhost::FileAccess::read, &mapping),
          "open " + options.file);
    const qxverify::VerifyReport report = qxverify::VerifyCompoundFile(
        mapping->Data(), static_cast<size_t>(mapping->Length()),
        qxverify::OptionsForFile(mapping->Data(), static_cast<size_t>(mapping->Length())));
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
