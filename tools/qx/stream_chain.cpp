#include "tools/qx/stream_chain.h"

#include "tools/qx/failure.h"

namespace qxtool {

Ref<qx::ILockBytes> OpenThroughStream(const std::string& path, bool, bool, Ref<qx::IUnknown>*) {
    throw Failure("open " + path + " through the library's file stream", qx::E_NOTIMPL);
}

}  // namespace qxtool
