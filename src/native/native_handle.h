// The owner of one native handle: closes it when the owner goes, on every
// path, so an operation that opens handles needs no close of its own per exit.
#pragma once

#include "platform/nt.h"

namespace qx {

class NativeHandle {
public:
    NativeHandle() = default;
    ~NativeHandle() {
        if (handle_) nt::ZwClose(handle_);  // the status of a close on the way out has no taker
    }
    NativeHandle(const NativeHandle&) = delete;
    NativeHandle& operator=(const NativeHandle&) = delete;

    // The empty slot as the out-parameter of an open; nothing may be held.
    nt::HANDLE* Out() { return &handle_; }
    nt::HANDLE Get() const { return handle_; }
    explicit operator bool() const { return handle_ != 0; }

    // Closes now and reports the close's own status.
    nt::NTSTATUS Close() {
        const nt::NTSTATUS status = nt::ZwClose(handle_);
        handle_ = 0;
        return status;
    }
    // Gives the handle to the caller, who closes it.
    [[nodiscard]] nt::HANDLE Detach() {
        const nt::HANDLE held = handle_;
        handle_ = 0;
        return held;
    }

private:
    nt::HANDLE handle_ = 0;
};

}  // namespace qx
