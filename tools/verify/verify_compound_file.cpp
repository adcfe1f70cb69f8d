// The compound file verifier: reads the image with its own code (nothing of
// the engine is linked) and checks the rules numbered in the header file.
#include "verify_compound_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace qxverify {
namespace {

constexpr uint32_t MAXREGSECT = 0xFFFFFFF9u;
constexpr uint32_t DIFSECT = 0xFFFFFFFCu;
constexpr uint32_t FATSECT = 0xFFFFFFFDu;
constexpr uint32_t ENDOFCHAIN = 0xFFFFFFFEu;
constexpr uint32_t FREESECT = 0xFFFFFFFFu;
constexpr uint32_t NOSTREAM = 0xFFFFFFFFu;

constexpr uint32_t HEADER_DIFAT_SLOTS = 109;
constexpr uint32_t ENTRY_SIZE = 128;
constexpr uint32_t SHORT_NAME_BYTES = 64;
constexpr uint32_t LONG_NAME_HEAD_BYTES = 60;
constexpr uint32_t MAX_NAME_BYTES = 520;

constexpr uint8_t TYPE_FREE = 0;
constexpr uint8_t TYPE_STORAGE = 1;
constexpr uint8_t TYPE_STREAM = 2;
constexpr uint8_t TYPE_ROOT = 5;
constexpr uint8_t COLOR_RED = 0;
constexpr uint8_t COLOR_BLACK = 1;

// Header layout (byte offsets).
constexpr size_t H_CLSID = 0x08, H_MAJOR = 0x1A, H_SHIFT = 0x1E, H_MINI_SHIFT = 0x20,
                 H_RESERVED16 = 0x22, H_RESERVED32 = 0x24, H_DIR_COUNT = 0x28, H_FAT_COUNT = 0x2C,
                 H_DIR_FIRST = 0x30, H_TRANSACTION = 0x34, H_CUTOFF = 0x38, H_MINIFAT_FIRST = 0x3C,
                 H_MINIFAT_COUNT = 0x40, H_DIFAT_FIRST = 0x44, H_DIFAT_COUNT = 0x48, H_DIFAT = 0x4C;
// Directory entry layout (byte offsets within the entry).
constexpr size_t E_NAME_LENGTH = 0x40, E_TYPE = 0x42, E_COLOR = 0x43, E_LEFT = 0x44, E_RIGHT = 0x48,
                 E_CHILD = 0x4C, E_START = 0x74, E_SIZE_LOW = 0x78, E_SIZE_HIGH = 0x7C;

const uint8_t STANDARD_SIGNATURE[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
const uint8_t OWN_SIGNATURE[8] = {'T', 'Q', 'F', 'S', 0x13, 0, 0, 0};

uint16_t Load16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t Load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The units of a table that exist: the fewer of two counts. Unit numbers are
// 32-bit and end at MAXREGSECT, so no count of units goes past MAXREGSECT + 1
// (a larger table, which a hostile header can ask for, names no more units).
uint32_t UnitLimit(uint64_t count, uint64_t entries) {
    return static_cast<uint32_t>(std::min({count, entries, uint64_t{MAXREGSECT} + 1}));
}

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// Named only in a fault or a warning: most entries need no name built.
std::string Who(uint32_t index) {
    return "entry " + std::to_string(index);
}

// Upper-case mapping of the BMP, built from the project's Unicode table: the
// order of names in a tree is defined through it.
struct UpcaseRun {
    uint32_t first;
    uint32_t count;
    int32_t delta;
    uint32_t step;
};
const UpcaseRun UPCASE_RUNS[] = {
#include "platform/posix/upcase_table.inc"
};

char16_t Upcase(char16_t unit) {
    static const std::vector<char16_t> table = [] {
        std::vector<char16_t> t(0x10000);
        for (uint32_t i = 0; i < 0x10000; ++i) t[i] = static_cast<char16_t>(i);
        for (const UpcaseRun& run : UPCASE_RUNS)
            for (uint32_t k = 0; k < run.count; ++k) {
                const uint32_t from = run.first + k * run.step;
                t[from] = static_cast<char16_t>(static_cast<int32_t>(from) + run.delta);
            }
        return t;
    }();
    return table[unit];
}

// Who holds a sector or mini sector; chains are told apart by their tag.
enum class Holder : uint8_t { None, Fat, Difat, Directory, MiniFat, MiniStream, Stream, Name };
struct Owner {
    Holder holder = Holder::None;
    uint32_t entry = 0;  // for Stream and Name
};

std::string Describe(const Owner& owner) {
    switch (owner.holder) {
    case Holder::None:
        return "nothing";
    case Holder::Fat:
        return "the FAT";
    case Holder::Difat:
        return "the DIFAT";
    case Holder::Directory:
        return "the directory";
    case Holder::MiniFat:
        return "the mini FAT";
    case Holder::MiniStream:
        return "the mini stream";
    case Holder::Stream:
        return "the stream of entry " + std::to_string(owner.entry);
    case Holder::Name:
        return "the long name of entry " + std::to_string(owner.entry);
    }
    return "?";
}

bool SameOwner(const Owner& a, const Owner& b) {
    return a.holder == b.holder && a.entry == b.entry;
}

// One table (FAT or mini FAT) with the ownership of the units it describes.
struct UnitTable {
    const char* unitName;        // "sector" or "mini sector"
    std::vector<uint32_t> next;  // the table's entries
    std::vector<Owner> owners;   // one per unit the table describes
    uint32_t limit = 0;          // units that exist (inside the file / the mini stream)
};

struct Entry {
    const uint8_t* bytes;
    uint16_t nameLength() const { return Load16(bytes + E_NAME_LENGTH); }
    uint8_t type() const { return bytes[E_TYPE]; }
    uint8_t color() const { return bytes[E_COLOR]; }
    uint32_t left() const { return Load32(bytes + E_LEFT); }
    uint32_t right() const { return Load32(bytes + E_RIGHT); }
    uint32_t child() const { return Load32(bytes + E_CHILD); }
    uint32_t start() const { return Load32(bytes + E_START); }
    uint32_t sizeLow() const { return Load32(bytes + E_SIZE_LOW); }
    uint32_t sizeHigh() const { return Load32(bytes + E_SIZE_HIGH); }
};

// An image held whole in memory: every byte at hand, none copied.
class MemoryImage final : public ImageReader {
public:
    MemoryImage(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}
    const uint8_t* Bytes(uint64_t offset, size_t count) override {
        return offset <= size_ && count <= size_ - offset ? data_ + offset : nullptr;
    }

private:
    const uint8_t* data_;
    uint64_t size_;
};

}  // namespace

// Every table and list a check fills: the Verifier's own, or the one a
// caller's VerifiedTree keeps from the check before, which the check then
// works in.
struct VerifiedTree::Workspace {
    struct Named {
        size_t at, length;  // in treeNames_
        uint32_t index;
    };

    // Empty, its memory kept.
    void Clear() {
        lastSector_.clear();
        fatSectors_.clear();
        difatSectors_.clear();
        miniStreamSectors_.clear();
        sectors_.clear();
        storages_.clear();
        for (UnitTable* table : {&fat_, &miniFat_}) {
            table->next.clear();
            table->owners.clear();
            table->limit = 0;
        }
        entries_.clear();
        reached_.clear();
        linked_.clear();
        listed_.clear();
        chain_.clear();
        nameBytes_.clear();
        for (std::vector<uint32_t>* list : {&nameChain_, &order_, &pending_, &height_, &stack_})
            list->clear();
        previous_.clear();
        name_.clear();
        treeNames_.clear();
        named_.clear();
    }

    std::vector<uint8_t> lastSector_;  // PaddedLastSector's copy
    std::vector<uint32_t> fatSectors_, difatSectors_, miniStreamSectors_;
    std::vector<uint32_t> sectors_;   // a metadata chain's, while it is read
    std::vector<uint32_t> storages_;  // those whose trees are still to check
    UnitTable fat_, miniFat_;
    std::vector<Entry> entries_;
    std::vector<bool> reached_, linked_;
    std::vector<uint32_t> listed_;  // an entry's place in the tree's elements
    std::vector<uint32_t> chain_;   // the units of the stream being listed
    // Kept from one entry or tree to the next, so that a check takes memory
    // for them once, not once an entry.
    std::vector<uint8_t> nameBytes_;
    std::vector<uint32_t> nameChain_, order_, pending_, height_, stack_;
    std::u16string previous_, name_, treeNames_;
    std::vector<Named> named_;
};

namespace {

class Verifier {
public:
    Verifier(ImageReader& image, uint64_t size, const VerifyOptions& options)
        : Verifier(image, size, options, nullptr) {}
    // In the memory of the check before (kept), which it works in where it
    // stands: moving its two dozen lists in and out was a sixtieth of the
    // fuzz harnesses' time.
    Verifier(ImageReader& image, uint64_t size, const VerifyOptions& options,
             VerifiedTree::Workspace* kept)
        : image_(image), size_(size), imageSize_(size), options_(options), w_(kept ? *kept : own_) {
        w_.Clear();
    }
    Verifier(const Verifier&) = delete;
    Verifier& operator=(const Verifier&) = delete;

    // The elements reached are listed into *tree as they are checked.
    void ListInto(VerifiedTree* tree) { tree_ = tree; }

    VerifyReport Run() {
        if (CheckHeader() && CollectFatSectors() && LoadFat() && CheckMarks() &&
            WalkDirectoryChain() && WalkMiniFatChain() && WalkMiniStream() && CheckTrees() &&
            CheckNothingUnreachable()) {
            report_.ok = true;
        }
        return report_;
    }

private:
    void Warn(const std::string& text) { report_.warnings.push_back(text); }

    bool Fail(const std::string& text) {
        if (report_.ok) {
            report_.ok = false;
            report_.fault = text;
        }
        return false;
    }

    // Null, after the fault is noted, when the image cannot give the sector.
    const uint8_t* SectorBytes(uint32_t sector) {
        const uint64_t offset = (static_cast<uint64_t>(sector) + 1) * sectorSize_;
        const uint8_t* bytes = image_.Bytes(offset, sectorSize_);
        if (!bytes && offset < imageSize_ && imageSize_ - offset < sectorSize_)
            bytes = PaddedLastSector(offset);
        if (!bytes) Fail("sector " + Hex(sector) + " cannot be read");
        return bytes;
    }

    // The last sector an image ends inside, read as the peers read it: padded
    // with zeros. There is one such sector, so one copy serves every reading.
    const uint8_t* PaddedLastSector(uint64_t offset) {
        if (w_.lastSector_.empty()) {
            const size_t held = static_cast<size_t>(imageSize_ - offset);
            const uint8_t* part = image_.Bytes(offset, held);
            if (!part) return nullptr;
            w_.lastSector_.assign(part, part + held);
            w_.lastSector_.resize(sectorSize_, 0);
        }
        return w_.lastSector_.data();
    }

    // Rule 1.
    bool CheckHeader() {
        if (size_ < 512) return Fail("the image is shorter than the 512-byte header");
        data_ = image_.Bytes(0, 512);
        if (!data_) return Fail("the header cannot be read");
        if (std::memcmp(data_, OWN_SIGNATURE, 8) != 0 &&
            std::memcmp(data_, STANDARD_SIGNATURE, 8) != 0)
            return Fail("unknown signature");
        for (size_t i = 0; i < 16; ++i)
            if (data_[H_CLSID + i] != 0) return Fail("header class id is not zero");
        const uint16_t major = Load16(data_ + H_MAJOR);
        if (major != 3 && major != 4) return Fail("major version " + std::to_string(major));
        const uint16_t shift = Load16(data_ + H_SHIFT);
        const uint16_t miniShift = Load16(data_ + H_MINI_SHIFT);
        if (shift < 7 || shift > 30) return Fail("sector shift " + std::to_string(shift));
        if (miniShift > shift) return Fail("mini sector shift above the sector shift");
        if (Load16(data_ + H_RESERVED16) != 0 || Load32(data_ + H_RESERVED32) != 0)
            return Fail("reserved header field is not zero");
        if (shift == 9 && Load32(data_ + H_DIR_COUNT) != 0)
            return Fail("directory sector count is not 0 with 512-byte sectors");
        fatCount_ = Load32(data_ + H_FAT_COUNT);
        if (fatCount_ == 0) return Fail("FAT sector count is 0");
        if (Load32(data_ + H_DIFAT) > MAXREGSECT) return Fail("first DIFAT slot is a marker");
        if (Load32(data_ + H_DIR_FIRST) > MAXREGSECT)
            return Fail("first directory sector is a marker");

        sectorSize_ = uint32_t{1} << shift;
        miniSectorSize_ = uint32_t{1} << miniShift;
        major_ = major;
        if (size_ % sectorSize_ != 0) {
            // Read as the peers read it: the last sector padded with zeros.
            Warn("the image ends " + std::to_string(size_ % sectorSize_) +
                 " bytes into its last sector");
            size_ += sectorSize_ - size_ % sectorSize_;
        }
        perSector_ = sectorSize_ / 4;
        cutoff_ = Load32(data_ + H_CUTOFF);
        // Bytes past sector MAXREGSECT are no sector: the numbers end there.
        const uint64_t held = size_ / sectorSize_ >= 1 ? size_ / sectorSize_ - 1 : 0;
        fileSectors_ = static_cast<uint32_t>(std::min<uint64_t>(held, uint64_t{MAXREGSECT} + 1));
        if (fatCount_ >= fileSectors_)
            return Fail("FAT sector count " + std::to_string(fatCount_) +
                        " does not fit the image's " + std::to_string(fileSectors_) + " sectors");
        report_.sectorSize = sectorSize_;
        report_.miniSectorSize = miniSectorSize_;
        report_.miniStreamCutoff = cutoff_;
        return true;
    }

    bool InFile(uint32_t sector) const { return sector < fileSectors_; }

    // Rule 2: the FAT sectors in order, from the header's slots and the DIFAT chain.
    bool CollectFatSectors() {
        const uint32_t inHeader = std::min(fatCount_, HEADER_DIFAT_SLOTS);
        for (uint32_t k = 0; k < HEADER_DIFAT_SLOTS; ++k) {
            const uint32_t slot = Load32(data_ + H_DIFAT + 4 * k);
            if (k >= inHeader) {
                if (slot != FREESECT)
                    return Fail("unused header DIFAT slot " + std::to_string(k) + " is " +
                                Hex(slot));
                continue;
            }
            if (!AddFatSector(slot)) return false;
        }
        const uint32_t difatFirst = Load32(data_ + H_DIFAT_FIRST);
        const uint32_t difatCount = Load32(data_ + H_DIFAT_COUNT);
        if (fatCount_ <= HEADER_DIFAT_SLOTS) {
            if (difatFirst != ENDOFCHAIN || difatCount != 0)
                return Fail("a DIFAT chain is named although the header lists every FAT sector");
            return true;
        }
        uint32_t difat = difatFirst;
        uint32_t difatSeen = 0;
        while (w_.fatSectors_.size() < fatCount_) {
            if (difat > MAXREGSECT || !InFile(difat))
                return Fail("DIFAT sector " + Hex(difat) + " lies outside the image");
            for (uint32_t seen : w_.difatSectors_)
                if (seen == difat) return Fail("the DIFAT chain loops at sector " + Hex(difat));
            if (++difatSeen > difatCount)
                return Fail("the DIFAT chain is longer than the header says");
            w_.difatSectors_.push_back(difat);
            const uint8_t* bytes = SectorBytes(difat);
            if (!bytes) return false;
            for (uint32_t k = 0; k + 1 < perSector_; ++k) {
                const uint32_t slot = Load32(bytes + 4 * k);
                if (w_.fatSectors_.size() < fatCount_) {
                    if (!AddFatSector(slot)) return false;
                } else if (slot != FREESECT) {
                    return Fail("unused DIFAT slot holds " + Hex(slot));
                }
            }
            const uint32_t next = Load32(bytes + 4 * (perSector_ - 1));
            if (w_.fatSectors_.size() == fatCount_) {
                if (next != FREESECT && next != ENDOFCHAIN)
                    return Fail("the last DIFAT sector names a next one: " + Hex(next));
                break;
            }
            difat = next;
        }
        if (difatSeen != difatCount) return Fail("the DIFAT chain is shorter than the header says");
        return true;
    }

    bool AddFatSector(uint32_t sector) {
        if (sector > MAXREGSECT || !InFile(sector))
            return Fail("FAT sector " + Hex(sector) + " lies outside the image");
        w_.fatSectors_.push_back(sector);
        return true;
    }

    bool LoadFat() {
        w_.fat_.unitName = "sector";
        // Sized once: a 6 GiB file has 12.5 million entries.
        w_.fat_.next.resize(w_.fatSectors_.size() * perSector_);
        uint32_t* entry = w_.fat_.next.data();
        for (uint32_t sector : w_.fatSectors_) {
            const uint8_t* bytes = SectorBytes(sector);
            if (!bytes) return false;
            for (uint32_t k = 0; k < perSector_; ++k) *entry++ = Load32(bytes + 4 * k);
        }
        w_.fat_.limit = UnitLimit(fileSectors_, w_.fat_.next.size());
        w_.fat_.owners.assign(w_.fat_.next.size(), Owner());
        ReadStaleEndsAsFree(w_.fat_, fileSectors_, "sectors past the image's end");
        return true;
    }

    // Other writers mark units that do not exist ENDOFCHAIN instead of
    // FREESECT; one that no table entry links to holds nothing. (A chain
    // that starts there still fails where it is walked.)
    void ReadStaleEndsAsFree(UnitTable& table, uint64_t fromUnit, const char* what) {
        if (fromUnit >= table.next.size()) return;
        const size_t from = static_cast<size_t>(fromUnit);  // below the table's size, a size_t
        std::vector<bool>& linked = w_.linked_;
        linked.assign(table.next.size() - from, false);
        for (uint32_t next : table.next)
            if (next >= from && next < table.next.size()) linked[next - from] = true;
        bool stale = false;
        for (size_t unit = from; unit < table.next.size(); ++unit) {
            if (table.next[unit] != ENDOFCHAIN || linked[unit - from]) continue;
            table.next[unit] = FREESECT;
            stale = true;
        }
        if (stale) Warn(std::string("entries of ") + what + " are marked ENDOFCHAIN, not FREESECT");
    }

    // Rule 3.
    bool CheckMarks() {
        for (uint32_t sector : w_.fatSectors_)
            if (!Claim(w_.fat_, sector, Owner{Holder::Fat, 0})) return false;
        for (uint32_t sector : w_.difatSectors_)
            if (!Claim(w_.fat_, sector, Owner{Holder::Difat, 0})) return false;
        for (uint32_t s = 0; s < w_.fat_.next.size(); ++s) {
            const uint32_t value = w_.fat_.next[s];
            const Holder holder = w_.fat_.owners[s].holder;
            if (holder == Holder::Fat && value != FATSECT)
                return Fail("FAT sector " + Hex(s) + " is not marked FATSECT");
            if (holder == Holder::Difat && value != DIFSECT)
                return Fail("DIFAT sector " + Hex(s) + " is not marked DIFSECT");
            if (holder == Holder::None && (value == FATSECT || value == DIFSECT))
                return Fail("sector " + Hex(s) + " is marked as a table sector but none lists it");
            if (value == 0xFFFFFFFAu || value == 0xFFFFFFFBu)
                return Fail("sector " + Hex(s) + " holds the reserved value " + Hex(value));
        }
        return true;
    }

    bool Claim(UnitTable& table, uint32_t unit, const Owner& owner) {
        if (unit >= table.limit)
            return Fail(Describe(owner) + " names " + table.unitName + " " + Hex(unit) +
                        " outside the " + std::to_string(table.limit) + " that exist");
        Owner& current = table.owners[unit];
        if (current.holder != Holder::None) {
            if (SameOwner(current, owner))
                return Fail(Describe(owner) + " loops at " + table.unitName + " " + Hex(unit));
            return Fail(std::string(table.unitName) + " " + Hex(unit) + " belongs to both " +
                        Describe(current) + " and " + Describe(owner));
        }
        current = owner;
        return true;
    }

    // Rule 4: a chain from start; expected = 0 means "as long as it runs".
    bool WalkChain(UnitTable& table, uint32_t start, uint64_t expected, const Owner& owner,
                   std::vector<uint32_t>* units) {
        uint32_t unit = start;
        uint64_t length = 0;
        while (unit != ENDOFCHAIN) {
            if (unit > MAXREGSECT)
                return Fail(Describe(owner) + " runs into " + Hex(unit) + " after " +
                            std::to_string(length) + " " + table.unitName + "s");
            if (expected != 0 && length == expected) {
                // The rest of a stream's chain that an interrupted shrink did
                // not cut: the stream reads only its first units, the rest is
                // a leftover. Metadata chains must end where they say.
                if (options_.allowUnreferenced && owner.holder == Holder::Stream) break;
                return Fail(Describe(owner) + " is longer than its " + std::to_string(expected) +
                            " " + table.unitName + "s");
            }
            if (!Claim(table, unit, owner)) return false;
            if (units) units->push_back(unit);
            ++length;
            unit = table.next[unit];
        }
        if (expected != 0 && length != expected)
            return Fail(Describe(owner) + " has " + std::to_string(length) + " " + table.unitName +
                        "s instead of " + std::to_string(expected));
        if (expected == 0 && length == 0) return Fail(Describe(owner) + " is empty");
        return true;
    }

    bool WalkDirectoryChain() {
        std::vector<uint32_t>& sectors = w_.sectors_;
        sectors.clear();
        if (!WalkChain(w_.fat_, Load32(data_ + H_DIR_FIRST), 0, Owner{Holder::Directory, 0},
                       &sectors))
            return false;
        if (sectorSize_ != 512 && Load32(data_ + H_DIR_COUNT) != sectors.size())
            return Fail("header directory sector count " +
                        std::to_string(Load32(data_ + H_DIR_COUNT)) + " but the chain has " +
                        std::to_string(sectors.size()));
        const uint32_t perSector = sectorSize_ / ENTRY_SIZE;
        w_.entries_.reserve(sectors.size() * perSector);
        for (uint32_t sector : sectors) {
            const uint8_t* bytes = SectorBytes(sector);
            if (!bytes) return false;
            for (uint32_t k = 0; k < perSector; ++k)
                w_.entries_.push_back(Entry{bytes + k * ENTRY_SIZE});
        }
        return true;
    }

    bool WalkMiniFatChain() {
        const uint32_t first = Load32(data_ + H_MINIFAT_FIRST);
        const uint32_t count = Load32(data_ + H_MINIFAT_COUNT);
        w_.miniFat_.unitName = "mini sector";
        if (count == 0) {
            if (first != ENDOFCHAIN)
                return Fail("mini FAT count is 0 but its first sector is " + Hex(first));
            return true;
        }
        std::vector<uint32_t>& sectors = w_.sectors_;
        sectors.clear();
        if (!WalkChain(w_.fat_, first, count, Owner{Holder::MiniFat, 0}, &sectors)) return false;
        w_.miniFat_.next.reserve(sectors.size() * perSector_);
        for (uint32_t sector : sectors) {
            const uint8_t* bytes = SectorBytes(sector);
            if (!bytes) return false;
            for (uint32_t k = 0; k < perSector_; ++k)
                w_.miniFat_.next.push_back(Load32(bytes + 4 * k));
        }
        return true;
    }

    // Rule 5: the mini stream is the root's chain; its mini sectors are units
    // of the mini FAT as far as both reach.
    bool WalkMiniStream() {
        const Entry root = w_.entries_[0];
        if (root.type() != TYPE_ROOT) return Fail("entry 0 is not the root storage");
        if (root.left() != NOSTREAM || root.right() != NOSTREAM)
            return Fail("the root entry has siblings");
        const uint32_t rootSize = root.sizeLow();
        const uint64_t sectors = (uint64_t{rootSize} + sectorSize_ - 1) / sectorSize_;
        if (sectors == 0) {
            if (root.start() != ENDOFCHAIN && root.start() != FREESECT && root.start() != 0)
                return Fail("an empty mini stream starts at " + Hex(root.start()));
        } else {
            std::vector<uint32_t>& chain = w_.miniStreamSectors_;
            if (!WalkChain(w_.fat_, root.start(), 0, Owner{Holder::MiniStream, 0}, &chain))
                return false;
            if (chain.size() < sectors)
                return Fail("the mini stream has " + std::to_string(chain.size()) +
                            " sectors instead of " + std::to_string(sectors));
            if (chain.size() > sectors)
                Warn("the mini stream's chain of " + std::to_string(chain.size()) +
                     " sectors runs past the root's size of " + std::to_string(rootSize) +
                     " bytes");
        }
        const uint32_t perSector = sectorSize_ / miniSectorSize_;
        const uint64_t held =
            std::min<uint64_t>(uint64_t{rootSize} / miniSectorSize_,
                               w_.miniStreamSectors_.size() * uint64_t{perSector});
        ReadStaleEndsAsFree(w_.miniFat_, held, "mini sectors past the mini stream's size");
        uint32_t inUse = 0;
        for (uint32_t m = 0; m < w_.miniFat_.next.size(); ++m)
            if (w_.miniFat_.next[m] != FREESECT) inUse = m + 1;
        if (inUse > held)
            return Fail("mini sector " + Hex(inUse - 1) + " is in use beyond the mini stream's " +
                        std::to_string(held) + " mini sectors");
        w_.miniFat_.limit = UnitLimit(held, w_.miniFat_.next.size());
        w_.miniFat_.owners.assign(w_.miniFat_.next.size(), Owner());
        return true;
    }

    // Reads an entry's name (units without the NUL); a long name's remainder
    // comes from its mini chain, which is claimed on the way.
    bool ReadName(uint32_t index, std::u16string* name) {
        const Entry entry = w_.entries_[index];
        const uint32_t length = entry.nameLength();
        if (length < 2 || length > MAX_NAME_BYTES || length % 2 != 0)
            return Fail(Who(index) + " has the name length " + std::to_string(length));
        std::vector<uint8_t>& bytes = w_.nameBytes_;
        bytes.assign(entry.bytes, entry.bytes + std::min(length, SHORT_NAME_BYTES));
        if (length > SHORT_NAME_BYTES) {
            bytes.resize(LONG_NAME_HEAD_BYTES);
            const uint32_t rest = length - LONG_NAME_HEAD_BYTES;
            const uint32_t units = (rest + miniSectorSize_ - 1) / miniSectorSize_;
            std::vector<uint32_t>& chain = w_.nameChain_;
            chain.clear();
            if (!WalkChain(w_.miniFat_, Load32(entry.bytes + LONG_NAME_HEAD_BYTES), units,
                           Owner{Holder::Name, index}, &chain))
                return false;
            for (uint32_t k = 0; k < units; ++k) {
                const uint8_t* mini = MiniSectorBytes(chain[k]);
                if (!mini) return false;
                const uint32_t piece = std::min(miniSectorSize_, rest - k * miniSectorSize_);
                bytes.insert(bytes.end(), mini, mini + piece);
            }
        }
        name->clear();
        for (uint32_t k = 0; k + 2 < length; k += 2) {
            const char16_t unit = static_cast<char16_t>(Load16(bytes.data() + k));
            if (unit == 0) return Fail(Who(index) + " has a NUL inside its name");
            name->push_back(unit);
        }
        if (Load16(bytes.data() + length - 2) != 0)
            return Fail(Who(index) + "'s name does not end in NUL");
        return true;
    }

    const uint8_t* MiniSectorBytes(uint32_t mini) {
        const uint32_t perSector = sectorSize_ / miniSectorSize_;
        const uint8_t* bytes = SectorBytes(w_.miniStreamSectors_[mini / perSector]);
        return bytes ? bytes + (mini % perSector) * miniSectorSize_ : nullptr;
    }

    // Length first, then the upper-cased units: negative when a sorts first.
    static int CompareNames(std::u16string_view a, std::u16string_view b) {
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        for (size_t i = 0; i < a.size(); ++i) {
            const char16_t x = Upcase(a[i]), y = Upcase(b[i]);
            if (x != y) return x < y ? -1 : 1;
        }
        return 0;
    }

    // Rule 6. Storages are taken from a work list and each tree is walked
    // with explicit stacks, so no nesting depth or tree shape can exhaust
    // the verifier's own stack.
    bool CheckTrees() {
        w_.reached_.assign(w_.entries_.size(), false);
        w_.reached_[0] = true;
        if (tree_) {
            tree_->elements.assign(1, VerifiedElement());
            tree_->elements[0].storage = true;
            tree_->names.clear();
            tree_->pieces.clear();
            w_.listed_.assign(w_.entries_.size(), 0);
        }
        std::vector<uint32_t>& storages = w_.storages_;
        storages.assign(1, 0);
        while (!storages.empty()) {
            const uint32_t storage = storages.back();
            storages.pop_back();
            if (!CheckTree(storage, &storages)) return false;
        }
        return true;
    }

    bool CheckLink(uint32_t from, uint32_t to) {
        if (to == NOSTREAM) return true;
        if (to == 0) return Fail(Who(from) + " links to the root entry");
        if (to >= w_.entries_.size())
            return Fail(Who(from) + " links to entry " + std::to_string(to) + " beyond the " +
                        std::to_string(w_.entries_.size()) + " entries");
        if (w_.reached_[to])
            return Fail(Who(from) + " links to entry " + std::to_string(to) + ", reached twice");
        w_.reached_[to] = true;
        return true;
    }

    using Named = VerifiedTree::Workspace::Named;

    struct Node {
        uint32_t index;
        uint32_t blackHeight;
    };

    bool CheckTree(uint32_t storage, std::vector<uint32_t>* storages) {
        const uint32_t root = w_.entries_[storage].child();
        if (!CheckLink(storage, root)) return false;
        if (root == NOSTREAM) return true;
        // Each tree's entries are listed together, when its storage is taken.
        const size_t first = tree_ ? tree_->elements.size() : 0;
        if (options_.requireRedBlack && w_.entries_[root].color() != COLOR_BLACK)
            return Fail("the tree of entry " + std::to_string(storage) + " has a red root");
        // Pre-order collection; every node is linked exactly once (CheckLink).
        std::vector<uint32_t>& order = w_.order_;
        std::vector<uint32_t>& pending = w_.pending_;
        order.clear();
        pending.assign(1, root);
        while (!pending.empty()) {
            const uint32_t index = pending.back();
            pending.pop_back();
            order.push_back(index);
            if (!CheckEntry(index, storages)) return false;
            const Entry entry = w_.entries_[index];
            for (uint32_t link : {entry.left(), entry.right()}) {
                if (!CheckLink(index, link)) return false;
                if (link != NOSTREAM) pending.push_back(link);
            }
        }
        if (tree_) {
            VerifiedElement& listed = tree_->elements[w_.listed_[storage]];
            listed.first = first;
            listed.count = tree_->elements.size() - first;
        }
        return (!options_.requireRedBlack || CheckRedBlack(order)) && CheckOrder(root);
    }

    // An element of a tree, its name given when the tree's order is walked.
    void List(uint32_t index, bool storage) {
        w_.listed_[index] = static_cast<uint32_t>(tree_->elements.size());
        tree_->elements.emplace_back();
        tree_->elements.back().storage = storage;
    }

    // Where a stream's bytes lie, its chain walked (and so checked) before:
    // a piece for each run of units one after another in the image, which
    // most chains are, and not a byte copied.
    bool ListContent(uint32_t index, bool mini, uint32_t size) {
        VerifiedElement& listed = tree_->elements[w_.listed_[index]];
        std::vector<VerifiedPiece>& pieces = tree_->pieces;
        listed.firstPiece = pieces.size();
        listed.size = size;
        const uint32_t unitSize = mini ? miniSectorSize_ : sectorSize_;
        uint32_t left = size;
        for (uint32_t unit : w_.chain_) {
            const uint8_t* bytes = mini ? MiniSectorBytes(unit) : SectorBytes(unit);
            if (!bytes) return false;
            const uint32_t piece = std::min(unitSize, left);
            if (pieces.size() > listed.firstPiece &&
                pieces.back().bytes + pieces.back().size == bytes)
                pieces.back().size += piece;
            else
                pieces.push_back(VerifiedPiece{bytes, piece});
            left -= piece;
        }
        listed.pieces = pieces.size() - listed.firstPiece;
        return true;
    }

    bool CheckEntry(uint32_t index, std::vector<uint32_t>* storages) {
        const Entry entry = w_.entries_[index];
        if (entry.color() != COLOR_RED && entry.color() != COLOR_BLACK)
            return Fail(Who(index) + " has the color " + std::to_string(entry.color()));
        if (tree_) List(index, entry.type() == TYPE_STORAGE);
        if (entry.type() == TYPE_STORAGE) {
            ++report_.storages;
            storages->push_back(index);
            return true;
        }
        if (entry.type() != TYPE_STREAM)
            return Fail(Who(index) + " in a tree has the type " + std::to_string(entry.type()));
        ++report_.streams;
        if (entry.child() != NOSTREAM) return Fail(Who(index) + " is a stream with a child");
        if (entry.sizeHigh() != 0) {
            const uint64_t recorded = uint64_t{entry.sizeHigh()} << 32 | entry.sizeLow();
            if (major_ == 4)
                return Fail(Who(index) + " records a size of " + std::to_string(recorded) +
                            " bytes, 4 GiB or more");
            Warn(Who(index) + " has a size high word of " + Hex(entry.sizeHigh()) +
                 ", ignored in a version 3 file");
        }
        const uint32_t size = entry.sizeLow();
        report_.streamBytes += size;
        if (size == 0) {
            if (entry.start() != ENDOFCHAIN)
                Warn(Who(index) + " is empty but names the start sector " + Hex(entry.start()));
            return true;
        }
        const Owner owner{Holder::Stream, index};
        const bool mini = size < cutoff_;
        const uint32_t unitSize = mini ? miniSectorSize_ : sectorSize_;
        std::vector<uint32_t>* units = tree_ ? &w_.chain_ : nullptr;
        w_.chain_.clear();
        if (!WalkChain(mini ? w_.miniFat_ : w_.fat_, entry.start(),
                       (uint64_t{size} + unitSize - 1) / unitSize, owner, units))
            return false;
        return !tree_ || ListContent(index, mini, size);
    }

    // Reverse pre-order visits children before their parent.
    bool CheckRedBlack(const std::vector<uint32_t>& order) {
        // Each node's height is written before its parent reads it, so what
        // an earlier tree left needs no clearing.
        std::vector<uint32_t>& height = w_.height_;
        if (height.size() < w_.entries_.size()) height.resize(w_.entries_.size());
        auto heightOf = [&](uint32_t index) { return index == NOSTREAM ? 1u : height[index]; };
        auto isRed = [&](uint32_t index) {
            return index != NOSTREAM && w_.entries_[index].color() == COLOR_RED;
        };
        for (size_t i = order.size(); i-- > 0;) {
            const uint32_t index = order[i];
            const Entry entry = w_.entries_[index];
            if (entry.color() == COLOR_RED && (isRed(entry.left()) || isRed(entry.right())))
                return Fail("red " + Who(index) + " has a red child");
            if (heightOf(entry.left()) != heightOf(entry.right()))
                return Fail(Who(index) + " has subtrees of black heights " +
                            std::to_string(heightOf(entry.left())) + " and " +
                            std::to_string(heightOf(entry.right())));
            height[index] = heightOf(entry.left()) + (entry.color() == COLOR_BLACK ? 1 : 0);
        }
        return true;
    }

    bool CheckOrder(uint32_t root) {
        std::vector<uint32_t>& stack = w_.stack_;
        stack.clear();
        uint32_t current = root;
        bool havePrevious = false;
        std::u16string &previous = w_.previous_, &name = w_.name_;
        uint32_t previousIndex = 0;
        bool disorderNoted = false;
        // Every name of the tree, one after another in names, for the check
        // of a tree out of order.
        std::u16string& names = w_.treeNames_;
        std::vector<Named>& named = w_.named_;
        names.clear();
        named.clear();
        while (current != NOSTREAM || !stack.empty()) {
            while (current != NOSTREAM) {
                stack.push_back(current);
                current = w_.entries_[current].left();
            }
            current = stack.back();
            stack.pop_back();
            if (!ReadName(current, &name)) return false;
            if (tree_) {
                VerifiedElement& listed = tree_->elements[w_.listed_[current]];
                listed.nameAt = tree_->names.size();
                listed.nameLength = name.size();
                tree_->names += name;
            }
            const int order = havePrevious ? CompareNames(previous, name) : -1;
            if (order == 0) return FailSameName(current, previousIndex);
            if (order > 0) {
                const std::string text = "entry " + std::to_string(current) +
                                         " is out of name order after entry " +
                                         std::to_string(previousIndex);
                if (options_.requireNameOrder) return Fail(text);
                // One warning a tree; the walk goes on to read every name.
                if (!disorderNoted) Warn(text);
                disorderNoted = true;
            }
            named.push_back(Named{names.size(), name.size(), current});
            names += name;
            previous.swap(name);
            previousIndex = current;
            havePrevious = true;
            current = w_.entries_[current].right();
        }
        if (!disorderNoted) return true;
        // Out of order, equal names need not be neighbours in the walk; a
        // storage holding one name twice is damaged whatever the order, as a
        // lookup by name reaches only one of them.
        const std::u16string_view all(names);
        auto nameOf = [&](const Named& n) { return all.substr(n.at, n.length); };
        std::stable_sort(named.begin(), named.end(), [&](const Named& a, const Named& b) {
            return CompareNames(nameOf(a), nameOf(b)) < 0;
        });
        for (size_t k = 1; k < named.size(); ++k)
            if (CompareNames(nameOf(named[k - 1]), nameOf(named[k])) == 0)
                return FailSameName(named[k].index, named[k - 1].index);
        return true;
    }

    bool FailSameName(uint32_t index, uint32_t other) {
        return Fail("entry " + std::to_string(index) + " has the name of entry " +
                    std::to_string(other) + " in the same storage (letter case ignored)");
    }

    // Rule 7.
    bool CheckNothingUnreachable() {
        if (options_.allowUnreferenced) return true;
        for (uint32_t s = 0; s < w_.fat_.next.size(); ++s)
            if (w_.fat_.next[s] != FREESECT && w_.fat_.owners[s].holder == Holder::None)
                return Fail("sector " + Hex(s) + " is in use but belongs to no chain");
        for (uint32_t m = 0; m < w_.miniFat_.next.size(); ++m)
            if (w_.miniFat_.next[m] != FREESECT && w_.miniFat_.owners[m].holder == Holder::None)
                return Fail("mini sector " + Hex(m) + " is in use but belongs to no chain");
        for (uint32_t i = 1; i < w_.entries_.size(); ++i)
            if (!w_.reached_[i] && w_.entries_[i].type() != TYPE_FREE)
                return Fail("entry " + std::to_string(i) + " of type " +
                            std::to_string(w_.entries_[i].type()) + " is in no tree");
        return true;
    }

    ImageReader& image_;
    uint64_t size_;                  // the image's, its last sector counted whole
    uint64_t imageSize_;             // the bytes the image holds
    const uint8_t* data_ = nullptr;  // the header's 512 bytes
    uint16_t major_ = 0;
    VerifyOptions options_;
    VerifyReport report_;

    uint32_t sectorSize_ = 0, miniSectorSize_ = 0, perSector_ = 0, cutoff_ = 0;
    uint32_t fatCount_ = 0, fileSectors_ = 0;

    VerifiedTree* tree_ = nullptr;  // when the caller asks for the elements reached
    VerifiedTree::Workspace own_;   // when the caller keeps none
    VerifiedTree::Workspace& w_;    // the tables and lists this check fills
};

}  // namespace

VerifyReport VerifyCompoundFile(const uint8_t* data, size_t size, const VerifyOptions& options) {
    return VerifyCompoundFile(data, size, options, nullptr);
}

VerifyReport VerifyCompoundFile(const uint8_t* data, size_t size, const VerifyOptions& options,
                                VerifiedTree* tree) {
    if (data == nullptr) {
        VerifyReport report;
        report.ok = false;
        report.fault = "no image";
        return report;
    }
    MemoryImage image(data, size);
    if (!tree) return Verifier(image, size, options).Run();
    if (!tree->workspace) tree->workspace = std::make_shared<VerifiedTree::Workspace>();
    Verifier verifier(image, size, options, tree->workspace.get());
    verifier.ListInto(tree);
    return verifier.Run();
}

bool VerifiedTree::SameContent(const VerifiedElement& stream, const uint8_t* bytes) const {
    for (size_t k = stream.firstPiece; k < stream.firstPiece + stream.pieces; ++k) {
        const VerifiedPiece& piece = pieces[k];
        if (std::memcmp(piece.bytes, bytes, piece.size) != 0) return false;
        bytes += piece.size;
    }
    return true;
}

void VerifiedTree::CopyContent(const VerifiedElement& stream, std::vector<uint8_t>* into) const {
    into->clear();
    into->reserve(stream.size);
    for (size_t k = stream.firstPiece; k < stream.firstPiece + stream.pieces; ++k)
        into->insert(into->end(), pieces[k].bytes, pieces[k].bytes + pieces[k].size);
}

VerifyReport VerifyCompoundFile(ImageReader& image, uint64_t size, const VerifyOptions& options) {
    return Verifier(image, size, options).Run();
}

bool HasOwnSignature(const uint8_t* data, size_t size) {
    return data && size >= sizeof OWN_SIGNATURE &&
           std::memcmp(data, OWN_SIGNATURE, sizeof OWN_SIGNATURE) == 0;
}

VerifyOptions OptionsForFile(const uint8_t* data, size_t size) {
    VerifyOptions options;
    options.requireRedBlack = HasOwnSignature(data, size);
    options.requireNameOrder = options.requireRedBlack;
    return options;
}

}  // namespace qxverify
