/*
 * Presents one compound file as a tree of directories and files. Open and Create go through
 * BindByteArray and end in FinishBinding, which sets bound_. After that, path calls go to
 * elements_, while handle calls find a CompoundFileHandle in handles_ and work on the OpenStream
 * it points to. OpenEntryHandle and CloseHandle mirror each other: the stream or storage hold, the
 * table slot, the record and the object reference taken by the first are given back by the second.
 * Changes made through a handle need elements_.MakeStandard to succeed before the file is touched.
 */
#include "compound/compound_file_system.h"

#include "framework/class_table.h"
#include "framework/result.h"

namespace qx {

namespace {

// Rights that let a handle change its stream: GENERIC_WRITE, GENERIC_ALL,
// MAXIMUM_ALLOWED, FILE_WRITE_DATA and FILE_APPEND_DATA.
constexpr uint32_t WRITE_RIGHTS = GENERIC_WRITE | GENERIC_ALL | 0x02000000u | 0x2u | 0x4u;

// Turns a kind number into a mask bit, so that one lookup can accept several kinds. Kinds 0, 1 and
// 2 become 1, 2 and 4; a kind must stay below 32 for the shift to be defined.
constexpr uint32_t KindBit(uint32_t kind) {
    return 1u << kind;
}
// 1 | 2 = 3. The bit of FIND_KIND, 4, is left out because a find handle's record has another type.
constexpr uint32_t FILE_KINDS =
    KindBit(CompoundFileSystem::FILE_KIND_STORAGE) | KindBit(CompoundFileSystem::FILE_KIND_STREAM);
constexpr uint32_t STREAM_KIND = KindBit(CompoundFileSystem::FILE_KIND_STREAM);

}  // namespace

HRESULT CreateCompoundFileSystem(IUnknown* context, IUnknown* outer, const IID& iid, void** out) {
    return CreateInstance<CompoundFileSystem>(context, outer, iid, out);
}

// Members are built in the order they are declared, so file_ and open_ must stay above elements_
// in the class, since it is handed both here.
CompoundFileSystem::CompoundFileSystem() : elements_(file_, open_) {}

// Only the spare is freed here. A record in use belongs to an open handle, whose reference keeps
// the count from reaching zero.
CompoundFileSystem::~CompoundFileSystem() {
    HeapDelete(spareRecord_);
}

// The spare goes first, and the field is cleared so that the record has one owner. A reused record
// still carries the closed handle's values, so the caller must overwrite every field. Null means
// that memory ran out.
CompoundFileHandle* CompoundFileSystem::NewFileRecord() {
    CompoundFileHandle* record = spareRecord_ ? spareRecord_ : HeapNew<CompoundFileHandle>();
    spareRecord_ = nullptr;
    return record;
}

// At most one record is kept: when two handles are closed in a row, the first record becomes the
// spare and the second is deleted.
void CompoundFileSystem::FreeFileRecord(CompoundFileHandle* record) {
    if (spareRecord_)
        HeapDelete(record);
    else
        spareRecord_ = record;
}

void CompoundFileSystem::Destroy(BOOL freeMemory) {
    DestroySelf(freeMemory);
}

// A non-null outer object asks for aggregation, which this class refuses.
HRESULT CompoundFileSystem::Initialize(IUnknown*, IUnknown* outer) {
    return outer ? E_INVALIDARG : S_OK;
}

// Each cast moves the pointer to that base's own part of the object. With several interface bases
// these addresses differ, so returning plain this would hand out the wrong method table.
void* CompoundFileSystem::InterfaceFor(const IID& iid) {
    if (IsEqualGuid(iid, IID_IFileSystem)) return static_cast<IFileSystem*>(this);
    if (IsEqualGuid(iid, IID_IFileSystemEx)) return static_cast<IFileSystemEx*>(this);
    if (IsEqualGuid(iid, IID_IFileSystemStorage)) return static_cast<IFileSystemStorage*>(this);
    if (IsEqualGuid(iid, IID_ICompoundFileOpen)) return static_cast<ICompoundFileOpen*>(this);
    return nullptr;
}

// ---- binding -------------------------------------------------------------------

HRESULT CompoundFileSystem::BindByteArray(IUnknown* byteArray) {
    // Only checks and stores nothing. The null test comes first, so a null byte array is
    // E_INVALIDARG even when a file is already bound.
    if (!byteArray) return E_INVALIDARG;
    if (bound_) return E_UNEXPECTED;
    return S_OK;
}

// Takes the result of file_.Open or file_.Create. bound_ is set only when that call and FinishOpen
// both succeeded, so after a failure the object counts as unbound and a new Open or Create gets
// past BindByteArray.
HRESULT CompoundFileSystem::FinishBinding(HRESULT opened) {
    if (Succeeded(opened)) opened = file_.FinishOpen();
    if (Failed(opened)) {
        // A file that did not open keeps no hold on the host's byte array.
        file_.lockBytes.Reset();
        return opened;
    }
    bound_ = true;
    return S_OK;
}

HRESULT CompoundFileSystem::Open(IUnknown* byteArray, uint32_t, uint32_t,
                                 uint32_t inMemoryMetadata) {
    QX_RETURN_IF_FAILED(BindByteArray(byteArray));
    return FinishBinding(file_.Open(byteArray, inMemoryMetadata));
}

HRESULT CompoundFileSystem::Create(IUnknown* byteArray, uint32_t, uint32_t, uint32_t sectorShift,
                                   uint32_t miniSectorShift, uint32_t miniStreamCutoff,
                                   uint32_t inMemoryMetadata) {
    QX_RETURN_IF_FAILED(BindByteArray(byteArray));
    return FinishBinding(
        file_.Create(byteArray, sectorShift, miniSectorShift, miniStreamCutoff, inMemoryMetadata));
}

// ---- paths -----------------------------------------------------------------------

HRESULT CompoundFileSystem::CreateDirectoryW(const char16_t* path, SecurityAttributes*) {
    if (!bound_) return E_UNEXPECTED;
    uint32_t attributes = 0;
    // An existing storage counts as success and an existing stream as a clash. Any failure of the
    // lookup falls through to CreateElement, whose own result then tells the caller what is wrong.
    if (Succeeded(GetFileAttributesW(path, &attributes)))
        return attributes & FILE_ATTRIBUTE_DIRECTORY ? S_OK : HR_ALREADY_EXISTS;
    uint32_t entry;
    return elements_.CreateElement(path, ENTRY_STORAGE, &entry);
}

HRESULT CompoundFileSystem::RemoveDirectoryW(const char16_t* path) {
    if (!bound_) return E_UNEXPECTED;
    return elements_.RemoveElement(path, ENTRY_STORAGE);
}

HRESULT CompoundFileSystem::DeleteFileW(const char16_t* path) {
    if (!bound_) return E_UNEXPECTED;
    return elements_.RemoveElement(path, ENTRY_STREAM);
}

HRESULT CompoundFileSystem::GetFileAttributesW(const char16_t* path, uint32_t* attributes) {
    if (!bound_) return E_UNEXPECTED;
    if (!attributes) return E_INVALIDARG;
    return elements_.GetElementAttributes(path, attributes);
}

HRESULT CompoundFileSystem::MoveFileW(const char16_t* existing, const char16_t* target) {
    if (!bound_) return E_UNEXPECTED;
    // A null path would name the root, which can be neither moved nor replaced.
    if (!existing || !target) return E_INVALIDARG;
    EntryName sourceName, targetName;
    bool sourceFits = false, targetFits = false;
    const uint32_t sourceParent = elements_.ResolveParent(existing, &sourceName, &sourceFits);
    // A name that does not fit an EntryName cannot belong to an existing entry, so it is reported
    // as not found. For the target, the same flag goes to CheckNewName instead.
    if (sourceParent == NOSTREAM || !sourceFits) return HR_FILE_NOT_FOUND;
    const uint32_t source = elements_.FindChild(sourceParent, sourceName);
    if (source == NOSTREAM) return HR_FILE_NOT_FOUND;
    // A storage moved below itself would cut its subtree off and loop it.
    bool intoItself = false;
    // The source has to be resolved before this, because its entry number is what the walk along
    // the target path watches for. Moving storage A to a name inside A passes through A, sets
    // intoItself and ends in E_INVALIDARG.
    const uint32_t targetParent =
        elements_.ResolveParent(target, &targetName, &targetFits, source, &intoItself);
    if (targetParent == NOSTREAM) return HR_FILE_NOT_FOUND;
    if (intoItself) return E_INVALIDARG;
    QX_RETURN_IF_FAILED(elements_.CheckNewName(targetName, targetFits));
    return elements_.MoveChild(sourceParent, sourceName, targetParent, targetName);
}

HRESULT CompoundFileSystem::CopyFileW(const char16_t*, const char16_t*, BOOL) {
    return E_NOTIMPL;
}
HRESULT CompoundFileSystem::SetFileAttributesW(const char16_t*, uint32_t) {
    return E_NOTIMPL;
}
HRESULT CompoundFileSystem::GetFileAttributesExW(const char16_t*, uint32_t, FileAttributeData*) {
    return E_NOTIMPL;
}

// ---- file handles ------------------------------------------------------------------

CompoundFileHandle* CompoundFileSystem::FileRecord(FileSystemHandle handle, uint32_t kindMask) {
    // Callers test bound_ themselves, since null alone cannot tell an unbound object
    // (E_UNEXPECTED) from a bad handle (E_INVALIDARG).
    if (!bound_) return nullptr;
    // The table hands back an untyped pointer, so the cast holds only while kindMask is limited to
    // the kinds that store a CompoundFileHandle.
    return static_cast<CompoundFileHandle*>(handles_.Lookup(handle, kindMask));
}

CompoundFileHandle* CompoundFileSystem::WritableStream(FileSystemHandle handle, HRESULT* result) {
    // The tests below run in order and stop at the first that fails, so MakeStandard, which may
    // write to the file, is reached only for a writable stream handle. A null return always comes
    // with the reason in *result.
    CompoundFileHandle* record = FileRecord(handle, STREAM_KIND);
    *result = !bound_             ? E_UNEXPECTED
              : !record           ? E_INVALIDARG
              : !record->writable ? E_ACCESSDENIED
                                  : elements_.MakeStandard();
    return Succeeded(*result) ? record : nullptr;
}

HRESULT CompoundFileSystem::OpenEntryHandle(uint32_t entry, uint32_t access, bool truncate,
                                            FileSystemHandle* handle) {
    const bool stream = file_.directory.GetEntry(entry).objectType == ENTRY_STREAM;
    CompoundFileHandle* record = NewFileRecord();
    if (!record) return E_OUTOFMEMORY;
    *record = CompoundFileHandle{stream ? FILE_KIND_STREAM : FILE_KIND_STORAGE, entry, 0, nullptr,
                                 (access & WRITE_RIGHTS) != 0};
    // From here on hr collects the first failure and later steps are skipped, so that the block
    // below can undo whatever was taken.
    HRESULT hr = S_OK;
    bool heldStorage = false;
    if (stream) {
        record->stream = open_.Acquire(file_, entry, &hr);
    } else {
        heldStorage = open_.HoldStorage(entry);
        if (!heldStorage) hr = E_OUTOFMEMORY;
    }
    // Only CREATE_ALWAYS asks for truncation, and CreateFileW has by then made sure that the entry
    // is a stream, so record->stream is set.
    if (Succeeded(hr) && truncate) hr = SetStreamEnd(file_, *record->stream, 0);
    FileSystemHandle value = 0;
    if (Succeeded(hr)) {
        value = handles_.Insert(record->kind, record);
        if (value == 0) hr = E_OUTOFMEMORY;
    }
    // A storage hold leaves no pointer in the record, hence the separate flag telling whether
    // there is one to release.
    if (Failed(hr)) {
        if (record->stream) open_.Release(record->stream);
        if (heldStorage) open_.ReleaseStorage(entry);
        FreeFileRecord(record);
        return hr;
    }
    // This is the open handle's reference on the object; CloseHandle drops it.
    AddRef();
    *handle = value;
    return S_OK;
}

HRESULT CompoundFileSystem::CreateFileW(const char16_t* path, uint32_t access, uint32_t,
                                        SecurityAttributes*, uint32_t disposition, uint32_t,
                                        FileSystemHandle, FileSystemHandle* handle) {
    if (!handle) return E_INVALIDARG;
    *handle = INVALID_HANDLE;
    if (!bound_) return E_UNEXPECTED;
    uint32_t entry = 0;
    switch (disposition) {
    case CREATE_NEW:
        QX_RETURN_IF_FAILED(elements_.CreateElement(path, ENTRY_STREAM, &entry));
        break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
        // An existing entry is reused, but only if it is a stream; a storage, or the root named by
        // a null path, is refused.
        if (Failed(elements_.ResolveExisting(path, &entry))) {
            QX_RETURN_IF_FAILED(elements_.CreateElement(path, ENTRY_STREAM, &entry));
        } else if (!path || file_.directory.GetEntry(entry).objectType != ENTRY_STREAM) {
            return E_INVALIDARG;
        }
        break;
    // Storages are accepted here too and yield a storage handle, which serves CloseHandle and the
    // file times but not reading or writing.
    case OPEN_EXISTING:
        QX_RETURN_IF_FAILED(elements_.ResolveExisting(path, &entry));
        break;
    default:
        return E_INVALIDARG;
    }
    // Truncation in OpenEntryHandle does not pass through WritableStream, so the layout has to be
    // made standard here first.
    if (disposition == CREATE_ALWAYS) QX_RETURN_IF_FAILED(elements_.MakeStandard());
    return OpenEntryHandle(entry, access, disposition == CREATE_ALWAYS, handle);
}

HRESULT CompoundFileSystem::CloseHandle(FileSystemHandle handle) {
    if (!bound_) return E_UNEXPECTED;
    CompoundFileHandle* record = FileRecord(handle, FILE_KINDS);
    if (!record) return E_INVALIDARG;
    // The slot goes before the record, so that the handle value cannot lead to a record that is
    // freed or reused.
    handles_.Remove(handle);
    if (record->stream)
        open_.Release(record->stream);
    else
        open_.ReleaseStorage(record->entry);
    FreeFileRecord(record);
    Release();  // may destroy this object: nothing may follow
    return S_OK;
}

HRESULT CompoundFileSystem::ReadFile(FileSystemHandle handle, void* buffer, uint32_t count,
                                     uint32_t* read, void*) {
    if (!bound_) return E_UNEXPECTED;
    CompoundFileHandle* record = FileRecord(handle, STREAM_KIND);
    if (!record || (!buffer && count)) return E_INVALIDARG;
    uint32_t done = 0;
    // The position belongs to this handle while the stream is shared, so handles on one stream
    // read at independent places. The count is reported even when the read fails.
    const HRESULT hr = ReadStream(file_, *record->stream, &record->position, buffer, count, &done);
    if (read) *read = done;
    return hr;
}

HRESULT CompoundFileSystem::WriteFile(FileSystemHandle handle, const void* buffer, uint32_t count,
                                      uint32_t* written, void*) {
    HRESULT hr;
    CompoundFileHandle* record = WritableStream(handle, &hr);
    if (!record) return hr;
    if (!buffer && count) return E_INVALIDARG;
    uint32_t done = 0;
    hr = WriteStream(file_, *record->stream, &record->position, buffer, count, &done);
    if (written) *written = done;
    return hr;
}

HRESULT CompoundFileSystem::FlushFileBuffers(FileSystemHandle) {
    // Nothing is buffered: every change reached the byte array when made.
    return bound_ ? S_FALSE : E_UNEXPECTED;
}

HRESULT CompoundFileSystem::SetEndOfFile(FileSystemHandle handle) {
    HRESULT hr;
    CompoundFileHandle* record = WritableStream(handle, &hr);
    if (!record) return hr;
    // The new size is the handle's own position: to make a stream 100 bytes long, seek to 100 and
    // then call this.
    return SetStreamEnd(file_, *record->stream, record->position);
}

HRESULT CompoundFileSystem::SetFilePointerEx(FileSystemHandle handle, uint32_t distanceLow,
                                             int32_t distanceHigh, int64_t* newPosition,
                                             uint32_t moveMethod) {
    if (!bound_) return E_UNEXPECTED;
    CompoundFileHandle* record = FileRecord(handle, STREAM_KIND);
    if (!record) return E_INVALIDARG;
    // Joins the halves as unsigned numbers, so that no negative value is shifted. High -1 with low
    // 0xFFFFFFF0 gives 0xFFFFFFFFFFFFFFF0, which is -16.
    const int64_t distance = static_cast<int64_t>(
        static_cast<uint64_t>(static_cast<uint32_t>(distanceHigh)) << 32 | distanceLow);
    uint64_t position = 0;
    QX_RETURN_IF_FAILED(
        SeekStream(*record->stream, &record->position, distance, moveMethod, &position));
    if (newPosition) *newPosition = static_cast<int64_t>(position);
    return S_OK;
}

HRESULT CompoundFileSystem::GetFileSizeEx(FileSystemHandle handle, int64_t* size) {
    if (!bound_) return E_UNEXPECTED;
    CompoundFileHandle* record = FileRecord(handle, STREAM_KIND);
    if (!record || !size) return E_INVALIDARG;
    *size = record->stream->size;
    return S_OK;
}

HRESULT CompoundFileSystem::GetFileType(FileSystemHandle, uint32_t* type) {
    if (!bound_) return E_UNEXPECTED;
    if (!type) return E_INVALIDARG;
    *type = FILE_TYPE_DISK;
    return S_OK;
}

HRESULT CompoundFileSystem::GetFileTime(FileSystemHandle handle, FileTime* creation,
                                        FileTime* lastAccess, FileTime* lastWrite) {
    if (!bound_) return E_UNEXPECTED;
    CompoundFileHandle* record = FileRecord(handle, FILE_KINDS);
    if (!record) return E_INVALIDARG;
    const DirectoryEntry& entry = file_.directory.GetEntry(record->entry);
    if (creation) *creation = entry.creationTime;
    // Last access is answered with the modification time, the same value that last write gets.
    if (lastAccess) *lastAccess = entry.modifiedTime;
    if (lastWrite) *lastWrite = entry.modifiedTime;
    return S_OK;
}

HRESULT CompoundFileSystem::SetFileTime(FileSystemHandle handle, const FileTime* creation,
                                        const FileTime* lastAccess, const FileTime* lastWrite) {
    if (!bound_) return E_UNEXPECTED;
    CompoundFileHandle* record = FileRecord(handle, FILE_KINDS);
    if (!record) return E_INVALIDARG;
    if (!record->writable) return E_ACCESSDENIED;
    // Storage handles may set times as well, so WritableStream cannot be used, and its rights test
    // and this step are repeated here.
    QX_RETURN_IF_FAILED(elements_.MakeStandard());
    // Both times share one field, so the last write time wins and the last access time counts only
    // when no write time is given.
    return file_.directory.SetEntryTimes(record->entry, creation,
                                         lastWrite ? lastWrite : lastAccess);
}

}  // namespace qx
