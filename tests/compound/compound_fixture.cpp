#include "compound_fixture.h"

#include <string.h>

#include <functional>

using namespace qx;

namespace qxtest {

uint32_t GetU32(const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t value;
    memcpy(&value, bytes.data() + offset, 4);
    return value;
}
uint16_t GetU16(const std::vector<uint8_t>& bytes, size_t offset) {
    uint16_t value;
    memcpy(&value, bytes.data() + offset, 2);
    return value;
}
void PutU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
    memcpy(bytes.data() + offset, &value, 4);
}
void PutU16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value) {
    memcpy(bytes.data() + offset, &value, 2);
}

HRESULT Compound::Create(uint32_t shift, uint32_t miniShift, uint32_t cutoff, uint32_t inMemory) {
    const HRESULT created = file->Create(&bytes, shift, miniShift, cutoff, inMemory);
    return Failed(created) ? created : file->FinishOpen();
}

HRESULT Compound::Open(uint32_t inMemory) {
    const HRESULT opened = file->Open(&bytes, inMemory);
    return Failed(opened) ? opened : file->FinishOpen();
}

HRESULT Compound::Reopen(uint32_t inMemory) {
    file = std::make_unique<CompoundFile>();
    return Open(inMemory);
}

uint64_t Compound::FileOffsetOfEntry(uint32_t index) const {
    const Directory& directory = file->directory;
    const uint32_t d = directory.EntriesPerSector();
    return file->fat.SectorOffset(directory.directorySectors[index / d].sector) +
           (index % d) * DIRECTORY_ENTRY_SIZE;
}

uint32_t NewChain(ChainTable& table, uint32_t count) {
    uint32_t first = FREESECT;
    if (Failed(table.AllocateUnits(count, &first))) return FREESECT;
    return first;
}

std::vector<uint8_t> NewFileBytes(uint32_t shift, uint32_t miniShift) {
    Compound compound;
    EXPECT_EQ(compound.Create(shift, miniShift), S_OK);
    return compound.bytes.bytes;
}

namespace {
uint32_t TakeEntry(CompoundFile& file) {
    Directory& directory = file.directory;
    uint32_t index = NOSTREAM;
    if (directory.freeEntries.Pop(&index)) return index;
    const uint32_t last = directory.directorySectors.Back().sector;
    if (Failed(file.fat.AppendUnits(last, 1))) return NOSTREAM;
    const uint32_t sector = file.fat.NextUnit(last);
    if (!directory.AppendDirectorySector(sector)) return NOSTREAM;
    const uint32_t d = directory.EntriesPerSector();
    const uint32_t first = (directory.DirectorySectorCount() - 1) * d;
    for (uint32_t i = first; i < first + d; ++i) {
        DirectoryEntry& entry = directory.GetEntry(i);
        entry.leftSibling = entry.rightSibling = entry.child = NOSTREAM;
        directory.WriteEntry(i);
        if (i != first && !directory.freeEntries.Push(i)) return NOSTREAM;
    }
    return first;
}

bool StoreName(CompoundFile& file, uint32_t index, const std::u16string& name) {
    DirectoryEntry& entry = file.directory.GetEntry(index);
    const uint32_t length = static_cast<uint32_t>((name.size() + 1) * 2);
    entry.nameLength = static_cast<uint16_t>(length);
    std::vector<uint8_t> bytes(length, 0);
    for (size_t i = 0; i < name.size(); ++i) memcpy(&bytes[2 * i], &name[i], 2);
    if (length <= NAME_AREA_BYTES) {
        memcpy(entry.name, bytes.data(), length);
        return true;
    }
    memcpy(entry.name, bytes.data(), LONG_NAME_INLINE_BYTES);
    const uint32_t miniSize = file.MiniSectorSize();
    const uint32_t rest = length - LONG_NAME_INLINE_BYTES;
    const uint32_t count = (rest + miniSize - 1) / miniSize;
    const uint32_t chain = NewChain(file.miniFat, static_cast<int32_t>(count));
    if (chain == FREESECT) return false;
    entry.SetLongNameChain(chain);
    uint32_t mini = chain;
    for (uint32_t done = 0; done < rest; done += miniSize) {
        const uint32_t piece = std::min(miniSize, rest - done);
        ULONG moved = 0;
        if (Failed(file.miniFat.WriteMiniSector(mini, bytes.data() + LONG_NAME_INLINE_BYTES + done,
                                                &moved, 0, piece)) ||
            moved != piece) {
            return false;
        }
        mini = file.miniFat.NextUnit(mini);
    }
    return true;
}
}  // namespace

uint32_t AddChild(CompoundFile& file, uint32_t storage, const std::u16string& name, uint8_t type) {
    Directory& directory = file.directory;
    const uint16_t length = static_cast<uint16_t>((name.size() + 1) * 2);
    TreePath path;
    path.Push(storage);
    const uint32_t root = directory.GetEntry(storage).child;
    if (root != NOSTREAM &&
        directory.FindChildWithPath(root, name.c_str(), length, nullptr, path) != NOSTREAM) {
        return NOSTREAM;  // exists
    }
    const uint32_t index = TakeEntry(file);
    if (index == NOSTREAM) return NOSTREAM;
    DirectoryEntry& entry = directory.GetEntry(index);
    memset(&entry, 0, sizeof(entry));
    if (!StoreName(file, index, name)) return NOSTREAM;
    entry.objectType = type;
    entry.color = COLOR_RED;
    entry.leftSibling = entry.rightSibling = entry.child = NOSTREAM;
    entry.startSector = ENDOFCHAIN;
    if (!directory.WriteEntry(index)) return NOSTREAM;
    if (path.Size() == 1) {
        if (!directory.SetEntryChild(storage, index)) return NOSTREAM;
    } else {
        const uint32_t parent = path.Top();
        const DirectoryEntry& p = directory.GetEntry(parent);
        int32_t difference = static_cast<int32_t>(length) - p.nameLength;
        if (difference == 0) directory.CompareEntryName(name.c_str(), parent, nullptr, &difference);
        const bool ok = difference < 0 ? directory.SetEntrySiblings(parent, index, p.rightSibling)
                                       : directory.SetEntrySiblings(parent, p.leftSibling, index);
        if (!ok) return NOSTREAM;
    }
    directory.InsertFixup(index, path);
    return index;
}

bool RemoveChild(CompoundFile& file, uint32_t storage, const std::u16string& name) {
    Directory& directory = file.directory;
    const uint16_t length = static_cast<uint16_t>((name.size() + 1) * 2);
    TreePath path;
    path.Push(storage);
    const uint32_t root = directory.GetEntry(storage).child;
    const uint32_t found = directory.FindChildWithPath(root, name.c_str(), length, nullptr, path);
    if (found == NOSTREAM) return false;
    const uint32_t released = directory.UnlinkEntry(found, path);
    if (released == NOSTREAM) return false;
    if (directory.GetEntry(released).color == COLOR_BLACK) directory.RemoveFixup(path);
    DirectoryEntry& entry = directory.GetEntry(released);
    if (entry.nameLength > NAME_AREA_BYTES) file.miniFat.FreeUnitChain(entry.LongNameChain());
    memset(&entry, 0, sizeof(entry));
    entry.leftSibling = entry.rightSibling = entry.child = NOSTREAM;
    directory.WriteEntry(released);
    return directory.freeEntries.Push(released);
}

namespace {
std::u16string InlineName(const DirectoryEntry& entry) {
    const size_t units = entry.nameLength <= NAME_AREA_BYTES ? entry.nameLength / 2 - 1 : 30;
    return std::u16string(entry.name, units);
}
}  // namespace

std::vector<std::u16string> ChildrenInOrder(const CompoundFile& file, uint32_t storage) {
    std::vector<std::u16string> names;
    std::function<void(uint32_t)> walk = [&](uint32_t node) {
        if (node == NOSTREAM) return;
        const DirectoryEntry& entry = file.directory.GetEntry(node);
        walk(entry.leftSibling);
        names.push_back(InlineName(entry));
        walk(entry.rightSibling);
    };
    walk(file.directory.GetEntry(storage).child);
    return names;
}

std::string CheckRedBlack(const CompoundFile& file, uint32_t storage) {
    const Directory& directory = file.directory;
    std::string problem;
    std::function<int(uint32_t, bool)> blackHeight = [&](uint32_t node, bool parentRed) -> int {
        if (node == NOSTREAM) return 1;
        const DirectoryEntry& entry = directory.GetEntry(node);
        const bool red = entry.color == COLOR_RED;
        if (red && parentRed && problem.empty()) problem = "red entry with a red child";
        const int left = blackHeight(entry.leftSibling, red);
        const int right = blackHeight(entry.rightSibling, red);
        if (left != right && problem.empty()) problem = "unequal black heights";
        return left + (red ? 0 : 1);
    };
    const uint32_t root = directory.GetEntry(storage).child;
    if (root != NOSTREAM && directory.GetEntry(root).color != COLOR_BLACK) return "red root";
    blackHeight(root, false);
    if (!problem.empty()) return problem;
    // In order: by length, then by upper-cased units (names here are ASCII).
    auto upper = [](std::u16string s) {
        for (auto& c : s) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
        return s;
    };
    const auto names = ChildrenInOrder(file, storage);
    for (size_t i = 1; i < names.size(); ++i) {
        const auto& a = names[i - 1];
        const auto& b = names[i];
        // Long names are compared here by their first 30 characters only.
        const bool ordered =
            a.size() != b.size() ? a.size() < b.size() : upper(a) < upper(b) || a.size() == 30;
        if (!ordered) return "out of order";
    }
    return "";
}

}  // namespace qxtest
