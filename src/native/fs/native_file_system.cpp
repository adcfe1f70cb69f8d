// NativeFileSystem: the W operations and the handle operations, each a short
// sequence of native calls (see native_file_system.h); the A forms are in
// native_file_system_ansi.cpp.
//
// Invariants:
// 1. A native name converted for an operation is freed before it returns, on
//    every path; a path that cannot be converted is never used or freed.
// 2. A handle opened inside an operation is closed before it returns.
// 3. Out-parameters are written on success only, except where the Windows
//    function presets them (read and written counts 0, attributes 0xFFFFFFFF).
#include "native/fs/native_file_system.h"

#include <string.h>

#include "framework/class_table.h"
#include "framework/result.h"
#include "native/native_constants.h"
#include "native/native_handle.h"
#include "native/nt_status.h"
#include "native/object_attributes.h"

namespace qx {

namespace {

// Each row pairs a caller's flag with the native option it turns on; CreateOptions walks the rows.
// A flag without a row adds no option and raises no error. FILE_FLAG_OVERLAPPED is handled apart
// from the table because its absence, not its presence, adds an option.
constexpr uint32_t CREATE_OPTION_FOR_FLAG[][2] = {
    {FILE_FLAG_WRITE_THROUGH, nt::FILE_WRITE_THROUGH},
    {FILE_FLAG_NO_BUFFERING, nt::FILE_NO_INTERMEDIATE_BUFFERING},
    {FILE_FLAG_RANDOM_ACCESS, nt::FILE_RANDOM_ACCESS},
    {FILE_FLAG_SEQUENTIAL_SCAN, nt::FILE_SEQUENTIAL_ONLY},
    {FILE_FLAG_DELETE_ON_CLOSE, nt::FILE_DELETE_ON_CLOSE},
    {FILE_FLAG_OPEN_REPARSE_POINT, nt::FILE_OPEN_REPARSE_POINT},
    {FILE_FLAG_OPEN_NO_RECALL, nt::FILE_OPEN_NO_RECALL},
};

// A path converted to its native name, freed on scope exit.
class NativeName {
public:
    // A null path skips the native call and counts as not converted. The constructor has no result
    // to return, so an operation must test Converted() before it uses Get() or Attributes().
    explicit NativeName(const char16_t* path) {
        converted_ = path && nt::RtlDosPathNameToNtPathName_U(path, &name_, nullptr, nullptr);
    }
    ~NativeName() {
        if (converted_) nt::RtlFreeUnicodeString(&name_);
    }
    // A copy would hold the same native buffer, and both destructors would free it.
    NativeName(const NativeName&) = delete;
    NativeName& operator=(const NativeName&) = delete;

    bool Converted() const { return converted_; }
    nt::UNICODE_STRING* Get() { return &name_; }
    // The attributes that name this path to a native call, valid while the
    // name lives.
    nt::OBJECT_ATTRIBUTES* Attributes(const SecurityAttributes* security = nullptr) {
        // Rebuilt in the one member at each call, so a second call overwrites the record the first
        // one returned.
        attributes_ = ObjectAttributes(0, &name_, security);
        return &attributes_;
    }

private:
    nt::UNICODE_STRING name_ = {};
    bool converted_ = false;
    nt::OBJECT_ATTRIBUTES attributes_ = {};
};

// Returns false for a value outside the five dispositions and leaves *mapped unwritten, so
// CreateFileW has to stop there instead of passing on an uninitialised value.
bool MapDisposition(uint32_t disposition, nt::ULONG* mapped) {
    switch (disposition) {
    case CREATE_NEW:
        *mapped = nt::FILE_CREATE;
        return true;
    // FILE_OVERWRITE_IF creates a missing file and empties an existing one. CopyFileW passes the
    // same native value directly when it may replace its target.
    case CREATE_ALWAYS:
        *mapped = nt::FILE_OVERWRITE_IF;
        return true;
    case OPEN_EXISTING:
        *mapped = nt::FILE_OPEN;
        return true;
    case OPEN_ALWAYS:
        *mapped = nt::FILE_OPEN_IF;
        return true;
    // Unlike FILE_OVERWRITE_IF, this fails when the file does not exist.
    case TRUNCATE_EXISTING:
        *mapped = nt::FILE_OVERWRITE;
        return true;
    default:
        return false;
    }
}

// Translates only the option bits. The attribute bits in the same word are masked out by
// OpenNative and travel in a separate argument. No option demands a plain file, so a directory can
// be opened this way too, which MoveFileW relies on to move one.
nt::ULONG CreateOptions(uint32_t flags) {
    // On a synchronous handle the platform keeps the current file position. ReadFile and WriteFile
    // pass no offset and depend on that position, as do SetFilePointerEx with FILE_CURRENT and
    // SetEndOfFile.
    nt::ULONG options = (flags & FILE_FLAG_OVERLAPPED) ? 0 : nt::FILE_SYNCHRONOUS_IO_NONALERT;
    for (const auto& row : CREATE_OPTION_FOR_FLAG)
        if (flags & row[0]) options |= row[1];
    return options;
}

// The record type behind `information` and the information class must belong together: the pointer
// is untyped, so the compiler cannot catch a mismatch. The same holds for Set.
HRESULT Query(FileSystemHandle handle, void* information, nt::ULONG length,
              nt::FILE_INFORMATION_CLASS infoClass) {
    nt::IO_STATUS_BLOCK ioStatus = {};
    return HResultFromNtStatus(
        nt::ZwQueryInformationFile(handle, &ioStatus, information, length, infoClass));
}

HRESULT Set(FileSystemHandle handle, void* information, nt::ULONG length,
            nt::FILE_INFORMATION_CLASS infoClass) {
    nt::IO_STATUS_BLOCK ioStatus = {};
    return HResultFromNtStatus(
        nt::ZwSetInformationFile(handle, &ioStatus, information, length, infoClass));
}

// Only marks the object for deletion; the name goes when the handle is closed, so callers must
// still check the close. The handle needs DELETE access, which RemoveDirectoryW and DeleteFileW
// both request when opening.
HRESULT SetDeleteDisposition(nt::HANDLE handle) {
    nt::FILE_DISPOSITION_INFORMATION disposition = {1};
    return Set(handle, &disposition, sizeof(disposition), nt::FileDispositionInformation);
}

// Splits the 64-bit time into halves: 0x0123456789ABCDEF gives low 0x89ABCDEF and high 0x01234567.
// The value goes through uint64_t first, so the shift works on an unsigned number.
void SplitTime(nt::LARGE_INTEGER time, FileTime* out) {
    out->low = static_cast<uint32_t>(static_cast<uint64_t>(time));
    out->high = static_cast<uint32_t>(static_cast<uint64_t>(time) >> 32);
}

// A directory entry as FindData: the name cut at 260 units (the field's
// size), no short name; the reserved words are not written.
void ConvertEntry(const nt::FILE_DIRECTORY_INFORMATION* entry, FindData* data) {
    data->attributes = entry->FileAttributes;
    SplitTime(entry->CreationTime, &data->creationTime);
    SplitTime(entry->LastAccessTime, &data->lastAccessTime);
    SplitTime(entry->LastWriteTime, &data->lastWriteTime);
    data->sizeHigh = static_cast<uint32_t>(static_cast<uint64_t>(entry->EndOfFile) >> 32);
    data->sizeLow = static_cast<uint32_t>(static_cast<uint64_t>(entry->EndOfFile));
    // FileNameLength counts bytes, not characters, and the native name carries no terminator: a
    // 12-character name arrives as 24 bytes and gives 12 units.
    size_t units = entry->FileNameLength / sizeof(char16_t);
    if (units > MAX_PATH_CHARS) units = MAX_PATH_CHARS;
    memcpy(data->fileName, entry->FileName, units * sizeof(char16_t));
    // A name of 260 units or more fills the field and leaves no room for a terminator, so readers
    // must bound their scan by the field size. ConvertFindDataToAnsi does so by working from a
    // terminated copy.
    if (units < MAX_PATH_CHARS) data->fileName[units] = 0;
    data->alternateFileName[0] = 0;
}

// One directory query into a ModuleHeap buffer, converted into `data`.
HRESULT QueryDirectory(nt::HANDLE directory, nt::UNICODE_STRING* expression, bool restart,
                       FindData* data) {
    HeapBlock<uint8_t> buffer;
    // The buffer lives for one query only. Nothing is carried over to the next call here, because
    // the directory handle itself remembers how far the scan has come.
    if (!buffer.Allocate(FIND_BUFFER_BYTES)) return E_OUTOFMEMORY;
    nt::IO_STATUS_BLOCK ioStatus = {};
    // The 1 after the information class asks for a single entry per call, so no entries are read
    // ahead and lost when the buffer is freed. A restart begins the scan again at the first entry.
    const nt::NTSTATUS status = nt::ZwQueryDirectoryFile(
        directory, 0, nullptr, nullptr, &ioStatus, buffer.Get(), FIND_BUFFER_BYTES,
        nt::FileDirectoryInformation, 1, expression, restart ? 1 : 0);
    // Running out of entries is also a non-success status, so the end of a scan reaches the caller
    // as a failed result with `data` left as it was.
    if (!nt::NtSuccess(status)) return HResultFromNtStatus(status);
    ConvertEntry(reinterpret_cast<const nt::FILE_DIRECTORY_INFORMATION*>(buffer.Get()), data);
    return S_OK;
}

// Every byte equals its successor and the first is zero (memcmp is the fast loop).
bool AllZero(const uint8_t* bytes, size_t count) {
    // Comparing the block with itself shifted by one byte chains each byte to the next, so a zero
    // first byte proves the rest. For 0, 0, 5 the comparison sets 0, 0 against 0, 5 and fails.
    // With count 1 it compares nothing and the first byte decides.
    return count == 0 || (bytes[0] == 0 && memcmp(bytes, bytes + 1, count - 1) == 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Object

void QX_STDCALL NativeFileSystem::Destroy(BOOL freeMemory) {
    DestroySelf(freeMemory);
}

// CreateObject lets an outer object through when the caller asks for IID_IUnknown, so that case is
// refused here. CreateObject then destroys the new object and returns this result.
HRESULT QX_STDCALL NativeFileSystem::Initialize(IUnknown*, IUnknown* outer) {
    return outer ? E_INVALIDARG : S_OK;
}

// Each cast yields the pointer to that interface's own table inside the object, so the result must
// not be replaced by a plain `this`. Null makes QueryInterface answer E_NOINTERFACE; IUnknown is
// answered before this is called.
void* NativeFileSystem::InterfaceFor(const IID& iid) {
    if (IsEqualGuid(iid, IID_IFileSystem)) return static_cast<IFileSystem*>(this);
    if (IsEqualGuid(iid, IID_IFileSystemEx)) return static_cast<IFileSystemEx*>(this);
    return nullptr;
}

// The class-table row for this class wraps this function in a ClassObject, whose CreateInstance
// and CreateInstanceEx end up here.
HRESULT CreateNativeFileSystem(IUnknown* context, IUnknown* outer, const IID& iid, void** out) {
    return CreateInstance<NativeFileSystem>(context, outer, iid, out);
}

// ---------------------------------------------------------------------------
// Directories

HRESULT QX_STDCALL NativeFileSystem::CreateDirectoryW(const char16_t* path,
                                                      SecurityAttributes* security) {
    NativeName name(path);
    if (!name.Converted()) return HR_UNCONVERTIBLE_PATH;
    nt::IO_STATUS_BLOCK ioStatus = {};
    NativeHandle directory;
    // FILE_CREATE makes the call fail when the name already exists, whether as a file or as a
    // directory, so success means a new directory.
    const nt::NTSTATUS status = nt::ZwCreateFile(
        directory.Out(), CREATE_DIRECTORY_ACCESS, name.Attributes(security), &ioStatus, nullptr,
        nt::FILE_ATTRIBUTE_NORMAL, nt::FILE_SHARE_READ | nt::FILE_SHARE_WRITE, nt::FILE_CREATE,
        nt::FILE_DIRECTORY_FILE | nt::FILE_SYNCHRONOUS_IO_ALERT, nullptr, 0);
    if (!nt::NtSuccess(status)) return HResultFromNtStatus(status);
    // The handle was needed only to create the directory. Its close is part of the answer, so a
    // failed close is reported although the directory was created.
    return HResultFromNtStatus(directory.Close());
}

// Opens the directory itself, a link to one included (never what it points to).
HRESULT QX_STDCALL NativeFileSystem::RemoveDirectoryW(const char16_t* path) {
    NativeName name(path);
    if (!name.Converted()) return HR_UNCONVERTIBLE_PATH;
    nt::IO_STATUS_BLOCK ioStatus = {};
    NativeHandle directory;
    // The share mode of 0 admits no other opener that reads, writes or deletes, so the call fails
    // while someone holds the directory open that way. FILE_DIRECTORY_FILE rejects a name that
    // belongs to a plain file.
    const nt::NTSTATUS status =
        nt::ZwCreateFile(directory.Out(), nt::DELETE, name.Attributes(), &ioStatus, nullptr,
                         nt::FILE_ATTRIBUTE_DIRECTORY, 0, nt::FILE_OPEN,
                         nt::FILE_DIRECTORY_FILE | nt::FILE_OPEN_REPARSE_POINT, nullptr, 0);
    if (!nt::NtSuccess(status)) return HResultFromNtStatus(status);
    // The platform refuses this mark on a directory that still has entries, so a non-empty
    // directory fails here and stays.
    QX_RETURN_IF_FAILED(SetDeleteDisposition(directory.Get()));
    return HResultFromNtStatus(directory.Close());
}

// ---------------------------------------------------------------------------
// Files

HRESULT NativeFileSystem::OpenNative(const char16_t* path, uint32_t access, uint32_t shareMode,
                                     SecurityAttributes* security, nt::ULONG disposition,
                                     uint32_t flags, FileSystemHandle* handle, bool* created) {
    // CreateFileW and CopyFileW share this function. It takes an already mapped native disposition
    // and does not check `handle`, so the caller must pass a valid pointer. `created` may be null.
    NativeName name(path);
    if (!name.Converted()) return HR_UNCONVERTIBLE_PATH;
    nt::IO_STATUS_BLOCK ioStatus = {};
    nt::HANDLE opened = 0;
    // SYNCHRONIZE is added to whatever access was asked for, because the platform demands it for
    // the synchronous option that CreateOptions sets by default.
    const nt::NTSTATUS status = nt::ZwCreateFile(
        &opened, access | nt::SYNCHRONIZE, name.Attributes(security), &ioStatus, nullptr,
        flags & CREATE_ATTRIBUTE_MASK, shareMode, disposition, CreateOptions(flags), nullptr, 0);
    if (!nt::NtSuccess(status)) return HResultFromNtStatus(status);
    // Tells a new file from an existing one that was opened or overwritten, which the status alone
    // does not show. CopyFileW needs the difference to decide whether it may delete the target
    // after a failure.
    if (created) *created = ioStatus.Information == nt::FILE_CREATED;
    *handle = opened;
    return S_OK;
}

HRESULT QX_STDCALL NativeFileSystem::CreateFileW(const char16_t* path, uint32_t access,
                                                 uint32_t shareMode, SecurityAttributes* security,
                                                 uint32_t disposition, uint32_t flagsAndAttributes,
                                                 FileSystemHandle, FileSystemHandle* handle) {
    // Stays uninitialised when the mapping fails, so the check below must come before any use. The
    // handle pointer is tested before the open as well; otherwise a file could be created or
    // emptied with nowhere to return its handle.
    nt::ULONG mapped;
    if (!MapDisposition(disposition, &mapped)) return E_INVALIDARG;
    if (!handle) return E_INVALIDARG;
    return OpenNative(path, access, shareMode, security, mapped, flagsAndAttributes, handle,
                      nullptr);
}

HRESULT QX_STDCALL NativeFileSystem::CloseHandle(FileSystemHandle handle) {
    return HResultFromNtStatus(nt::ZwClose(handle));
}

HRESULT QX_STDCALL NativeFileSystem::ReadFile(FileSystemHandle handle, void* buffer, uint32_t count,
                                              uint32_t* read, void*) {
    if (!read) return E_INVALIDARG;
    *read = 0;
    nt::IO_STATUS_BLOCK ioStatus = {};
    // The null offset means the file's current position, which the platform moves on by the bytes
    // read, so successive calls walk through the file. The last parameter of this method is
    // ignored.
    const nt::NTSTATUS status =
        nt::ZwReadFile(handle, 0, nullptr, nullptr, &ioStatus, buffer, count, nullptr, nullptr);
    // Reaching the end is not an error: the caller sees S_OK with a count of 0. CopyContents uses
    // exactly that to leave its loop.
    if (status == nt::STATUS_END_OF_FILE) return S_OK;
    if (!nt::NtSuccess(status)) return HResultFromNtStatus(status);
    *read = static_cast<uint32_t>(ioStatus.Information);
    return S_OK;
}

HRESULT QX_STDCALL NativeFileSystem::WriteFile(FileSystemHandle handle, const void* buffer,
                                               uint32_t count, uint32_t* written, void*) {
    if (!written) return E_INVALIDARG;
    *written = 0;
    nt::IO_STATUS_BLOCK ioStatus = {};
    // Success does not promise that all of `count` was stored; the caller has to compare *written
    // with what it passed, as CopyContents does.
    const nt::NTSTATUS status =
        nt::ZwWriteFile(handle, 0, nullptr, nullptr, &ioStatus, buffer, count, nullptr, nullptr);
    if (!nt::NtSuccess(status)) return HResultFromNtStatus(status);
    *written = static_cast<uint32_t>(ioStatus.Information);
    return S_OK;
}

HRESULT QX_STDCALL NativeFileSystem::FlushFileBuffers(FileSystemHandle handle) {
    nt::IO_STATUS_BLOCK ioStatus = {};
    return HResultFromNtStatus(nt::ZwFlushBuffersFile(handle, &ioStatus));
}

HRESULT QX_STDCALL NativeFileSystem::SetEndOfFile(FileSystemHandle handle) {
    // The current position becomes the new size, so the file may shrink or grow: at position 100,
    // a file of 300 bytes is cut to 100 and one of 40 bytes is extended to 100. Callers set the
    // position first.
    nt::FILE_POSITION_INFORMATION position = {};
    QX_RETURN_IF_FAILED(Query(handle, &position, sizeof(position), nt::FilePositionInformation));
    nt::FILE_END_OF_FILE_INFORMATION end = {position.CurrentByteOffset};
    return Set(handle, &end, sizeof(end), nt::FileEndOfFileInformation);
}

HRESULT QX_STDCALL NativeFileSystem::SetFilePointerEx(FileSystemHandle handle, uint32_t distanceLow,
                                                      int32_t distanceHigh, int64_t* newPosition,
                                                      uint32_t moveMethod) {
    // The halves form one signed 64-bit distance, so a backward move needs a distanceHigh of -1.
    // Low 0xFFFFFFF0 with high -1 is -16, and from the end of a 100-byte file it leads to 84. The
    // same low half with high 0 would move almost 4 GiB forward.
    const uint64_t distance =
        (static_cast<uint64_t>(static_cast<uint32_t>(distanceHigh)) << 32) | distanceLow;
    // For FILE_BEGIN the base stays 0 and no query is made. Any other method needs the current
    // state of the handle, and an unknown method is refused before the position is changed.
    uint64_t base = 0;
    if (moveMethod == FILE_CURRENT) {
        nt::FILE_POSITION_INFORMATION position = {};
        QX_RETURN_IF_FAILED(
            Query(handle, &position, sizeof(position), nt::FilePositionInformation));
        base = static_cast<uint64_t>(position.CurrentByteOffset);
    } else if (moveMethod == FILE_END) {
        nt::FILE_STANDARD_INFORMATION standard = {};
        QX_RETURN_IF_FAILED(
            Query(handle, &standard, sizeof(standard), nt::FileStandardInformation));
        base = static_cast<uint64_t>(standard.EndOfFile);
    } else if (moveMethod != FILE_BEGIN) {
        return E_INVALIDARG;
    }
    // Two's complement sum; the platform refuses a negative position.
    nt::FILE_POSITION_INFORMATION position = {static_cast<int64_t>(base + distance)};
    QX_RETURN_IF_FAILED(Set(handle, &position, sizeof(position), nt::FilePositionInformation));
    // This is the position that was set, not one read back from the handle. Callers that do not
    // need it pass null, as CopyContents does.
    if (newPosition) *newPosition = position.CurrentByteOffset;
    return S_OK;
}

HRESULT QX_STDCALL NativeFileSystem::GetFileSizeEx(FileSystemHandle handle, int64_t* size) {
    if (!size) return E_INVALIDARG;
    nt::FILE_STANDARD_INFORMATION standard = {};
    // EndOfFile is the logical length in bytes. The same record also carries the space allocated
    // on disk, which can differ from it.
    QX_RETURN_IF_FAILED(Query(handle, &standard, sizeof(standard), nt::FileStandardInformation));
    *size = standard.EndOfFile;
    return S_OK;
}

HRESULT QX_STDCALL NativeFileSystem::GetFileType(FileSystemHandle, uint32_t*) {
    return E_NOTIMPL;
}

HRESULT QX_STDCALL NativeFileSystem::GetFileTime(FileSystemHandle, FileTime*, FileTime*,
                                                 FileTime*) {
    return E_NOTIMPL;
}

HRESULT QX_STDCALL NativeFileSystem::SetFileTime(FileSystemHandle, const FileTime*, const FileTime*,
                                                 const FileTime*) {
    return E_NOTIMPL;
}

// ---------------------------------------------------------------------------
// Attributes

HRESULT QX_STDCALL NativeFileSystem::GetFileAttributesW(const char16_t* path,
                                                        uint32_t* attributes) {
    if (!attributes) return E_INVALIDARG;
    *attributes = INVALID_FILE_ATTRIBUTES;
    // The preset above comes before the conversion, so a bad path also leaves the invalid value
    // behind. IsDirectoryW passes its own variable through this path.
    NativeName name(path);
    if (!name.Converted()) return HR_UNCONVERTIBLE_PATH;
    nt::FILE_BASIC_INFORMATION basic = {};
    const nt::NTSTATUS status = nt::ZwQueryAttributesFile(name.Attributes(), &basic);
    if (!nt::NtSuccess(status)) return HResultFromNtStatus(status);
    *attributes = basic.FileAttributes;
    return S_OK;
}

// A value whose settable bits are all clear means "normal": that is how a
// caller clears the last attribute (read-only, say), and the native call
// would read a zero field as "leave the attributes as they are".
HRESULT QX_STDCALL NativeFileSystem::SetFileAttributesW(const char16_t* path, uint32_t attributes) {
    NativeName name(path);
    if (!name.Converted()) return HR_UNCONVERTIBLE_PATH;
    nt::IO_STATUS_BLOCK ioStatus = {};
    NativeHandle file;
    const nt::NTSTATUS status =
        nt::ZwOpenFile(file.Out(), CHANGE_ATTRIBUTES_ACCESS, name.Attributes(), &ioStatus,
                       nt::FILE_SHARE_READ | nt::FILE_SHARE_WRITE | nt::FILE_SHARE_DELETE,
                       nt::FILE_SYNCHRONOUS_IO_ALERT);
    if (!nt::NtSuccess(status)) return HResultFromNtStatus(status);
    // The record also holds the file's times. Zero in a time field tells the platform to leave
    // that time alone, so clearing the record first limits the change to the attributes.
    nt::FILE_BASIC_INFORMATION basic = {};
    // Bits outside the mask are dropped silently, so a caller may pass back a value it got from
    // GetFileAttributesW without stripping it.
    basic.FileAttributes = attributes & SET_ATTRIBUTE_MASK;
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    QX_RETURN_IF_FAILED(Set(file.Get(), &basic, sizeof(basic), nt::FileBasicInformation));
    return HResultFromNtStatus(file.Close());
}

// The unnamed level argument is ignored and the same full record is always filled. `data` is
// written only after the query succeeds.
HRESULT QX_STDCALL NativeFileSystem::GetFileAttributesExW(const char16_t* path, uint32_t,
                                                          FileAttributeData* data) {
    if (!data) return E_INVALIDARG;
    NativeName name(path);
    if (!name.Converted()) return HR_UNCONVERTIBLE_PATH;
    nt::FILE_NETWORK_OPEN_INFORMATION info = {};
    const nt::NTSTATUS status = nt::ZwQueryFullAttributesFile(name.Attributes(), &info);
    if (!nt::NtSuccess(status)) return HResultFromNtStatus(status);
    data->attributes = info.FileAttributes;
    SplitTime(info.CreationTime, &data->creationTime);
    SplitTime(info.LastAccessTime, &data->lastAccessTime);
    SplitTime(info.LastWriteTime, &data->lastWriteTime);
    // The size is split as the times are: 5 GiB, 0x140000000, gives sizeHigh 1 and sizeLow
    // 0x40000000.
    data->sizeHigh = static_cast<uint32_t>(static_cast<uint64_t>(info.EndOfFile) >> 32);
    data->sizeLow = static_cast<uint32_t>(static_cast<uint64_t>(info.EndOfFile));
    return S_OK;
}

// ---------------------------------------------------------------------------
// Enumeration

HRESULT QX_STDCALL NativeFileSystem::FindFirstFileW(const char16_t* pattern, FindData* data,
                                                    FileSystemHandle* handle) {
    if (!data || !handle) return E_INVALIDARG;
    NativeName name(pattern);
    if (!name.Converted()) return HR_UNCONVERTIBLE_PATH;
    nt::UNICODE_STRING* native = name.Get();
    const size_t units = native->Length / sizeof(char16_t);
    // `units` serves as the mark for no backslash found. The loop keeps overwriting `slash`, so it
    // ends on the last one, which separates the directory from the pattern.
    size_t slash = units;
    for (size_t i = 0; i < units; ++i)
        if (native->Buffer[i] == u'\\') slash = i;
    // Refuses a path without a backslash and one that ends in a backslash, since the latter has no
    // pattern left to search for.
    if (slash == units || slash + 1 == units) return E_INVALIDARG;
    nt::UNICODE_STRING directoryName = {static_cast<uint16_t>((slash + 1) * sizeof(char16_t)),
                                        static_cast<uint16_t>((slash + 1) * sizeof(char16_t)),
                                        native->Buffer};
    nt::UNICODE_STRING expression = {static_cast<uint16_t>((units - slash - 1) * sizeof(char16_t)),
                                     static_cast<uint16_t>((units - slash - 1) * sizeof(char16_t)),
                                     native->Buffer + slash + 1};
    nt::OBJECT_ATTRIBUTES attributes = ObjectAttributes(0, &directoryName, nullptr);
    nt::IO_STATUS_BLOCK ioStatus = {};
    NativeHandle directory;
    const nt::NTSTATUS status =
        nt::ZwOpenFile(directory.Out(), nt::SYNCHRONIZE | nt::FILE_LIST_DIRECTORY, &attributes,
                       &ioStatus, nt::FILE_SHARE_READ | nt::FILE_SHARE_WRITE,
                       nt::FILE_DIRECTORY_FILE | nt::FILE_SYNCHRONOUS_IO_ALERT);
    if (!nt::NtSuccess(status)) return HResultFromNtStatus(status);
    // The handle is given away only after a first entry was found. If nothing matches, the caller
    // gets the failure and no handle, and so has nothing to close.
    QX_RETURN_IF_FAILED(QueryDirectory(directory.Get(), &expression, true, data));
    *handle = directory.Detach();  // the caller's now
    return S_OK;
}

HRESULT QX_STDCALL NativeFileSystem::FindNextFileW(FileSystemHandle handle, FindData* data) {
    if (!data) return E_INVALIDARG;
    // No pattern is passed, because the platform keeps the one given with the first query on this
    // handle. Without a restart the scan goes on after the entry returned last.
    return QueryDirectory(handle, nullptr, false, data);
}

// A find handle is the plain directory handle FindFirstFileW opened, with no record of its own, so
// closing it is all the clean-up there is.
HRESULT QX_STDCALL NativeFileSystem::FindClose(FileSystemHandle handle) {
    return HResultFromNtStatus(nt::ZwClose(handle));
}

// ---------------------------------------------------------------------------
// Copy, delete, move

// Copies in 64 KiB steps and checks every write. A step that reads only zero
// bytes is skipped over, not written, so a sparse source stays sparse; the
// size is set at the end for the holes the skipping left at the tail.
HRESULT NativeFileSystem::CopyContents(FileSystemHandle source, FileSystemHandle target) {
    HeapBlock<uint8_t> buffer;
    if (!buffer.Allocate(COPY_BUFFER_BYTES)) return E_OUTOFMEMORY;
    uint64_t copied = 0;
    // Tells whether the last step was skipped. Only then does the target end short of the source;
    // a later write extends the file across earlier gaps by itself.
    bool skipped = false;
    for (;;) {
        uint32_t read = 0;
        QX_RETURN_IF_FAILED(ReadFile(source, buffer.Get(), COPY_BUFFER_BYTES, &read, nullptr));
        if (read == 0) break;
        if (AllZero(buffer.Get(), read)) {
            // Moves the target's position past the zeros so that the next write lands at the same
            // offset as in the source. The platform reads the unwritten gap back as zeros.
            QX_RETURN_IF_FAILED(SetFilePointerEx(target, read, 0, nullptr, FILE_CURRENT));
            skipped = true;
        } else {
            uint32_t written = 0;
            QX_RETURN_IF_FAILED(WriteFile(target, buffer.Get(), read, &written, nullptr));
            // A short write comes back as success, so without this check the copy would go on with
            // bytes missing. It is reported as a full disk.
            if (written != read) return HResultFromNtStatus(nt::STATUS_DISK_FULL);
            skipped = false;
        }
        copied += read;
    }
    if (!skipped) return S_OK;
    // Take 96 KiB whose last 32 KiB are zero: the first step writes 64 KiB, the second is skipped,
    // and the target is still 64 KiB long. Setting the position to 0x18000 and ending the file
    // there restores the full size. The 64-bit count is passed in halves, so files above 4 GiB
    // work too.
    QX_RETURN_IF_FAILED(SetFilePointerEx(target, static_cast<uint32_t>(copied),
                                         static_cast<int32_t>(copied >> 32), nullptr, FILE_BEGIN));
    return SetEndOfFile(target);
}

// Both files are opened buffered: an unbuffered handle refuses a final chunk
// that is not a whole sector. A target this call created is removed again
// when the copy fails, so a failed copy leaves no truncated file behind.
HRESULT QX_STDCALL NativeFileSystem::CopyFileW(const char16_t* existing, const char16_t* target,
                                               BOOL failIfExists) {
    // Stays false when the target already existed or could not be opened, so the clean-up at the
    // end never removes a file that was there before the call.
    bool created = false;
    HRESULT result = S_OK;
    {
        NativeHandle source;
        // Returning from inside the block is fine at this point, because the target has not been
        // touched yet. Later steps record their failure in `result` instead, so that control
        // reaches the clean-up below the block.
        QX_RETURN_IF_FAILED(CreateFileW(existing, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, 0, source.Out()));
        nt::FILE_BASIC_INFORMATION basic = {};
        result = Query(source.Get(), &basic, sizeof(basic), nt::FileBasicInformation);
        NativeHandle copy;
        if (Succeeded(result))
            result = OpenNative(target, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                failIfExists ? nt::FILE_CREATE : nt::FILE_OVERWRITE_IF,
                                FILE_FLAG_SEQUENTIAL_SCAN, copy.Out(), &created);
        if (Succeeded(result)) result = CopyContents(source.Get(), copy.Get());
        // Attributes and times are applied last: the writes above would change the last write time
        // again. The record is the one read from the source before copying.
        if (Succeeded(result))
            result = Set(copy.Get(), &basic, sizeof(basic), nt::FileBasicInformation);
    }  // both handles closed: the target shares no deletion while it is open
    // The result of this deletion is ignored, so the caller learns why the copy failed rather than
    // how the clean-up went.
    if (Failed(result) && created) DeleteFileW(target);
    return result;
}

// The link itself is deleted when the path names one, never its target.
HRESULT QX_STDCALL NativeFileSystem::DeleteFileW(const char16_t* path) {
    NativeName name(path);
    if (!name.Converted()) return HR_UNCONVERTIBLE_PATH;
    nt::IO_STATUS_BLOCK ioStatus = {};
    NativeHandle file;
    // Sharing read, write and delete lets the open succeed beside other openers, provided that
    // they in turn share deletion. The name then disappears once the last of those handles is
    // closed.
    const nt::NTSTATUS status =
        nt::ZwOpenFile(file.Out(), nt::DELETE | nt::SYNCHRONIZE, name.Attributes(), &ioStatus,
                       nt::FILE_SHARE_READ | nt::FILE_SHARE_WRITE | nt::FILE_SHARE_DELETE,
                       nt::FILE_SYNCHRONOUS_IO_ALERT | nt::FILE_OPEN_REPARSE_POINT);
    if (!nt::NtSuccess(status)) return HResultFromNtStatus(status);
    QX_RETURN_IF_FAILED(SetDeleteDisposition(file.Get()));
    // The delete happens at the close: a close that fails is a delete that did not.
    return HResultFromNtStatus(file.Close());
}

// Opens the name itself (a link, not its target) with delete access only, so
// read-only files move too; a rename that never replaces an existing name.
HRESULT QX_STDCALL NativeFileSystem::MoveFileW(const char16_t* existing, const char16_t* target) {
    NativeHandle file;
    // The source is opened before the target path is converted, so when both are bad the caller
    // gets the source's error. DELETE is the access the platform requires for a rename.
    QX_RETURN_IF_FAILED(CreateFileW(
        existing, nt::DELETE | nt::SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, 0, file.Out()));
    NativeName name(target);
    HRESULT result = name.Converted() ? S_OK : HR_UNCONVERTIBLE_PATH;
    HeapBlock<uint8_t> record;
    // Length is in bytes and leaves out the terminator, which is the form FileNameLength needs
    // below. It is read only from a converted name; otherwise the 0 goes unused because `result`
    // has already failed.
    const size_t nameBytes = name.Converted() ? name.Get()->Length : 0;
    const size_t recordBytes = nameBytes + RENAME_RECORD_FIXED_BYTES;
    if (Succeeded(result) && !record.Allocate(recordBytes)) result = E_OUTOFMEMORY;
    if (Succeeded(result)) {
        // The heap block is not zeroed, so this clears the padding between the fields and the
        // bytes after the name before the record is handed over.
        memset(record.Get(), 0, recordBytes);
        auto* rename = reinterpret_cast<nt::FILE_RENAME_INFORMATION*>(record.Get());
        rename->ReplaceIfExists = 0;
        // No root directory is given because the converted target is already a full native path.
        rename->RootDirectory = 0;
        rename->FileNameLength = static_cast<nt::ULONG>(nameBytes);
        memcpy(rename->FileName, name.Get()->Buffer, nameBytes);
        result =
            Set(file.Get(), rename, static_cast<nt::ULONG>(recordBytes), nt::FileRenameInformation);
    }
    return result;
}

// ---------------------------------------------------------------------------
// IFileSystemEx

HRESULT QX_STDCALL NativeFileSystem::Reserved1(uint32_t, uint32_t, uint32_t) {
    return E_NOTIMPL;
}
HRESULT QX_STDCALL NativeFileSystem::Reserved2(uint32_t, uint32_t) {
    return E_NOTIMPL;
}
HRESULT QX_STDCALL NativeFileSystem::Reserved3(uint32_t, uint32_t) {
    return E_NOTIMPL;
}
HRESULT QX_STDCALL NativeFileSystem::Reserved4(uint32_t) {
    return E_NOTIMPL;
}
HRESULT QX_STDCALL NativeFileSystem::Reserved5(uint32_t) {
    return E_NOTIMPL;
}

HRESULT NativeFileSystem::DirectoryAnswer(HRESULT queried, uint32_t attributes) {
    if (Failed(queried)) return queried;
    // The invalid value has every bit set, the directory bit included, so it must be ruled out
    // before that bit is tested.
    const bool directory =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    // An existing path that is not a directory gives E_FAIL, while a path that cannot be queried
    // keeps the error of the query, so callers can tell the two apart.
    return directory ? S_OK : E_FAIL;
}

HRESULT QX_STDCALL NativeFileSystem::IsDirectoryW(const char16_t* path) {
    uint32_t attributes = INVALID_FILE_ATTRIBUTES;
    const HRESULT queried = static_cast<IFileSystem*>(this)->GetFileAttributesW(path, &attributes);
    return DirectoryAnswer(queried, attributes);
}

// The platform counts the capacity in bytes in 16 bits; larger capacities are
// offered as 32767 characters. A null buffer has no capacity at all, whatever
// length comes with it: the answer is then the count needed, with S_FALSE.
HRESULT QX_STDCALL NativeFileSystem::GetSpecialFolderW(uint32_t folder, char16_t* buffer,
                                                       uint32_t* length) {
    if (folder != SPECIAL_FOLDER_TEMP) return E_NOTIMPL;
    if (!length) return E_INVALIDARG;
    // Counted in characters, like *length, and later compared with counts of characters. Treating
    // a null buffer as 0 also keeps the terminator write below from being reached without a
    // buffer.
    const uint32_t capacity = buffer ? *length : 0;
    nt::UNICODE_STRING name;
    nt::RtlInitUnicodeString(&name, u"TMP");
    nt::UNICODE_STRING value;
    value.Buffer = buffer;
    value.Length = 0;
    // The limit keeps the byte count within 16 bits: 32767 characters make 65534 bytes, while
    // 32768 would make 65536 and wrap to 0.
    value.MaximumLength = static_cast<uint16_t>(
        (capacity < MAX_ENVIRONMENT_CHARACTERS ? capacity : MAX_ENVIRONMENT_CHARACTERS) * 2);
    const nt::NTSTATUS status = nt::RtlQueryEnvironmentVariable_U(nullptr, &name, &value);
    const uint32_t valueLength = value.Length / 2;
    uint32_t count = 0;
    // The strict comparison reserves room for the terminator. A value of 7 characters in a buffer
    // of 10 is terminated and reported as 7 with S_OK.
    if (nt::NtSuccess(status) && valueLength < capacity) {
        buffer[valueLength] = 0;
        count = valueLength;
    } else if (status == nt::STATUS_BUFFER_TOO_SMALL || nt::NtSuccess(status)) {
        // The value did not fit, or fitted without its terminator, so the count includes one more
        // character. With a buffer of 7 or of 3, a value of 7 characters gives 8 and S_FALSE, and
        // a second call with 8 succeeds.
        count = valueLength + 1;
    }
    *length = count;
    return count < capacity ? S_OK : S_FALSE;
}

}  // namespace qx
