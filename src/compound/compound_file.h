// CompoundFile: the engine of one compound file. It holds the byte array the
// file lives in, the header, the allocation table, the mini allocation table
// with the mini stream's map, and the directory, all in memory while the file
// is open. Open loads an existing file, Create lays out a new one; FinishOpen
// then checks the table marks and builds the free lists. The engine reads and
// writes nothing but its ILockBytes, and only through the four calls below.
#pragma once

#include "compound/compound_header.h"
#include "compound/directory.h"
#include "compound/fat.h"
#include "compound/mini_fat.h"
#include "qx/interface_ref.h"
#include "qx/lockbytes.h"

namespace qx {

class CompoundFile {
public:
    CompoundFile();
    ~CompoundFile();
    CompoundFile(const CompoundFile&) = delete;
    CompoundFile& operator=(const CompoundFile&) = delete;

    // Header, FAT through the DIFAT, directory, mini stream, in that order.
    // Writes nothing. The caller runs FinishOpen after a success.
    HRESULT Open(IUnknown* byteArray, uint32_t inMemoryMetadata);
    // A new, empty file: header, FAT sector 0, directory sector 1 with the
    // root. Sector shifts 9 to 30 and mini sector shifts 1 to the sector
    // shift; others give E_INVALIDARG before anything is touched.
    HRESULT Create(IUnknown* byteArray, uint32_t sectorShift, uint32_t miniSectorShift,
                   uint32_t miniStreamCutoff, uint32_t inMemoryMetadata);
    // Table marks, then the free sector, mini sector and entry lists; S_OK at
    // once when it has run for the current file.
    HRESULT FinishOpen();

    HRESULT ReadHeader();
    HRESULT InitHeader(uint32_t sectorShift, uint32_t miniSectorShift, uint32_t miniStreamCutoff);
    HRESULT WriteHeader();

    // The byte array, as the engine reaches it. Transfers that would end past
    // the last sector the format can number are E_INVALIDARG; a file opened
    // read-only refuses writes and size changes with E_ACCESSDENIED.
    HRESULT ReadAt(uint64_t offset, void* buffer, ULONG count, ULONG* done);
    HRESULT WriteAt(uint64_t offset, const void* buffer, ULONG count, ULONG* done);
    HRESULT SetSize(uint64_t size);
    HRESULT StatSize(uint64_t* size);
    // The same transfers, a shortfall turned into E_UNEXPECTED.
    HRESULT ReadExactly(uint64_t offset, void* buffer, ULONG count);
    HRESULT WriteExactly(uint64_t offset, const void* buffer, ULONG count);

    uint32_t SectorShift() const { return header.sectorShift; }
    uint32_t SectorSize() const { return 1u << header.sectorShift; }
    uint32_t MiniSectorShift() const { return header.miniSectorShift; }
    uint32_t MiniSectorSize() const { return 1u << header.miniSectorShift; }
    // E: 32-bit table entries per sector.
    uint32_t TableEntriesPerSector() const { return SectorSize() / 4; }
    uint32_t MiniStreamCutoff() const { return header.miniStreamCutoff; }
    bool KeepsMetadataInMemory() const { return inMemoryMetadata != 0; }
    // The size a stream's entry records: version 3 files leave the high word
    // to be ignored (older writers left garbage there), version 4 files mean it.
    uint64_t StreamSize(const DirectoryEntry& entry) const {
        return header.majorVersion == 4 ? uint64_t{entry.sizeHigh} << 32 | entry.sizeLow
                                        : entry.sizeLow;
    }

    // Other writers leave shapes that every reader reads as meant but that
    // are not standard: table entries marked ENDOFCHAIN for units that do not
    // exist (read as FREESECT), a mini stream chain running on past the
    // root's size (mapped whole), empty streams naming a start sector (read
    // as having no chain), a last sector not padded (read zero-filled).
    // Before the first change the file is written standard again, so that
    // nothing this library writes builds on them. Idempotent; S_OK once done.
    HRESULT RepairLayout();
    // The mini FAT's part of it while loading (the root's size is known).
    HRESULT ReadStaleMiniEnds();

    // The file carries the format's standard signature, not this library's:
    // it stays readable by every other reader (no long names).
    bool HasStandardSignature() const;

    InterfaceRef<ILockBytes> lockBytes;
    CompoundHeader header;
    AllocationTable fat;
    MiniAllocationTable miniFat;
    Directory directory;
    uint32_t inMemoryMetadata = 0;
    bool finished = false;
    // Set for files with units smaller than this library writes (sector shift
    // 7 or 8, mini sector shift 0): they are read, never changed.
    bool readOnly = false;

    // While loading: before a sector-sized buffer is allocated for `sector`,
    // checks that the byte array really holds the sector's last byte, so that
    // memory follows the bytes read, not the size Stat claims (only large
    // sectors need it; a short read is E_UNEXPECTED, as the sector's own).
    HRESULT ProbeSector(uint32_t sector);

    // What the byte array holds, as last seen through Stat, SetSize or a
    // write past it.
    uint64_t byteArrayLength = 0;
    // The first FAT and mini FAT entries memory holds otherwise than the byte
    // array since the open: stale ends read as FREESECT, and the ends a
    // damaged chain was given or cut at (FREESECT when none).
    uint32_t staleFatFrom = FREESECT;
    uint32_t staleMiniFatFrom = FREESECT;
    // Entries whose chain start (or long name's) was cleared in memory while
    // opening: it named a unit no table entry can mark.
    GrowableArray<uint32_t> clearedStarts;
    bool layoutRepaired = false;
    // The header has been read and accepted (or laid out): its units hold.
    bool headerAccepted = false;

    // Sectors the metadata of the file as opened has claimed: FAT, DIFAT,
    // directory, mini FAT and mini stream sectors, each at most once. Kept
    // while the file is open: a damaged chain may still name them, and they
    // are never freed or written as a stream's (empty for a new file, whose
    // chains are all this library's).
    BitSet metadataSectors;
    // HR_INVALID_FORMAT when `sector` was claimed already (a repeat is damage).
    [[nodiscard]] HRESULT ClaimMetadataSector(uint32_t sector);
    // The numbered invariants at the head of compound_file.cpp that memory
    // shows in bounded work (1, 3, 4, 6, 7, 10); nothing without
    // QX_CHECK_INVARIANTS.
    void CheckInvariants() const;
    // Open is reading the file (invariant 10: nothing is written meanwhile).
    bool loading = false;

private:
    // ReadStaleEndsAsFree of the FAT (`mini` false) or the mini FAT, with the
    // chains the header and the directory start.
    HRESULT ReadStaleEnds(bool mini, uint32_t from, uint32_t* first);
    template <typename Visit>
    HRESULT ForEachEntryChain(bool mini, bool withRoot, Visit visit);
    HRESULT ClaimChains();
    void FillUnpaddedEnd(uint64_t offset, void* buffer, ULONG count, ULONG* done);
    uint64_t AddressableBytes() const;
    bool EndsBeyondAddressable(uint64_t offset, ULONG count) const;
    void Bind(IUnknown* byteArray, uint32_t inMemoryMetadata);
    void ResetTables();
};

}  // namespace qx
