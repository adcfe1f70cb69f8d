// Storages and streams as directories and files: names, case, creation,
// deletion of whole subtrees (deeply nested too), moves, and the refusals
// that keep the tree sound.
#include "compound_fixture.h"
#include "support/peer_tools.h"

namespace qxtest {
namespace {

// Puts naming, creation, removal and moves through the file-system interface on an empty file from
// SetUp, and judges them by the result code, by what later lookups and listings show, and by the
// image itself. Some refusals are checked by comparing the byte array before and after. The tests
// with injected faults repeat one operation on a fresh file, failing a later write each time,
// until it succeeds. A few look into the engine for entry indexes, free entries or directory
// sectors.
class Elements : public CompoundFixture {
protected:
    void SetUp() override { CreateNew(); }

    void MakeDirectory(const std::u16string& path) {
        ASSERT_EQ(fs->CreateDirectoryW(path.c_str(), nullptr), qx::S_OK);
    }
    uint32_t Attributes(const std::u16string& path) {
        // The result code is ignored, and callers tell the cases apart by value: 0 for a stream,
        // FILE_ATTRIBUTE_DIRECTORY for a storage and 0xFFFFFFFF for a path that is not there. The
        // last is nonzero too, so a plain truth test does not prove a storage.
        uint32_t attributes = 0;
        fs->GetFileAttributesW(path.c_str(), &attributes);
        return attributes;
    }
    std::u16string Name(size_t characters, char16_t fill = u'n') {
        return std::u16string(characters, fill);
    }
};

TEST_F(Elements, NameLengthsUpTo259CharactersAreAccepted) {
    // The lengths sit on both sides of two limits. A directory entry of the standard format has
    // room for 31 units and a terminator, so 32 is the first length that needs more. 259 is the
    // longest the library takes, and 260 is refused.
    struct Case {
        size_t characters;
        bool accepted;
    } cases[] = {{1, true}, {31, true}, {32, true}, {100, true}, {259, true}, {260, false}};
    for (const Case& c : cases) {
        const std::u16string name = Name(c.characters);
        // Opened directly, because OpenFile would count the expected refusal of 260 characters as
        // a failure.
        FileSystemHandle h = 0;
        const HRESULT hr =
            fs->CreateFileW(name.c_str(), qx::GENERIC_WRITE, 0, nullptr, qx::CREATE_NEW, 0, 0, &h);
        EXPECT_EQ(hr, c.accepted ? qx::S_OK : qx::E_UNEXPECTED) << c.characters;
        if (hr != qx::S_OK) continue;
        // The names are all runs of the same letter, so the content takes its length from the
        // name: a lookup that confused two of them would return the wrong number of bytes.
        const std::vector<uint8_t> data = PatternBytes(c.characters, 3);
        Write(h, data);
        fs->CloseHandle(h);
        EXPECT_EQ(GetStream(name), data) << c.characters;
    }
    ExpectSound();
    // A new object has to find the long names in the image, with nothing left over from the one
    // that wrote them.
    ASSERT_EQ(Reopen(), qx::S_OK);
    EXPECT_EQ(GetStream(Name(259)), PatternBytes(259, 3));
    EXPECT_EQ(Attributes(Name(32)), 0u);
}

// A file that carries the standard signature stays one every reader reads;
// the library's own files keep long names and any characters.
TEST_F(Elements, NamesAFileWithTheStandardSignatureCannotHoldAreRefusedUnchanged) {
    // Length and characters fail with different codes: 32 units is a range error, a colon an
    // invalid name. The slash row is a single name, since paths are split at the backslash. The
    // accepted rows, 31 units and a leading control character, show that the refusals do not reach
    // too far.
    const struct {
        std::u16string name;
        HRESULT standard;  // the library's own signature accepts all of them
    } rows[] = {
        {Name(31), qx::S_OK},
        {Name(32), qx::HR_FILENAME_EXCED_RANGE},
        {Name(259), qx::HR_FILENAME_EXCED_RANGE},
        {u"a:b", qx::HR_INVALID_NAME},
        {u"a!b", qx::HR_INVALID_NAME},
        {u"a/b", qx::HR_INVALID_NAME},
        {u"\x0005SummaryInformation", qx::S_OK},
    };
    for (const bool standard : {true, false}) {
        CreateNew();
        PutStream(u"existing", PatternBytes(10, 1));
        if (standard) {
            // The signature fills the first eight bytes of the file. Overwriting it in the array
            // and reopening makes a new object treat the same file as one with the standard
            // signature.
            const uint8_t signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
            std::copy(signature, signature + 8, bytes.bytes.begin());
            ASSERT_EQ(Reopen(), qx::S_OK);
        }
        for (const auto& row : rows) {
            const HRESULT expected = standard ? row.standard : qx::S_OK;
            const std::string label =
                std::to_string(row.name.size()) + " units, standard " + std::to_string(standard);
            // Taken anew for each row, because accepted rows create, delete and rename entries and
            // may leave other bytes behind. For a refused row one comparison at the end covers all
            // three attempts: stream, storage and move.
            const std::vector<uint8_t> before = bytes.bytes;
            const char16_t* name = row.name.c_str();
            FileSystemHandle h = 0;
            EXPECT_EQ(
                fs->CreateFileW(name, qx::GENERIC_WRITE, 0, nullptr, qx::CREATE_ALWAYS, 0, 0, &h),
                expected)
                << label;
            // The stream has to go before the storage of the same name is made, or that call would
            // meet HR_ALREADY_EXISTS. The storage is removed in turn so that the move finds its
            // target free.
            if (expected == qx::S_OK) {
                CloseFile(h);
                EXPECT_EQ(fs->DeleteFileW(name), qx::S_OK) << label;
            }
            EXPECT_EQ(fs->CreateDirectoryW(name, nullptr), expected) << label;
            if (expected == qx::S_OK) {
                EXPECT_EQ(fs->RemoveDirectoryW(name), qx::S_OK) << label;
            }
            EXPECT_EQ(fs->MoveFileW(u"existing", name), expected) << label;
            if (expected == qx::S_OK) {
                // Moved back, because the next row and the check after the loop look for the old
                // name.
                EXPECT_EQ(fs->MoveFileW(name, u"existing"), qx::S_OK) << label;
            } else {
                EXPECT_EQ(bytes.bytes, before) << label;
            }
        }
        EXPECT_EQ(GetStream(u"existing"), PatternBytes(10, 1));
        ExpectSound();
    }
}

TEST_F(Elements, PathsIgnoreLetterCase) {
    MakeDirectory(u"Storage");
    PutStream(u"Storage\\Stream", PatternBytes(10, 1));
    EXPECT_EQ(GetStream(u"STORAGE\\stream"), PatternBytes(10, 1));
    EXPECT_EQ(Attributes(u"storage"), qx::FILE_ATTRIBUTE_DIRECTORY);
    FileSystemHandle h = 0;
    // CREATE_NEW must collide with a name that differs only in case, so a storage cannot hold both
    // spellings.
    EXPECT_EQ(fs->CreateFileW(u"STORAGE\\STREAM", qx::GENERIC_WRITE, 0, nullptr, qx::CREATE_NEW, 0,
                              0, &h),
              qx::E_UNEXPECTED);
}

TEST_F(Elements, MissingPathsAndWrongTypes) {
    MakeDirectory(u"d");
    PutStream(u"d\\s", PatternBytes(5, 1));
    uint32_t attributes = 0;
    EXPECT_EQ(fs->GetFileAttributesW(u"d\\missing", &attributes), qx::HR_FILE_NOT_FOUND);
    // The variable started at 0, so the failed call itself stored this value.
    EXPECT_EQ(attributes, 0xFFFFFFFFu);
    // Each removal call sees only its own kind: a storage given to DeleteFileW, or a stream to
    // RemoveDirectoryW, counts as not found.
    EXPECT_EQ(fs->DeleteFileW(u"d"), qx::HR_FILE_NOT_FOUND);
    EXPECT_EQ(fs->RemoveDirectoryW(u"d\\s"), qx::HR_FILE_NOT_FOUND);
    // Creating a storage that exists succeeds, but a stream under that name is a conflict. A
    // missing parent is not created on the way.
    EXPECT_EQ(fs->CreateDirectoryW(u"d", nullptr), qx::S_OK);
    EXPECT_EQ(fs->CreateDirectoryW(u"d\\s", nullptr), qx::HR_ALREADY_EXISTS);
    EXPECT_EQ(fs->CreateDirectoryW(u"x\\y", nullptr), qx::HR_FILE_NOT_FOUND);
}

// Four streams created in order, then their storage removed: every one of
// them goes, with its sectors (an enumeration that ran on while deleting
// would skip some and leave them orphaned).
TEST_F(Elements, RemovingAStorageRemovesEveryChild) {
    // At 5000 bytes each stream is over the cutoff of 4096 and takes ten 512-byte sectors of its
    // own. ExpectSound allows no unreferenced sectors by default, so a child that was skipped
    // would show up there.
    MakeDirectory(u"d");
    for (const char16_t* name : {u"d\\a", u"d\\b", u"d\\c", u"d\\d"})
        PutStream(name, PatternBytes(5000, 2));
    ASSERT_EQ(fs->RemoveDirectoryW(u"d"), qx::S_OK);
    EXPECT_EQ(Attributes(u"d"), 0xFFFFFFFFu);
    ExpectSound();
}

TEST_F(Elements, RemovingAStorageSeveralLevelsDeepFreesEverything) {
    MakeDirectory(u"a");
    MakeDirectory(u"a\\b");
    MakeDirectory(u"a\\b\\c");
    MakeDirectory(u"a\\e");
    // The sizes lie on both sides of the 4096 cutoff: 100 and 300 bytes go to the mini stream,
    // 5000 and 9000 to regular sectors. The removal has to free both kinds.
    PutStream(u"a\\s1", PatternBytes(100, 1));
    PutStream(u"a\\b\\s2", PatternBytes(5000, 2));
    PutStream(u"a\\b\\c\\s3", PatternBytes(300, 3));
    PutStream(u"a\\b\\c\\s4", PatternBytes(9000, 4));
    PutStream(u"keep", PatternBytes(200, 5));
    // Counted just before the removal, so the difference belongs to that one call.
    const size_t freeBefore = Engine().directory.freeEntries.Size();
    ASSERT_EQ(fs->RemoveDirectoryW(u"a"), qx::S_OK);
    EXPECT_EQ(Engine().directory.freeEntries.Size(),
              freeBefore + 8);  // a, b, c, e and four streams
    EXPECT_EQ(GetStream(u"keep"), PatternBytes(200, 5));
    ExpectSound();
    ASSERT_EQ(Reopen(), qx::S_OK);
    EXPECT_EQ(Attributes(u"a"), 0xFFFFFFFFu);
}

// Nesting deep enough that one call level per storage would be felt: the
// removal works from an explicit stack.
TEST_F(Elements, RemovingADeeplyNestedStorageNeedsNoRecursion) {
    std::u16string path;
    // Builds 2000 storages, each inside the last, with a stream in every third from the outermost,
    // which makes 667. The last path is 3999 units long, so the limit of 259 applies to one name
    // and not to the whole path.
    for (int level = 0; level < 2000; ++level) {
        path = level == 0 ? u"n" : path + u"\\n";
        MakeDirectory(path);
        if (level % 3 == 0) PutStream(path + u"\\s", PatternBytes(10, level));
    }
    ASSERT_EQ(fs->RemoveDirectoryW(u"n"), qx::S_OK);
    ExpectSound();
}

TEST_F(Elements, ManyChildrenStayBalancedAndOrdered) {
    // 7919 and 1000 share no factor, so the 300 names are distinct yet come in scattered order:
    // s0, s919, s838, s757. The tree has to rebalance at changing places instead of growing at one
    // end.
    for (int i = 0; i < 300; ++i) PutStream(W(("s" + std::to_string(i * 7919 % 1000)).c_str()), {});
    ExpectSound();
    // The same formula gives back the name of every second stream, so 150 entries leave from all
    // over the tree.
    for (int i = 0; i < 300; i += 2)
        ASSERT_EQ(fs->DeleteFileW(W(("s" + std::to_string(i * 7919 % 1000)).c_str()).c_str()),
                  qx::S_OK);
    ExpectSound();
}

TEST_F(Elements, MovingAStreamKeepsDataTimesClassIdAndStateBits) {
    MakeDirectory(u"to");
    PutStream(u"from", PatternBytes(5000, 9));
    const FileSystemHandle h = OpenFile(u"from");
    const qx::FileTime created{1, 2}, modified{3, 4};
    ASSERT_EQ(fs->SetFileTime(h, &created, nullptr, &modified), qx::S_OK);
    // The handle must be closed before the move, which an open stream refuses with
    // HR_SHARING_VIOLATION.
    CloseFile(h);
    qx::IFileSystemStorage* storage = nullptr;
    ASSERT_EQ(fs->QueryInterface(qx::IID_IFileSystemStorage, reinterpret_cast<void**>(&storage)),
              qx::S_OK);
    const qx::CLSID id = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    ASSERT_EQ(storage->SetClassId(u"from", &id), qx::S_OK);
    // The second number is a mask: only the low eight bits may change, and they become 0x5.
    ASSERT_EQ(storage->SetStateBits(u"from", 0x5, 0xFF), qx::S_OK);

    ASSERT_EQ(fs->MoveFileW(u"from", u"to\\moved"), qx::S_OK);
    EXPECT_EQ(Attributes(u"from"), 0xFFFFFFFFu);
    EXPECT_EQ(GetStream(u"to\\moved"), PatternBytes(5000, 9));
    qx::CLSID got{};
    uint32_t bits = 0;
    EXPECT_EQ(storage->GetClassId(u"to\\moved", &got), qx::S_OK);
    EXPECT_TRUE(qx::IsEqualGuid(got, id));
    EXPECT_EQ(storage->GetStateBits(u"to\\moved", &bits), qx::S_OK);
    EXPECT_EQ(bits, 0x5u);
    const FileSystemHandle moved = OpenFile(u"to\\moved", qx::OPEN_EXISTING);
    qx::FileTime c{}, a{}, w{};
    ASSERT_EQ(fs->GetFileTime(moved, &c, &a, &w), qx::S_OK);
    EXPECT_EQ(c.low, 1u);
    EXPECT_EQ(w.low, 3u);
    // The access time was passed as null and comes back equal to the modification time. A
    // directory entry of this format stores only creation and modification.
    EXPECT_EQ(a.low, 3u);
    CloseFile(moved);
    storage->Release();
    ExpectSound();
}

TEST_F(Elements, MovingAStorageTakesItsSubtree) {
    MakeDirectory(u"a");
    MakeDirectory(u"a\\b");
    PutStream(u"a\\b\\s", PatternBytes(700, 1));
    MakeDirectory(u"z");
    // Only the storage is named in the move. Its children have to follow, so the old inner path
    // must resolve below the new name.
    ASSERT_EQ(fs->MoveFileW(u"a", u"z\\a2"), qx::S_OK);
    EXPECT_EQ(GetStream(u"z\\a2\\b\\s"), PatternBytes(700, 1));
    ExpectSound();
}

TEST_F(Elements, MovesThatWouldBreakTheTreeAreRefused) {
    MakeDirectory(u"a");
    MakeDirectory(u"a\\b");
    PutStream(u"x", PatternBytes(10, 1));
    PutStream(u"y", PatternBytes(10, 2));
    // Taken once the tree is built; the comparison after the five refusals shows that none of them
    // wrote anything.
    const std::vector<uint8_t> before = bytes.bytes;
    EXPECT_EQ(fs->MoveFileW(u"a", u"a\\b\\c"), qx::E_INVALIDARG);  // into its own subtree
    // Here the new parent is the moved storage itself. Either of these moves would cut it off from
    // the root, leaving it reachable only through itself.
    EXPECT_EQ(fs->MoveFileW(u"a", u"a\\c"), qx::E_INVALIDARG);
    EXPECT_EQ(fs->MoveFileW(u"x", u"Y"), qx::E_UNEXPECTED);  // another's name but for case
    EXPECT_EQ(fs->MoveFileW(u"x", u"y"), qx::E_UNEXPECTED);  // existing target
    EXPECT_EQ(fs->MoveFileW(u"missing", u"q"), qx::HR_FILE_NOT_FOUND);
    EXPECT_EQ(bytes.bytes, before);
    ExpectSound();
}

TEST_F(Elements, RenamesThatOnlyChangeLetterCaseRenameTheEntryWhereItStands) {
    // Forty units, more than the 31 a standard entry has room for, so the rename also covers a
    // long name.
    const std::u16string longName = u"a long name of forty characters, exactly";
    std::u16string longUpper = longName;
    for (char16_t& c : longUpper)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    // A rename to the identical name must succeed too. The storage comes before its child, so by
    // the last row it is already called DIR, and the old spelling still has to lead to it.
    const struct {
        std::u16string from, to, listed;  // listed: the pattern that shows the new name
    } rows[] = {
        {u"x", u"X", u"*"},       {u"Mixed", u"mIXED", u"*"},
        {u"same", u"same", u"*"}, {longName, longUpper, u"*"},
        {u"dir", u"DIR", u"*"},   {u"dir\\inner", u"DIR\\INNER", u"dir\\*"},
    };
    MakeDirectory(u"dir");
    PutStream(u"dir\\inner", PatternBytes(5000, 9));
    uint32_t seed = 0;
    for (const auto& row : rows)
        if (row.from != u"dir" && row.from != u"dir\\inner")
            PutStream(row.from, PatternBytes(70, ++seed));
    // Siblings of one to six units. Names are ordered by length first, so the renamed entries get
    // neighbours on both sides.
    for (const char16_t* sibling : {u"a", u"bb", u"ccc", u"dddd", u"eeeee", u"ffffff"})
        PutStream(sibling, PatternBytes(3, 1));
    for (const auto& row : rows) {
        // The tree order ignores case, so the entry may stay where it is. An equal index after the
        // move shows that it was changed in place and not replaced by a new one.
        const uint32_t index = EntryIndex(row.from);
        // A storage has nonzero attributes and no data to read, so it gets an empty vector, and
        // the content check below is skipped for it.
        const std::vector<uint8_t> data =
            Attributes(row.from) ? std::vector<uint8_t>() : GetStream(row.from);
        ASSERT_EQ(fs->MoveFileW(row.from.c_str(), row.to.c_str()), qx::S_OK)
            << std::string(row.to.begin(), row.to.end());
        EXPECT_EQ(EntryIndex(row.to), index);
        // For a path without a separator rfind returns npos, and adding one wraps to 0, so the
        // whole path is the name. For DIR\INNER it is INNER.
        const std::u16string name = row.to.substr(row.to.rfind(u'\\') + 1);
        const std::vector<std::u16string> names = List(row.listed);
        // Lookups ignore case and would accept the old spelling, so only this exact comparison
        // with the listing proves the rename.
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end())
            << std::string(name.begin(), name.end());
        if (!data.empty()) {
            EXPECT_EQ(GetStream(row.to), data);
        }
        ExpectSound();
    }
    EXPECT_EQ(GetStream(u"DIR\\INNER"), PatternBytes(5000, 9));
    ASSERT_EQ(Reopen(), qx::S_OK);
    const std::vector<std::u16string> names = List(u"*");
    for (const std::u16string& renamed :
         {std::u16string(u"X"), std::u16string(u"mIXED"), std::u16string(u"DIR"), longUpper})
        EXPECT_NE(std::find(names.begin(), names.end(), renamed), names.end());
    EXPECT_EQ(List(u"DIR\\*"), std::vector<std::u16string>{u"INNER"});
}

TEST_F(Elements, ACaseOnlyRenameWhoseWriteFailsLeavesTheFileAsItWas) {
    const std::u16string longName = u"a long name of forty characters, exactly";
    const std::u16string longUpper = u"A LONG NAME OF FORTY CHARACTERS, EXACTLY";
    for (const std::u16string& from : {std::u16string(u"short"), longName}) {
        const std::u16string to = from == longName ? longUpper : u"SHORT";
        // Each round fails one write later than the round before. Once the rename makes fewer than
        // nth writes it succeeds, and the loop ends.
        for (int nth = 1;; ++nth) {
            CreateNew();
            PutStream(from, PatternBytes(10, 1));
            PutStream(u"other", PatternBytes(10, 2));
            const std::vector<uint8_t> before = bytes.bytes;
            // The count runs from the first call on the array, so the writes made so far are
            // added: with 12 behind it and nth 2, the 14th write fails.
            bytes.FailCall(LockBytesCall::WriteAt, bytes.Calls(LockBytesCall::WriteAt) + nth,
                           qx::E_ACCESSDENIED);
            const HRESULT hr = fs->MoveFileW(from.c_str(), to.c_str());
            if (hr == qx::S_OK) {
                const std::vector<std::u16string> names = List(u"*");
                EXPECT_NE(std::find(names.begin(), names.end(), to), names.end());
                break;
            }
            EXPECT_EQ(hr, qx::E_ACCESSDENIED) << nth;
            // Holds for a late failure as well: the writes that succeeded before it must leave no
            // trace.
            EXPECT_EQ(bytes.bytes, before) << nth;
            ASSERT_EQ(Reopen(), qx::S_OK);
            EXPECT_EQ(GetStream(from), PatternBytes(10, 1));
            // Ends the test if the rename still fails at the tenth write, where the loop would
            // otherwise run on.
            ASSERT_LT(nth, 10);
        }
    }
}

TEST_F(Elements, EntriesWithOpenHandlesAreNeitherDeletedNorMoved) {
    MakeDirectory(u"d");
    PutStream(u"d\\s", PatternBytes(10, 1));
    const FileSystemHandle h = OpenFile(u"d\\s", qx::OPEN_EXISTING);
    EXPECT_EQ(fs->DeleteFileW(u"d\\s"), qx::HR_SHARING_VIOLATION);
    // The handle is on the stream, not on the storage, but removing the storage would take the
    // stream with it.
    EXPECT_EQ(fs->RemoveDirectoryW(u"d"), qx::HR_SHARING_VIOLATION);
    EXPECT_EQ(fs->MoveFileW(u"d\\s", u"t"), qx::HR_SHARING_VIOLATION);
    EXPECT_EQ(fs->MoveFileW(u"d", u"e"), qx::S_OK);  // the stream keeps its entry
    // The handle was opened under the old path and goes on reading after the storage is renamed.
    EXPECT_EQ(Read(h, 100), PatternBytes(10, 1));
    CloseFile(h);
    EXPECT_EQ(fs->DeleteFileW(u"e\\s"), qx::S_OK);
    ExpectSound();
}

TEST_F(Elements, AnUnconvertibleOrNullPathIsNotTheRoot) {
    EXPECT_EQ(fs->CreateDirectoryW(nullptr, nullptr), qx::S_OK);  // the root exists
    // Creation accepts null as the root, but a removal that did the same would be aimed at the
    // whole tree.
    EXPECT_EQ(fs->RemoveDirectoryW(nullptr), qx::E_INVALIDARG);
    EXPECT_EQ(fs->DeleteFileW(nullptr), qx::E_INVALIDARG);
    FileSystemHandle h = 0;
    EXPECT_EQ(fs->CreateFileW(nullptr, qx::GENERIC_READ, 0, nullptr, qx::CREATE_ALWAYS, 0, 0, &h),
              qx::E_INVALIDARG);
}

// The fourth child of the root needs a second directory sector: each write of
// that creation that fails is what the caller hears, and the file reopens.
TEST_F(Elements, ACreationWhoseWriteFailsReportsThatWritesCause) {
    for (int nth = 1;; ++nth) {
        CreateNew();
        for (const char16_t* name : {u"a", u"b", u"c"}) MakeDirectory(name);
        // Confirms the starting point: an entry takes 128 bytes, so the root and three children
        // fill the only 512-byte sector and the next entry needs another.
        ASSERT_EQ(Engine().directory.DirectorySectorCount(), 1u);
        bytes.FailCall(LockBytesCall::WriteAt, bytes.Calls(LockBytesCall::WriteAt) + nth,
                       qx::E_ACCESSDENIED);
        const HRESULT hr = fs->CreateDirectoryW(u"d", nullptr);
        if (hr == qx::S_OK) break;
        EXPECT_EQ(hr, qx::E_ACCESSDENIED) << nth;
        ASSERT_EQ(Reopen(), qx::S_OK) << nth;
        // The new storage must be absent after any failed write, even when its sector had already
        // been added.
        EXPECT_EQ(List(u"*"), (std::vector<std::u16string>{u"a", u"b", u"c"})) << nth;
        ASSERT_LT(nth, 20);
    }
}

TEST_F(Elements, GrowingTheDirectoryKeepsTheFileSound) {
    // A shift of 12 makes 4096-byte sectors with 32 entries each, so the root and 100 streams need
    // four of them.
    CreateNew(12, 6, 4096);  // directory sector count tracked in the header
    for (int i = 0; i < 100; ++i)
        PutStream(W(("e" + std::to_string(i)).c_str()), PatternBytes(20, i));
    EXPECT_GT(Engine().directory.DirectorySectorCount(), 1u);
    EXPECT_EQ(Engine().header.directorySectorCount, Engine().directory.DirectorySectorCount());
    ExpectSound();
    ASSERT_EQ(Reopen(), qx::S_OK);
    EXPECT_EQ(GetStream(u"e99"), PatternBytes(20, 99));
}

}  // namespace
}  // namespace qxtest
