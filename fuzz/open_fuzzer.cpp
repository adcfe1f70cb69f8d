// Opens its input as a compound file: the open steps and FinishOpen, then
// lookups of the names it holds, the freeing of the chains its entries name,
// a small allocation and the unlinking of children, all with the metadata
// kept in memory (nothing is written). Whatever the bytes, this must end in a
// status, never a crash, a hang or a leak.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "compound/compound_file.h"
#include "compound/element_operations.h"
#include "framework/module_heap.h"
#include "support/memory_lock_bytes.h"

using namespace qx;

namespace {

// Lookups of the first entries' own names (the long ones through their chains).
void LookUpNames(CompoundFile& file) {
    Directory& directory = file.directory;
    const uint32_t entries = directory.EntryCount() < 64 ? directory.EntryCount() : 64;
    for (uint32_t i = 1; i < entries; ++i) {
        const DirectoryEntry& entry = directory.GetEntry(i);
        if (!IsSoundNameLength(entry.nameLength)) continue;
        char16_t name[MAX_NAME_CHARACTERS + 1] = {};
        const uint32_t units = entry.nameLength / 2 - 1;
        for (uint32_t u = 0; u < units && u < 30; ++u)
            name[u] = entry.name[u] ? entry.name[u] : u'?';
        for (uint32_t u = 30; u < units; ++u) name[u] = u'x';
        directory.FindChild(0, name);
        directory.FindChild(i, name);
    }
}

// The first change's repairs and the rebuilding of trees out of name order,
// then an enumeration of the root, on whatever the file holds (the metadata
// stays in memory, so nothing reaches the byte array).
void MakeStandardAndEnumerate(CompoundFile& file) {
    struct NoneOpen : OpenEntries {
        bool IsOpen(uint32_t) const override { return false; }
    } none;
    ElementOperations elements(file, none);
    elements.MakeStandard();
    EntryName last;
    uint32_t child = elements.NextChildAfter(0, nullptr);
    for (int step = 0; step < 64 && child != NOSTREAM; ++step) {
        if (Failed(file.directory.ReadEntryName(child, &last))) return;
        child = elements.NextChildAfter(0, &last);
    }
}

// Frees what each entry names; damaged chains must free each unit once.
void FreeChains(CompoundFile& file) {
    Directory& directory = file.directory;
    const uint32_t entries = directory.EntryCount() < 64 ? directory.EntryCount() : 64;
    for (uint32_t i = 1; i < entries; ++i) {
        const DirectoryEntry& entry = directory.GetEntry(i);
        if (entry.nameLength > NAME_AREA_BYTES) file.miniFat.FreeUnitChain(entry.LongNameChain());
        if (entry.objectType != ENTRY_STREAM || entry.sizeLow == 0) continue;
        if (entry.sizeLow < file.MiniStreamCutoff()) {
            file.miniFat.FreeUnitChain(entry.startSector);
        } else {
            file.fat.FreeUnitChain(entry.startSector);
        }
    }
}

// Takes the first children of the root out of its tree, as a deletion does,
// on whatever tree the file holds.
void UnlinkChildren(CompoundFile& file) {
    Directory& directory = file.directory;
    for (int round = 0; round < 4; ++round) {
        const uint32_t child = directory.GetEntry(0).child;
        if (child == NOSTREAM || child >= directory.EntryCount()) return;
        const DirectoryEntry& entry = directory.GetEntry(child);
        if (!IsSoundNameLength(entry.nameLength) || entry.nameLength > NAME_AREA_BYTES) return;
        char16_t name[NAME_AREA_BYTES / 2 + 1] = {};
        for (uint32_t u = 0; u + 1 < entry.nameLength / 2; ++u)
            name[u] = entry.name[u] ? entry.name[u] : u'?';
        TreePath path;
        if (!path.Push(0)) return;
        const uint32_t found = directory.FindChildWithPath(child, name, entry.nameLength, path);
        if (found == NOSTREAM) return;
        uint32_t released = NOSTREAM;
        if (Failed(directory.UnlinkEntry(found, path, &released))) return;
        if (directory.GetEntry(released).color == COLOR_BLACK &&
            Failed(directory.RemoveFixup(path)))
            return;
    }
}

// Allocation from the free lists and at the end, when the file the FAT
// describes stays small enough to grow in memory.
void Allocate(CompoundFile& file) {
    if ((file.fat.TableCapacity() << file.SectorShift()) > (16u << 20)) return;
    uint32_t sectors = FREESECT;
    (void)file.fat.AllocateUnits(3, &sectors);
    uint32_t minis = FREESECT;
    (void)file.miniFat.AllocateUnits(3, &minis);
    file.fat.FreeUnitChain(sectors);
    file.miniFat.FreeUnitChain(minis);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return ModuleHeap::Attach() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qxtest::MemoryLockBytes bytes(std::vector<uint8_t>(data, data + size));
    CompoundFile* file = HeapNew<CompoundFile>();
    if (!file) return 0;
    if (Succeeded(file->Open(&bytes, 1)) && Succeeded(file->FinishOpen())) {
        LookUpNames(*file);
        MakeStandardAndEnumerate(*file);
        FreeChains(*file);
        Allocate(*file);
        UnlinkChildren(*file);
    }
    HeapDelete(file);
    if (bytes.References() != 0) abort();  // the byte array's reference was given back
    if (bytes.Calls(qxtest::LockBytesCall::WriteAt) != 0) abort();  // nothing written
    return 0;
}
