// POSIX implementation of the native string calls: RtlInitUnicodeString,
// RtlInitAnsiString, RtlAnsiStringToUnicodeString, RtlFreeUnicodeString,
// RtlUnicodeToMultiByteN, RtlMultiByteToUnicodeN, RtlEqualUnicodeString.
//
// Differences from Windows, on purpose: the "ANSI code page" is UTF-8, with
// each byte that is not valid UTF-8 carried as U+DC80..U+DCFF and back, so
// every Linux name survives both directions; a UTF-16 string that has no
// UTF-8 form (another lone surrogate) fails to convert instead of becoming
// '?'. Allocating calls take their buffers from the layer heap, and
// RtlFreeUnicodeString gives them back there (Windows uses the process heap).
#include <string.h>

#include "platform/nt.h"
#include "platform/posix/layer_heap.h"
#include "platform/posix/text_codec.h"
#include "platform/posix/upcase.h"

namespace {

constexpr size_t MAX_STRING_BYTES = 0xFFFE;  // what a 16-bit byte count can hold, even

}  // namespace

namespace nt {

void NTAPI RtlInitUnicodeString(UNICODE_STRING* destination, const char16_t* source) {
    size_t bytes = source ? QxWcsLen(source) * 2 : 0;
    if (bytes > MAX_STRING_BYTES - 2) bytes = MAX_STRING_BYTES - 2;
    destination->Buffer = const_cast<char16_t*>(source);
    destination->Length = static_cast<uint16_t>(bytes);
    destination->MaximumLength = static_cast<uint16_t>(source ? bytes + 2 : 0);
}

void NTAPI RtlInitAnsiString(ANSI_STRING* destination, const char* source) {
    size_t bytes = source ? strlen(source) : 0;
    if (bytes > MAX_STRING_BYTES) bytes = MAX_STRING_BYTES;
    destination->Buffer = const_cast<char*>(source);
    destination->Length = static_cast<uint16_t>(bytes);
    destination->MaximumLength = static_cast<uint16_t>(source ? bytes + 1 : 0);
}

NTSTATUS NTAPI RtlAnsiStringToUnicodeString(UNICODE_STRING* destination, const ANSI_STRING* source,
                                            BOOLEAN allocate) {
    const size_t units = qx::posix::Utf8ToUtf16(nullptr, 0, source->Buffer, source->Length, false);
    const size_t bytes = units * 2;
    if (bytes > MAX_STRING_BYTES - 2) return STATUS_INVALID_PARAMETER_2;
    if (allocate) {
        destination->Buffer = static_cast<char16_t*>(qx::posix::LayerAllocate(bytes + 2));
        if (!destination->Buffer) return STATUS_NO_MEMORY;
        destination->MaximumLength = static_cast<uint16_t>(bytes + 2);
    } else if (destination->MaximumLength < bytes) {
        return STATUS_BUFFER_OVERFLOW;
    }
    qx::posix::Utf8ToUtf16(destination->Buffer, units, source->Buffer, source->Length, false);
    destination->Length = static_cast<uint16_t>(bytes);
    if (destination->MaximumLength >= bytes + 2) destination->Buffer[units] = 0;
    return STATUS_SUCCESS;
}

void NTAPI RtlFreeUnicodeString(UNICODE_STRING* string) {
    if (!string) return;
    qx::posix::LayerFree(string->Buffer);
    string->Buffer = nullptr;
    string->Length = string->MaximumLength = 0;
}

NTSTATUS NTAPI RtlUnicodeToMultiByteN(char* multiByte, ULONG multiByteSize, ULONG* resultSize,
                                      const char16_t* unicode, ULONG unicodeBytes) {
    const size_t units = unicodeBytes / 2;
    if (qx::posix::Utf16ToUtf8(nullptr, 0, unicode, units, false) == qx::posix::CONVERSION_FAILED)
        return STATUS_INVALID_PARAMETER;
    const size_t written = qx::posix::Utf16ToUtf8(multiByte, multiByteSize, unicode, units, false);
    if (resultSize) *resultSize = static_cast<ULONG>(written);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlMultiByteToUnicodeN(char16_t* unicode, ULONG unicodeSize, ULONG* resultSize,
                                      const char* multiByte, ULONG multiByteSize) {
    const size_t written =
        qx::posix::Utf8ToUtf16(unicode, unicodeSize / 2, multiByte, multiByteSize, false);
    if (resultSize) *resultSize = static_cast<ULONG>(written * 2);
    return STATUS_SUCCESS;
}

BOOLEAN NTAPI RtlEqualUnicodeString(const UNICODE_STRING* a, const UNICODE_STRING* b,
                                    BOOLEAN caseInsensitive) {
    if (a->Length != b->Length) return 0;
    const size_t units = a->Length / 2;
    if (!caseInsensitive) return memcmp(a->Buffer, b->Buffer, a->Length) == 0;
    return qx::posix::EqualIgnoringCase(a->Buffer, units, b->Buffer, units);
}

}  // namespace nt
