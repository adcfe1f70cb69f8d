// Rows of the class table whose classes are not built yet: their class objects
// exist, and creating an instance answers E_NOTIMPL. A subsystem that builds
// its class removes its line here and defines the creator beside the class.
#include "framework/class_table.h"

namespace qx {

namespace {
// Still follows the protocol's first steps: out nulled, aggregation refused.
HRESULT NotBuilt(IUnknown* outer, void** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    return outer ? E_INVALIDARG : E_NOTIMPL;
}
}  // namespace

HRESULT CreateHeadBufferedStream(IUnknown*, IUnknown* outer, const IID&, void** out) {
    return NotBuilt(outer, out);
}
HRESULT CreateCopyOnWriteStream(IUnknown*, IUnknown* outer, const IID&, void** out) {
    return NotBuilt(outer, out);
}

}  // namespace qx
