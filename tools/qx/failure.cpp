/*
 * Turns an HRESULT into the text a user reads, and swaps a misleading status for the real cause.
 * NoteByteArrayFailure records a failure of the bytes under the file in a process-wide variable,
 * and Explained consults it later, so the note must come first. Line joins the message with the
 * described status.
 */
#include "tools/qx/failure.h"

#include <cstdio>

namespace qxtool {

namespace {

struct StatusRow {
    uint32_t status;
    const char* meaning;
};

// The statuses the library and the host kit report, in the words a person
// reading a failed command needs.
constexpr StatusRow STATUS_TABLE[] = {
    {0x80004001u, "not implemented"},
    {0x80004002u, "interface not supported"},
    {0x80004003u, "invalid pointer"},
    {0x80004005u, "unspecified failure"},
    {0x8000FFFFu, "unexpected failure (a name that already exists, or an inconsistent file)"},
    {0x80030001u, "function not supported by the byte array"},
    {0x80030005u, "access denied (the byte array is read only)"},
    {0x800300FEu, "function not implemented"},
    {0x80070002u, "not found"},
    {0x80070003u, "path not found"},
    {0x80070005u, "access denied"},
    {0x80070006u, "invalid handle"},
    {0x8007000Bu, "not a valid compound file (damaged or of another format)"},
    {0x8007000Eu, "out of memory"},
    {0x80070012u, "no more files"},
    {0x80070020u, "sharing violation: the file is in use by another program"},
    {0x80070050u, "the file exists"},
    {0x80070057u, "invalid argument"},
    {0x80070070u, "the disk is full"},
    {0x8007007Bu, "the name is not valid"},
    {0x80070091u, "the storage is not empty"},
    {0x80070150u, "is a directory, not a file"},
    {0x800700B7u, "already exists"},
    {0x800700CEu, "the name is too long"},
    {0x800700DFu, "the file is too large"},
    {0x800700EAu, "more data is available"},
    {0x8007045Du, "input/output error"},
};

}  // namespace

// The table goes first, so a known status gets its own words. Others starting with 0x8007 wrap a
// Windows error in their low 16 bits: 0x80070017 has no row and reads "0x80070017 Windows error
// 23".
std::string DescribeStatus(qx::HRESULT hr) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<uint32_t>(hr));
    for (const StatusRow& row : STATUS_TABLE)
        if (row.status == static_cast<uint32_t>(hr)) return std::string(hex) + " " + row.meaning;
    if ((static_cast<uint32_t>(hr) & 0xFFFF0000u) == 0x80070000u)
        return std::string(hex) + " Windows error " +
               std::to_string(static_cast<uint32_t>(hr) & 0xFFFFu);
    return std::string(hex) + " failure";
}

namespace {
qx::HRESULT byteArrayFailure = qx::S_OK;
}  // namespace

// The latest failure wins, and a success leaves an earlier one in place.
void NoteByteArrayFailure(qx::HRESULT hr) {
    if (qx::Failed(hr)) byteArrayFailure = hr;
}

// Only E_OUTOFMEMORY is replaced, and only when a byte array failure was noted. After a noted
// 0x80070070 the user reads "the disk is full" instead of "out of memory", with the same message
// before it.
Failure Explained(const Failure& failure) {
    if (failure.Status() != qx::E_OUTOFMEMORY || qx::Succeeded(byteArrayFailure)) return failure;
    return Failure(failure.what(), byteArrayFailure);
}

std::string Failure::Line() const {
    return std::string(what()) + ": " + DescribeStatus(hr_);
}

}  // namespace qxtool
