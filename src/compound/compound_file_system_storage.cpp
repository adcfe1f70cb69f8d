// What CompoundFileSystem offers besides IFileSystem: the directory test and
// the temporary folder's name (IFileSystemEx), and the class identifier and
// state bits of each element (IFileSystemStorage).
#include "adapters/sub_tree_view.h"
#include "compound/compound_file_system.h"
#include "framework/result.h"

namespace qx {

namespace {
// The temporary folder of a compound file: a bare name below the root.
constexpr char16_t TEMP_FOLDER[] = u"XUQTEMP";
constexpr uint32_t TEMP_FOLDER_CHARS = 7;
}  // namespace

HRESULT CompoundFileSystem::Reserved1(uint32_t, uint32_t, uint32_t) {
    return E_NOTIMPL;
}
HRESULT CompoundFileSystem::Reserved2(uint32_t, uint32_t) {
    return E_NOTIMPL;
}
HRESULT CompoundFileSystem::Reserved3(uint32_t, uint32_t) {
    return E_NOTIMPL;
}
HRESULT CompoundFileSystem::Reserved4(uint32_t) {
    return E_NOTIMPL;
}
HRESULT CompoundFileSystem::Reserved5(uint32_t) {
    return E_NOTIMPL;
}

HRESULT CompoundFileSystem::IsDirectoryW(const char16_t* path) {
    uint32_t attributes = 0;
    QX_RETURN_IF_FAILED(static_cast<IFileSystem*>(this)->GetFileAttributesW(path, &attributes));
    return attributes & FILE_ATTRIBUTE_DIRECTORY ? S_OK : E_FAIL;
}

HRESULT CompoundFileSystem::GetSpecialFolderW(uint32_t folder, char16_t* buffer, uint32_t* length) {
    if (folder != SPECIAL_FOLDER_TEMP) return E_NOTIMPL;
    if (!length) return E_INVALIDARG;
    if (*length > TEMP_FOLDER_CHARS && buffer) {
        for (uint32_t i = 0; i <= TEMP_FOLDER_CHARS; ++i) buffer[i] = TEMP_FOLDER[i];
        *length = TEMP_FOLDER_CHARS;
    } else {
        *length = TEMP_FOLDER_CHARS + 1;
    }
    return S_OK;
}

HRESULT CompoundFileSystem::GetSpecialFolderA(uint32_t folder, char* buffer, uint32_t* length) {
    if (folder != SPECIAL_FOLDER_TEMP) return E_NOTIMPL;
    if (!length) return E_INVALIDARG;
    if (*length > TEMP_FOLDER_CHARS && buffer) {
        for (uint32_t i = 0; i <= TEMP_FOLDER_CHARS; ++i)
            buffer[i] = static_cast<char>(TEMP_FOLDER[i]);
        *length = TEMP_FOLDER_CHARS;
    } else {
        *length = TEMP_FOLDER_CHARS + 1;
    }
    return S_OK;
}

HRESULT CompoundFileSystem::SelectEntry(const char16_t* path, uint32_t* entry) {
    if (!bound_) return E_UNEXPECTED;
    if (!path) {
        *entry = 0;
        return S_OK;
    }
    *entry = elements_.ResolvePath(path);
    return *entry == NOSTREAM ? HR_FILE_NOT_FOUND : S_OK;
}

HRESULT CompoundFileSystem::GetClassId(const char16_t* path, CLSID* classId) {
    if (!classId) return E_INVALIDARG;
    uint32_t entry;
    QX_RETURN_IF_FAILED(SelectEntry(path, &entry));
    *classId = file_.directory.GetEntry(entry).classId;
    return S_OK;
}

HRESULT CompoundFileSystem::SetClassId(const char16_t* path, const CLSID* classId) {
    if (!classId) return E_INVALIDARG;
    uint32_t entry;
    QX_RETURN_IF_FAILED(SelectEntry(path, &entry));
    QX_RETURN_IF_FAILED(elements_.MakeStandard());
    return file_.directory.SetEntryClassId(entry, *classId);
}

HRESULT CompoundFileSystem::GetStateBits(const char16_t* path, uint32_t* stateBits) {
    if (!stateBits) return E_INVALIDARG;
    uint32_t entry;
    QX_RETURN_IF_FAILED(SelectEntry(path, &entry));
    *stateBits = file_.directory.GetEntry(entry).stateBits;
    return S_OK;
}

HRESULT CompoundFileSystem::SetStateBits(const char16_t* path, uint32_t value, uint32_t mask) {
    uint32_t entry;
    QX_RETURN_IF_FAILED(SelectEntry(path, &entry));
    QX_RETURN_IF_FAILED(elements_.MakeStandard());
    return file_.directory.SetEntryStateBits(entry, value, mask);
}

// A view holds this object through its IFileSystem, so the file stays bound
// while any view of it lives. A path that names nothing yet becomes a new
// storage; one that names a stream is refused and no view is handed out.
HRESULT CompoundFileSystem::CreateSubViewW(const char16_t* path, IFileSystem** view) {
    if (!view) return E_INVALIDARG;
    *view = nullptr;
    if (!bound_) return E_UNEXPECTED;
    return SubTreeView::CreateView(static_cast<IFileSystem*>(this), path, view);
}

}  // namespace qx
