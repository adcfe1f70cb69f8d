// The 128-byte directory entry: one storage, stream or free slot of a
// compound file's directory.
#pragma once

#include <stddef.h>
#include <string.h>

#include "qx/base.h"

namespace qx {

constexpr uint8_t ENTRY_FREE = 0;
constexpr uint8_t ENTRY_STORAGE = 1;
constexpr uint8_t ENTRY_STREAM = 2;
constexpr uint8_t ENTRY_ROOT = 5;

constexpr uint8_t COLOR_RED = 0;
constexpr uint8_t COLOR_BLACK = 1;

constexpr uint32_t DIRECTORY_ENTRY_SIZE = 128;

// Name lengths count bytes with the terminating NUL. Up to 31 characters the
// name lies in the entry; a longer one keeps 30 characters there and the rest,
// NUL included, in a mini stream chain whose first mini sector is stored in the
// last 4 bytes of the name area.
constexpr uint32_t NAME_AREA_BYTES = 64;
constexpr uint32_t LONG_NAME_INLINE_BYTES = 60;
constexpr uint32_t MAX_NAME_CHARACTERS = 259;
constexpr uint32_t MAX_NAME_LENGTH = (MAX_NAME_CHARACTERS + 1) * 2;  // 520
// What every reader of the format reads: 31 characters in the name area, and
// none of the characters it reserves.
constexpr uint32_t MAX_STANDARD_NAME_CHARACTERS = 31;

// A length field a name can really have: even, room for the NUL, within the
// format's largest. Anything else is damage and is never used as a size.
inline bool IsSoundNameLength(uint32_t length) {
    return length >= 2 && length % 2 == 0 && length <= MAX_NAME_LENGTH;
}

struct DirectoryEntry {
    char16_t name[NAME_AREA_BYTES / 2];
    uint16_t nameLength;
    uint8_t objectType;
    uint8_t color;
    uint32_t leftSibling;
    uint32_t rightSibling;
    uint32_t child;
    CLSID classId;
    uint32_t stateBits;
    FileTime creationTime;
    FileTime modifiedTime;
    uint32_t startSector;
    uint32_t sizeLow;
    uint32_t sizeHigh;

    // First mini sector of the rest of a name longer than 31 characters.
    uint32_t LongNameChain() const {
        uint32_t chain;
        memcpy(&chain, reinterpret_cast<const uint8_t*>(name) + LONG_NAME_INLINE_BYTES,
               sizeof(chain));
        return chain;
    }
    void SetLongNameChain(uint32_t chain) {
        memcpy(reinterpret_cast<uint8_t*>(name) + LONG_NAME_INLINE_BYTES, &chain, sizeof(chain));
    }
};

// Layout of an entry, byte offsets within its 128 bytes.
namespace entry_layout {
constexpr size_t NAME = 0x00;
constexpr size_t NAME_LENGTH = 0x40;
constexpr size_t OBJECT_TYPE = 0x42;
constexpr size_t COLOR = 0x43;
constexpr size_t LEFT_SIBLING = 0x44;
constexpr size_t RIGHT_SIBLING = 0x48;
constexpr size_t CHILD = 0x4C;
constexpr size_t CLASS_ID = 0x50;
constexpr size_t STATE_BITS = 0x60;
constexpr size_t CREATION_TIME = 0x64;
constexpr size_t MODIFIED_TIME = 0x6C;
constexpr size_t START_SECTOR = 0x74;
constexpr size_t SIZE = 0x78;
}  // namespace entry_layout

static_assert(sizeof(DirectoryEntry) == DIRECTORY_ENTRY_SIZE, "an entry is 128 bytes");
static_assert(offsetof(DirectoryEntry, name) == entry_layout::NAME, "layout");
static_assert(offsetof(DirectoryEntry, nameLength) == entry_layout::NAME_LENGTH, "layout");
static_assert(offsetof(DirectoryEntry, objectType) == entry_layout::OBJECT_TYPE, "layout");
static_assert(offsetof(DirectoryEntry, color) == entry_layout::COLOR, "layout");
static_assert(offsetof(DirectoryEntry, leftSibling) == entry_layout::LEFT_SIBLING, "layout");
static_assert(offsetof(DirectoryEntry, rightSibling) == entry_layout::RIGHT_SIBLING, "layout");
static_assert(offsetof(DirectoryEntry, child) == entry_layout::CHILD, "layout");
static_assert(offsetof(DirectoryEntry, classId) == entry_layout::CLASS_ID, "layout");
static_assert(offsetof(DirectoryEntry, stateBits) == entry_layout::STATE_BITS, "layout");
static_assert(offsetof(DirectoryEntry, creationTime) == entry_layout::CREATION_TIME, "layout");
static_assert(offsetof(DirectoryEntry, modifiedTime) == entry_layout::MODIFIED_TIME, "layout");
static_assert(offsetof(DirectoryEntry, startSector) == entry_layout::START_SECTOR, "layout");
static_assert(offsetof(DirectoryEntry, sizeLow) == entry_layout::SIZE, "layout");

}  // namespace qx
