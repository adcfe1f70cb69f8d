// The native layer's named values in one place: the HRESULTs it answers with
// that the public headers do not name, and the masks, access rights and sizes
// its calls pass to the platform.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/nt.h"
#include "qx/base.h"

namespace qx {

// The path could not be made a native name (an empty path, say).
constexpr HRESULT HR_UNCONVERTIBLE_PATH = HR_PATH_NOT_FOUND;
// Text with no multibyte form in the current code page.
constexpr HRESULT HR_NO_UNICODE_TRANSLATION = HResultFromWin32(1113);  // 0x80070459

// What a conversion between wide and multibyte text returns when it fails.
constexpr size_t TEXT_CONVERSION_FAILED = static_cast<size_t>(-1);

// The access a new directory is created with (synchronise and list, as the
// Windows call asks for it).
constexpr nt::ACCESS_MASK CREATE_DIRECTORY_ACCESS = 0x104001;
// Enough to change a file's attributes: synchronise, read and write attributes.
constexpr nt::ACCESS_MASK CHANGE_ATTRIBUTES_ACCESS =
    nt::SYNCHRONIZE | nt::FILE_READ_ATTRIBUTES | nt::FILE_WRITE_ATTRIBUTES;  // 0x100180
static_assert(CHANGE_ATTRIBUTES_ACCESS == 0x100180, "the access SetFileAttributesW opens with");

// The attribute bits a create passes on, and those a change of attributes sets.
constexpr uint32_t CREATE_ATTRIBUTE_MASK = 0x7FA7;
constexpr uint32_t SET_ATTRIBUTE_MASK = 0x7FB7;

constexpr size_t FIND_BUFFER_BYTES = 592;  // the fixed part of an entry and 264 name units
constexpr size_t COPY_BUFFER_BYTES = 0x10000;
// FILE_RENAME_INFORMATION without its name: the flag, root directory and length.
constexpr size_t RENAME_RECORD_FIXED_BYTES = 16;
// The environment call counts its capacity in bytes in 16 bits.
constexpr uint32_t MAX_ENVIRONMENT_CHARACTERS = 0x7FFF;

}  // namespace qx
