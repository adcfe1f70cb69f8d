/*
 * Drives the compound file engine for the tests: it creates or opens a file over an array of
 * bytes, changes its trees, and checks them afterwards. Creating and opening both end with
 * FinishOpen, and reopening puts a new engine on the same bytes, so that damage written into them
 * is read afresh. Children are added and removed through ElementOperations with no entry reported
 * open, while the tree checks only read the directory.
 */
#include "compound_fixture.h"

#include <string.h>

#include <functional>

using namespace qx;

namespace qxtest {

// memcpy allows an unaligned offset and takes the bytes in the host's order, so the images read as
// little-endian on a little-endian host. The four bytes must lie inside the array; nothing here
// checks it.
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
    // The byte array stays as it is; only the engine is replaced, so nothing the old one held in
    // memory carries over.
    file = std::make_unique<CompoundFile>();
    return Open(inMemory);
}

uint64_t Compound::FileOffsetOfEntry(uint32_t index) const {
    const Directory& directory = file->directory;
    // The directory's sectors need not be adjacent, so the entry's sector is looked up first. With
    // four entries to a sector, entry 6 is the third one in the directory's second sector.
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
    // EXPECT_EQ, since ASSERT_EQ works only in functions returning void; after a failure the bytes
    // are still returned.
    EXPECT_EQ(compound.Create(shift, miniShift), S_OK);
    return compound.bytes.bytes;
}

namespace {
struct NoneOpen : OpenEntries {
    bool IsOpen(uint32_t) const override { return false; }
};
}  // namespace

const OpenEntries& NothingOpen() {
    // A static object, so the reference stays valid after the call returns.
    static const NoneOpen none;
    return none;
}

bool ToEntryName(const std::u16string& name, EntryName* entryName) {
    // Must come before the copy, which trusts the length.
    if (name.size() > MAX_NAME_CHARACTERS) return false;
    // The terminating NUL is copied too but not counted in `length`: "ab" copies three units and
    // has length 2.
    memcpy(entryName->text, name.c_str(), (name.size() + 1) * sizeof(char16_t));
    entryName->length = static_cast<uint32_t>(name.size());
    return true;
}

uint32_t AddChild(CompoundFile& file, uint32_t storage, const std::u16string& name, uint8_t type) {
    ElementOperations elements(file, NothingOpen());
    EntryName entryName;
    uint32_t entry = NOSTREAM;
    if (!ToEntryName(name, &entryName) ||
        Failed(elements.CreateChild(storage, entryName, type, &entry)))
        return NOSTREAM;
    return entry;
}

bool RemoveChild(CompoundFile& file, uint32_t storage, const std::u16string& name) {
    ElementOperations elements(file, NothingOpen());
    EntryName entryName;
    // A name that is too long ends here, before any deletion is tried.
    return ToEntryName(name, &entryName) && Succeeded(elements.DeleteChild(storage, entryName));
}

namespace {
std::u16string InlineName(const DirectoryEntry& entry) {
    // nameLength counts bytes including the NUL, so a two-character name has 6 and gives 6 / 2 - 1
    // = 2 units. A length beyond the name area marks a long name, of which only the first 30 units
    // are taken.
    const size_t units = entry.nameLength <= NAME_AREA_BYTES ? entry.nameLength / 2 - 1 : 30;
    return std::u16string(entry.name, units);
}
}  // namespace

std::vector<std::u16string> ChildrenInOrder(const CompoundFile& file, uint32_t storage) {
    std::vector<std::u16string> names;
    // A std::function, so that the lambda can call itself. The walk ends only at NOSTREAM, so the
    // sibling links must not form a loop.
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
    // Returns the black entries on a path down from `node`, counting the missing child at its end
    // as one. A black root with two red leaves gets 1 from each side and returns 2. The walk goes
    // on after a fault, but only the first problem found is kept.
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
    // An empty tree has no root to test and passes every check.
    if (root != NOSTREAM && directory.GetEntry(root).color != COLOR_BLACK) return "red root";
    blackHeight(root, false);
    if (!problem.empty()) return problem;
    // In order: by length, then by upper-cased units (names here are ASCII).
    auto upper = [](std::u16string s) {
        for (auto& c : s) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
        return s;
    };
    const auto names = ChildrenInOrder(file, storage);
    // Comparing neighbours is enough to prove the whole order. Length decides first, so "b" comes
    // before "aa". For shorter names the comparison is strict, so "a" next to "A" is reported too.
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
