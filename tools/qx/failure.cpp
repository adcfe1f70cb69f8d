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
    {0x80070001u, "function not supported by the file system"},
    {0x80070002u, "not found"},
    {0x80070003u, "path not found"},
    {0x80070004u, "too many open files"},
    {0x80070005u, "access denied"},
    {0x80070006u, "invalid handle"},
    {0x80070008u, "not enough memory (or address space) for the operation"},
    {0x8007000Bu, "not a valid compound file (damaged or of another format)"},
    {0x8007000Eu, "out of memory"},
    {0x80070011u, "cannot move the file to another disk"},
    {0x80070012u, "no more files"},
    {0x80070013u, "the disk is write-protected"},
    {0x80070015u, "the device is not ready"},
    {0x80070017u, "data error on the disk (cyclic redundancy check)"},
    {0x80070018u, "wrong length for the request"},
    {0x80070019u, "seek error on the disk"},
    {0x8007001Du, "cannot write to the device"},
    {0x8007001Eu, "cannot read from the device"},
    {0x8007001Fu, "a device attached to the system is not working"},
    {0x80070020u, "sharing violation: the file is in use by another program"},
    {0x80070021u, "lock violation: part of the file is locked by another program"},
    {0x80070026u, "reached the end of the file"},
    {0x80070027u, "the disk is full"},
    {0x80070032u, "not supported"},
    {0x80070050u, "the file exists"},
    {0x80070057u, "invalid argument"},
    {0x80070070u, "the disk is full"},
    {0x8007007Au, "the buffer is too small"},
    {0x8007007Bu, "the name is not valid"},
    {0x8007007Eu, "the library module was not found"},
    {0x80070083u, "seek before the start of the file"},
    {0x80070091u, "the storage is not empty"},
    {0x800700A1u, "the path is not valid"},
    {0x800700AAu, "the resource is in use"},
    {0x800700B7u, "already exists"},
    {0x800700CBu, "environment variable not found"},
    {0x800700CEu, "the name is too long"},
    {0x800700DFu, "the file is too large"},
    {0x800700EAu, "more data is available"},
    {0x8007010Bu, "not a directory"},
    {0x80070150u, "is a directory, not a file"},
    {0x800701E7u, "invalid address (the mapped file was cut by another program)"},
    {0x800702A9u, "stopped on a symbolic link"},
    {0x800703E6u, "invalid access to a memory location"},
    {0x800703EEu, "the file was changed or removed by another program while open"},
    {0x80070459u, "a name has no Unicode translation"},
    {0x8007045Du, "input/output error"},
    {0x80070476u, "too many links to the file"},
    {0x80070490u, "element not found"},
    {0x800704C8u, "the file is mapped into memory, so its size cannot change"},
    {0x8007050Fu, "the disk quota is exceeded"},
    {0x80070522u, "a required privilege is not held"},
    {0x80070570u, "the file is damaged and cannot be read"},
    {0x800705AAu, "not enough system resources for the operation"},
    {0x800705ADu, "the working set quota is too small for the operation"},
    {0x800705AFu, "the paging file is too small for the operation"},
    {0x800706F8u, "invalid buffer"},
    {0x80070718u, "not enough quota for the operation"},
    {0x80071129u, "a symbolic link on the path cannot be followed"},
};

}  // namespace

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

void NoteByteArrayFailure(qx::HRESULT hr) {
    if (qx::Failed(hr)) byteArrayFailure = hr;
}

Failure Explained(const Failure& failure) {
    if (failure.Status() != qx::E_OUTOFMEMORY || qx::Succeeded(byteArrayFailure)) return failure;
    return Failure(failure.what(), byteArrayFailure);
}

std::string Failure::Line() const {
    return std::string(what()) + ": " + DescribeStatus(hr_);
}

}  // namespace qxtool
