// qx holds every interface pointer in the library's own owning holder.
#pragma once

#include "qx/interface_ref.h"

namespace qxtool {

template <class T>
using Ref = qx::InterfaceRef<T>;

}  // namespace qxtool
