/*
 * Plans a compound file's whole sector map with arithmetic first, then writes it into a sparse
 * byte store: header, directory, FAT, any DIFAT sectors, and last the marks in each stream. The
 * starts computed in the planning step feed both the directory entries and the FAT chains, so the
 * two must be changed together. Sector n lies at byte (n + 1) * sectorSize, because the header
 * takes up the first sector-sized block. Stream bytes between the marks are not written.
 */
#include "support/large_file_layout.h"

#include <string.h>

#include <algorithm>

#include "support/memory_size.h"

namespace qxtest {

namespace {

constexpr uint32_t DIFSECT = 0xFFFFFFFCu, FATSECT = 0xFFFFFFFDu, ENDOFCHAIN = 0xFFFFFFFEu,
                   FREESECT = 0xFFFFFFFFu, NOSTREAM = 0xFFFFFFFFu;
constexpr uint8_t SIGNATURE[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr uint32_t HEADER_DIFAT_SLOTS = 109;

void Put16(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}
void Put32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Fills one 128-byte directory slot, which must be zeroed beforehand: the name's terminator and
// the fields not set here are left as they are. The stored name length is in bytes and counts the
// terminator, so "Root Entry" gives 2 * (10 + 1) = 22, while an empty name gives 0.
void Entry(uint8_t* e, const std::u16string& name, uint8_t type, uint8_t color, uint32_t left,
           uint32_t right, uint32_t child, uint32_t start, uint64_t size) {
    for (size_t i = 0; i < name.size(); ++i) Put16(e + 2 * i, name[i]);
    Put16(e + 0x40, name.empty() ? 0 : static_cast<uint32_t>(2 * (name.size() + 1)));
    e[0x42] = type;
    e[0x43] = color;
    Put32(e + 0x44, left);
    Put32(e + 0x48, right);
    Put32(e + 0x4C, child);
    Put32(e + 0x74, start);
    Put32(e + 0x78, static_cast<uint32_t>(size));
    Put32(e + 0x7C, static_cast<uint32_t>(size >> 32));
}

void Write(SparseLockBytes& bytes, uint64_t offset, const void* data, size_t count) {
    bytes.WriteAt(offset, data, static_cast<qx::ULONG>(count), nullptr);
}

}  // namespace

// Each index gets its own 16 values: stream 0 has 0x41 to 0x50, stream 1 has 0x51 to 0x60. Tails
// start at 0xC1, so a mark read from the wrong stream or the wrong end does not match.
std::vector<uint8_t> LargeStreamHead(size_t index) {
    std::vector<uint8_t> mark(LARGE_STREAM_MARK);
    for (size_t i = 0; i < mark.size(); ++i) mark[i] = static_cast<uint8_t>(0x41 + index * 16 + i);
    return mark;
}

std::vector<uint8_t> LargeStreamTail(size_t index) {
    std::vector<uint8_t> mark(LARGE_STREAM_MARK);
    for (size_t i = 0; i < mark.size(); ++i) mark[i] = static_cast<uint8_t>(0xC1 + index * 16 + i);
    return mark;
}

bool LayOutLargeFile(SparseLockBytes& bytes, uint32_t sectorShift,
                     const std::vector<LargeStream>& streams, const LargeRoom& room) {
    if ((sectorShift != 9 && sectorShift != 12) || streams.empty() || streams.size() > 3)
        return false;
    const uint32_t sectorSize = 1u << sectorShift;
    const uint32_t e = sectorSize / 4;
    uint64_t data = 0;
    for (const LargeStream& s : streams) {
        // Streams under 4096 bytes would belong in the mini stream, which this layout does not
        // build. 31 characters and a terminator fill the 64-byte name field.
        if (s.size < 4096 || s.size >> 32 || s.name.empty() || s.name.size() > 31) return false;
        data += (s.size + sectorSize - 1) / sectorSize;
    }
    // FAT sectors describe themselves, the DIFAT sectors and the spare entries too.
    uint64_t fat = 1, difat = 0;
    // The FAT must also describe itself, so its size is raised until it suffices. With 512-byte
    // sectors (e = 128) and 128 data sectors, fat = 1 gives 130 sectors to describe and needs 2;
    // fat = 2 gives 131, still 2, and the loop ends.
    for (;;) {
        // Rounds up over e - 1 slots, since the last slot of a DIFAT sector links to the next one.
        // For e = 128, 110 to 236 FAT sectors take one DIFAT sector and 237 take two.
        difat = fat > HEADER_DIFAT_SLOTS ? (fat - HEADER_DIFAT_SLOTS + e - 2) / (e - 1) : 0;
        const uint64_t described = 1 + fat + difat + room.freeSectors + data + room.spareEntries;
        const uint64_t needed = (described + e - 1) / e;
        if (needed <= fat) break;
        fat = needed;
    }
    // Directory, tables, the free run, then each stream's run.
    const uint64_t firstFat = 1, firstDifat = 1 + fat;
    std::vector<uint64_t> starts;
    // Spare entries are left out here: they enlarge the FAT but have no sectors in the file. A
    // single 4096-byte stream in 512-byte sectors, with no extra room, starts at sector 2 and ends
    // the file at 10 sectors plus the header.
    uint64_t next = firstDifat + difat + room.freeSectors;
    for (const LargeStream& s : streams) {
        starts.push_back(next);
        next += (s.size + sectorSize - 1) / sectorSize;
    }
    const uint64_t sectors = next;
    // Keeps sector numbers clear of the special values at the top of the 32-bit range, and makes
    // the later casts to uint32_t lossless.
    if (sectors >= 0xFFFFFFFAu) return false;

    std::vector<uint8_t> header(sectorSize, 0);
    memcpy(header.data(), SIGNATURE, 8);
    Put16(&header[0x18], 0x3E);
    Put16(&header[0x1A], sectorShift == 9 ? 3 : 4);
    Put16(&header[0x1C], 0xFFFE);
    Put16(&header[0x1E], sectorShift);
    Put16(&header[0x20], 6);
    // The directory sector count is a version 4 field; version 3 requires zero here.
    Put32(&header[0x28], sectorShift == 9 ? 0 : 1);
    Put32(&header[0x2C], static_cast<uint32_t>(fat));
    Put32(&header[0x30], 0);
    Put32(&header[0x38], 4096);
    Put32(&header[0x3C], ENDOFCHAIN);
    Put32(&header[0x44], difat ? static_cast<uint32_t>(firstDifat) : ENDOFCHAIN);
    Put32(&header[0x48], static_cast<uint32_t>(difat));
    for (uint32_t k = 0; k < HEADER_DIFAT_SLOTS; ++k)
        Put32(&header[0x4C + 4 * k], k < fat ? static_cast<uint32_t>(firstFat + k) : FREESECT);
    Write(bytes, 0, header.data(), header.size());

    // Names of one length order as their upper-case text; the tree is one
    // black node with red children.
    std::vector<uint8_t> directory(sectorSize, 0);
    // A 512-byte sector holds four entries, the root and three streams, which is where the limit
    // of three comes from. Slots left over stay as unused entries with no links.
    for (uint32_t k = 0; k < sectorSize / 128; ++k)
        Entry(&directory[128 * k], u"", 0, 0, NOSTREAM, NOSTREAM, NOSTREAM, 0, 0);
    const size_t n = streams.size();
    // With three streams entry 2 is the top, with 1 to its left and 3 to its right. With two,
    // entry 1 is the top and 2 hangs to its right; a single stream has no siblings.
    const uint32_t top = n == 3 ? 2 : 1;
    Entry(&directory[0], u"Root Entry", 5, 1, NOSTREAM, NOSTREAM, top, ENDOFCHAIN, 0);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t index = static_cast<uint32_t>(i + 1);
        const bool isTop = index == top;
        const uint32_t left = isTop && n == 3 ? 1 : NOSTREAM;
        const uint32_t right = isTop && n >= 2 ? static_cast<uint32_t>(n) : NOSTREAM;
        Entry(&directory[128 * index], streams[i].name, 2, isTop ? 1 : 0, left, right, NOSTREAM,
              static_cast<uint32_t>(starts[i]), streams[i].size);
    }
    Write(bytes, sectorSize, directory.data(), directory.size());

    size_t entries = 0;
    // The header and directory are already in the store if this returns false.
    if (!ToMemorySize(fat * e, &entries)) return false;
    // Starting from FREESECT marks the free run and the spare entries without further work.
    std::vector<uint32_t> table(entries, FREESECT);
    // The table has an entry for every sector, and every sector number is
    // below `sectors`, which fits in 32 bits (checked above).
    const auto entry = [&table](uint64_t sector) -> uint32_t& {
        return table[static_cast<size_t>(sector)];
    };
    entry(0) = ENDOFCHAIN;
    // Each run is chained in order: a stream of 8 sectors starting at 2 gets 3, 4 and so on up to
    // 9, then ENDOFCHAIN in entry 9.
    for (size_t i = 0; i < n; ++i) {
        const uint64_t count = (streams[i].size + sectorSize - 1) / sectorSize;
        for (uint64_t k = 0; k < count; ++k)
            entry(starts[i] + k) =
                k + 1 < count ? static_cast<uint32_t>(starts[i] + k + 1) : ENDOFCHAIN;
    }
    for (uint64_t k = 0; k < fat; ++k) entry(firstFat + k) = FATSECT;
    for (uint64_t k = 0; k < difat; ++k) entry(firstDifat + k) = DIFSECT;
    // Both builds are little-endian, as the format is.
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(table.data());
    const uint64_t rawSize = uint64_t{table.size()} * 4;
    // Writes of at most 1 MiB keep each count well inside a ULONG, however large the table is.
    const uint64_t chunk = uint64_t{1} << 20;
    for (uint64_t done = 0; done < rawSize; done += chunk)
        Write(bytes, (firstFat + 1) * sectorSize + done, raw + done,
              static_cast<size_t>(std::min<uint64_t>(chunk, rawSize - done)));

    std::vector<uint8_t> difatSector(sectorSize);
    for (uint64_t d = 0; d < difat; ++d) {
        for (uint32_t slot = 0; slot + 1 < e; ++slot) {
            // The header already lists the first 109 FAT sectors, so slot 0 of the first DIFAT
            // sector continues with number 109.
            const uint64_t k = HEADER_DIFAT_SLOTS + d * (e - 1) + slot;
            Put32(&difatSector[4 * slot], k < fat ? static_cast<uint32_t>(firstFat + k) : FREESECT);
        }
        Put32(&difatSector[4 * (e - 1)],
              d + 1 < difat ? static_cast<uint32_t>(firstDifat + d + 1) : ENDOFCHAIN);
        Write(bytes, (firstDifat + d + 1) * sectorSize, difatSector.data(), difatSector.size());
    }

    for (size_t i = 0; i < n; ++i) {
        const uint64_t at = (starts[i] + 1) * sectorSize;
        const std::vector<uint8_t> head = LargeStreamHead(i), tail = LargeStreamTail(i);
        Write(bytes, at, head.data(), head.size());
        // The tail ends at the stream's exact size, not at the end of its last sector.
        Write(bytes, at + streams[i].size - tail.size(), tail.data(), tail.size());
    }
    // The file ends with its last sector.
    bytes.SetSize((sectors + 1) * sectorSize);
    return true;
}

}  // namespace qxtest
