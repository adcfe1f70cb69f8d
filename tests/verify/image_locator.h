// Finds places inside a small, well-formed compound file image (header DIFAT
// only) so that a test can damage exactly one structure.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qxtest {

// Turns sector numbers and entry names of a compound file image into byte offsets, so that a test
// can overwrite one field in place. The constructor lists the offsets of the FAT entries, then
// follows the directory chain through them; both lists describe the image as it was at that
// moment. Reads and writes go to the caller's vector, which must outlive the object. Offsets,
// unlike pointers, stay usable when that vector grows.
class ImageLocator {
public:
    explicit ImageLocator(std::vector<uint8_t>& image) : image_(image) {
        sectorSize_ = 1u << Get16(0x1E);
        const uint32_t perSector = sectorSize_ / 4;
        for (uint32_t k = 0; k < Get32(0x2C) && k < 109; ++k)
            for (uint32_t e = 0; e < perSector; ++e)
                fatOffsets_.push_back(SectorOffset(Get32(0x4C + 4 * k)) + 4 * e);
        // Needs the finished FAT list, as each step looks up the next sector in it. Values from
        // 0xFFFFFFFA up are marks, not sectors, and end the walk.
        for (uint32_t s = Get32(0x30); s < 0xFFFFFFFA; s = Get32(FatOffset(s)))
            for (uint32_t e = 0; e < sectorSize_ / 128; ++e)
                entryOffsets_.push_back(SectorOffset(s) + 128 * e);
    }

    uint32_t sectorSize() const { return sectorSize_; }
    // The header takes the place of one sector: with 512-byte sectors, sector 0 starts at 512 and
    // sector 3 at 2048.
    size_t SectorOffset(uint32_t sector) const { return (size_t{sector} + 1) * sectorSize_; }
    size_t FatOffset(uint32_t sector) const { return fatOffsets_.at(sector); }
    size_t EntryOffset(uint32_t index) const { return entryOffsets_.at(index); }
    uint32_t EntryCount() const { return static_cast<uint32_t>(entryOffsets_.size()); }

    // The index of the entry with this ASCII name, or 0xFFFFFFFF.
    uint32_t FindEntry(const std::string& name) const {
        for (uint32_t i = 0; i < EntryCount(); ++i) {
            const size_t at = EntryOffset(i);
            // The stored length counts bytes and includes the NUL, so "at" has 6.
            if (Get16(at + 0x40) != (name.size() + 1) * 2) continue;
            bool same = true;
            for (size_t k = 0; k < name.size(); ++k)
                same = same && Get16(at + 2 * k) == static_cast<uint8_t>(name[k]);
            if (same) return i;
        }
        return 0xFFFFFFFFu;
    }
    // An unknown name gives index 0xFFFFFFFF, on which at() throws, so no other entry is changed
    // by mistake.
    size_t Field(const std::string& name, size_t offset) const {
        return EntryOffset(FindEntry(name)) + offset;
    }

    uint16_t Get16(size_t at) const {
        return static_cast<uint16_t>(image_[at] | image_[at + 1] << 8);
    }
    uint32_t Get32(size_t at) const {
        uint32_t v;
        std::memcpy(&v, &image_[at], 4);
        return v;
    }
    void Put32(size_t at, uint32_t value) { std::memcpy(&image_[at], &value, 4); }

private:
    std::vector<uint8_t>& image_;
    uint32_t sectorSize_;
    std::vector<size_t> fatOffsets_;
    std::vector<size_t> entryOffsets_;
};

// Directory entry field offsets.
constexpr size_t ENTRY_NAME_LENGTH = 0x40, ENTRY_TYPE = 0x42, ENTRY_COLOR = 0x43, ENTRY_LEFT = 0x44,
                 ENTRY_RIGHT = 0x48, ENTRY_CHILD = 0x4C, ENTRY_START = 0x74, ENTRY_SIZE = 0x78;

}  // namespace qxtest
