// SubTreeView: one directory of another file system, its inner, presented as
// the root of a file system of its own. A path given to the view is joined to
// the root with a backslash and handed to the inner; handles are the inner's
// and pass straight through. Views nest: a view of a view rebases twice.
//
// The root is a boundary, not just a prefix. A component made of nothing but
// dots (and spaces, which Windows drops from the end of a name) with two dots
// or more would climb out of the root on a disk, so a path holding one is
// refused with E_ACCESSDENIED before the inner sees it. Inside a compound file
// such a name is an ordinary one; through a view it cannot be reached.
//
// A view is not a creatable class: CreateSubViewW of a compound file system
// or of another view makes one with CreateView.
#pragma once

#include "framework/com_object.h"
#include "framework/module_heap.h"
#include "qx/compound.h"
#include "qx/filesystem.h"
#include "qx/interface_ref.h"

namespace qx {

class SubTreeView final
    : public ComObject<SubTreeView, IFileSystem, IFileSystemEx, IFileSystemStorage> {
public:
    // A new view of `inner` rooted at `root` (a null or empty root: a fresh
    // directory with a made-up name below the inner's root). The root is
    // created when it does not exist; one that exists but is not a plain
    // directory is E_INVALIDARG. On failure `*view` is null and nothing is
    // handed out.
    static HRESULT CreateView(IFileSystem* inner, const char16_t* root, IFileSystem** view);

    SubTreeView() = default;
    ~SubTreeView();

    // Own operations: slots 36 and 37 of the primary table. Declared before
    // the overriders of the secondary interfaces, which the compiler also
    // lists in the primary table after them.
    virtual HRESULT QX_STDCALL BindRoot(IFileSystem* inner, const char16_t* root);
    virtual void QX_STDCALL Destroy(BOOL freeMemory);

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

    // IFileSystemStorage: entry data belongs to the compound file, not to a
    // view of it (E_NOTIMPL); sub-views nest.
    HRESULT QX_STDCALL GetClassId(const char16_t* path, CLSID* classId) override;
    HRESULT QX_STDCALL SetClassId(const char16_t* path, const CLSID* classId) override;
    HRESULT QX_STDCALL GetStateBits(const char16_t* path, uint32_t* stateBits) override;
    HRESULT QX_STDCALL SetStateBits(const char16_t* path, uint32_t value, uint32_t mask) override;
    HRESULT QX_STDCALL CreateSubViewA(const char* path, IFileSystem** view) override;
    HRESULT QX_STDCALL CreateSubViewW(const char16_t* path, IFileSystem** view) override;

    void* InterfaceFor(const IID& iid);

    // The root as bound (terminated), for tests.
    const char16_t* Root() const { return root_; }

    // `root` (`rootUnits` long), a backslash and `path` in one new string.
    // E_ACCESSDENIED for a path that would climb out of the root, E_UNEXPECTED
    // without memory.
    static HRESULT RebasePath(const char16_t* root, size_t rootUnits, const char16_t* path,
                              HeapBlock<char16_t>* rebased);

private:
    HRESULT Rebase(const char16_t* path, HeapBlock<char16_t>* rebased) const {
        return RebasePath(root_, rootUnits_, path, rebased);
    }
    IFileSystem* Self() { return static_cast<IFileSystem*>(this); }
    template <class Call>
    HRESULT WithInnerEx(Call call);

    InterfaceRef<IFileSystem> inner_;  // empty until bound
    char16_t* root_ = nullptr;         // owned, terminated; null until bound
    size_t rootUnits_ = 0;             // without the terminator
};

// The 16 upper-case hexadecimal digits (and a NUL) of a made-up root name:
// the time-stamp counter, or one more than the last name given when the
// counter has not moved on, so two views made one after the other differ.
void MakeUpRootName(char16_t (&name)[17]);

}  // namespace qx
