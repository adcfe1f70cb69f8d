// The POSIX layer's one mapping of errno values to native statuses.
#pragma once

#include "platform/nt.h"

namespace qx::posix {

// The status Windows gives for the situation the errno describes;
// STATUS_UNSUCCESSFUL for an errno the table does not know.
nt::NTSTATUS NtStatusFromErrno(int error);

}  // namespace qx::posix
