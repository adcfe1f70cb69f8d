// The host kit's one conversion of errno values to HRESULT (the Windows error
// a native caller would see for the same failure).
#pragma once

#include "qx/base.h"

namespace qxhost {

qx::HRESULT HResultFromErrno(int error);

}  // namespace qxhost
