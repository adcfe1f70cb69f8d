// The directory: loading its chain and checking its trees, the directory of a
// new file, its growth, the field updates through which every entry changes,
// and the names of entries.
#include "compound/directory.h"

#include <string.h>

#include "compound/compound_file.h"
#include "framework/result.h"

namespace qx {

void Directory::Reset() {
    directorySectors.Reset();
    entryBlocks_.Reset();
    reachableEntries.Release();
    treeOrderKnown.Release();
    disorderedTrees.Release();
    freeEntries.Clear();
}

uint32_t Directory::EntriesPerSector() const {
    return owner_->SectorSize() / DIRECTORY_ENTRY_SIZE;
}

uint32_t Directory::EntryCount() const {
    return static_cast<uint32_t>(directorySectors.Size()) * EntriesPerSector();
}

DirectoryEntry& Directory::GetEntry(uint32_t index) {
    const uint32_t d = EntriesPerSector();
    return directorySectors[index / d].entries[index % d];
}

const DirectoryEntry& Directory::GetEntry(uint32_t index) const {
    const uint32_t d = EntriesPerSector();
    return directorySectors[index / d].entries[index % d];
}

HRESULT Directory::AppendDirectorySector(uint32_t sector) {
    const size_t bytes = owner_->SectorSize();
    DirectoryEntry* entries =
        static_cast<DirectoryEntry*>(entryBlocks_.RoomFor(directorySectors.Size(), bytes));
    if (!entries || !directorySectors.Append(DirectorySector{entries, sector}))
        return E_OUTOFMEMORY;
    memset(entries, 0, bytes);
    return S_OK;
}

void Directory::DropLastDirectorySector() {
    if (directorySectors.Empty()) return;
    directorySectors.PopBack();
    entryBlocks_.Truncate(directorySectors.Size());
}

HRESULT Directory::AllocateEntry(uint32_t* entry) {
    if (freeEntries.Pop(entry)) return S_OK;
    return AddDirectorySector(entry);
}

// A new directory sector goes to the byte array whole (free entries with
// empty links) before the FAT links it into the directory's chain, so the
// chain never reaches a sector holding what it held before.
HRESULT Directory::AddDirectorySector(uint32_t* entry) {
    *entry = NOSTREAM;
    AllocationTable& fat = owner_->fat;
    const uint32_t count = DirectorySectorCount();
    const uint32_t perSector = EntriesPerSector();
    if (count == 0) return E_UNEXPECTED;
    if (uint64_t{count + 1} * perSector >= FIRST_MARKER) return HR_FILE_TOO_LARGE;
    const uint32_t lastSector = directorySectors[count - 1].sector;
    uint32_t sector = FREESECT;
    QX_RETURN_IF_FAILED(fat.AllocateUnits(1, &sector));
    HRESULT result = AppendDirectorySector(sector);
    if (Failed(result)) {
        fat.FreeUnitChain(sector);
        return result;
    }
    const uint32_t first = count * perSector;
    for (uint32_t k = 0; k < perSector; ++k) {
        DirectoryEntry& e = GetEntry(first + k);
        e.leftSibling = e.rightSibling = e.child = NOSTREAM;
    }
    result = WriteEntryBytes(first, 0, perSector * DIRECTORY_ENTRY_SIZE);
    if (Succeeded(result) && Failed(result = fat.SetUnitEntry(lastSector, sector)))
        fat.SetUnitEntry(lastSector, ENDOFCHAIN);
    if (Failed(result)) {
        DropLastDirectorySector();
        fat.FreeUnitChain(sector);
        return result;
    }
    CompoundHeader& header = owner_->header;
    if (owner_->SectorShift() != 9) {
        const uint32_t oldCount = header.directorySectorCount;
        header.directorySectorCount = count + 1;
        if (!owner_->KeepsMetadataInMemory() && Failed(result = owner_->WriteHeader())) {
            header.directorySectorCount = oldCount;
            fat.CutUnitChainAfter(lastSector);
            DropLastDirectorySector();
            return result;
        }
    }
    // The sector is committed: an entry that finds no room in the free list is
    // cleared in the byte array and free, only not reused until the next open.
    for (uint32_t k = 1; k < perSector; ++k) static_cast<void>(freeEntries.Push(first + k));
    *entry = first;
    return S_OK;
}

void Directory::ReleaseEntries(uint32_t first, uint32_t count, bool write) {
    const uint32_t perSector = EntriesPerSector();
    const uint32_t sectorEnd = (first / perSector + 1) * perSector;
    const uint32_t end = first + count < sectorEnd ? first + count : sectorEnd;
    for (uint32_t i = first; i < end; ++i) {
        DirectoryEntry& e = GetEntry(i);
        memset(&e, 0, sizeof(e));
        e.leftSibling = e.rightSibling = e.child = NOSTREAM;
    }
    // An entry whose clearing does not reach the byte array is out of every
    // tree already: it stays behind as an unreachable leftover, never reused
    // by a later open (only type 0 entries are).
    if (write) WriteEntryBytes(first, 0, (end - first) * DIRECTORY_ENTRY_SIZE);
    for (uint32_t i = first; i < end; ++i) {
        ForgetTreeOrder(i);
        // Out of memory here only keeps the cleared entry from being reused
        // until the next open, which finds it free.
        static_cast<void>(freeEntries.Push(i));
    }
}

HRESULT Directory::LoadDirectorySector(uint32_t sector) {
    QX_RETURN_IF_FAILED(owner_->ClaimMetadataSector(sector));
    QX_RETURN_IF_FAILED(owner_->ProbeSector(sector));
    QX_RETURN_IF_FAILED(AppendDirectorySector(sector));
    ULONG done = 0;
    QX_RETURN_IF_FAILED(
        owner_->fat.ReadSector(sector, directorySectors.Back().entries, &done, 0, 0));
    return done == owner_->SectorSize() ? S_OK : E_UNEXPECTED;
}

// The chain is claimed sector by sector in the file's metadata set, so a loop
// (or a sector shared with the FAT) ends the walk as damage.
HRESULT Directory::LoadDirectory() {
    AllocationTable& fat = owner_->fat;
    uint32_t sector = owner_->header.firstDirectorySector;
    QX_RETURN_IF_FAILED(LoadDirectorySector(sector));
    const DirectoryEntry& root = GetEntry(0);
    if (root.objectType != ENTRY_ROOT || root.leftSibling != NOSTREAM ||
        root.rightSibling != NOSTREAM) {
        return HR_INVALID_FORMAT;
    }
    for (uint32_t next = fat.NextUnit(sector);; next = fat.NextUnit(sector)) {
        if (!IsSectorNumber(next)) {
            if (next != ENDOFCHAIN) return HR_INVALID_FORMAT;
            break;
        }
        sector = next;
        QX_RETURN_IF_FAILED(LoadDirectorySector(sector));
    }
    const HRESULT checked = CheckDirectoryTree();
    return checked == E_OUTOFMEMORY ? checked : Failed(checked) ? HR_INVALID_FORMAT : S_OK;
}

// Breadth-first over every tree reachable from the root: an entry met twice,
// entry 0, or an index past the directory is damage. Each entry is queued at
// most once per link to it, so the queue stays within three per entry.
HRESULT Directory::CheckDirectoryTree() {
    const uint32_t total = EntryCount();
    if (total == 0) return HR_INVALID_FORMAT;
    if (!reachableEntries.Reset(total)) return E_OUTOFMEMORY;
    U32Queue queue;
    const uint32_t rootChild = GetEntry(0).child;
    if (rootChild != NOSTREAM && !queue.Push(rootChild)) return E_OUTOFMEMORY;
    uint32_t index = 0;
    while (queue.Pop(&index)) {
        if (index == 0 || index >= total || reachableEntries.Test(index)) {
            return HR_INVALID_FORMAT;
        }
        reachableEntries.Set(index);
        const DirectoryEntry& entry = GetEntry(index);
        const uint32_t links[3] = {entry.leftSibling, entry.rightSibling, entry.child};
        for (uint32_t link : links) {
            if (link != NOSTREAM && !queue.Push(link)) return E_OUTOFMEMORY;
        }
    }
    return S_OK;
}

HRESULT Directory::InitDirectory() {
    QX_RETURN_IF_FAILED(AppendDirectorySector(1));
    DirectoryEntry& root = GetEntry(0);
    root.name[0] = u'R';
    root.nameLength = 4;
    root.objectType = ENTRY_ROOT;
    root.startSector = ENDOFCHAIN;
    for (uint32_t i = 0; i < EntriesPerSector(); ++i) {
        DirectoryEntry& entry = GetEntry(i);
        entry.leftSibling = entry.rightSibling = entry.child = NOSTREAM;
    }
    if (owner_->KeepsMetadataInMemory()) return S_OK;
    return owner_->WriteExactly(owner_->fat.SectorOffset(1), directorySectors[0].entries,
                                owner_->SectorSize());
}

HRESULT Directory::RebuildFreeEntries() {
    freeEntries.Clear();
    const uint32_t total = EntryCount();
    for (uint32_t i = 0; i < total; ++i) {
        if (GetEntry(i).objectType == ENTRY_FREE && !reachableEntries.Test(i) &&
            !freeEntries.Push(i)) {
            return E_OUTOFMEMORY;
        }
    }
    return S_OK;
}

HRESULT Directory::WriteEntryBytes(uint32_t index, uint32_t offset, uint32_t count) {
    if (owner_->KeepsMetadataInMemory()) return S_OK;
    const uint32_t d = EntriesPerSector();
    const uint32_t inSector = (index % d) * DIRECTORY_ENTRY_SIZE + offset;
    if (index >= EntryCount() || count == 0 || inSector > owner_->SectorSize() ||
        count > owner_->SectorSize() - inSector) {
        return E_INVALIDARG;
    }
    const DirectorySector& sector = directorySectors[index / d];
    ULONG done = 0;
    QX_RETURN_IF_FAILED(owner_->fat.WriteSector(
        sector.sector, reinterpret_cast<const uint8_t*>(sector.entries) + inSector, &done, inSector,
        count));
    return done == count ? S_OK : E_UNEXPECTED;
}

// Writes the changed bytes; on failure the entry gets back `before` (the
// updates that restore: all but the color and the whole-entry write).
HRESULT Directory::CommitEntry(uint32_t index, const DirectoryEntry& before, uint32_t offset,
                               uint32_t count) {
    const HRESULT written = WriteEntryBytes(index, offset, count);
    if (Failed(written)) {
        // A short write may have put part of the new bytes in place: the old
        // ones go back over them, so the file agrees with memory again.
        GetEntry(index) = before;
        WriteEntryBytes(index, offset, count);
    }
    return written;
}

HRESULT Directory::WriteEntry(uint32_t index) {
    return WriteEntryBytes(index, 0, DIRECTORY_ENTRY_SIZE);
}

HRESULT Directory::SetEntryColor(uint32_t index, uint8_t color) {
    GetEntry(index).color = color;
    return WriteEntryBytes(index, entry_layout::COLOR, 1);
}

HRESULT Directory::SetEntrySiblings(uint32_t index, uint32_t left, uint32_t right) {
    DirectoryEntry& entry = GetEntry(index);
    const DirectoryEntry before = entry;
    entry.leftSibling = left;
    entry.rightSibling = right;
    return CommitEntry(index, before, entry_layout::LEFT_SIBLING, 8);
}

HRESULT Directory::SetEntryChild(uint32_t index, uint32_t child) {
    DirectoryEntry& entry = GetEntry(index);
    const DirectoryEntry before = entry;
    entry.child = child;
    return CommitEntry(index, before, entry_layout::CHILD, 4);
}

HRESULT Directory::SetEntryClassId(uint32_t index, const CLSID& classId) {
    DirectoryEntry& entry = GetEntry(index);
    const DirectoryEntry before = entry;
    entry.classId = classId;
    return CommitEntry(index, before, entry_layout::CLASS_ID, sizeof(CLSID));
}

HRESULT Directory::SetEntryStateBits(uint32_t index, uint32_t value, uint32_t mask) {
    DirectoryEntry& entry = GetEntry(index);
    const DirectoryEntry before = entry;
    entry.stateBits = (value & mask) | (entry.stateBits & ~mask);
    return CommitEntry(index, before, entry_layout::STATE_BITS, 4);
}

HRESULT Directory::SetEntryTimes(uint32_t index, const FileTime* creation,
                                 const FileTime* modified) {
    DirectoryEntry& entry = GetEntry(index);
    const DirectoryEntry before = entry;
    if (creation) entry.creationTime = *creation;
    if (modified) entry.modifiedTime = *modified;
    return CommitEntry(index, before, entry_layout::CREATION_TIME, 16);
}

HRESULT Directory::SetEntryLocation(uint32_t index, uint32_t start, uint32_t size) {
    DirectoryEntry& entry = GetEntry(index);
    const DirectoryEntry before = entry;
    entry.startSector = start;
    entry.sizeLow = size;
    entry.sizeHigh = 0;
    return CommitEntry(index, before, entry_layout::START_SECTOR, 12);
}

// ---- names ---------------------------------------------------------------------

HRESULT Directory::StoreName(uint32_t entry, const EntryName& name) {
    DirectoryEntry& e = GetEntry(entry);
    const uint32_t length = name.LengthField();
    e.nameLength = static_cast<uint16_t>(length);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(name.text);
    if (length <= NAME_AREA_BYTES) {
        memcpy(e.name, bytes, length);
        return S_OK;
    }
    memcpy(e.name, bytes, LONG_NAME_INLINE_BYTES);
    e.SetLongNameChain(ENDOFCHAIN);
    MiniAllocationTable& miniFat = owner_->miniFat;
    const uint32_t rest = length - LONG_NAME_INLINE_BYTES;
    const uint32_t miniSize = owner_->MiniSectorSize();
    uint32_t first = FREESECT;
    QX_RETURN_IF_FAILED(miniFat.AllocateUnits((rest + miniSize - 1) / miniSize, &first));
    e.SetLongNameChain(first);
    // Written from, never into.
    return miniFat.TransferAlongChain(true, first,
                                      const_cast<uint8_t*>(bytes) + LONG_NAME_INLINE_BYTES, rest);
}

HRESULT Directory::ReadEntryName(uint32_t entry, EntryName* name) {
    const DirectoryEntry& e = GetEntry(entry);
    const uint32_t bytes = e.nameLength & ~1u;
    name->length = 0;
    name->text[0] = 0;
    if (bytes < 2) return S_OK;
    if (bytes > MAX_NAME_LENGTH) return HR_FILE_CORRUPT;
    uint8_t* into = reinterpret_cast<uint8_t*>(name->text);
    if (bytes <= NAME_AREA_BYTES) {
        memcpy(into, e.name, bytes);
    } else {
        memcpy(into, e.name, LONG_NAME_INLINE_BYTES);
        QX_RETURN_IF_FAILED(owner_->miniFat.TransferAlongChain(false, e.LongNameChain(),
                                                               into + LONG_NAME_INLINE_BYTES,
                                                               bytes - LONG_NAME_INLINE_BYTES));
    }
    name->length = bytes / 2 - 1;
    name->text[name->length] = 0;
    return S_OK;
}

HRESULT Directory::RenameEntry(uint32_t entry, const EntryName& name) {
    EntryName old;
    QX_RETURN_IF_FAILED(ReadEntryName(entry, &old));
    if (old.length != name.length) return E_INVALIDARG;
    DirectoryEntry& e = GetEntry(entry);
    const DirectoryEntry before = e;
    const uint32_t length = name.LengthField();
    const bool longName = length > NAME_AREA_BYTES;
    const uint32_t inArea = longName ? LONG_NAME_INLINE_BYTES : length;
    // Written from, never into.
    uint8_t* renamed = reinterpret_cast<uint8_t*>(const_cast<char16_t*>(name.text));
    uint8_t* original = reinterpret_cast<uint8_t*>(old.text);
    const auto writeRest = [&](uint8_t* bytes) {
        return longName ? owner_->miniFat.TransferAlongChain(true, e.LongNameChain(),
                                                             bytes + LONG_NAME_INLINE_BYTES,
                                                             length - LONG_NAME_INLINE_BYTES)
                        : S_OK;
    };
    HRESULT result = writeRest(renamed);
    if (Succeeded(result)) {
        memcpy(e.name, renamed, inArea);
        result = WriteEntryBytes(entry, 0, inArea);
        if (Succeeded(result)) return S_OK;
        // A short write may have put part of the new name in place.
        e = before;
        WriteEntryBytes(entry, 0, inArea);
    }
    writeRest(original);
    return result;
}

}  // namespace qx
