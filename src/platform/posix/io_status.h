// The status block a file call of the layer answers through: every call that
// is given one completes it here, so the count it reports means the same in
// all of them.
#pragma once

#include "platform/nt.h"

namespace qx::posix {

// Records the status and returns it. The count stands only for a call that
// succeeded, or that filled the buffer and warns that more did not fit;
// after a failure it is 0.
inline nt::NTSTATUS Complete(nt::IO_STATUS_BLOCK* ioStatus, nt::NTSTATUS status,
                             nt::ULONG_PTR information) {
    ioStatus->Status = status;
    const bool counted = nt::NtSuccess(status) || status == nt::STATUS_BUFFER_OVERFLOW;
    ioStatus->Information = counted ? information : 0;
    return status;
}

}  // namespace qx::posix
