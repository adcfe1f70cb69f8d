// The keys and values of a mounted hive as the layer holds them: read from
// the file into blocks that go back all at once at unload, changed like any
// other key afterwards. A mount that meets a failed allocation leaves nothing
// behind; a deleted key that a handle still names outlives the unload of its
// hive; changes to what was read from the file reach the file exactly.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "native/object_attributes.h"
#include "platform/posix/heap_testing.h"
#include "posixlayer/hive_calls.h"
#include "posixlayer/posix_layer_fixture.h"
#include "qx/registry.h"
#include "support/heap_counts.h"

using qxtest::PosixLayer;

namespace {

// Binary mode keeps the bytes exact, so two images can be compared.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Digits(u"many", 7) gives many7; decimal digits are ASCII, so widening each char is enough.
std::u16string Digits(const char16_t* prefix, int n) {
    std::u16string text = prefix;
    for (char c : std::to_string(n)) text += static_cast<char16_t>(c);
    return text;
}

using Values = std::vector<std::pair<std::u16string, std::string>>;

// Keeps one hive file in the scratch directory and mounts it at MOUNT. A test fills the hive,
// unmounts it, mounts it again and compares what comes back. Every handle to a key that still
// exists has to be closed before Unload, which otherwise refuses.
class HiveMount : public PosixLayer {
protected:
    void SetUp() override {
        PosixLayer::SetUp();
        // Needs the scratch directory, so the base SetUp comes first.
        hive_ = Host("hive").string();
    }
    void TearDown() override {
        // Unmounts before the base class removes the directory holding the file. The status is
        // ignored because a test may already have unmounted the hive.
        Unload();
        PosixLayer::TearDown();
    }
    // The first load in a test finds no file and is expected to succeed all the same, giving an
    // empty hive to fill.
    nt::NTSTATUS Load() { return qxtest::LoadHive(MOUNT, Host("hive")); }
    nt::NTSTATUS Unload() { return qxtest::UnloadHive(MOUNT); }
    // Opens (creating it when missing) a key below the mount point; 0 when
    // that fails.
    nt::HANDLE Open(const std::u16string& below, bool create = true) {
        // An empty `below` names the mount point itself, without a trailing separator.
        const std::u16string path = std::u16string(MOUNT) + (below.empty() ? u"" : u"\\" + below);
        nt::UNICODE_STRING name;
        nt::RtlInitUnicodeString(&name, path.c_str());
        nt::OBJECT_ATTRIBUTES attributes = qx::ObjectAttributes(0, &name);
        nt::HANDLE key = 0;
        const nt::NTSTATUS status =
            create ? nt::ZwCreateKey(&key, nt::KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr)
                   : nt::ZwOpenKey(&key, nt::KEY_ALL_ACCESS, &attributes);
        return status == nt::STATUS_SUCCESS ? key : 0;
    }
    static void Set(nt::HANDLE key, const std::u16string& name, const std::string& data) {
        // Counted names give their length in bytes, so a name of four characters has length 8, and
        // no terminator is needed. An empty name stands for the key's default value.
        nt::UNICODE_STRING text = {static_cast<uint16_t>(name.size() * 2),
                                   static_cast<uint16_t>(name.size() * 2),
                                   const_cast<char16_t*>(name.data())};
        EXPECT_EQ(nt::ZwSetValueKey(key, &text, 0, qx::REG_BINARY, data.data(),
                                    static_cast<nt::ULONG>(data.size())),
                  nt::STATUS_SUCCESS);
    }
    static void Delete(nt::HANDLE key, const std::u16string& name) {
        nt::UNICODE_STRING text = {static_cast<uint16_t>(name.size() * 2),
                                   static_cast<uint16_t>(name.size() * 2),
                                   const_cast<char16_t*>(name.data())};
        EXPECT_EQ(nt::ZwDeleteValueKey(key, &text), nt::STATUS_SUCCESS);
    }
    // Every value of the key in enumeration order, with its data.
    static Values ValuesOf(nt::HANDLE key) {
        Values values;
        // Has to hold the largest record in these tests, about 40000 bytes of data: a value that
        // did not fit would end the loop below as if the list were over.
        std::vector<uint8_t> buffer(256 * 1024);
        nt::ULONG length = 0;
        for (nt::ULONG i = 0;
             nt::ZwEnumerateValueKey(key, i, nt::KeyValueFullInformation, buffer.data(),
                                     static_cast<nt::ULONG>(buffer.size()),
                                     &length) == nt::STATUS_SUCCESS;
             ++i) {
            const auto* record =
                reinterpret_cast<const nt::KEY_VALUE_FULL_INFORMATION*>(buffer.data());
            // NameLength is in bytes, hence the halving, and DataOffset counts from the start of
            // the record.
            values.emplace_back(
                std::u16string(record->Name, record->NameLength / 2),
                std::string(reinterpret_cast<const char*>(buffer.data()) + record->DataOffset,
                            record->DataLength));
        }
        return values;
    }
    // The subkey names in enumeration order, joined by '|'.
    static std::u16string SubKeysOf(nt::HANDLE key) {
        std::u16string names;
        uint8_t buffer[1024];
        nt::ULONG length = 0;
        for (nt::ULONG i = 0; nt::ZwEnumerateKey(key, i, nt::KeyBasicInformation, buffer,
                                                 sizeof(buffer), &length) == nt::STATUS_SUCCESS;
             ++i) {
            const auto* record = reinterpret_cast<const nt::KEY_BASIC_INFORMATION*>(buffer);
            // The separator goes between names, so neither the first nor the last name has one on
            // its outer side.
            if (i) names += u'|';
            names.append(record->Name, record->NameLength / 2);
        }
        return names;
    }

    // A hive file holding a little of everything the reader cuts from its
    // arena: classes, nested keys, a key of many values, data inline, in a
    // cell and in segments, and more subkeys than one list holds.
    void WriteRichHive() {
        ASSERT_EQ(Load(), nt::STATUS_SUCCESS);
        nt::HANDLE top = Open(u"Top");
        ASSERT_NE(top, 0u);
        // Enumeration later follows this order: inline at index 0, cell at 1, segments at 2, then
        // many0 to many19, which makes 23 values. The value many0 has empty data.
        Set(top, u"inline", "abc");
        Set(top, u"cell", std::string(300, 'c'));
        Set(top, u"segments", std::string(40000, 's'));
        for (int i = 0; i < 20; ++i) Set(top, Digits(u"many", i), std::string(i, 'm'));
        nt::ZwClose(top);
        // The parent must exist before its children, since creating a key does not create missing
        // parents.
        nt::ZwClose(Open(u"Wide"));
        for (int i = 0; i < 1100; ++i) {
            nt::HANDLE child = Open(Digits(u"Wide\\k", i));
            ASSERT_NE(child, 0u);
            nt::ZwClose(child);
        }
        // Open passes no class name, so this key is created by a direct call.
        nt::UNICODE_STRING className;
        nt::RtlInitUnicodeString(&className, u"TheClass");
        const std::u16string path = std::u16string(MOUNT) + u"\\Top\\Classed";
        nt::UNICODE_STRING name;
        nt::RtlInitUnicodeString(&name, path.c_str());
        nt::OBJECT_ATTRIBUTES attributes = qx::ObjectAttributes(0, &name);
        nt::HANDLE classed = 0;
        ASSERT_EQ(
            nt::ZwCreateKey(&classed, nt::KEY_ALL_ACCESS, &attributes, 0, &className, 0, nullptr),
            nt::STATUS_SUCCESS);
        nt::ZwClose(classed);
        // Unloading writes the file, and its success also shows that no handle was left open.
        ASSERT_EQ(Unload(), nt::STATUS_SUCCESS);
    }

    static constexpr const char16_t* MOUNT = u"\\Registry\\User\\qx-hive-mount";
    std::string hive_;
};

TEST_F(HiveMount, HiveMount_EveryFailedAllocationFailsTheMountAndLeavesNothingBehind) {
    WriteRichHive();
    // The reference for the check at the end that mounting without changes leaves the file alone.
    const std::string image = ReadAll(hive_);
    ASSERT_EQ(Load(), nt::STATUS_SUCCESS);  // warm-up: what the namespace keeps stays
    ASSERT_EQ(Unload(), nt::STATUS_SUCCESS);
    // Taken with the hive unmounted, so any block above this count belongs to a mount that did not
    // clean up.
    const size_t baseline = qxtest::LiveHeapBlocks();
    // The whole sweep is repeated with `persist` set; a plus after the number in a message marks
    // that second round.
    for (bool persist : {false, true}) {
        // Declared outside the loop because its final value is checked afterwards.
        uint64_t n = 1;
        for (;; ++n) {
            ASSERT_LT(n, 500u) << "the mount never finished";
            qx::posix::HeapFailAllocation(n, persist);
            const nt::NTSTATUS status = Load();
            const bool delivered = qx::posix::HeapFailureDelivered();
            qx::posix::HeapFailAllocation(0);
            if (!delivered) {
                // The mount finished without meeting the failure. The hive stays mounted for the
                // checks after the loop.
                ASSERT_EQ(status, nt::STATUS_SUCCESS);
                break;
            }
            EXPECT_TRUE(status == nt::STATUS_INSUFFICIENT_RESOURCES ||
                        status == nt::STATUS_NO_MEMORY)
                << std::hex << status << " at " << std::dec << n << (persist ? "+" : "");
            EXPECT_EQ(qxtest::LiveHeapBlocks(), baseline) << n << (persist ? "+" : "");
            // Opens without creating, as creating would make the very key whose absence is being
            // checked.
            EXPECT_EQ(Open(u"", false), 0u) << n;  // nothing mounted
        }
        // Guards against a sweep that tests nothing: ending at n = 6 or later means at least five
        // mounts met a failed allocation.
        EXPECT_GT(n, 5u);
        nt::HANDLE top = Open(u"Top", false);
        ASSERT_NE(top, 0u);
        // A mount that succeeds after all those failures must be complete: three values of
        // different sizes and twenty numbered ones.
        EXPECT_EQ(ValuesOf(top).size(), 23u);
        nt::ZwClose(top);
        ASSERT_EQ(Unload(), nt::STATUS_SUCCESS);
        EXPECT_EQ(qxtest::LiveHeapBlocks(), baseline);
        EXPECT_EQ(ReadAll(hive_), image);  // unchanged, so never written
    }
}

TEST_F(HiveMount, HiveMount_DeletedKeyStillOpenOutlivesTheUnloadAndGoesAtItsClose) {
    WriteRichHive();
    const size_t baseline = qxtest::LiveHeapBlocks();
    ASSERT_EQ(Load(), nt::STATUS_SUCCESS);
    nt::HANDLE held = Open(u"Wide\\k7", false);
    ASSERT_NE(held, 0u);
    EXPECT_EQ(Unload(), nt::STATUS_CANNOT_DELETE);  // a handle names a key of the tree
    // Deleting takes the key out of the tree while the handle stays open, so the unload that was
    // just refused now goes through.
    ASSERT_EQ(nt::ZwDeleteKey(held), nt::STATUS_SUCCESS);
    ASSERT_EQ(Unload(), nt::STATUS_SUCCESS);
    uint8_t buffer[256];
    nt::ULONG length = 0;
    // The handle is still valid after the unload, but it reports its key as deleted.
    EXPECT_EQ(nt::ZwQueryKey(held, nt::KeyBasicInformation, buffer, sizeof(buffer), &length),
              nt::STATUS_KEY_DELETED);
    // The file mounts again while the old key lingers, without it.
    ASSERT_EQ(Load(), nt::STATUS_SUCCESS);
    // The unload wrote the deletion to the file, so the new mount does not have the key.
    EXPECT_EQ(Open(u"Wide\\k7", false), 0u);
    nt::HANDLE wide = Open(u"Wide", false);
    // Subkeys are listed in text order, where k7 stood between k699 and k70; with it gone those
    // two are neighbours.
    EXPECT_NE(SubKeysOf(wide).find(u"|k699|k70|"), std::u16string::npos);
    ASSERT_EQ(nt::ZwClose(wide), nt::STATUS_SUCCESS);
    ASSERT_EQ(Unload(), nt::STATUS_SUCCESS);
    // Neither mounting nor unmounting the file again brings the old key back to life.
    EXPECT_EQ(nt::ZwQueryKey(held, nt::KeyBasicInformation, buffer, sizeof(buffer), &length),
              nt::STATUS_KEY_DELETED);
    // The deleted key's last blocks go with this close, so the count is compared only afterwards.
    EXPECT_EQ(nt::ZwClose(held), nt::STATUS_SUCCESS);
    EXPECT_EQ(qxtest::LiveHeapBlocks(), baseline);
}

TEST_F(HiveMount, HiveMount_ChangesToWhatWasReadFromTheFileAreWrittenBackExactly) {
    WriteRichHive();
    const size_t baseline = qxtest::LiveHeapBlocks();
    ASSERT_EQ(Load(), nt::STATUS_SUCCESS);
    nt::HANDLE top = Open(u"Top", false);
    ASSERT_NE(top, 0u);
    Values expected = ValuesOf(top);
    ASSERT_EQ(expected.size(), 23u);
    // Value names match without regard to case, so this replaces the data of the existing value
    // and adds none.
    Set(top, u"CELL", "replaced");  // keeps the name it was created with
    expected[1].second = "replaced";
    // Grows the data from 3 bytes to 20000, which no longer fits where the file kept it.
    Set(top, u"inline", std::string(20000, 'i'));
    expected[0].second = std::string(20000, 'i');
    Delete(top, u"segments");
    expected.erase(expected.begin() + 2);
    Delete(top, u"many0");
    // Index 2 again: removing segments moved many0 from 3 to 2.
    expected.erase(expected.begin() + 2);
    // 23 values less two deleted leaves 21, and these bring the key to 51. New values go to the
    // end of the enumeration.
    for (int i = 0; i < 30; ++i) {  // past the room the file's list was given
        Set(top, Digits(u"added", i), std::string(i + 1, 'a'));
        expected.emplace_back(Digits(u"added", i), std::string(i + 1, 'a'));
    }
    EXPECT_EQ(ValuesOf(top), expected);
    nt::HANDLE added = Open(u"Top\\Added");
    ASSERT_NE(added, 0u);
    Set(added, u"", "default");
    nt::ZwClose(added);
    // With its only earlier subkey deleted, Top is left with Added alone, which is checked after
    // the second load.
    nt::HANDLE classed = Open(u"Top\\Classed", false);
    ASSERT_EQ(nt::ZwDeleteKey(classed), nt::STATUS_SUCCESS);
    nt::ZwClose(classed);
    nt::HANDLE wide = Open(u"Wide", false);
    ASSERT_NE(wide, 0u);
    const std::u16string wideBefore = SubKeysOf(wide);
    nt::HANDLE extra = Open(u"Wide\\k0a");
    nt::ZwClose(extra);
    const std::u16string wideAfter = SubKeysOf(wide);
    // Four more characters: the three of k0a and one separator.
    EXPECT_EQ(wideAfter.size(), wideBefore.size() + 4);
    // The new key has to appear at its sorted place, not at the end.
    EXPECT_NE(wideAfter.find(u"k0|k0a|k1|"), std::u16string::npos);
    nt::ZwClose(wide);
    nt::ZwClose(top);
    ASSERT_EQ(Unload(), nt::STATUS_SUCCESS);
    EXPECT_EQ(qxtest::LiveHeapBlocks(), baseline);

    ASSERT_EQ(Load(), nt::STATUS_SUCCESS);
    top = Open(u"Top", false);
    // This time the values come from the file, so contents and order must both have survived the
    // write.
    EXPECT_EQ(ValuesOf(top), expected);
    EXPECT_EQ(SubKeysOf(top), u"Added");
    added = Open(u"Top\\Added", false);
    EXPECT_EQ(ValuesOf(added), (Values{{u"", "default"}}));
    wide = Open(u"Wide", false);
    EXPECT_EQ(SubKeysOf(wide), wideAfter);
    for (nt::HANDLE key : {top, added, wide}) nt::ZwClose(key);
    ASSERT_EQ(Unload(), nt::STATUS_SUCCESS);
    EXPECT_EQ(qxtest::LiveHeapBlocks(), baseline);
}

// A key's list may name more values than the reader makes room for at once.
TEST_F(HiveMount, HiveMount_AKeyOfThousandsOfValuesReadsBackInOrder) {
    ASSERT_EQ(Load(), nt::STATUS_SUCCESS);
    nt::HANDLE key = Open(u"Crowded");
    ASSERT_NE(key, 0u);
    Values expected;
    // Each value's data is its own number, so a value lost, repeated or out of place breaks the
    // comparison. The order expected is that of creation, with v10 after v9 and not after v1.
    for (int i = 0; i < 4500; ++i) {
        expected.emplace_back(Digits(u"v", i), std::to_string(i));
        Set(key, expected.back().first, expected.back().second);
    }
    nt::ZwClose(key);
    ASSERT_EQ(Unload(), nt::STATUS_SUCCESS);
    ASSERT_EQ(Load(), nt::STATUS_SUCCESS);
    key = Open(u"Crowded", false);
    EXPECT_EQ(ValuesOf(key), expected);
    // The hive is still mounted here; closing the key lets TearDown unload it.
    nt::ZwClose(key);
}

}  // namespace
