#include "tools/qx/standard_file.h"

#include <cstring>

#include "tools/qx/failure.h"
#include "tools/qx/header_facts.h"
#include "tools/qx/little_endian.h"
#include "tools/qx/text.h"

namespace qxtool {

namespace {

// A standard name fills at most 32 units of the entry's 64 bytes, its
// terminator included.
constexpr size_t MAX_STANDARD_NAME = 31;
// Version 3 files have 512-byte sectors (shift 9), version 4 files 4096 (12).
constexpr uint16_t SHIFT_OF_VERSION_3 = 9;
constexpr uint16_t SHIFT_OF_VERSION_4 = 12;
constexpr uint16_t STANDARD_MINOR_VERSION = 0x3E;

// The directory entry's fields that the root's standard name touches.
constexpr uint32_t ENTRY_NAME_BYTES = 64;
constexpr uint32_t AT_ENTRY_NAME_LENGTH = 64;
constexpr uint32_t AT_ENTRY_COLOR = 67;
constexpr uint8_t BLACK = 1;
constexpr char16_t ROOT_NAME[] = u"Root Entry";

}  // namespace

std::string StandardNameFault(const std::u16string& name) {
    if (name.size() > MAX_STANDARD_NAME)
        return "is longer than the " + std::to_string(MAX_STANDARD_NAME) +
               " characters a standard name holds";
    if (name.find_first_of(u"/\\:!") != std::u16string::npos)
        return "holds one of / \\ : !, which a standard name cannot";
    return std::string();
}

bool RefusedAnew(const std::u16string& inner) {
    return !StandardNameFault(LastName(inner)).empty();
}

bool HasStandardSignature(qx::ILockBytes* bytes) {
    uint8_t signature[sizeof STANDARD_SIGNATURE] = {};
    qx::ULONG read = 0;
    Check(bytes->ReadAt(AT_SIGNATURE, signature, sizeof signature, &read), "read the header");
    return read == sizeof signature &&
           std::memcmp(signature, STANDARD_SIGNATURE, sizeof signature) == 0;
}

void MakeStandard(qx::ILockBytes* bytes) {
    uint8_t header[HEADER_SIZE];
    ReadExactly(bytes, 0, header, HEADER_SIZE, "read the new file");
    if (std::memcmp(header + AT_SIGNATURE, OWN_SIGNATURE, sizeof OWN_SIGNATURE) != 0)
        throw Failure("make the file standard: not a file this library made", qx::E_UNEXPECTED);
    const uint16_t shift = Load16(header + AT_SECTOR_SHIFT);
    if (shift != SHIFT_OF_VERSION_3 && shift != SHIFT_OF_VERSION_4)
        throw Failure("make the file standard: sectors of 2^" + std::to_string(shift) + " bytes",
                      qx::E_INVALIDARG);
    std::memcpy(header + AT_SIGNATURE, STANDARD_SIGNATURE, sizeof STANDARD_SIGNATURE);
    Store16(header + AT_MINOR_VERSION, STANDARD_MINOR_VERSION);
    Store16(header + AT_MAJOR_VERSION, shift == SHIFT_OF_VERSION_3 ? 3 : 4);
    // A version 3 header counts no directory sectors; version 4 counts them.
    if (shift == SHIFT_OF_VERSION_3) std::memset(header + AT_DIRECTORY_SECTORS, 0, 4);

    // The root entry is the first of the first directory sector.
    const uint32_t firstDirectory = Load32(header + AT_FIRST_DIRECTORY_SECTOR);
    const uint64_t rootAt = (uint64_t{firstDirectory} + 1) << shift;
    uint8_t entry[ENTRY_NAME_BYTES + 4] = {};
    ReadExactly(bytes, rootAt, entry, sizeof entry, "read the new file");
    std::memset(entry, 0, ENTRY_NAME_BYTES);
    for (size_t i = 0; ROOT_NAME[i]; ++i) Store16(entry + 2 * i, ROOT_NAME[i]);
    Store16(entry + AT_ENTRY_NAME_LENGTH, sizeof ROOT_NAME);
    entry[AT_ENTRY_COLOR] = BLACK;
    // The root first and the header last: until the signature changes the
    // file is still the library's own and sound as such.
    WriteExactly(bytes, rootAt, entry, sizeof entry, "make the file standard");
    WriteExactly(bytes, 0, header, HEADER_SIZE, "make the file standard");
}

}  // namespace qxtool
