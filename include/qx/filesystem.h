// IFileSystem and IFileSystemEx: the one file-and-directory interface pair that
// the native file system, the compound file system and the sub-tree view share,
// slot for slot, with the records that cross it.
#pragma once

#include "qx/unknown.h"

namespace qx {

// Defines the binary contract for file access: plain records, numeric constants and pure virtual
// interfaces, with no behaviour of its own. A caller gets a 32-bit handle through an out-parameter
// of CreateFile or FindFirstFile, passes it to the handle methods, and ends with CloseHandle or
// FindClose respectively. The HRESULT carries only the outcome; data travels through pointers.
// Callers and implementations may be built separately, so method order, parameter sizes and record
// layouts must not change. Wide text is char16_t because wchar_t is four bytes on many non-Windows
// platforms.
inline constexpr IID IID_IFileSystem = {
    0x06C8A097, 0x0950, 0x45AC, {0xB3, 0xD6, 0xA4, 0x1B, 0x9E, 0xA8, 0x00, 0x00}};
// The three identifiers here differ only in their last byte (0x00, 0x30, 0x20), so a comparison
// must reach all 16 bytes. IsEqualGuid sees the difference in its fourth word.
inline constexpr IID IID_IFileSystemEx = {
    0x06C8A097, 0x0950, 0x45AC, {0xB3, 0xD6, 0xA4, 0x1B, 0x9E, 0xA8, 0x00, 0x30}};
// The interface itself is declared in qx/compound.h.
inline constexpr IID IID_IFileSystemStorage = {
    0x06C8A097, 0x0950, 0x45AC, {0xB3, 0xD6, 0xA4, 0x1B, 0x9E, 0xA8, 0x00, 0x20}};

// An opaque 32-bit handle; INVALID_HANDLE is never an open one.
typedef uint32_t FileSystemHandle;
// Handles stay 32 bits wide on x86_64 too. Zero-extended to 64 bits this value is
// 0x00000000FFFFFFFF, which does not equal the Windows INVALID_HANDLE_VALUE.
constexpr FileSystemHandle INVALID_HANDLE = 0xFFFFFFFFu;

// Layout of the Windows SECURITY_ATTRIBUTES record.
struct SecurityAttributes {
    uint32_t length;
    // On x86_64 four padding bytes precede this pointer and four follow inheritHandle: 4 + 4 + 8 +
    // 4 + 4 = 24.
    void* securityDescriptor;
    BOOL inheritHandle;
};

// Layout of WIN32_FILE_ATTRIBUTE_DATA.
struct FileAttributeData {
    uint32_t attributes;
    // FileTime is two 32-bit halves and needs only 4-byte alignment, so this field sits at offset
    // 4. A uint64_t would move to offset 8 on x86_64 and break the layout.
    FileTime creationTime;
    FileTime lastAccessTime;
    FileTime lastWriteTime;
    // The high half comes first, the reverse of FileTime. A size of 5 GiB, 0x140000000, is stored
    // as sizeHigh 1 and sizeLow 0x40000000; widen sizeHigh to 64 bits before shifting it.
    uint32_t sizeHigh;
    uint32_t sizeLow;
};

// As with the Windows MAX_PATH, the count includes the terminating null, which leaves 259
// characters of text.
constexpr uint32_t MAX_PATH_CHARS = 260;
constexpr uint32_t ALTERNATE_NAME_CHARS = 14;

// Layout of WIN32_FIND_DATAW.
struct FindData {
    uint32_t attributes;
    FileTime creationTime;
    FileTime lastAccessTime;
    FileTime lastWriteTime;
    uint32_t sizeHigh;
    uint32_t sizeLow;
    uint32_t reserved0;
    uint32_t reserved1;
    // Starts at 4 + 3 * 8 + 4 * 4 = 44. Its 260 two-byte units end at 564, where the short name
    // begins; 28 more bytes give 592.
    char16_t fileName[MAX_PATH_CHARS];
    char16_t alternateFileName[ALTERNATE_NAME_CHARS];
};

// Layout of WIN32_FIND_DATAA.
struct FindDataA {
    uint32_t attributes;
    FileTime creationTime;
    FileTime lastAccessTime;
    FileTime lastWriteTime;
    uint32_t sizeHigh;
    uint32_t sizeLow;
    uint32_t reserved0;
    uint32_t reserved1;
    char fileName[MAX_PATH_CHARS];
    // Ends at 304 + 14 = 318; the 4-byte alignment of the record adds two padding bytes to reach
    // 320.
    char alternateFileName[ALTERNATE_NAME_CHARS];
};

// These checks stop the build when an edit moves a field, instead of letting two sides read
// different offsets at run time.
static_assert(sizeof(FileAttributeData) == 36, "WIN32_FILE_ATTRIBUTE_DATA layout");
static_assert(offsetof(FileAttributeData, sizeHigh) == 28, "size high follows the times");
static_assert(sizeof(FindData) == 592, "WIN32_FIND_DATAW layout");
static_assert(offsetof(FindData, fileName) == 44, "WIN32_FIND_DATAW name offset");
static_assert(offsetof(FindData, alternateFileName) == 564, "WIN32_FIND_DATAW short name");
static_assert(sizeof(FindDataA) == 320, "WIN32_FIND_DATAA layout");
static_assert(offsetof(FindDataA, alternateFileName) == 304, "WIN32_FIND_DATAA short name");
#if defined(__i386__)
static_assert(sizeof(SecurityAttributes) == 12, "SECURITY_ATTRIBUTES layout (i686)");
#else
// This branch covers every target other than i386, so a target with 4-byte pointers would fail
// here.
static_assert(sizeof(SecurityAttributes) == 24, "SECURITY_ATTRIBUTES layout (x86_64)");
#endif

// FILE_ATTRIBUTE_* bits.
constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr uint32_t FILE_ATTRIBUTE_SYSTEM = 0x4;
constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr uint32_t FILE_ATTRIBUTE_TEMPORARY = 0x100;
// Every bit is set, so test for this value before testing single bits: masking it with
// FILE_ATTRIBUTE_DIRECTORY would also give non-zero.
constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// CreateFile access, share, disposition and flag values.
constexpr uint32_t GENERIC_READ = 0x80000000u;
constexpr uint32_t GENERIC_WRITE = 0x40000000u;
constexpr uint32_t GENERIC_ALL = 0x10000000u;
// Share values are bits and combine; all three together are 7.
constexpr uint32_t FILE_SHARE_READ = 1;
constexpr uint32_t FILE_SHARE_WRITE = 2;
constexpr uint32_t FILE_SHARE_DELETE = 4;
// Dispositions are plain numbers, not bits: CREATE_NEW | CREATE_ALWAYS is 3, which means
// OPEN_EXISTING. Compare them for equality.
constexpr uint32_t CREATE_NEW = 1;
constexpr uint32_t CREATE_ALWAYS = 2;
constexpr uint32_t OPEN_EXISTING = 3;
constexpr uint32_t OPEN_ALWAYS = 4;
constexpr uint32_t TRUNCATE_EXISTING = 5;
// Flags share one argument with the FILE_ATTRIBUTE_ bits and do not overlap them. They do repeat
// access values (this one equals GENERIC_READ), so the compiler cannot catch swapped arguments.
constexpr uint32_t FILE_FLAG_WRITE_THROUGH = 0x80000000u;
constexpr uint32_t FILE_FLAG_OVERLAPPED = 0x40000000u;
constexpr uint32_t FILE_FLAG_NO_BUFFERING = 0x20000000u;
constexpr uint32_t FILE_FLAG_RANDOM_ACCESS = 0x10000000u;
constexpr uint32_t FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;
constexpr uint32_t FILE_FLAG_DELETE_ON_CLOSE = 0x04000000u;
constexpr uint32_t FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;
constexpr uint32_t FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000u;
constexpr uint32_t FILE_FLAG_OPEN_NO_RECALL = 0x00100000u;

// SetFilePointerEx move methods.
constexpr uint32_t FILE_BEGIN = 0;
constexpr uint32_t FILE_CURRENT = 1;
constexpr uint32_t FILE_END = 2;

constexpr uint32_t FILE_TYPE_DISK = 1;
constexpr uint32_t GET_FILE_EX_INFO_STANDARD = 0;

// Each method's position is its slot in the virtual table, so inserting, removing or reordering
// one makes existing callers reach the wrong method. The A and W forms do not alternate regularly;
// keep the order as it stands.
class IFileSystem : public IUnknown {
public:
    virtual HRESULT QX_STDCALL CreateDirectoryA(const char* path, SecurityAttributes* security) = 0;
    virtual HRESULT QX_STDCALL RemoveDirectoryA(const char* path) = 0;
    virtual HRESULT QX_STDCALL CreateDirectoryW(const char16_t* path,
                                                SecurityAttributes* security) = 0;
    virtual HRESULT QX_STDCALL RemoveDirectoryW(const char16_t* path) = 0;
    virtual HRESULT QX_STDCALL CreateFileA(const char* path, uint32_t access, uint32_t shareMode,
                                           SecurityAttributes* security, uint32_t disposition,
                                           uint32_t flagsAndAttributes,
                                           FileSystemHandle templateFile,
                                           FileSystemHandle* handle) = 0;
    virtual HRESULT QX_STDCALL CreateFileW(const char16_t* path, uint32_t access,
                                           uint32_t shareMode, SecurityAttributes* security,
                                           uint32_t disposition, uint32_t flagsAndAttributes,
                                           FileSystemHandle templateFile,
                                           FileSystemHandle* handle) = 0;
    virtual HRESULT QX_STDCALL CloseHandle(FileSystemHandle handle) = 0;
    // The count is 32 bits, so one call can ask for at most 4 GiB minus one byte; larger transfers
    // need a loop.
    virtual HRESULT QX_STDCALL ReadFile(FileSystemHandle handle, void* buffer, uint32_t count,
                                        uint32_t* read, void* overlapped) = 0;
    virtual HRESULT QX_STDCALL WriteFile(FileSystemHandle handle, const void* buffer,
                                         uint32_t count, uint32_t* written, void* overlapped) = 0;
    virtual HRESULT QX_STDCALL FlushFileBuffers(FileSystemHandle handle) = 0;
    virtual HRESULT QX_STDCALL SetEndOfFile(FileSystemHandle handle) = 0;
    // The distance is one signed 64-bit number in two halves. Moving back 16 bytes takes
    // distanceLow 0xFFFFFFF0 and distanceHigh -1; with distanceHigh 0 the same low half means
    // 4294967280 bytes forward.
    virtual HRESULT QX_STDCALL SetFilePointerEx(FileSystemHandle handle, uint32_t distanceLow,
                                                int32_t distanceHigh, int64_t* newPosition,
                                                uint32_t moveMethod) = 0;
    virtual HRESULT QX_STDCALL GetFileSizeEx(FileSystemHandle handle, int64_t* size) = 0;
    virtual HRESULT QX_STDCALL GetFileType(FileSystemHandle handle, uint32_t* type) = 0;
    virtual HRESULT QX_STDCALL GetFileAttributesA(const char* path, uint32_t* attributes) = 0;
    virtual HRESULT QX_STDCALL GetFileAttributesW(const char16_t* path, uint32_t* attributes) = 0;
    virtual HRESULT QX_STDCALL SetFileAttributesA(const char* path, uint32_t attributes) = 0;
    virtual HRESULT QX_STDCALL SetFileAttributesW(const char16_t* path, uint32_t attributes) = 0;
    virtual HRESULT QX_STDCALL GetFileAttributesExA(const char* path, uint32_t infoLevel,
                                                    FileAttributeData* data) = 0;
    virtual HRESULT QX_STDCALL GetFileAttributesExW(const char16_t* path, uint32_t infoLevel,
                                                    FileAttributeData* data) = 0;
    virtual HRESULT QX_STDCALL FindFirstFileA(const char* pattern, FindDataA* data,
                                              FileSystemHandle* handle) = 0;
    virtual HRESULT QX_STDCALL FindNextFileA(FileSystemHandle handle, FindDataA* data) = 0;
    virtual HRESULT QX_STDCALL FindFirstFileW(const char16_t* pattern, FindData* data,
                                              FileSystemHandle* handle) = 0;
    virtual HRESULT QX_STDCALL FindNextFileW(FileSystemHandle handle, FindData* data) = 0;
    // Search handles and file handles have the same type, so the compiler does not notice one
    // given to the wrong closing method.
    virtual HRESULT QX_STDCALL FindClose(FileSystemHandle handle) = 0;
    virtual HRESULT QX_STDCALL CopyFileA(const char* existing, const char* target,
                                         BOOL failIfExists) = 0;
    virtual HRESULT QX_STDCALL DeleteFileA(const char* path) = 0;
    virtual HRESULT QX_STDCALL MoveFileA(const char* existing, const char* target) = 0;
    virtual HRESULT QX_STDCALL CopyFileW(const char16_t* existing, const char16_t* target,
                                         BOOL failIfExists) = 0;
    virtual HRESULT QX_STDCALL DeleteFileW(const char16_t* path) = 0;
    virtual HRESULT QX_STDCALL MoveFileW(const char16_t* existing, const char16_t* target) = 0;
    virtual HRESULT QX_STDCALL GetFileTime(FileSystemHandle handle, FileTime* creation,
                                           FileTime* lastAccess, FileTime* lastWrite) = 0;
    virtual HRESULT QX_STDCALL SetFileTime(FileSystemHandle handle, const FileTime* creation,
                                           const FileTime* lastAccess,
                                           const FileTime* lastWrite) = 0;
};

constexpr uint32_t SPECIAL_FOLDER_TEMP = 44;

// Derives from IUnknown, not IFileSystem, so a caller holding an IFileSystem pointer must query
// for IID_IFileSystemEx rather than cast.
class IFileSystemEx : public IUnknown {
public:
    // The reserved slots keep the later methods in place. Their parameter counts matter as well:
    // under __stdcall on i686 the callee removes the arguments, here three words plus the object
    // pointer, 16 bytes.
    virtual HRESULT QX_STDCALL Reserved1(uint32_t, uint32_t, uint32_t) = 0;
    virtual HRESULT QX_STDCALL Reserved2(uint32_t, uint32_t) = 0;
    virtual HRESULT QX_STDCALL Reserved3(uint32_t, uint32_t) = 0;
    virtual HRESULT QX_STDCALL Reserved4(uint32_t) = 0;
    virtual HRESULT QX_STDCALL Reserved5(uint32_t) = 0;
    // The HRESULT is the only channel for the answer. S_FALSE also passes Succeeded(), so a caller
    // that must tell it from S_OK has to compare the value.
    virtual HRESULT QX_STDCALL IsDirectoryA(const char* path) = 0;
    virtual HRESULT QX_STDCALL IsDirectoryW(const char16_t* path) = 0;
    virtual HRESULT QX_STDCALL GetSpecialFolderA(uint32_t folder, char* buffer,
                                                 uint32_t* length) = 0;
    virtual HRESULT QX_STDCALL GetSpecialFolderW(uint32_t folder, char16_t* buffer,
                                                 uint32_t* length) = 0;
};

}  // namespace qx
