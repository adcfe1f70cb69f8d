#include "tools/qx/reserved_tables.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "tools/qx/failure.h"
#include "tools/qx/header_facts.h"
#include "tools/qx/little_endian.h"

namespace qxtool {

namespace {

constexpr uint32_t FREESECT = 0xFFFFFFFF;
constexpr uint32_t ENDOFCHAIN = 0xFFFFFFFE;
constexpr uint32_t FATSECT = 0xFFFFFFFD;
constexpr uint32_t DIFSECT = 0xFFFFFFFC;
constexpr uint32_t HEADER_DIFAT_SLOTS = 109;
// The highest number a sector can have; the markers follow.
constexpr uint64_t MAXREGSECT = 0xFFFFFFFA;
constexpr uint32_t AT_HEADER_DIFAT = 76;
// Table sectors written per call: 64 KiB at 512 bytes a sector.
constexpr uint32_t SECTORS_PER_WRITE = 128;

constexpr char WHAT[] = "lay out the new file's tables";

// Sector numbers of the new layout: the table sectors first, then the DIFAT
// sectors that list those beyond the header's 109, then the directory.
struct Layout {
    uint32_t fatSectors = 1;
    uint32_t difatSectors = 0;
    uint32_t DirectorySector() const { return fatSectors + difatSectors; }
};

uint32_t DifatSectorsFor(uint32_t fatSectors, uint32_t perSector) {
    if (fatSectors <= HEADER_DIFAT_SLOTS) return 0;
    // Each DIFAT sector lists perSector - 1 table sectors; its last slot
    // names the next DIFAT sector.
    return (fatSectors - HEADER_DIFAT_SLOTS + perSector - 2) / (perSector - 1);
}

// The fewest table sectors that describe themselves, the DIFAT, the
// directory and `dataSectors`: the file will need at least that many, so
// none of them ends up describing only sectors past the file's end.
Layout LayoutFor(uint64_t dataSectors, uint32_t perSector) {
    // Without the DIFAT, each table sector holds the entries of perSector - 1
    // others and its own; the DIFAT's few sectors add a few more at most.
    Layout layout;
    layout.fatSectors = static_cast<uint32_t>((dataSectors + 1 + perSector - 2) / (perSector - 1));
    layout.difatSectors = DifatSectorsFor(layout.fatSectors, perSector);
    while (uint64_t{layout.fatSectors} * perSector < layout.DirectorySector() + 1 + dataSectors) {
        ++layout.fatSectors;
        layout.difatSectors = DifatSectorsFor(layout.fatSectors, perSector);
    }
    return layout;
}

// A tree past what sector numbers reach fails in the library's growth, as
// it would without the layout.
uint64_t DataSectors(uint64_t dataBytes, uint32_t shift) {
    return std::min(dataBytes >> shift, MAXREGSECT);
}

uint32_t FatEntry(uint64_t sector, const Layout& layout) {
    if (sector < layout.fatSectors) return FATSECT;
    if (sector < layout.DirectorySector()) return DIFSECT;
    return sector == layout.DirectorySector() ? ENDOFCHAIN : FREESECT;
}

// The table sector at `index` lies at sector `index`; slots past the table
// hold FREESECT.
uint32_t TableSectorAt(uint64_t index, const Layout& layout) {
    return index < layout.fatSectors ? static_cast<uint32_t>(index) : FREESECT;
}

uint64_t SectorOffset(uint64_t sector, uint32_t shift) {
    return (sector + 1) << shift;  // behind the header's slot
}

void WriteTable(qx::ILockBytes* bytes, const Layout& layout, uint32_t shift) {
    const uint32_t perSector = (1u << shift) / 4;
    std::vector<uint8_t> buffer(size_t{SECTORS_PER_WRITE} << shift);
    for (uint32_t first = 0; first < layout.fatSectors; first += SECTORS_PER_WRITE) {
        const uint32_t count = std::min(SECTORS_PER_WRITE, layout.fatSectors - first);
        const uint64_t firstEntry = uint64_t{first} * perSector;
        for (uint64_t k = 0; k < uint64_t{count} * perSector; ++k)
            Store32(buffer.data() + 4 * k, FatEntry(firstEntry + k, layout));
        WriteExactly(bytes, SectorOffset(first, shift), buffer.data(), count << shift, WHAT);
    }
}

void WriteDifat(qx::ILockBytes* bytes, const Layout& layout, uint32_t shift) {
    const uint32_t perSector = (1u << shift) / 4;
    std::vector<uint8_t> sector(size_t{1} << shift);
    for (uint32_t j = 0; j < layout.difatSectors; ++j) {
        const uint64_t firstIndex = HEADER_DIFAT_SLOTS + uint64_t{j} * (perSector - 1);
        for (uint32_t k = 0; k + 1 < perSector; ++k)
            Store32(sector.data() + 4 * k, TableSectorAt(firstIndex + k, layout));
        const bool last = j + 1 == layout.difatSectors;
        Store32(sector.data() + 4 * (perSector - 1), last ? ENDOFCHAIN : layout.fatSectors + j + 1);
        WriteExactly(bytes, SectorOffset(layout.fatSectors + j, shift), sector.data(), 1u << shift,
                     WHAT);
    }
}

bool JustCreated(const uint8_t* header) {
    return std::memcmp(header + AT_SIGNATURE, OWN_SIGNATURE, sizeof OWN_SIGNATURE) == 0 &&
           Load32(header + AT_FAT_SECTORS) == 1 && Load32(header + AT_HEADER_DIFAT) == 0 &&
           Load32(header + AT_FIRST_DIRECTORY_SECTOR) == 1 &&
           Load32(header + AT_FIRST_DIFAT_SECTOR) == ENDOFCHAIN &&
           Load32(header + AT_DIFAT_SECTORS) == 0;
}

}  // namespace

bool NeedsTableLayout(uint64_t dataBytes, uint32_t sectorShift) {
    return LayoutFor(DataSectors(dataBytes, sectorShift), (1u << sectorShift) / 4).fatSectors > 1;
}

void ReserveTables(qx::ILockBytes* bytes, uint64_t dataBytes) {
    uint8_t header[HEADER_SIZE];
    ReadExactly(bytes, 0, header, HEADER_SIZE, WHAT);
    const uint16_t shift = Load16(header + AT_SECTOR_SHIFT);
    if (!JustCreated(header) || (shift != 9 && shift != 12))
        throw Failure(std::string(WHAT) + ": not a file the library has just created",
                      qx::E_UNEXPECTED);
    const Layout layout = LayoutFor(DataSectors(dataBytes, shift), (1u << shift) / 4);

    std::vector<uint8_t> directory(size_t{1} << shift);
    ReadExactly(bytes, SectorOffset(1, shift), directory.data(), 1u << shift, WHAT);
    // The file ends with the directory, as the library sizes it: one slot
    // past the last sector in use.
    Check(bytes->SetSize(SectorOffset(layout.DirectorySector() + 1, shift)), WHAT);
    WriteExactly(bytes, SectorOffset(layout.DirectorySector(), shift), directory.data(),
                 1u << shift, WHAT);
    WriteDifat(bytes, layout, shift);
    WriteTable(bytes, layout, shift);

    // The header last, as the library orders its own changes.
    Store32(header + AT_FAT_SECTORS, layout.fatSectors);
    Store32(header + AT_FIRST_DIRECTORY_SECTOR, layout.DirectorySector());
    Store32(header + AT_FIRST_DIFAT_SECTOR, layout.difatSectors ? layout.fatSectors : ENDOFCHAIN);
    Store32(header + AT_DIFAT_SECTORS, layout.difatSectors);
    for (uint32_t k = 0; k < HEADER_DIFAT_SLOTS; ++k)
        Store32(header + AT_HEADER_DIFAT + 4 * k, TableSectorAt(k, layout));
    WriteExactly(bytes, 0, header, HEADER_SIZE, WHAT);
}

}  // namespace qxtool
