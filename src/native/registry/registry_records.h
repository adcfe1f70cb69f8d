// Helpers the registry operations share: object attributes of the key calls,
// a key handle closed on scope exit, and sizes of native buffers computed from
// caller capacities without wrapping.
#pragma once

#include "framework/module_heap.h"
#include "platform/nt.h"
#include "qx/registry.h"

namespace qx {

// Every native key call names its key the same way: relative to `root` (0 for
// an absolute path), case-insensitively, inheritable and with the caller's
// descriptor when a security record asks for it.
inline nt::OBJECT_ATTRIBUTES KeyAttributes(nt::HANDLE root, nt::UNICODE_STRING* name,
                                           const SecurityAttributes* security = nullptr) {
    nt::OBJECT_ATTRIBUTES attributes;
    attributes.Length = sizeof(nt::OBJECT_ATTRIBUTES);
    attributes.RootDirectory = root;
    attributes.ObjectName = name;
    attributes.Attributes = nt::OBJ_CASE_INSENSITIVE;
    if (security && security->inheritHandle) attributes.Attributes |= nt::OBJ_INHERIT;
    attributes.SecurityDescriptor = security ? security->securityDescriptor : nullptr;
    attributes.SecurityQualityOfService = nullptr;
    return attributes;
}

// A native key handle closed on scope exit unless released to the caller.
class ScopedKey {
public:
    ScopedKey() = default;
    ~ScopedKey() {
        if (handle_) nt::ZwClose(handle_);
    }
    ScopedKey(const ScopedKey&) = delete;
    ScopedKey& operator=(const ScopedKey&) = delete;
    nt::HANDLE* Out() { return &handle_; }
    nt::HANDLE Get() const { return handle_; }

private:
    nt::HANDLE handle_ = 0;
};

// A native query buffer of a size computed in 64 bits from a caller's
// capacities: more than a native length can say, or than the heap gives, is
// refused as E_OUTOFMEMORY rather than wrapped into a short buffer. Small
// answers (most names and values) are taken in place, without the heap.
class QueryBuffer {
public:
    [[nodiscard]] bool Allocate(uint64_t bytes) {
        if (bytes > 0xFFFFFFFFu || bytes > SIZE_MAX) return false;
        size_ = static_cast<nt::ULONG>(bytes);
        if (bytes <= sizeof(inPlace_)) {
            ModuleHeap::Free(block_.Detach());
            data_ = inPlace_.bytes;
            return true;
        }
        if (!block_.Allocate(static_cast<size_t>(bytes))) return false;
        data_ = block_.Get();
        return true;
    }
    uint8_t* Get() const { return data_; }
    nt::ULONG Size() const { return size_; }
    template <class Record>
    const Record* As() const {
        return reinterpret_cast<const Record*>(data_);
    }

private:
    struct alignas(8) InPlace {
        uint8_t bytes[1024];
    } inPlace_;
    HeapBlock<uint8_t> block_;
    uint8_t* data_ = nullptr;
    nt::ULONG size_ = 0;
};

// Capacity in characters of a name buffer, less its terminator (0 without one).
inline uint64_t UsableCharacters(const void* buffer, const uint32_t* length) {
    return buffer && length && *length ? *length - 1u : 0u;
}

// Whether `bytes` at `offset` lie inside an answer of `answered` bytes.
inline bool InsideAnswer(uint64_t offset, uint64_t bytes, uint64_t answered) {
    return offset <= answered && bytes <= answered - offset;
}

inline FileTime ToFileTime(const nt::ULONG (&time)[2]) {
    return FileTime{time[0], time[1]};
}

}  // namespace qx
