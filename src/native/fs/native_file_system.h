// NativeFileSystem: the machine's own files and directories behind IFileSystem
// and IFileSystemEx. Every operation is a short sequence of native calls: the
// path becomes a native name, the Windows-style arguments become native ones,
// and the native status becomes an HRESULT. The object keeps no state; the
// handles it returns are the native handles themselves.
#pragma once

#include "framework/com_object.h"
#include "platform/nt.h"
#include "qx/filesystem.h"

namespace qx {

// Two interface bases give each object two function tables, with IFileSystem's as the primary one.
// Declaration order fixes the slot numbers, so moving, inserting or dropping a virtual here
// changes which function an already built caller reaches.
class NativeFileSystem : public ComObject<NativeFileSystem, IFileSystem, IFileSystemEx> {
public:
    // Own operations: slots 36 and 37 of the primary table, after IFileSystem's.
    // Declared first because an overrider of IFileSystemEx's operations would
    // otherwise take a primary-table slot before them.
    virtual void QX_STDCALL Destroy(BOOL freeMemory);
    // The slot numbers come from counting: IUnknown takes slots 0 to 2 and the 33 IFileSystem
    // operations take 3 to 35, which leaves 36 for Destroy and 37 for this one. Another operation
    // in IFileSystem would push both down.
    virtual HRESULT QX_STDCALL Initialize(IUnknown* context, IUnknown* outer);

    // IFileSystem, in slot order.
    HRESULT QX_STDCALL CreateDirectoryA(const char* path, SecurityAttributes* security) override;
    HRESULT QX_STDCALL RemoveDirectoryA(const char* path) override;
    HRESULT QX_STDCALL CreateDirectoryW(const char16_t* path,
                                        SecurityAttributes* security) override;
    HRESULT QX_STDCALL RemoveDirectoryW(const char16_t* path) override;
    HRESULT QX_STDCALL CreateFileA(const char* path, uint32_t access, uint32_t shareMode,
                                   SecurityAttributes* security, uint32_t disposition,
                                   uint32_t flagsAndAttributes, FileSystemHandle templateFile,
                                   FileSystemHandle* handle) override;
    HRESULT QX_STDCALL CreateFileW(const char16_t* path, uint32_t access, uint32_t shareMode,
                                   SecurityAttributes* security, uint32_t disposition,
                                   uint32_t flagsAndAttributes, FileSystemHandle templateFile,
                                   FileSystemHandle* handle) override;
    HRESULT QX_STDCALL CloseHandle(FileSystemHandle handle) override;
    // The count is 32 bits wide while sizes and positions are 64-bit, so one call moves less than
    // 4 GiB and larger files take several calls.
    HRESULT QX_STDCALL ReadFile(FileSystemHandle handle, void* buffer, uint32_t count,
                                uint32_t* read, void* overlapped) override;
    HRESULT QX_STDCALL WriteFile(FileSystemHandle handle, const void* buffer, uint32_t count,
                                 uint32_t* written, void* overlapped) override;
    HRESULT QX_STDCALL FlushFileBuffers(FileSystemHandle handle) override;
    // There is no length parameter: the new end is the handle's current position, so
    // SetFilePointerEx has to come first.
    HRESULT QX_STDCALL SetEndOfFile(FileSystemHandle handle) override;
    // The distance is one signed 64-bit value split in two, with the sign in the high half. Moving
    // back one byte is distanceLow 0xFFFFFFFF with distanceHigh -1; moving forward one byte is 1
    // with 0.
    HRESULT QX_STDCALL SetFilePointerEx(FileSystemHandle handle, uint32_t distanceLow,
                                        int32_t distanceHigh, int64_t* newPosition,
                                        uint32_t moveMethod) override;
    HRESULT QX_STDCALL GetFileSizeEx(FileSystemHandle handle, int64_t* size) override;
    HRESULT QX_STDCALL GetFileType(FileSystemHandle handle, uint32_t* type) override;
    HRESULT QX_STDCALL GetFileAttributesA(const char* path, uint32_t* attributes) override;
    HRESULT QX_STDCALL GetFileAttributesW(const char16_t* path, uint32_t* attributes) override;
    HRESULT QX_STDCALL SetFileAttributesA(const char* path, uint32_t attributes) override;
    HRESULT QX_STDCALL SetFileAttributesW(const char16_t* path, uint32_t attributes) override;
    HRESULT QX_STDCALL GetFileAttributesExA(const char* path, uint32_t infoLevel,
                                            FileAttributeData* data) override;
    HRESULT QX_STDCALL GetFileAttributesExW(const char16_t* path, uint32_t infoLevel,
                                            FileAttributeData* data) override;
    HRESULT QX_STDCALL FindFirstFileA(const char* pattern, FindDataA* data,
                                      FileSystemHandle* handle) override;
    HRESULT QX_STDCALL FindNextFileA(FileSystemHandle handle, FindDataA* data) override;
    HRESULT QX_STDCALL FindFirstFileW(const char16_t* pattern, FindData* data,
                                      FileSystemHandle* handle) override;
    // FindFirstFileA hands out the very handle that FindFirstFileW produced, so a search begun in
    // one form can be continued in the other.
    HRESULT QX_STDCALL FindNextFileW(FileSystemHandle handle, FindData* data) override;
    // Ends a search from either FindFirstFile form. Handles from CreateFile go to CloseHandle
    // instead.
    HRESULT QX_STDCALL FindClose(FileSystemHandle handle) override;
    HRESULT QX_STDCALL CopyFileA(const char* existing, const char* target,
                                 BOOL failIfExists) override;
    HRESULT QX_STDCALL DeleteFileA(const char* path) override;
    HRESULT QX_STDCALL MoveFileA(const char* existing, const char* target) override;
    HRESULT QX_STDCALL CopyFileW(const char16_t* existing, const char16_t* target,
                                 BOOL failIfExists) override;
    HRESULT QX_STDCALL DeleteFileW(const char16_t* path) override;
    HRESULT QX_STDCALL MoveFileW(const char16_t* existing, const char16_t* target) override;
    HRESULT QX_STDCALL GetFileTime(FileSystemHandle handle, FileTime* creation,
                                   FileTime* lastAccess, FileTime* lastWrite) override;
    HRESULT QX_STDCALL SetFileTime(FileSystemHandle handle, const FileTime* creation,
                                   const FileTime* lastAccess, const FileTime* lastWrite) override;

    // IFileSystemEx, in slot order.
    HRESULT QX_STDCALL Reserved1(uint32_t, uint32_t, uint32_t) override;
    // The reserved operations hold places in the table; without them IsDirectoryA and its
    // successors would move up. Their parameter counts matter as well, because under 32-bit
    // stdcall the callee pops its own arguments.
    HRESULT QX_STDCALL Reserved2(uint32_t, uint32_t) override;
    HRESULT QX_STDCALL Reserved3(uint32_t, uint32_t) override;
    HRESULT QX_STDCALL Reserved4(uint32_t) override;
    HRESULT QX_STDCALL Reserved5(uint32_t) override;
    HRESULT QX_STDCALL IsDirectoryA(const char* path) override;
    HRESULT QX_STDCALL IsDirectoryW(const char16_t* path) override;
    // On entry length holds the buffer's capacity. On S_OK it becomes the text length without the
    // terminator, and on S_FALSE the size to retry with.
    HRESULT QX_STDCALL GetSpecialFolderA(uint32_t folder, char* buffer, uint32_t* length) override;
    HRESULT QX_STDCALL GetSpecialFolderW(uint32_t folder, char16_t* buffer,
                                         uint32_t* length) override;

    // A void pointer carries no type, so the object must be cast to the requested interface before
    // it is returned: the two bases lie at different addresses and have different tables.
    void* InterfaceFor(const IID& iid);

private:
    // CreateFileW's native open with the disposition already mapped; reports
    // through `created` whether the file is new.
    HRESULT OpenNative(const char16_t* path, uint32_t access, uint32_t shareMode,
                       SecurityAttributes* security, nt::ULONG disposition, uint32_t flags,
                       FileSystemHandle* handle, bool* created);
    // Works on handles, not paths, so both files must already be open. It is not given
    // failIfExists, so that choice has to be settled before the call.
    HRESULT CopyContents(FileSystemHandle source, FileSystemHandle target);
    // IsDirectory's answer from an attribute query's result and value.
    static HRESULT DirectoryAnswer(HRESULT queried, uint32_t attributes);
};

}  // namespace qx
