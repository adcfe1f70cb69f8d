/*
 * Confines callers to one directory of an inner file system by putting the root in front of the
 * paths they pass. CreateView makes the object and BindRoot gives it root_, rootUnits_ and inner_,
 * which the path and handle operations rely on, so binding has to come first. A wide path
 * operation checks its arguments, has RebasePath refuse or join the path, and returns the inner's
 * result unchanged. Handle operations go straight to the inner. A sub-view takes this view as its
 * inner, so each level applies its own check and prefix.
 */
#include "adapters/sub_tree_view.h"

#include "framework/result.h"
#include "platform/nt.h"

namespace qx {

namespace {

constexpr char16_t SEPARATOR = u'\\';

// Both slashes count, since Windows accepts either; testing only the backslash would let "a/../b"
// through as one harmless name.
bool IsSeparator(char16_t unit) {
    return unit == u'\\' || unit == u'/';
}

// Both file systems of the library fold "." and ".." of a disk path, and
// Windows drops trailing dots and spaces from a name first, so "...", ".. "
// and ".." all name the parent there.
bool ClimbsOut(const char16_t* name, size_t units) {
    // An empty component, "." and a run of spaces have fewer than two dots and pass, as does "..a"
    // because of its letter. ". ." has two dots and is refused.
    size_t dots = 0;
    for (size_t i = 0; i < units; ++i) {
        if (name[i] == u'.')
            ++dots;
        else if (name[i] != u' ')
            return false;
    }
    return dots >= 2;
}

// Tests each component, including the last, which ends at the terminator. In "a\..\b" the first
// separator closes "a" and sets start to 2, and the second closes "..", so the path is refused
// even though it would fold to a name inside the root. Nothing is folded here.
bool AnyComponentClimbsOut(const char16_t* path) {
    size_t start = 0;
    for (size_t i = 0;; ++i) {
        if (path[i] == 0 || IsSeparator(path[i])) {
            if (ClimbsOut(path + start, i - start)) return true;
            if (path[i] == 0) return false;
            start = i + 1;
        }
    }
}

// BindRoot takes an empty text as a request for a made-up name, while the path operations refuse
// it with E_INVALIDARG.
bool Empty(const char16_t* path) {
    return !path || !path[0];
}

// INVALID_FILE_ATTRIBUTES has all bits set, the directory bit among them, so it must be ruled out
// before the bit test. An existing plain file gives E_FAIL, and a failed query keeps its own code.
HRESULT DirectoryAnswer(HRESULT queried, uint32_t attributes) {
    QX_RETURN_IF_FAILED(queried);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)
               ? S_OK
               : E_FAIL;
}

// Kept across views so that names made in one tick of the counter differ.
uint64_t lastRootNumber = 0;

}  // namespace

void MakeUpRootName(char16_t (&name)[17]) {
    // A counter that has not passed the last number is replaced by that number plus one, which
    // keeps the names strictly rising while the module stays loaded.
    uint64_t number = __builtin_ia32_rdtsc();
    if (number <= lastRootNumber) number = lastRootNumber + 1;
    lastRootNumber = number;
    static const char16_t DIGITS[] = u"0123456789ABCDEF";
    // Digits are filled from the right, four bits at a time, so leading zeros stay: 0x1A becomes
    // fourteen zeros followed by "1A".
    for (int i = 15; i >= 0; --i) {
        name[i] = DIGITS[number & 0xF];
        number >>= 4;
    }
    name[16] = 0;
}

HRESULT SubTreeView::CreateView(IFileSystem* inner, const char16_t* root, IFileSystem** view) {
    if (!view) return E_INVALIDARG;
    *view = nullptr;
    SubTreeView* object = HeapNew<SubTreeView>();
    if (!object) return E_UNEXPECTED;
    // The reference is taken before BindRoot, so a failed bind gives the object up through `held`
    // on return. The caller's pointer is set only once the view is fully bound.
    InterfaceRef<IFileSystem> held;
    QX_RETURN_IF_FAILED(object->QueryInterface(IID_IFileSystem, held.PutVoid()));
    QX_RETURN_IF_FAILED(object->BindRoot(inner, root));
    *view = held.Detach();
    return S_OK;
}

// root_ is a bare pointer detached from its HeapBlock, so it has to be freed by hand; inner_ is a
// member that cleans up after itself.
SubTreeView::~SubTreeView() {
    ModuleHeap::Free(root_);
}

void QX_STDCALL SubTreeView::Destroy(BOOL freeMemory) {
    DestroySelf(freeMemory);
}

// Each interface base has its own table pointer, so the cast must name the base before the address
// turns into void*. No count is added here.
void* SubTreeView::InterfaceFor(const IID& iid) {
    if (IsEqualGuid(iid, IID_IFileSystem)) return static_cast<IFileSystem*>(this);
    if (IsEqualGuid(iid, IID_IFileSystemEx)) return static_cast<IFileSystemEx*>(this);
    if (IsEqualGuid(iid, IID_IFileSystemStorage)) return static_cast<IFileSystemStorage*>(this);
    return nullptr;
}

// Works in locals and changes the members only after the last step that can fail, so a failed call
// leaves an earlier binding as it was.
HRESULT QX_STDCALL SubTreeView::BindRoot(IFileSystem* inner, const char16_t* root) {
    if (!inner) return E_INVALIDARG;
    // Declared outside the branch because root may point into it until the text has been copied.
    char16_t madeUp[17];
    if (Empty(root)) {
        MakeUpRootName(madeUp);
        root = madeUp;
    }
    const size_t units = nt::QxWcsLen(root);
    HeapBlock<char16_t> text;
    if (!text.Allocate(units + 1)) return E_UNEXPECTED;
    // The bound is inclusive so that the terminator is copied too.
    for (size_t i = 0; i <= units; ++i) text[i] = root[i];

    // Any failed query, whatever its cause, is treated as a missing root, and CreateDirectoryW
    // then decides the result.
    uint32_t attributes = INVALID_FILE_ATTRIBUTES;
    if (Succeeded(inner->GetFileAttributesW(text.Get(), &attributes)) &&
        attributes != INVALID_FILE_ATTRIBUTES) {
        // This is equality, not a bit test: a directory with a further attribute, such as 0x11 for
        // a read-only one, is refused along with plain files.
        if (attributes != FILE_ATTRIBUTE_DIRECTORY) return E_INVALIDARG;
    } else {
        QX_RETURN_IF_FAILED(inner->CreateDirectoryW(text.Get(), nullptr));
    }

    // The view keeps the IFileSystem reference it asks for here, not the caller's pointer.
    InterfaceRef<IFileSystem> held;
    QX_RETURN_IF_FAILED(inner->QueryInterface(IID_IFileSystem, held.PutVoid()));
    // The new text is already a copy, so the old root can be freed even if `root` pointed to it.
    ModuleHeap::Free(root_);
    root_ = text.Detach();
    rootUnits_ = units;
    inner_ = InterfaceRef<IFileSystem>(held.Detach());
    return S_OK;
}

HRESULT SubTreeView::RebasePath(const char16_t* root, size_t rootUnits, const char16_t* path,
                                HeapBlock<char16_t>* rebased) {
    // The check comes before the join and covers only the caller's part; the root itself was
    // accepted by the inner when it was bound.
    if (AnyComponentClimbsOut(path)) return E_ACCESSDENIED;
    const size_t pathUnits = nt::QxWcsLen(path);
    // Root "AB" and path "x\y" need 2 + 1 + 3 + 1 = 7 units and give "AB\x\y" with its terminator.
    // A path that starts with a separator is joined all the same, so it stays below the root.
    if (!rebased->Allocate(rootUnits + 1 + pathUnits + 1)) return E_UNEXPECTED;
    char16_t* out = rebased->Get();
    for (size_t i = 0; i < rootUnits; ++i) *out++ = root[i];
    *out++ = SEPARATOR;
    for (size_t i = 0; i <= pathUnits; ++i) *out++ = path[i];
    return S_OK;
}

// ---- path operations: refuse, rebase, hand to the inner ------------------------

HRESULT SubTreeView::CreateDirectoryW(const char16_t* path, SecurityAttributes* security) {
    if (Empty(path)) return E_INVALIDARG;
    HeapBlock<char16_t> rebased;
    QX_RETURN_IF_FAILED(Rebase(path, &rebased));
    return inner_->CreateDirectoryW(rebased.Get(), security);
}

HRESULT SubTreeView::RemoveDirectoryW(const char16_t* path) {
    if (Empty(path)) return E_INVALIDARG;
    HeapBlock<char16_t> rebased;
    QX_RETURN_IF_FAILED(Rebase(path, &rebased));
    return inner_->RemoveDirectoryW(rebased.Get());
}

HRESULT SubTreeView::CreateFileW(const char16_t* path, uint32_t access, uint32_t shareMode,
                                 SecurityAttributes* security, uint32_t disposition,
                                 uint32_t flagsAndAttributes, FileSystemHandle templateFile,
                                 FileSystemHandle* handle) {
    if (Empty(path) || !handle) return E_INVALIDARG;
    HeapBlock<char16_t> rebased;
    QX_RETURN_IF_FAILED(Rebase(path, &rebased));
    // templateFile is passed on as it came, so it has to be a handle the inner understands.
    return inner_->CreateFileW(rebased.Get(), access, shareMode, security, disposition,
                               flagsAndAttributes, templateFile, handle);
}

HRESULT SubTreeView::GetFileAttributesW(const char16_t* path, uint32_t* attributes) {
    if (Empty(path) || !attributes) return E_INVALIDARG;
    HeapBlock<char16_t> rebased;
    QX_RETURN_IF_FAILED(Rebase(path, &rebased));
    return inner_->GetFileAttributesW(rebased.Get(), attributes);
}

HRESULT SubTreeView::SetFileAttributesW(const char16_t* path, uint32_t attributes) {
    if (Empty(path)) return E_INVALIDARG;
    HeapBlock<char16_t> rebased;
    QX_RETURN_IF_FAILED(Rebase(path, &rebased));
    return inner_->SetFileAttributesW(rebased.Get(), attributes);
}

// The pattern is checked like a path: "*" becomes the root, a backslash and "*", while a last
// component of ".." is refused.
HRESULT SubTreeView::FindFirstFileW(const char16_t* pattern, FindData* data,
                                    FileSystemHandle* handle) {
    if (Empty(pattern) || !data || !handle) return E_INVALIDARG;
    HeapBlock<char16_t> rebased;
    QX_RETURN_IF_FAILED(Rebase(pattern, &rebased));
    return inner_->FindFirstFileW(rebased.Get(), data, handle);
}

HRESULT SubTreeView::CopyFileW(const char16_t* existing, const char16_t* target,
                               BOOL failIfExists) {
    if (Empty(existing) || Empty(target)) return E_INVALIDARG;
    // Both names are rebased before the inner is called, so a refused target means that nothing
    // has been copied.
    HeapBlock<char16_t> from, to;
    QX_RETURN_IF_FAILED(Rebase(existing, &from));
    QX_RETURN_IF_FAILED(Rebase(target, &to));
    return inner_->CopyFileW(from.Get(), to.Get(), failIfExists);
}

HRESULT SubTreeView::DeleteFileW(const char16_t* path) {
    if (Empty(path)) return E_INVALIDARG;
    HeapBlock<char16_t> rebased;
    QX_RETURN_IF_FAILED(Rebase(path, &rebased));
    return inner_->DeleteFileW(rebased.Get());
}

HRESULT SubTreeView::MoveFileW(const char16_t* existing, const char16_t* target) {
    if (Empty(existing) || Empty(target)) return E_INVALIDARG;
    // As in CopyFileW, both ends must pass the check, so a move can neither bring a file in from
    // outside the root nor take one out.
    HeapBlock<char16_t> from, to;
    QX_RETURN_IF_FAILED(Rebase(existing, &from));
    QX_RETURN_IF_FAILED(Rebase(target, &to));
    return inner_->MoveFileW(from.Get(), to.Get());
}

HRESULT SubTreeView::GetFileAttributesExA(const char*, uint32_t, FileAttributeData*) {
    return E_NOTIMPL;
}
HRESULT SubTreeView::GetFileAttributesExW(const char16_t*, uint32_t, FileAttributeData*) {
    return E_NOTIMPL;
}

// ---- handle operations: the inner's handles, untouched --------------------------

HRESULT SubTreeView::CloseHandle(FileSystemHandle handle) {
    return inner_->CloseHandle(handle);
}
HRESULT SubTreeView::ReadFile(FileSystemHandle handle, void* buffer, uint32_t count, uint32_t* read,
                              void* overlapped) {
    return inner_->ReadFile(handle, buffer, count, read, overlapped);
}
HRESULT SubTreeView::WriteFile(FileSystemHandle handle, const void* buffer, uint32_t count,
                               uint32_t* written, void* overlapped) {
    return inner_->WriteFile(handle, buffer, count, written, overlapped);
}
HRESULT SubTreeView::FlushFileBuffers(FileSystemHandle handle) {
    return inner_->FlushFileBuffers(handle);
}
HRESULT SubTreeView::SetEndOfFile(FileSystemHandle handle) {
    return inner_->SetEndOfFile(handle);
}
HRESULT SubTreeView::SetFilePointerEx(FileSystemHandle handle, uint32_t distanceLow,
                                      int32_t distanceHigh, int64_t* newPosition,
                                      uint32_t moveMethod) {
    return inner_->SetFilePointerEx(handle, distanceLow, distanceHigh, newPosition, moveMethod);
}
HRESULT SubTreeView::GetFileSizeEx(FileSystemHandle handle, int64_t* size) {
    return inner_->GetFileSizeEx(handle, size);
}
HRESULT SubTreeView::GetFileType(FileSystemHandle handle, uint32_t* type) {
    return inner_->GetFileType(handle, type);
}
HRESULT SubTreeView::FindNextFileA(FileSystemHandle handle, FindDataA* data) {
    return inner_->FindNextFileA(handle, data);
}
HRESULT SubTreeView::FindNextFileW(FileSystemHandle handle, FindData* data) {
    return inner_->FindNextFileW(handle, data);
}
HRESULT SubTreeView::FindClose(FileSystemHandle handle) {
    return inner_->FindClose(handle);
}
HRESULT SubTreeView::GetFileTime(FileSystemHandle handle, FileTime* creation, FileTime* lastAccess,
                                 FileTime* lastWrite) {
    return inner_->GetFileTime(handle, creation, lastAccess, lastWrite);
}
HRESULT SubTreeView::SetFileTime(FileSystemHandle handle, const FileTime* creation,
                                 const FileTime* lastAccess, const FileTime* lastWrite) {
    return inner_->SetFileTime(handle, creation, lastAccess, lastWrite);
}

// ---- IFileSystemEx ---------------------------------------------------------------

HRESULT SubTreeView::Reserved1(uint32_t, uint32_t, uint32_t) {
    return E_NOTIMPL;
}
HRESULT SubTreeView::Reserved2(uint32_t, uint32_t) {
    return E_NOTIMPL;
}
HRESULT SubTreeView::Reserved3(uint32_t, uint32_t) {
    return E_NOTIMPL;
}
HRESULT SubTreeView::Reserved4(uint32_t) {
    return E_NOTIMPL;
}
HRESULT SubTreeView::Reserved5(uint32_t) {
    return E_NOTIMPL;
}

// The directory test on the view's own attribute query, so the path is
// rebased (and refused) as every other path is.
HRESULT SubTreeView::IsDirectoryW(const char16_t* path) {
    // A null or empty path comes back as E_INVALIDARG from the attribute query, and a climbing one
    // as E_ACCESSDENIED.
    uint32_t attributes = INVALID_FILE_ATTRIBUTES;
    const HRESULT queried = Self()->GetFileAttributesW(path, &attributes);
    return DirectoryAnswer(queried, attributes);
}

HRESULT SubTreeView::IsDirectoryA(const char* path) {
    uint32_t attributes = INVALID_FILE_ATTRIBUTES;
    const HRESULT queried = Self()->GetFileAttributesA(path, &attributes);
    return DirectoryAnswer(queried, attributes);
}

// Asked of the inner at each call: the view keeps no interface but IFileSystem.
template <class Call>
HRESULT SubTreeView::WithInnerEx(Call call) {
    // The extra reference lasts until the call has returned. Any failure to get the interface
    // becomes E_UNEXPECTED, whereas the result of the call itself is passed on as it is.
    InterfaceRef<IFileSystemEx> ex;
    if (Failed(inner_->QueryInterface(IID_IFileSystemEx, ex.PutVoid()))) return E_UNEXPECTED;
    return call(ex.Get());
}

// The inner's answer is handed back as it stands; the root is neither added to it nor taken off.
HRESULT SubTreeView::GetSpecialFolderA(uint32_t folder, char* buffer, uint32_t* length) {
    return WithInnerEx(
        [&](IFileSystemEx* ex) { return ex->GetSpecialFolderA(folder, buffer, length); });
}

HRESULT SubTreeView::GetSpecialFolderW(uint32_t folder, char16_t* buffer, uint32_t* length) {
    return WithInnerEx(
        [&](IFileSystemEx* ex) { return ex->GetSpecialFolderW(folder, buffer, length); });
}

// ---- IFileSystemStorage ------------------------------------------------------------

HRESULT SubTreeView::GetClassId(const char16_t*, CLSID*) {
    return E_NOTIMPL;
}
HRESULT SubTreeView::SetClassId(const char16_t*, const CLSID*) {
    return E_NOTIMPL;
}
HRESULT SubTreeView::GetStateBits(const char16_t*, uint32_t*) {
    return E_NOTIMPL;
}
HRESULT SubTreeView::SetStateBits(const char16_t*, uint32_t, uint32_t) {
    return E_NOTIMPL;
}

// With this view rooted at "A", a sub-view at "B" turns "c" into "B\c", and this view makes
// "A\B\c" of it. A climbing `path` is refused by this view's own CreateDirectoryW while the root
// is being bound, and a null or empty one gets a made-up directory below this root.
HRESULT SubTreeView::CreateSubViewW(const char16_t* path, IFileSystem** view) {
    return CreateView(Self(), path, view);
}

}  // namespace qx
