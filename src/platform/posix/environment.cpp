// POSIX implementation of RtlQueryEnvironmentVariable_U.
//
// With no environment block the process environment is read (getenv through
// the system-call table), the name converted to UTF-8 and the value back to
// UTF-16. The value is copied when it fits the buffer, with its terminating
// NUL when there is room for that too; otherwise the length needed (in bytes,
// NUL not counted) is reported with STATUS_BUFFER_TOO_SMALL. A block given by
// the caller ("NAME=value\0...\0") is searched ignoring case, as on Windows.
// Differences from Windows, on purpose: names in the process environment are
// matched exactly, as Linux programs set them.
#include <string.h>

#include "platform/nt.h"
#include "platform/posix/syscalls.h"
#include "platform/posix/text_codec.h"
#include "platform/posix/upcase.h"

namespace {

using nt::NTSTATUS;

NTSTATUS Deliver(const char16_t* value, size_t units, nt::UNICODE_STRING* out) {
    const size_t bytes = units * 2;
    if (bytes > 0xFFFE) return nt::STATUS_BUFFER_TOO_SMALL;
    out->Length = static_cast<uint16_t>(bytes);
    if (bytes > out->MaximumLength) return nt::STATUS_BUFFER_TOO_SMALL;
    memcpy(out->Buffer, value, bytes);
    if (bytes + 2 <= out->MaximumLength) out->Buffer[units] = 0;
    return nt::STATUS_SUCCESS;
}

NTSTATUS FromProcess(const nt::UNICODE_STRING* name, nt::UNICODE_STRING* value) {
    char bytes[1024];
    const size_t length =
        qx::posix::Utf16ToUtf8(bytes, sizeof(bytes) - 1, name->Buffer, name->Length / 2, false);
    if (length == qx::posix::CONVERSION_FAILED || length >= sizeof(bytes) - 1)
        return nt::STATUS_VARIABLE_NOT_FOUND;
    bytes[length] = 0;
    const char* text = qx::posix::Syscalls().getenv(bytes);
    if (!text) return nt::STATUS_VARIABLE_NOT_FOUND;
    const size_t textLength = strlen(text);
    const size_t units = qx::posix::Utf8ToUtf16(nullptr, 0, text, textLength, false);
    if (units > 0x7FFF) return nt::STATUS_BUFFER_TOO_SMALL;
    char16_t converted[0x7FFF];
    qx::posix::Utf8ToUtf16(converted, units, text, textLength, false);
    return Deliver(converted, units, value);
}

NTSTATUS FromBlock(const char16_t* block, const nt::UNICODE_STRING* name,
                   nt::UNICODE_STRING* value) {
    const size_t nameUnits = name->Length / 2;
    while (*block) {
        const size_t length = nt::QxWcsLen(block);
        const char16_t* equals = block + 1;  // a leading '=' belongs to the name
        while (*equals && *equals != u'=') ++equals;
        if (*equals && static_cast<size_t>(equals - block) == nameUnits &&
            qx::posix::EqualIgnoringCase(block, nameUnits, name->Buffer, nameUnits))
            return Deliver(equals + 1, nt::QxWcsLen(equals + 1), value);
        block += length + 1;
    }
    return nt::STATUS_VARIABLE_NOT_FOUND;
}

}  // namespace

namespace nt {

NTSTATUS NTAPI RtlQueryEnvironmentVariable_U(void* environment, UNICODE_STRING* name,
                                             UNICODE_STRING* value) {
    if (!name || !value) return STATUS_INVALID_PARAMETER;
    if (environment) return FromBlock(static_cast<const char16_t*>(environment), name, value);
    return FromProcess(name, value);
}

}  // namespace nt
