// The sibling trees: the order of names, long names compared through their
// mini chain, and the red-black properties after insertions and removals,
// checked on the bytes the engine left.
#include <algorithm>

#include "compound_fixture.h"

using namespace qx;
using namespace qxtest;

namespace {

std::u16string Repeat(char16_t unit, size_t count) {
    return std::u16string(count, unit);
}

// Adding 100000 keeps the digits at six for i up to 899999, so Numbered(3) is "n100003" and names
// made this way have the same length. Shorter names sort first, so only equal lengths make the
// tree's order the numeric order that the tests below count on.
std::u16string Numbered(int i) {
    std::u16string name = u"n";
    for (char c : std::to_string(100000 + i)) name += static_cast<char16_t>(c);
    return name;
}

TEST(SiblingTree, ShorterNamesSortFirstAndLetterCaseDoesNotCount) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    CompoundFile& file = *compound.file;
    ASSERT_NE(AddChild(file, 0, u"zz"), NOSTREAM);
    ASSERT_NE(AddChild(file, 0, u"z"), NOSTREAM);
    ASSERT_NE(AddChild(file, 0, u"AB"), NOSTREAM);
    // Length decides before letters do: "z" comes ahead of "AB" although Z follows A, and only
    // then are the two-character names compared, "AB" before "zz".
    EXPECT_EQ(ChildrenInOrder(file, 0), (std::vector<std::u16string>{u"z", u"AB", u"zz"}));
    EXPECT_EQ(AddChild(file, 0, u"ab"), NOSTREAM);  // equal ignoring case
    EXPECT_EQ(file.directory.FindChild(0, u"aB"), file.directory.FindChild(0, u"AB"));
    EXPECT_EQ(file.directory.FindChild(0, u"a"), NOSTREAM);
    EXPECT_EQ(file.directory.FindChild(1, u"z"), NOSTREAM);  // not a storage
}

TEST(SiblingTree, LongNamesAreComparedThroughTheirMiniChain) {
    // 31 and 32 sit on the two sides of the length up to which a name needs no mini chain, and 259
    // is the longest name that can be found.
    for (size_t length : {31u, 32u, 100u, 259u}) {
        Compound compound;
        ASSERT_EQ(compound.Create(), S_OK);
        CompoundFile& file = *compound.file;
        // The stored names and the probe ending in "f" differ in their last character alone, so a
        // comparison that stopped early or looked only at the first 31 characters would take them
        // for equal.
        const std::u16string name = Repeat(u'q', length - 1) + u"e";
        const std::u16string sameStart = Repeat(u'q', length - 1) + u"a";
        const std::u16string upper = Repeat(u'Q', length - 1) + u"E";
        const uint32_t index = AddChild(file, 0, name);
        ASSERT_NE(index, NOSTREAM) << length;
        ASSERT_NE(AddChild(file, 0, sameStart), NOSTREAM) << length;
        // The stored length is in bytes and counts the terminating null: 31 characters give 64,
        // 259 give 520.
        EXPECT_EQ(file.directory.GetEntry(index).nameLength, (length + 1) * 2);
        EXPECT_EQ(file.miniFat.unitCount > 0, length > 31) << length;
        ASSERT_EQ(compound.Reopen(), S_OK);
        // The count is taken after reopening, so the reads of opening itself are left out and a
        // rise can come only from the two lookups below.
        const int readsBefore = compound.bytes.Calls(LockBytesCall::ReadAt);
        // The same index comes back after reopening and for the upper case spelling, so the long
        // part of a name ignores case just as the short part does.
        EXPECT_EQ(compound.file->directory.FindChild(0, upper.c_str()), index) << length;
        EXPECT_EQ(compound.file->directory.FindChild(0, (Repeat(u'q', length - 1) + u"f").c_str()),
                  NOSTREAM);
        // Only names of more than 31 characters touch the byte array.
        EXPECT_EQ(compound.bytes.Calls(LockBytesCall::ReadAt) > readsBefore, length > 31) << length;
        EXPECT_EQ(CheckRedBlack(*compound.file, 0), "");
    }
}

TEST(SiblingTree, NamesOver259CharactersAreNeverFound) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    ASSERT_NE(AddChild(*compound.file, 0, u"x"), NOSTREAM);
    // 32768 characters would wrap the 16-bit length to that of "x".
    const std::u16string huge = Repeat(u'x', 32768);
    EXPECT_EQ(compound.file->directory.FindChild(0, huge.c_str()), NOSTREAM);
}

// A search normally picks one side from the comparison with the entry it stands on. When that
// comparison fails there is no side to pick, so both subtrees must be searched, or intact entries
// below a damaged one would be lost. The names have 41 characters, which puts them in mini chains
// that can be made unreadable.
TEST(SiblingTree, UnreadableLongNameMakesTheSearchTryBothSubtrees) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    CompoundFile& file = *compound.file;
    const std::u16string a = Repeat(u'k', 40) + u"a";
    const std::u16string b = Repeat(u'k', 40) + u"b";
    const std::u16string c = Repeat(u'k', 40) + u"c";
    ASSERT_NE(AddChild(file, 0, a), NOSTREAM);
    const uint32_t middle = AddChild(file, 0, b);
    ASSERT_NE(AddChild(file, 0, c), NOSTREAM);
    // The third ascending insert rotates the tree, leaving b on top with a to its left and c to
    // its right. The lookups below depend on this shape, as each of them has to get past b.
    ASSERT_EQ(file.directory.GetEntry(0).child, middle);
    // The root's chain now points past the mini stream.
    file.directory.GetEntry(middle).SetLongNameChain(5000);
    EXPECT_NE(file.directory.FindChild(0, a.c_str()), NOSTREAM);
    EXPECT_NE(file.directory.FindChild(0, c.c_str()), NOSTREAM);
    // The damaged entry itself is not found: its name cannot be compared, and neither subtree
    // holds an equal one.
    EXPECT_EQ(file.directory.FindChild(0, b.c_str()), NOSTREAM);
    int32_t difference = 0;
    // The comparison reports the damage as a status of its own, so a caller has to look at the
    // result before using the difference.
    EXPECT_EQ(file.directory.CompareEntryName(b.c_str(), middle, &difference), HR_FILE_CORRUPT);
}

// Ascending names always go in at the right edge, which without rebalancing would give a chain 300
// entries deep. The check inside the loop runs on the live object at 0, 37, 74 and so on up to
// 296, and the one after reopening sees what was written.
TEST(SiblingTree, AscendingInsertsKeepTheRedBlackPropertiesOnDisk) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    for (int i = 0; i < 300; ++i) {
        ASSERT_NE(AddChild(*compound.file, 0, Numbered(i)), NOSTREAM) << i;
        if (i % 37 == 0) {
            EXPECT_EQ(CheckRedBlack(*compound.file, 0), "") << i;
        }
    }
    ASSERT_EQ(compound.Reopen(), S_OK);  // checked from the bytes
    EXPECT_EQ(CheckRedBlack(*compound.file, 0), "");
    EXPECT_EQ(ChildrenInOrder(*compound.file, 0).size(), 300u);
}

TEST(SiblingTree, RemovalsKeepTheRedBlackPropertiesOnDisk) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    std::vector<int> order;
    for (int i = 0; i < 200; ++i) {
        // 73 and 31 have no factor in common with 200, so each formula yields every number from 0
        // to 199 once, in two different scattered orders: 0, 73, 146, 19 for the inserts and 0,
        // 31, 62, 93 for the removals. A multiplier sharing a factor would repeat names, and the
        // repeated insert would fail.
        ASSERT_NE(AddChild(*compound.file, 0, Numbered((i * 73) % 200)), NOSTREAM);
        order.push_back((i * 31) % 200);
    }
    for (size_t k = 0; k < order.size(); ++k) {
        ASSERT_TRUE(RemoveChild(*compound.file, 0, Numbered(order[k]))) << k;
        if (k % 23 == 0) {
            // Reopening here makes the following removals work on a tree loaded from the bytes,
            // not just on the one built in memory. At k = 23, 24 names are gone and 176 must be
            // left.
            ASSERT_EQ(compound.Reopen(), S_OK);
            ASSERT_EQ(CheckRedBlack(*compound.file, 0), "") << k;
            EXPECT_EQ(ChildrenInOrder(*compound.file, 0).size(), order.size() - k - 1);
        }
    }
    // Removing the last child must also clear the storage's link to its tree.
    EXPECT_EQ(compound.file->directory.GetEntry(0).child, NOSTREAM);
}

TEST(SiblingTree, RemovingAnEntryWithTwoChildrenMovesItsSuccessorWithItsColor) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    CompoundFile& file = *compound.file;
    // This order puts b on top with a on its left and d on its right, and c and e below d. The
    // successor of b is then c, which is not a direct child of b, so the removal has to unlink it
    // from d first.
    for (const char16_t* name : {u"b", u"a", u"d", u"c", u"e"})
        ASSERT_NE(AddChild(file, 0, name), NOSTREAM);
    Directory& directory = file.directory;
    const uint32_t b = directory.FindChild(0, u"b");
    const uint32_t c = directory.FindChild(0, u"c");
    ASSERT_EQ(directory.GetEntry(0).child, b);
    // Read before the removal, because b's entry no longer describes a tree node afterwards.
    const uint8_t colorOfB = directory.GetEntry(b).color;
    ASSERT_TRUE(RemoveChild(file, 0, u"b"));
    // The top is now c's own entry, not b's entry with c's name copied into it. Entry indexes thus
    // stay with their names, so an index held for c remains right when a sibling is removed.
    EXPECT_EQ(directory.GetEntry(0).child, c);
    EXPECT_EQ(directory.GetEntry(c).color, colorOfB);
    EXPECT_EQ(CheckRedBlack(file, 0), "");
    EXPECT_EQ(ChildrenInOrder(file, 0), (std::vector<std::u16string>{u"a", u"c", u"d", u"e"}));
}

TEST(SiblingTree, SubStorageTreesAreTheirOwn) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    const uint32_t storage = AddChild(*compound.file, 0, u"dir", ENTRY_STORAGE);
    ASSERT_NE(storage, NOSTREAM);
    for (int i = 0; i < 20; ++i)
        ASSERT_NE(AddChild(*compound.file, storage, Numbered(i)), NOSTREAM);
    // The same name is looked up under the root and under the storage, and only the storage that
    // holds it may find it.
    EXPECT_EQ(compound.file->directory.FindChild(0, Numbered(3).c_str()), NOSTREAM);
    EXPECT_NE(compound.file->directory.FindChild(storage, Numbered(3).c_str()), NOSTREAM);
    ASSERT_EQ(compound.Reopen(), S_OK);
    EXPECT_EQ(CheckRedBlack(*compound.file, storage), "");
}

TEST(SiblingTree, InMemoryMetadataLeavesTheOldTreeOnDisk) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    for (int i = 0; i < 5; ++i) ASSERT_NE(AddChild(*compound.file, 0, Numbered(i)), NOSTREAM);
    const std::vector<uint8_t> before = compound.bytes.bytes;
    // The argument 1 opens the file with its metadata kept in memory. The removal and the
    // insertion then succeed on the tree in memory, while the byte array must stay equal to the
    // copy taken before.
    ASSERT_EQ(compound.Reopen(1), S_OK);
    ASSERT_TRUE(RemoveChild(*compound.file, 0, Numbered(2)));
    ASSERT_NE(AddChild(*compound.file, 0, Numbered(9)), NOSTREAM);
    EXPECT_EQ(compound.bytes.bytes, before);
    EXPECT_EQ(CheckRedBlack(*compound.file, 0), "");
}

TEST(SiblingTree, FailedRotationWriteEndsTheFixupWithoutCrossLinks) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    ASSERT_NE(AddChild(*compound.file, 0, u"a"), NOSTREAM);
    ASSERT_NE(AddChild(*compound.file, 0, u"b"), NOSTREAM);
    // The third ascending insert rotates at the root; fail its first write.
    compound.bytes.FailCall(LockBytesCall::WriteAt,
                            compound.bytes.Calls(LockBytesCall::WriteAt) + 4, E_ACCESSDENIED);
    // FailCall takes the absolute number of a call, hence the count so far plus 4: the insertion's
    // first three writes go through and the fourth, the first of the rotation, is refused. The
    // failure shows as NOSTREAM.
    EXPECT_EQ(AddChild(*compound.file, 0, u"c"), NOSTREAM);
    // The tree opens: no loops, no lost links; it is the one before the insert.
    EXPECT_EQ(compound.Reopen(), S_OK);
    EXPECT_EQ(CheckRedBlack(*compound.file, 0), "");
    EXPECT_EQ(ChildrenInOrder(*compound.file, 0), (std::vector<std::u16string>{u"a", u"b"}));
}

// Each write of an insertion and of a removal failing or cut short in turn:
// the caller sees that write's own status, the tree is put back (on disk
// too), and the same change then succeeds.
TEST(SiblingTree, EveryFailedWriteOfATreeChangeIsReportedAndPutBack) {
    const HRESULT diskFull = static_cast<HRESULT>(0x80030070u);
    for (bool insert : {true, false}) {
        for (bool shortWrite : {false, true}) {
            // There is no upper bound because the loop ends by itself: once nth exceeds the writes
            // the change makes, the fault is never met, the change returns S_OK and the loop
            // breaks. Each round builds a new file, so no round starts from what an earlier fault
            // left.
            for (int nth = 1;; ++nth) {
                Compound compound;
                ASSERT_EQ(compound.Create(), S_OK);
                CompoundFile& file = *compound.file;
                // Ten children and the root: one entry of the third directory
                // sector is left for the insertion.
                for (int i = 0; i < 10; ++i)
                    ASSERT_NE(AddChild(file, 0, Numbered(2 * i)), NOSTREAM);
                const std::vector<uint8_t> before = compound.bytes.bytes;
                const std::vector<std::u16string> names = ChildrenInOrder(file, 0);
                ElementOperations elements(file, NothingOpen());
                EntryName name;
                // The children are the even numbers 0 to 18, so 19 is a new name at the right end
                // of the tree and 0 an existing one at its left end.
                ASSERT_TRUE(ToEntryName(Numbered(insert ? 19 : 0), &name));
                // Kept as a callable because the same change is made twice, first into the fault
                // and then again after it has been put back.
                auto change = [&] {
                    uint32_t entry = NOSTREAM;
                    return insert ? elements.CreateChild(0, name, ENTRY_STREAM, &entry)
                                  : elements.DeleteChild(0, name);
                };
                const int call = compound.bytes.Calls(LockBytesCall::WriteAt) + nth;
                if (shortWrite) {
                    compound.bytes.ShortenCall(LockBytesCall::WriteAt, call, 0);
                } else {
                    compound.bytes.FailCall(LockBytesCall::WriteAt, call, diskFull);
                }
                const HRESULT changed = change();
                if (changed == S_OK) {
                    // The first nth that succeeds is one more than the number of writes, so this
                    // asks for at least 7 writes in an insertion and 6 in a removal. Without it
                    // the sweep could end after a round or two and prove little.
                    EXPECT_GT(nth, insert ? 7 : 6)
                        << "the change makes fewer writes than this test";
                    break;
                }
                const std::string where = (insert ? "insert " : "remove ") + std::to_string(nth);
                // A refused write hands on its own status. A short write returns no error to hand
                // on, so it is reported as E_UNEXPECTED.
                EXPECT_EQ(changed, shortWrite ? E_UNEXPECTED : diskFull) << where;
                EXPECT_FALSE(elements.Damaged()) << where;
                // The names show that the tree in memory is restored, and the next check that the
                // byte array is, to the last byte. Either could be right while the other is not.
                EXPECT_EQ(ChildrenInOrder(file, 0), names) << where;
                EXPECT_EQ(compound.bytes.bytes, before) << where;
                EXPECT_EQ(change(), S_OK) << where;
                ASSERT_EQ(compound.Reopen(), S_OK) << where;
                EXPECT_EQ(CheckRedBlack(*compound.file, 0), "") << where;
                EXPECT_EQ(ChildrenInOrder(*compound.file, 0).size(),
                          names.size() + (insert ? 1 : -1))
                    << where;
            }
        }
    }
}

}  // namespace

namespace {

TEST(SiblingTree, TheCheckOfTheseTestsSeesBrokenTrees) {
    Compound compound;
    ASSERT_EQ(compound.Create(), S_OK);
    for (int i = 0; i < 7; ++i) ASSERT_NE(AddChild(*compound.file, 0, Numbered(i)), NOSTREAM);
    ASSERT_EQ(CheckRedBlack(*compound.file, 0), "");
    Directory& directory = compound.file->directory;
    const uint32_t root = directory.GetEntry(0).child;
    directory.GetEntry(root).color = COLOR_RED;
    EXPECT_EQ(CheckRedBlack(*compound.file, 0), "red root");
    // The color is put back first, as the red root would otherwise be reported again and hide the
    // fault in the order.
    directory.GetEntry(root).color = COLOR_BLACK;
    directory.GetEntry(root).name[0] = u'z';  // now above its right subtree
    EXPECT_EQ(CheckRedBlack(*compound.file, 0), "out of order");
}

}  // namespace
