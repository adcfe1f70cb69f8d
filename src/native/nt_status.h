// The one conversion of native statuses into HRESULTs, for every subsystem
// that calls the native layer (files, registry, the stream adapters).
#pragma once

#include "platform/nt.h"
#include "qx/base.h"

namespace qx {

// The Windows error code of the status as HRESULT_FROM_WIN32 (0x8007xxxx);
// a status with no error code (success) gives S_OK. For example a missing
// file gives 0x80070002, a missing directory on the path 0x80070003.
inline HRESULT HResultFromNtStatus(nt::NTSTATUS status) {
    const int32_t error = static_cast<int32_t>(nt::RtlNtStatusToDosError(status));
    if (error > 0)
        return static_cast<HRESULT>(0x80070000u | (static_cast<uint32_t>(error) & 0xFFFFu));
    return error;
}

}  // namespace qx
