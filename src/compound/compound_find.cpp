// Finding the children of a storage: FindFirstFileW, FindNextFileW, FindClose.
// A find handle remembers the last name it handed out and continues with the
// first name after it, so the enumeration stays on course while the caller
// creates or deletes children between the calls.
#include <string.h>

#include "compound/compound_file_system.h"
#include "framework/result.h"

namespace qx {

namespace {

constexpr uint32_t FIND_KINDS = 1u << CompoundFileSystem::FIND_KIND;
constexpr char16_t SEPARATOR = u'\\';

// "*.*" is the all-files pattern of the Windows API and means "*" here;
// any other pattern is taken as written ("abc.*" matches "abc.txt").
bool IsAllFilesPattern(const char16_t* pattern, uint32_t length) {
    return length == 3 && pattern[0] == u'*' && pattern[1] == u'.' && pattern[2] == u'*';
}

}  // namespace

void CompoundFileSystem::FreeFind(CompoundFindHandle* find) {
    if (find->pattern != find->shortPattern) ModuleHeap::Free(find->pattern);
    HeapDelete(find);
}

HRESULT CompoundFileSystem::FindNextMatch(CompoundFindHandle& find, FindData* data) {
    const uint32_t limit = file_.directory.EntryCount();
    for (uint32_t step = 0; step <= limit; ++step) {
        const uint32_t child =
            elements_.NextChildAfter(find.storage, find.started ? &find.last : nullptr);
        // A name that cannot be read gives no place to continue from: the
        // enumeration ends there.
        if (child == NOSTREAM || Failed(file_.directory.ReadEntryName(child, &find.last)))
            return HR_FILE_NOT_FOUND;
        find.started = true;
        if (MatchPattern(find.last.text, find.last.length, find.pattern, find.patternLength) != 0)
            continue;
        const DirectoryEntry& entry = file_.directory.GetEntry(child);
        const bool stream = entry.objectType == ENTRY_STREAM;
        data->attributes = entry.objectType == ENTRY_STORAGE ? FILE_ATTRIBUTE_DIRECTORY : 0;
        data->creationTime = entry.creationTime;
        data->lastAccessTime = entry.modifiedTime;
        data->lastWriteTime = entry.modifiedTime;
        // The size the entry records (a version 3 file's high word ignored),
        // also one of 4 GiB or more that no open hands out.
        const uint64_t size = stream ? file_.StreamSize(entry) : 0;
        data->sizeHigh = static_cast<uint32_t>(size >> 32);
        data->sizeLow = static_cast<uint32_t>(size);
        memcpy(data->fileName, find.last.text, (find.last.length + 1) * sizeof(char16_t));
        data->alternateFileName[0] = 0;
        return S_OK;
    }
    return HR_FILE_NOT_FOUND;
}

HRESULT CompoundFileSystem::FindFirstFileW(const char16_t* pattern, FindData* data,
                                           FileSystemHandle* handle) {
    if (!pattern || !data || !handle) return E_INVALIDARG;
    *handle = INVALID_HANDLE;
    if (!bound_) return E_UNEXPECTED;
    EntryName ignored;
    bool fits = false;
    const uint32_t storage = elements_.ResolveParent(pattern, &ignored, &fits);
    if (storage == NOSTREAM) return HR_FILE_NOT_FOUND;
    const char16_t* last = pattern;
    for (const char16_t* p = pattern; *p; ++p)
        if (*p == SEPARATOR) last = p + 1;
    uint32_t length = 0;
    while (last[length]) ++length;
    if (IsAllFilesPattern(last, length)) length = 1;

    CompoundFindHandle* find = HeapNew<CompoundFindHandle>();
    if (!find) return E_OUTOFMEMORY;
    find->storage = storage;
    find->started = false;
    find->patternLength = length;
    find->pattern = length < sizeof(find->shortPattern) / sizeof(char16_t)
                        ? find->shortPattern
                        : HeapAllocateArray<char16_t>(length + 1);
    if (!find->pattern) {
        FreeFind(find);
        return E_OUTOFMEMORY;
    }
    memcpy(find->pattern, last, length * sizeof(char16_t));
    find->pattern[length] = 0;
    if (!open_.HoldStorage(storage)) {
        FreeFind(find);
        return E_OUTOFMEMORY;
    }
    HRESULT hr = FindNextMatch(*find, data);
    FileSystemHandle value = 0;
    if (Succeeded(hr)) {
        value = handles_.Insert(FIND_KIND, find);
        if (value == 0) hr = E_OUTOFMEMORY;
    }
    if (Failed(hr)) {
        open_.ReleaseStorage(storage);
        FreeFind(find);
        return hr;
    }
    AddRef();
    *handle = value;
    return S_OK;
}

HRESULT CompoundFileSystem::FindNextFileW(FileSystemHandle handle, FindData* data) {
    if (!bound_) return E_UNEXPECTED;
    CompoundFindHandle* find =
        static_cast<CompoundFindHandle*>(handles_.Lookup(handle, FIND_KINDS));
    if (!find || !data) return E_INVALIDARG;
    return FindNextMatch(*find, data);
}

HRESULT CompoundFileSystem::FindClose(FileSystemHandle handle) {
    if (!bound_) return E_UNEXPECTED;
    CompoundFindHandle* find =
        static_cast<CompoundFindHandle*>(handles_.Lookup(handle, FIND_KINDS));
    if (!find) return E_INVALIDARG;
    handles_.Remove(handle);
    open_.ReleaseStorage(find->storage);
    FreeFind(find);
    Release();  // may destroy this object: nothing may follow
    return S_OK;
}

}  // namespace qx
