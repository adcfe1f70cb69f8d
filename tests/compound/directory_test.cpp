// The directory: loading and the checks of its chain and trees, free entries
// at FinishOpen, and the field updates with their failures.
#include <string.h>

#include <algorithm>
#include <functional>

#include "compound_fixture.h"

#if !defined(_WIN32)
#include "platform/posix/heap_testing.h"
#endif

using namespace qx;
using namespace qxtest;

namespace {

// Most tests start from an image built byte by byte, patch it with PutU16 and PutU32 at computed
// offsets, and open it through the Compound fixture, whose byte array stays open to inspection.
// The update tests change an entry through Directory and then compare the entry in memory with the
// bytes in that array. Write and read failures are armed by absolute call number, so each is set
// relative to the calls counted so far and just before the step under test. The later tests build
// directories of many sectors with AddChild, reopen them and check the child tree as a whole.
constexpr size_t DIRECTORY = 1024;  // directory sector 1 of a new 512-byte-sector file
// Valid only for entries 0 to 3, the four that fit in the one directory sector of a new
// 512-byte-sector file: EntryAt(2) is 1024 + 256 = 1280. Entries in later sectors can lie
// anywhere, so tests with larger directories ask FileOffsetOfEntry instead.
size_t EntryAt(uint32_t index) {
    return DIRECTORY + 128 * index;
}

// A new file whose root holds entries 1 and 2 (1 the root's child, 2 its
// right sibling), both streams.
std::vector<uint8_t> FileWithTwoChildren() {
    // Only the directory sector is patched, so the header and FAT remain those of a new file.
    // Entry 3 is left untouched and stays free, which tests below rely on.
    std::vector<uint8_t> bytes = NewFileBytes();
    PutU32(bytes, EntryAt(0) + entry_layout::CHILD, 1);
    for (uint32_t i : {1u, 2u}) {
        PutU16(bytes, EntryAt(i), static_cast<uint16_t>(u'a' + i));
        // The name length counts bytes and includes the terminator: one UTF-16 character and its
        // zero make 4. The names are "b" for entry 1 and "c" for entry 2.
        PutU16(bytes, EntryAt(i) + entry_layout::NAME_LENGTH, 4);
        bytes[EntryAt(i) + entry_layout::OBJECT_TYPE] = ENTRY_STREAM;
        bytes[EntryAt(i) + entry_layout::COLOR] = COLOR_BLACK;
        // The streams are empty, so their chains end at once and no sector has to be allocated for
        // them in the FAT.
        PutU32(bytes, EntryAt(i) + entry_layout::START_SECTOR, ENDOFCHAIN);
    }
    PutU32(bytes, EntryAt(1) + entry_layout::RIGHT_SIBLING, 2);
    return bytes;
}

TEST(Directory, ChildrenOfAHandMadeFileAreFound) {
    Compound compound;
    compound.bytes.bytes = FileWithTwoChildren();
    ASSERT_EQ(compound.Open(), S_OK);
    EXPECT_EQ(compound.file->directory.FindChild(0, u"b"), 1u);
    // The entry is stored as "c"; finding it as "C" shows that the lookup ignores case.
    EXPECT_EQ(compound.file->directory.FindChild(0, u"C"), 2u);
    // Of the sector's four entries, the root and two streams are taken, which leaves entry 3 alone
    // on the free list.
    EXPECT_EQ(compound.file->directory.freeEntries.Size(), 1u);
    EXPECT_EQ(compound.file->directory.freeEntries.Front(), 3u);
}

// Each row changes one field of an otherwise sound image, so the refusal can only come from that
// field. The first six rows break the tree's links or the root's type, the next two give the root
// siblings, and the last three break the directory's sector chain. Offset 512 + 4 * 1 is the FAT
// slot of sector 1, the directory's own: the value 1 there makes the sector follow itself.
TEST(Directory, DamagedTreesAndRootsAreBadFormat) {
    const struct {
        const char* what;
        size_t offset;
        uint32_t value;
        int width;
    } rows[] = {
        {"link to entry 0", EntryAt(2) + entry_layout::LEFT_SIBLING, 0, 4},
        {"link equal to the entry count", EntryAt(2) + entry_layout::CHILD, 4, 4},
        {"two links to one entry", EntryAt(1) + entry_layout::LEFT_SIBLING, 2, 4},
        {"a loop", EntryAt(2) + entry_layout::RIGHT_SIBLING, 1, 4},
        {"a self-link", EntryAt(2) + entry_layout::CHILD, 2, 4},
        {"root of type 1", EntryAt(0) + entry_layout::OBJECT_TYPE, ENTRY_STORAGE, 1},
        {"root with a left sibling", EntryAt(0) + entry_layout::LEFT_SIBLING, 1, 4},
        {"root with a right sibling", EntryAt(0) + entry_layout::RIGHT_SIBLING, 3, 4},
        {"directory chain looping back", 512 + 4 * 1, 1, 4},
        {"directory chain ending in a reserved marker", 512 + 4 * 1, 0xFFFFFFFA, 4},
        {"directory in the FAT sector", header_layout::FIRST_DIRECTORY_SECTOR, 0, 4},
    };
    for (const auto& row : rows) {
        Compound compound;
        compound.bytes.bytes = FileWithTwoChildren();
        // The object type is a single byte; a four-byte write there would also overwrite the
        // fields behind it and the row would no longer test one fault.
        if (row.width == 1) compound.bytes.bytes[row.offset] = static_cast<uint8_t>(row.value);
        if (row.width == 4) PutU32(compound.bytes.bytes, row.offset, row.value);
        // CompoundFile::Open is called directly, without FinishOpen, so these faults must be
        // caught while the directory loads.
        EXPECT_EQ(compound.file->Open(&compound.bytes, 0), BAD_FORMAT) << row.what;
    }
}

TEST(Directory, DirectorySectorBeyondTheFileIsInvalidArgument) {
    Compound compound;
    compound.bytes.bytes = NewFileBytes();
    // The image holds sectors 0 and 1 only. Sector 7 would begin at (7 + 1) * 512 = 4096, past the
    // end at 1536, and this is reported with a different status from the damaged chains above.
    PutU32(compound.bytes.bytes, header_layout::FIRST_DIRECTORY_SECTOR, 7);
    EXPECT_EQ(compound.file->Open(&compound.bytes, 0), E_INVALIDARG);
}

TEST(Directory, UnreachableEntriesKeepTheirContentsAndOnlyFreeOnesAreReused) {
    Compound compound;
    compound.bytes.bytes = FileWithTwoChildren();
    // Entry 3: a stream nobody links to.
    compound.bytes.bytes[EntryAt(3) + entry_layout::OBJECT_TYPE] = ENTRY_STREAM;
    ASSERT_EQ(compound.Open(), S_OK);
    // An entry is free by its object type, not by being out of reach. Were entry 3 put on the free
    // list, the next new child would overwrite a stream that the file still holds.
    EXPECT_TRUE(compound.file->directory.freeEntries.Empty());
    EXPECT_EQ(compound.file->directory.GetEntry(3).objectType, ENTRY_STREAM);
    // Entry 2 is reached through the right link of entry 1, whereas nothing links to entry 3.
    EXPECT_TRUE(compound.file->directory.reachableEntries.Test(2));
    EXPECT_FALSE(compound.file->directory.reachableEntries.Test(3));
}

TEST(Directory, FieldUpdatesWriteExactlyTheirBytes) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    Directory& directory = compound.file->directory;
    const FileTime created{1, 2};
    const FileTime modified{3, 4};
    const CLSID classId = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    ASSERT_EQ(directory.SetEntrySiblings(2, 5, 6), S_OK);
    ASSERT_EQ(directory.SetEntryChild(2, 7), S_OK);
    ASSERT_EQ(directory.SetEntryColor(2, COLOR_BLACK), S_OK);
    ASSERT_EQ(directory.SetEntryClassId(2, classId), S_OK);
    // The second value is a mask that selects which bits change: 0xFF00FF00 under 0x0000FFFF sets
    // only 0x0000FF00, and the upper half keeps its old zeros.
    ASSERT_EQ(directory.SetEntryStateBits(2, 0xFF00FF00, 0x0000FFFF), S_OK);
    ASSERT_EQ(directory.SetEntryTimes(2, &created, &modified), S_OK);
    // A null time leaves that field alone. The creation time stays {1, 2} from the call before,
    // while the modified time goes from {3, 4} to {1, 2}.
    ASSERT_EQ(directory.SetEntryTimes(2, nullptr, &created), S_OK);
    ASSERT_EQ(directory.SetEntryLocation(2, 9, 1000), S_OK);
    const DirectoryEntry& entry = directory.GetEntry(2);
    // All 128 bytes are compared, so a field written at the wrong offset, or changed in memory but
    // not in the file, shows up here. This also requires DirectoryEntry to have exactly the layout
    // of an entry on disk.
    EXPECT_EQ(memcmp(compound.bytes.bytes.data() + EntryAt(2), &entry, 128), 0);
    EXPECT_EQ(entry.stateBits, 0x0000FF00u);
    EXPECT_EQ(entry.creationTime.low, 1u);
    EXPECT_EQ(entry.modifiedTime.low, 1u);
    EXPECT_EQ(entry.sizeHigh, 0u);
}

TEST(Directory, FailedFieldWritesRestoreOrKeepAsEachUpdateSays) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    Directory& directory = compound.file->directory;
    // Arms exactly one failure, on the very next write. Calls are numbered from the start of the
    // byte array's life, hence the current count plus one. A failed write returns its own status,
    // E_ACCESSDENIED; one cut to a single byte succeeds as a call and must be turned into
    // E_UNEXPECTED by the directory.
    auto failNextWrite = [&](bool shortWrite) {
        const int nth = compound.bytes.Calls(LockBytesCall::WriteAt) + 1;
        if (shortWrite) {
            compound.bytes.ShortenCall(LockBytesCall::WriteAt, nth, 1);
        } else {
            compound.bytes.FailCall(LockBytesCall::WriteAt, nth, E_ACCESSDENIED);
        }
    };
    // This has to be a copy: a reference would follow the entry in memory and the comparison below
    // would always hold.
    const DirectoryEntry before = directory.GetEntry(2);
    failNextWrite(false);
    EXPECT_EQ(directory.SetEntrySiblings(2, 5, 6), E_ACCESSDENIED);
    failNextWrite(true);
    EXPECT_EQ(directory.SetEntryChild(2, 7), E_UNEXPECTED);
    failNextWrite(false);
    EXPECT_EQ(directory.SetEntryLocation(2, 9, 100), E_ACCESSDENIED);
    failNextWrite(true);
    EXPECT_EQ(directory.SetEntryStateBits(2, 1, 1), E_UNEXPECTED);
    failNextWrite(true);
    const FileTime time{5, 5};
    EXPECT_EQ(directory.SetEntryTimes(2, &time, &time), E_UNEXPECTED);
    failNextWrite(false);
    EXPECT_EQ(directory.SetEntryClassId(2, CLSID{1, 2, 3, {}}), E_ACCESSDENIED);
    // One comparison covers all six updates, since each must have put its old values back. It
    // looks at memory alone, because a write cut short may already have left a byte in the file.
    EXPECT_EQ(memcmp(&directory.GetEntry(2), &before, sizeof(before)), 0);
    // The color and the whole-entry write keep the new values in memory.
    failNextWrite(false);
    EXPECT_EQ(directory.SetEntryColor(2, COLOR_BLACK), E_ACCESSDENIED);
    EXPECT_EQ(directory.GetEntry(2).color, COLOR_BLACK);
    // WriteEntry takes no new values; the caller edits the entry first, so after a failure there
    // is no earlier state for it to restore.
    directory.GetEntry(2).stateBits = 42;
    failNextWrite(false);
    EXPECT_EQ(directory.WriteEntry(2), E_ACCESSDENIED);
    EXPECT_EQ(directory.GetEntry(2).stateBits, 42u);
}

TEST(Directory, InMemoryMetadataChangesOnlyMemory) {
    Compound compound;
    compound.bytes.bytes = NewFileBytes();
    const std::vector<uint8_t> before = compound.bytes.bytes;
    ASSERT_EQ(compound.Open(1), S_OK);
    Directory& directory = compound.file->directory;
    EXPECT_EQ(directory.SetEntrySiblings(1, 2, 3), S_OK);
    EXPECT_EQ(directory.WriteEntry(1), S_OK);
    EXPECT_EQ(directory.SetEntryLocation(1, 4, 5), S_OK);
    EXPECT_EQ(directory.GetEntry(1).leftSibling, 2u);
    // The array may have grown while open, so only the bytes that were there before are compared.
    // The size check must come first, or std::equal could read past the end.
    ASSERT_GE(compound.bytes.bytes.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), compound.bytes.bytes.begin()));
}

// A name that cannot be read says why: damage is HR_FILE_CORRUPT, a failed
// or short read of a long name's rest is that read's own status.
TEST(Directory, ReadingANameReportsWhyItCannot) {
    // At 40 characters the name is too long for the entry's own name field, which holds 31 and a
    // terminator. Its rest lies in a separate chain, so reading it takes a call to the byte array
    // that can be made to fail.
    const std::u16string longName(40, u'l');
    struct Case {
        const char* what;
        std::function<void(Compound&, DirectoryEntry&)> spoil;
        HRESULT expected;
    } cases[] = {
        {"sound", [](Compound&, DirectoryEntry&) {}, S_OK},
        {"failed read",
         [](Compound& c, DirectoryEntry&) {
             c.bytes.FailCall(LockBytesCall::ReadAt, c.bytes.Calls(LockBytesCall::ReadAt) + 1,
                              E_ACCESSDENIED);
         },
         E_ACCESSDENIED},
        {"short read",
         [](Compound& c, DirectoryEntry&) {
             c.bytes.ShortenCall(LockBytesCall::ReadAt, c.bytes.Calls(LockBytesCall::ReadAt) + 1,
                                 1);
         },
         E_UNEXPECTED},
        {"chain past the mini stream",
         [](Compound&, DirectoryEntry& e) { e.SetLongNameChain(5000); }, HR_FILE_CORRUPT},
        {"length no name has", [](Compound&, DirectoryEntry& e) { e.nameLength = 600; },
         HR_FILE_CORRUPT},
    };
    for (const Case& c : cases) {
        Compound compound;
        ASSERT_EQ(compound.Create(), S_OK);
        const uint32_t entry = AddChild(*compound.file, 0, longName);
        ASSERT_NE(entry, NOSTREAM);
        Directory& directory = compound.file->directory;
        // Spoiling comes after AddChild, so that the armed call is the next read, the one
        // ReadEntryName makes for the name's rest. The two damaged cases change the entry in
        // memory only.
        c.spoil(compound, directory.GetEntry(entry));
        EntryName name;
        EXPECT_EQ(directory.ReadEntryName(entry, &name), c.expected) << c.what;
        if (c.expected == S_OK) {
            EXPECT_EQ(std::u16string(name.text, name.length), longName);
        }
    }
}

// Renaming in place with each of its writes failing in turn: the write's
// status is reported and the old name is back, in memory and on disk.
TEST(Directory, FailedRenameInPlacePutsTheOldNameBack) {
    // The two names differ only in case and have equal length, so the new name needs no more room
    // than the old one.
    const std::u16string lower(40, u'r');
    const std::u16string upper(40, u'R');
    // The number of writes in a rename is not fixed here. Each round starts with a new file and
    // fails a later write; once nth exceeds the writes a rename makes, the armed failure is never
    // met, the rename succeeds and the loop ends.
    for (int nth = 1;; ++nth) {
        Compound compound;
        ASSERT_EQ(compound.Create(), S_OK);
        const uint32_t entry = AddChild(*compound.file, 0, lower);
        ASSERT_NE(entry, NOSTREAM);
        const std::vector<uint8_t> before = compound.bytes.bytes;
        Directory& directory = compound.file->directory;
        compound.bytes.FailCall(LockBytesCall::WriteAt,
                                compound.bytes.Calls(LockBytesCall::WriteAt) + nth, E_ACCESSDENIED);
        EntryName name;
        ASSERT_TRUE(ToEntryName(upper, &name));
        const HRESULT renamed = directory.RenameEntry(entry, name);
        EntryName read;
        ASSERT_EQ(directory.ReadEntryName(entry, &read), S_OK);
        if (renamed == S_OK) {
            EXPECT_EQ(std::u16string(read.text, read.length), upper);
            // Success in the first round would mean that no write had failed and the rollback had
            // never been tried.
            EXPECT_GT(nth, 1);
            break;
        }
        EXPECT_EQ(renamed, E_ACCESSDENIED) << nth;
        EXPECT_EQ(std::u16string(read.text, read.length), lower) << nth;
        // The whole array is compared, size included, so a failed rename may neither leave half a
        // name behind nor grow the file.
        EXPECT_EQ(compound.bytes.bytes, before) << nth;
    }
}

TEST(Directory, GrowsByAppendedSectors) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    Directory& directory = compound.file->directory;
    for (int i = 0; i < 10; ++i) {
        ASSERT_NE(
            AddChild(*compound.file, 0, u"s" + std::u16string(1, static_cast<char16_t>(u'a' + i))),
            NOSTREAM);
    }
    // Ten children and the root are 11 entries; at four to a sector they need three sectors, which
    // leaves one of 12 entries free.
    EXPECT_EQ(directory.DirectorySectorCount(), 3u);
    ASSERT_EQ(compound.Reopen(), S_OK);
    EXPECT_EQ(compound.file->directory.EntryCount(), 12u);
    EXPECT_EQ(compound.file->directory.freeEntries.Size(), 1u);
    EXPECT_NE(compound.file->directory.FindChild(0, u"SJ"), NOSTREAM);
}

// The directory's sectors share heap blocks (8 sectors of 512 bytes in the
// first, as many as all before in each next): entries on both sides of each
// block's end are read, changed, freed and grown into as one directory.
TEST(Directory, SectorsAcrossBlockEndsReadChangeAndGrowAsOne) {
    // Distinct for all numbers used here: the first letter is i modulo 26 and the second i / 26,
    // so 27 gives "nbb". The largest, 348, still has a lower-case second letter.
    const auto name = [](int i) {
        return std::u16string{u'n', static_cast<char16_t>(u'a' + i % 26),
                              static_cast<char16_t>(u'a' + i / 26)};
    };
    for (const uint32_t shift : {9u, 12u}) {
        Compound compound;
        ASSERT_EQ(compound.Create(shift), S_OK);
        const uint32_t perSector = (1u << shift) / DIRECTORY_ENTRY_SIZE;
        // 50 sectors of 512 bytes (blocks of 8, 8, 16 and 32), 6 of 4096.
        const int children = shift == 9 ? 199 : 191;
        for (int i = 0; i < children; ++i)
            ASSERT_NE(AddChild(*compound.file, 0, name(i)), NOSTREAM);
        ASSERT_EQ(compound.Reopen(), S_OK) << shift;
        Directory& directory = compound.file->directory;
        // The children plus the root, rounded up to whole sectors: (199 + 4) / 4 * 4 = 200
        // entries, and (191 + 32) / 32 * 32 = 192. Both counts fill their sectors exactly, so no
        // entry is free before the removals.
        ASSERT_EQ(directory.EntryCount(), (uint32_t(children) + perSector) / perSector * perSector);
        // The first and last entry of every sector, changed through the
        // field updates, land where that sector lies in the file.
        for (uint32_t k = 0; k < directory.DirectorySectorCount(); ++k) {
            for (const uint32_t index : {k * perSector, k * perSector + perSector - 1}) {
                if (directory.GetEntry(index).objectType != ENTRY_STREAM) continue;
                // The entry's own index goes into the value, so a write that lands in another
                // entry's place cannot match there by chance.
                ASSERT_EQ(directory.SetEntryStateBits(index, 0x5A000000u | index, ~0u), S_OK);
            }
        }
        for (uint32_t i = 0; i < directory.EntryCount(); ++i) {
            ASSERT_EQ(memcmp(&directory.GetEntry(i),
                             compound.bytes.bytes.data() + compound.FileOffsetOfEntry(i),
                             DIRECTORY_ENTRY_SIZE),
                      0)
                << shift << " " << i;
        }
        // Every third child goes; as many new ones take the freed entries and
        // then grow the directory past another block's end.
        std::vector<std::u16string> expected;
        for (int i = 0; i < children; ++i) {
            if (i % 3 == 0)
                ASSERT_TRUE(RemoveChild(*compound.file, 0, name(i))) << shift << " " << i;
            else
                expected.push_back(name(i));
        }
        // With 512-byte sectors 67 children were removed, so 67 of the 150 new ones reuse entries
        // and 83 need new ones. That takes the directory from 50 to 71 sectors, past the 64 that
        // the first four blocks hold.
        for (int i = children; i < children + 150; ++i) {
            ASSERT_NE(AddChild(*compound.file, 0, name(i)), NOSTREAM) << shift << " " << i;
            expected.push_back(name(i));
        }
        ASSERT_EQ(compound.Reopen(), S_OK) << shift;
        std::vector<std::u16string> found = ChildrenInOrder(*compound.file, 0);
        // The tree lists children in its own order and expected holds them in order of creation;
        // sorting both compares just the sets of names. CheckRedBlack then looks at the tree
        // itself.
        std::sort(found.begin(), found.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected) << shift;
        EXPECT_EQ(CheckRedBlack(*compound.file, 0), "") << shift;
        for (int i = 1; i < children + 150; i += 37) {
            const uint32_t entry = compound.file->directory.FindChild(0, name(i).c_str());
            // Only the original children lost every third name. Later ones such as 297 are also
            // divisible by three but must be found, hence the second condition; 75 and 186 are the
            // removed names that this step of 37 meets.
            if (i % 3 == 0 && i < children)
                EXPECT_EQ(entry, NOSTREAM) << shift << " " << i;
            else
                EXPECT_NE(entry, NOSTREAM) << shift << " " << i;
        }
    }
}

#if !defined(_WIN32)
// A new directory sector that finds no room (the block holding the sectors so
// far is full, and the next cannot be had) fails its element alone: no byte
// the file held changes (the byte array keeps the sector it grew by); the
// next growth takes the block, and the file reads whole.
TEST(Directory, GrowthPastAFullBlockWithoutMemoryFailsAloneAndTheNextFits) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    Directory& directory = compound.file->directory;
    int added = 0;
    const auto next = [&added] {
        return std::u16string{u'c', static_cast<char16_t>(u'a' + added % 26),
                              static_cast<char16_t>(u'a' + added / 26)};
    };
    // Eight sectors of four entries fill the first block.
    for (; directory.DirectorySectorCount() < 8 || !directory.freeEntries.Empty(); ++added)
        ASSERT_NE(AddChild(*compound.file, 0, next()), NOSTREAM);
    // Copied before the failure is armed, so that the copy's own allocation comes too early to be
    // affected.
    const std::vector<uint8_t> before = compound.bytes.bytes;
    posix::HeapFailAllocation(1, true);
    const uint32_t refused = AddChild(*compound.file, 0, next());
    const bool delivered = posix::HeapFailureDelivered();
    // Disarmed before the checks, so that nothing after the refused growth can run into the
    // failure.
    posix::HeapFailAllocation(0);
    EXPECT_TRUE(delivered);
    EXPECT_EQ(refused, NOSTREAM);
    EXPECT_EQ(directory.DirectorySectorCount(), 8u);
    ASSERT_GE(compound.bytes.bytes.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), compound.bytes.bytes.begin()));
    // The refused child did not advance added, so the first of these six uses its name again. With
    // 37 children and the root there are 38 entries, which need 10 sectors.
    for (int more = 0; more < 6; ++more, ++added)
        ASSERT_NE(AddChild(*compound.file, 0, next()), NOSTREAM) << added;
    EXPECT_EQ(directory.DirectorySectorCount(), 10u);
    ASSERT_EQ(compound.Reopen(), S_OK);
    EXPECT_EQ(ChildrenInOrder(*compound.file, 0).size(), size_t(added));
    EXPECT_EQ(CheckRedBlack(*compound.file, 0), "");
}
#endif

}  // namespace
