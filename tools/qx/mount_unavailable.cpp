// qx mount needs FUSE, which Windows does not have.
#include "tools/qx/commands.h"
#include "tools/qx/failure.h"

namespace qxtool {

int CommandMount(const Options& options) {
    throw Failure("mount " + options.file + ": not available on Windows", qx::E_NOTIMPL);
}

}  // namespace qxtool
