// Writes small valid compound files made by the engine into the seed folder
// given as the argument: new files of both common sector sizes, and one with
// storages, long names, a mini stream and a multi-sector directory.
#include <stdio.h>

#include <string>
#include <vector>

#include "compound/compound_file.h"
#include "framework/module_heap.h"
#include "support/memory_lock_bytes.h"

using namespace qx;

namespace {

bool Save(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* out = fopen(path.c_str(), "wb");
    if (!out) return false;
    // The close is done even after a short write, and its result counts too, because buffered
    // bytes may reach the disk only then.
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return fclose(out) == 0 && ok;
}

// A child linked the simple way (as the rightmost of its parent's tree,
// black): the seeds need valid links, not balanced trees.
uint32_t AddChild(CompoundFile& file, uint32_t parent, const std::u16string& name, uint8_t type) {
    Directory& directory = file.directory;
    uint32_t index = NOSTREAM;
    // A free entry is reused first. Only when none is left does the directory grow by a sector,
    // chained in the FAT after its current last one.
    if (!directory.freeEntries.Pop(&index)) {
        const uint32_t last = directory.directorySectors.Back().sector;
        if (Failed(file.fat.AppendUnits(last, 1))) return NOSTREAM;
        if (Failed(directory.AppendDirectorySector(file.fat.NextUnit(last)))) return NOSTREAM;
        const uint32_t d = directory.EntriesPerSector();
        // The new sector's first entry is the one handed out. With 4 entries per sector and 3
        // sectors after growth, that is entry 8, and 9 to 11 go to the free list.
        index = (directory.DirectorySectorCount() - 1) * d;
        for (uint32_t i = index; i < index + d; ++i) {
            DirectoryEntry& entry = directory.GetEntry(i);
            // Zero is a real index, the root's, so an unused link has to be NOSTREAM.
            entry.leftSibling = entry.rightSibling = entry.child = NOSTREAM;
            (void)directory.WriteEntry(i);
            if (i != index && !directory.freeEntries.Push(i)) return NOSTREAM;
        }
    }
    DirectoryEntry& entry = directory.GetEntry(index);
    entry = DirectoryEntry();
    // The length is in bytes and includes the terminator: "Storage" takes (7 + 1) * 2 = 16. The
    // zero-filled buffer below supplies that terminator.
    const uint32_t length = static_cast<uint32_t>((name.size() + 1) * 2);
    entry.nameLength = static_cast<uint16_t>(length);
    std::vector<uint8_t> bytes(length, 0);
    for (size_t i = 0; i < name.size(); ++i) memcpy(&bytes[2 * i], &name[i], 2);
    // A name that fits is stored whole in the entry. A longer one leaves only its first
    // LONG_NAME_INLINE_BYTES here, and the rest goes to a chain of mini sectors.
    memcpy(entry.name, bytes.data(), length <= NAME_AREA_BYTES ? length : LONG_NAME_INLINE_BYTES);
    if (length > NAME_AREA_BYTES) {
        // The sector count is rounded up. With 64-byte mini sectors, a rest of 130 bytes takes 3
        // of them, written as pieces of 64, 64 and 2.
        const uint32_t rest = length - LONG_NAME_INLINE_BYTES;
        uint32_t chain = FREESECT;
        (void)file.miniFat.AllocateUnits(
            static_cast<int32_t>((rest + file.MiniSectorSize() - 1) / file.MiniSectorSize()),
            &chain);
        entry.SetLongNameChain(chain);
        uint32_t mini = chain;
        for (uint32_t done = 0; done < rest; done += file.MiniSectorSize()) {
            const uint32_t piece =
                rest - done < file.MiniSectorSize() ? rest - done : file.MiniSectorSize();
            ULONG moved = 0;
            file.miniFat.WriteMiniSector(mini, bytes.data() + LONG_NAME_INLINE_BYTES + done, &moved,
                                         0, piece);
            mini = file.miniFat.NextUnit(mini);
        }
    }
    entry.objectType = type;
    entry.color = COLOR_BLACK;
    entry.leftSibling = entry.rightSibling = entry.child = NOSTREAM;
    // A new entry owns no data. RichFile gives two of its streams a start and a size afterwards
    // through SetEntryLocation.
    entry.startSector = ENDOFCHAIN;
    (void)directory.WriteEntry(index);
    // The first child becomes the top of the parent's tree. Later ones hang off the end of the
    // right-sibling path, and the node there keeps its left link.
    uint32_t node = directory.GetEntry(parent).child;
    if (node == NOSTREAM) {
        (void)directory.SetEntryChild(parent, index);
        return index;
    }
    while (directory.GetEntry(node).rightSibling != NOSTREAM)
        node = directory.GetEntry(node).rightSibling;
    (void)directory.SetEntrySiblings(node, directory.GetEntry(node).leftSibling, index);
    return index;
}

// The byte array is declared before the file so that it outlives it: locals are destroyed in
// reverse order. The return value is copied out before either goes.
std::vector<uint8_t> NewFile(uint32_t shift) {
    qxtest::MemoryLockBytes bytes;
    CompoundFile file;
    file.Create(&bytes, shift, 6, 4096, 0);
    return bytes.bytes;
}

std::vector<uint8_t> RichFile() {
    qxtest::MemoryLockBytes bytes;
    CompoundFile file;
    if (Failed(file.Create(&bytes, 9, 6, 4096, 0)) || Failed(file.FinishOpen())) return {};
    // Index 0 is the root storage, and the index returned here serves as the parent of the nested
    // entries.
    const uint32_t storage = AddChild(file, 0, u"Storage", ENTRY_STORAGE);
    AddChild(file, 0, u"a", ENTRY_STREAM);
    AddChild(file, 0, u"Thirty-two characters long name!", ENTRY_STREAM);
    AddChild(file, storage, u"inner", ENTRY_STREAM);
    AddChild(file, storage, std::u16string(100, u'L'), ENTRY_STREAM);
    const uint32_t small = AddChild(file, 0, u"small", ENTRY_STREAM);
    // Two 64-byte mini sectors hold 128 bytes, enough for the 100 recorded. Only space and length
    // are set; no content is written.
    uint32_t mini = FREESECT;
    (void)file.miniFat.AllocateUnits(2, &mini);
    (void)file.directory.SetEntryLocation(small, mini, 100);
    const uint32_t large = AddChild(file, 0, u"large", ENTRY_STREAM);
    // 4500 bytes lie above the 4096 given to Create, so this stream takes ordinary sectors: 8 of
    // 512 bytes hold just 4096, hence 9.
    uint32_t first = FREESECT;
    (void)file.fat.AllocateUnits(9, &first);
    (void)file.directory.SetEntryLocation(large, first, 4500);
    return bytes.bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || !ModuleHeap::Attach()) return 2;
    const std::string folder = argv[1];
    const bool ok = Save(folder + "/engine_new_512.cfb", NewFile(9)) &&
                    Save(folder + "/engine_new_4096.cfb", NewFile(12)) &&
                    Save(folder + "/engine_rich_512.cfb", RichFile());
    // The CompoundFile objects live only inside NewFile and RichFile, so none is left when the
    // heap is detached.
    ModuleHeap::Detach();
    return ok ? 0 : 1;
}
