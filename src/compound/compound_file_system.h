// CompoundFileSystem: one compound file presented through IFileSystem.
// Storages are directories and streams files; the file itself lives in a
// byte array the host binds with ICompoundFileOpen.
//
// Choices this class makes where callers could otherwise do harm:
//  - Handles come from a handle table (index and generation); a null,
//    closed, stale or foreign handle is E_INVALIDARG and nothing behind it
//    is touched. Every open handle holds a reference on the object.
//  - All handles on one stream share its size and units (stream_io.h).
//  - Deleting or moving an entry with open handles, or a storage holding
//    any, is a sharing violation (0x80070020); writing, resizing or setting
//    times through a handle opened without write access is 0x80070005.
//  - Before a successful Open or Create every file-system operation is
//    E_UNEXPECTED; a second Open or Create is refused the same way.
//  - A path that cannot be converted from multibyte text is E_INVALIDARG;
//    only a null path names the root.
#pragma once

#include "compound/compound_file.h"
#include "compound/element_operations.h"
#include "compound/handle_table.h"
#include "compound/open_streams.h"
#include "framework/com_object.h"
#include "qx/compound.h"

namespace qx {

// The record behind a file handle.
struct CompoundFileHandle {
    uint32_t kind;  // FILE_KIND_*
    uint32_t entry;
    uint64_t position;
    OpenStream* stream;  // shared; null on a storage handle
    bool writable;
};

// The record behind a find handle: the storage searched, the pattern, and
// the last name handed out (the enumeration continues after it).
struct CompoundFindHandle {
    uint32_t storage;
    char16_t* pattern;  // shortPattern, or a block of its own when longer
    char16_t shortPattern[32];
    uint32_t patternLength;
    bool started;
    EntryName last;
};

class CompoundFileSystem final : public ComObject<CompoundFileSystem, IFileSystem, IFileSystemEx,
                                                  IFileSystemStorage, ICompoundFileOpen> {
public:
    static constexpr uint32_t FILE_KIND_STORAGE = 0;
    static constexpr uint32_t FILE_KIND_STREAM = 1;
    static constexpr uint32_t FIND_KIND = 2;

    CompoundFileSystem();
    ~CompoundFileSystem();

    // IFileSystem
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
    HRESULT QX_STDCALL ReadFile(FileSystemHandle handle, void* buffer, uint32_t count,
                                uint32_t* read, void* overlapped) override;
    HRESULT QX_STDCALL WriteFile(FileSystemHandle handle, const void* buffer, uint32_t count,
                                 uint32_t* written, void* overlapped) override;
    HRESULT QX_STDCALL FlushFileBuffers(FileSystemHandle handle) override;
    HRESULT QX_STDCALL SetEndOfFile(FileSystemHandle handle) override;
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
    HRESULT QX_STDCALL FindNextFileW(FileSystemHandle handle, FindData* data) override;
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

    // The primary table's slots after IFileSystem's.
    virtual void QX_STDCALL Destroy(BOOL freeMemory);
    virtual HRESULT QX_STDCALL Initialize(IUnknown* context, IUnknown* outer);

    // IFileSystemEx
    HRESULT QX_STDCALL Reserved1(uint32_t, uint32_t, uint32_t) override;
    HRESULT QX_STDCALL Reserved2(uint32_t, uint32_t) override;
    HRESULT QX_STDCALL Reserved3(uint32_t, uint32_t) override;
    HRESULT QX_STDCALL Reserved4(uint32_t) override;
    HRESULT QX_STDCALL Reserved5(uint32_t) override;
    HRESULT QX_STDCALL IsDirectoryA(const char* path) override;
    HRESULT QX_STDCALL IsDirectoryW(const char16_t* path) override;
    HRESULT QX_STDCALL GetSpecialFolderA(uint32_t folder, char* buffer, uint32_t* length) override;
    HRESULT QX_STDCALL GetSpecialFolderW(uint32_t folder, char16_t* buffer,
                                         uint32_t* length) override;

    // IFileSystemStorage
    HRESULT QX_STDCALL GetClassId(const char16_t* path, CLSID* classId) override;
    HRESULT QX_STDCALL SetClassId(const char16_t* path, const CLSID* classId) override;
    HRESULT QX_STDCALL GetStateBits(const char16_t* path, uint32_t* stateBits) override;
    HRESULT QX_STDCALL SetStateBits(const char16_t* path, uint32_t value, uint32_t mask) override;
    HRESULT QX_STDCALL CreateSubViewA(const char* path, IFileSystem** view) override;
    HRESULT QX_STDCALL CreateSubViewW(const char16_t* path, IFileSystem** view) override;

    // ICompoundFileOpen
    HRESULT QX_STDCALL Open(IUnknown* byteArray, uint32_t access, uint32_t reserved,
                            uint32_t inMemoryMetadata) override;
    HRESULT QX_STDCALL Create(IUnknown* byteArray, uint32_t access, uint32_t reserved,
                              uint32_t sectorShift, uint32_t miniSectorShift,
                              uint32_t miniStreamCutoff, uint32_t inMemoryMetadata) override;

    void* InterfaceFor(const IID& iid);

    // For tests: the engine, and whether a failed change left the file so
    // that every further change is refused.
    CompoundFile& Engine() { return file_; }
    bool Damaged() const { return elements_.Damaged(); }

private:
    // Checks that Open or Create may bind a byte array; the engine holds it
    // (E_INVALIDARG from the engine for an object that is none).
    HRESULT BindByteArray(IUnknown* byteArray);
    HRESULT FinishBinding(HRESULT opened);
    CompoundFileHandle* FileRecord(FileSystemHandle handle, uint32_t kindMask);
    CompoundFileHandle* WritableStream(FileSystemHandle handle, HRESULT* result);
    HRESULT OpenEntryHandle(uint32_t entry, uint32_t access, bool truncate,
                            FileSystemHandle* handle);
    HRESULT FindNextMatch(CompoundFindHandle& find, FindData* data);
    void FreeFind(CompoundFindHandle* find);
    // Selects the entry of the four entry operations; a null path is the root.
    HRESULT SelectEntry(const char16_t* path, uint32_t* entry);

    // A new handle's record, or the spare a closed one left.
    CompoundFileHandle* NewFileRecord();
    // Keeps the record as the spare, or frees it when there is one.
    void FreeFileRecord(CompoundFileHandle* record);

    CompoundFile file_;
    OpenStreams open_;
    // A host that opens one handle after another reuses one record.
    CompoundFileHandle* spareRecord_ = nullptr;
    ElementOperations elements_;
    HandleTable handles_;
    bool bound_ = false;
};

}  // namespace qx
