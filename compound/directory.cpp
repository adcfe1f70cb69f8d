/*
 * Finds directory entries by number in an array of sectors; the two GetEntry overloads share this
 * arithmetic. The operations that load, write or change entries report E_NOTIMPL or false and
 * leave the entries as they are.
 */
#include "compound/directory.h"

#include "compound/compound_file.h"

namespace qx {

HRESULT Directory::LoadDirectory() { return E_NOTIMPL; }
HRESULT Directory::InitDirectory() { return E_NOTIMPL; }
HRESULT Directory::CheckDirectoryTree() { return E_NOTIMPL; }
HRESULT Directory::RebuildFreeEntries() { return E_NOTIMPL; }
void Directory::Reset() {}
uint32_t Directory::EntryCount() const { return 0; }
// An entry takes 128 bytes, so a 512-byte sector would hold 4. A sector size below 128 would give
// 0, and GetEntry would then divide by zero.
uint32_t Directory::EntriesPerSector() const { return owner_->SectorSize() / 128; }
DirectoryEntry& Directory::GetEntry(uint32_t index) {
    // With 4 entries per sector, index 6 is entry 2 of sector 1. The index is not checked, so
    // callers must keep it within the loaded sectors.
    const uint32_t d = EntriesPerSector();
    return directorySectors[index / d].entries[index % d];
}
const DirectoryEntry& Directory::GetEntry(uint32_t index) const {
    const uint32_t d = EntriesPerSector();
    return directorySectors[index / d].entries[index % d];
}
bool Directory::AppendDirectorySector(uint32_t) { return false; }
void Directory::DropLastDirectorySector() {}
HRESULT Directory::WriteEntryBytes(uint32_t, uint32_t, uint32_t) { return E_NOTIMPL; }
bool Directory::WriteEntry(uint32_t) { return false; }
bool Directory::SetEntryColor(uint32_t, uint8_t) { return false; }
bool Directory::SetEntrySiblings(uint32_t, uint32_t, uint32_t) { return false; }
bool Directory::SetEntryChild(uint32_t, uint32_t) { return false; }
HRESULT Directory::SetEntryClassId(uint32_t, const CLSID&) { return E_NOTIMPL; }
HRESULT Directory::SetEntryStateBits(uint32_t, uint32_t, uint32_t) { return E_NOTIMPL; }
HRESULT Directory::SetEntryTimes(uint32_t, const FileTime*, const FileTime*) { return E_NOTIMPL; }
HRESULT Directory::SetEntryLocation(uint32_t, uint32_t, uint32_t) { return E_NOTIMPL; }

}  // namespace qx
