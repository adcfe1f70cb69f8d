// Calling an object through slot n of its interface table, as a host's
// compiled code does: the tests that pin slot orders use this.
#pragma once

#include <stddef.h>

namespace qxtest {

template <class Function, class Interface>
Function Slot(Interface* object, size_t index) {
    void** table = *reinterpret_cast<void***>(object);
    return reinterpret_cast<Function>(table[index]);
}

}  // namespace qxtest
