// The directory: loading its chain and checking its trees, the directory of a
// new file, and the field updates through which every entry changes.
#include "compound/directory.h"

#include <string.h>

#include "compound/compound_file.h"
#include "framework/result.h"

namespace qx {

void Directory::Reset() {
    for (size_t k = 0; k < directorySectors.Size(); ++k) {
        ModuleHeap::Free(directorySectors[k].entries);
    }
    directorySectors.Reset();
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

bool Directory::AppendDirectorySector(uint32_t sector) {
    const size_t bytes = owner_->SectorSize();
    DirectoryEntry* entries = static_cast<DirectoryEntry*>(ModuleHeap::Allocate(bytes));
    if (!entries) return false;
    memset(entries, 0, bytes);
    if (!directorySectors.Append(DirectorySector{entries, sector})) {
        ModuleHeap::Free(entries);
        return false;
    }
    return true;
}

void Directory::DropLastDirectorySector() {
    if (directorySectors.Empty()) return;
    ModuleHeap::Free(directorySectors.Back().entries);
    directorySectors.PopBack();
}

HRESULT Directory::LoadDirectorySector(uint32_t sector) {
    if (!owner_->ClaimMetadataSector(sector)) return HR_INVALID_FORMAT;
    QX_RETURN_IF_FAILED(owner_->ProbeSector(sector));
    if (!AppendDirectorySector(sector)) return E_OUTOFMEMORY;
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
    if (!AppendDirectorySector(1)) return E_OUTOFMEMORY;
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

bool Directory::WriteEntry(uint32_t index) {
    return Succeeded(WriteEntryBytes(index, 0, DIRECTORY_ENTRY_SIZE));
}

bool Directory::SetEntryColor(uint32_t index, uint8_t color) {
    GetEntry(index).color = color;
    return Succeeded(WriteEntryBytes(index, entry_layout::COLOR, 1));
}

bool Directory::SetEntrySiblings(uint32_t index, uint32_t left, uint32_t right) {
    DirectoryEntry& entry = GetEntry(index);
    const DirectoryEntry before = entry;
    entry.leftSibling = left;
    entry.rightSibling = right;
    return Succeeded(CommitEntry(index, before, entry_layout::LEFT_SIBLING, 8));
}

bool Directory::SetEntryChild(uint32_t index, uint32_t child) {
    DirectoryEntry& entry = GetEntry(index);
    const DirectoryEntry before = entry;
    entry.child = child;
    return Succeeded(CommitEntry(index, before, entry_layout::CHILD, 4));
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

}  // namespace qx
