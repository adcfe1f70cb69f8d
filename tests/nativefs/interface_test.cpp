// The interface shape of the shipped NativeFileSystem: its identities, its
// slot order, and A forms that call their W forms through the object's table.
#include <cstring>
#include <vector>

#include "nativefs/native_fs_fixture.h"

using namespace qx;
using qxtest::NativeFs;
using qxtest::Slot;

namespace {

// Slots 0 to 35 belong to IFileSystem, so this count is also the index of the first slot after
// them.
constexpr size_t FILE_SYSTEM_SLOTS = 36;
constexpr size_t OWN_OPERATIONS = 2;  // the destroying operation, Initialize
// A positive HRESULT counts as success yet differs from S_OK, so getting it back shows that the
// spy ran and that the A form returned the W form's result unchanged.
constexpr HRESULT SPY_RESULT = 0x00000077;

TEST_F(NativeFs, QueryInterfaceKnowsTheTwoInterfacesAndOneIdentity) {
    IUnknown* identity = nullptr;
    ASSERT_EQ(ex_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    // COM identity is compared by address: asking the extended interface for IUnknown has to give
    // the very pointer held in fs_.
    EXPECT_EQ(static_cast<void*>(identity), static_cast<void*>(fs_));
    IFileSystem* back = nullptr;
    ASSERT_EQ(ex_->QueryInterface(IID_IFileSystem, reinterpret_cast<void**>(&back)), S_OK);
    EXPECT_EQ(back, fs_);
    // Starts non-null so that the null check below proves the refused query itself cleared the
    // output.
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(fs_->QueryInterface(IID_IFileSystemStorage, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    // Both successful queries took a reference of their own; the fixture's references stay for
    // TearDown.
    identity->Release();
    back->Release();
}

TEST_F(NativeFs, SlotsReachTheirOperationsWhateverTheImplementation) {
    WriteFixture("slot.txt", "slot");
    typedef HRESULT(QX_STDCALL * FindFirstA)(IFileSystem*, const char*, FindDataA*,
                                             FileSystemHandle*);
    typedef HRESULT(QX_STDCALL * FindFirstW)(IFileSystem*, const char16_t*, FindData*,
                                             FileSystemHandle*);
    typedef HRESULT(QX_STDCALL * CopyW)(IFileSystem*, const char16_t*, const char16_t*, BOOL);
    FindDataA narrow = {};
    FileSystemHandle find = INVALID_HANDLE;
    // The slot number is written out, so a method moved within the interface makes this call land
    // on another operation. The object goes in as an explicit first argument because the slot is
    // called as a plain function.
    ASSERT_EQ(Slot<FindFirstA>(fs_, 23)(fs_, A("slot.txt").c_str(), &narrow, &find), S_OK);
    EXPECT_STREQ(narrow.fileName, "slot.txt");
    fs_->FindClose(find);
    FindData wide = {};
    ASSERT_EQ(Slot<FindFirstW>(fs_, 25)(fs_, W("slot.txt").c_str(), &wide, &find), S_OK);
    EXPECT_EQ(std::u16string(wide.fileName), u"slot.txt");
    fs_->FindClose(find);
    // The last argument asks for failure when the target exists; copy.txt is not there yet in the
    // fresh directory, so S_OK is expected.
    ASSERT_EQ(Slot<CopyW>(fs_, 31)(fs_, W("slot.txt").c_str(), W("copy.txt").c_str(), 1), S_OK);
    EXPECT_EQ(ReadFixture("copy.txt"), "slot");
}

// The class's own operations continue IFileSystem's table: the destroying
// operation at slot 36, Initialize at 37.
TEST_F(NativeFs, InitializeFollowsTheDestroyingOperationAfterTheInterfaceSlots) {
    typedef HRESULT(QX_STDCALL * InitializeSlot)(IFileSystem*, IUnknown* context, IUnknown* outer);
    // 36 + 1 = 37, one past the destroying operation.
    const InitializeSlot initialize = Slot<InitializeSlot>(fs_, FILE_SYSTEM_SLOTS + 1);
    // fs_ serves here just as a non-null outer object, which Initialize refuses. The refusal
    // leaves the object usable, as the next call shows.
    EXPECT_EQ(initialize(fs_, nullptr, fs_), E_INVALIDARG);
    EXPECT_EQ(initialize(fs_, nullptr, nullptr), S_OK);
}

// Replaces the object's table with a copy whose chosen slots are spies, for
// as long as the swap lives, so an A form's call of its W form is seen.
class TableSwap {
public:
    // An object with virtual functions starts with the address of its table. The entries are
    // copied and this one object is pointed at the copy, so other objects of the class keep the
    // shared table. `slots` has to cover every entry called during the swap and may not exceed the
    // real table's length.
    TableSwap(void* object, size_t slots) : object_(object) {
        void** original = *reinterpret_cast<void***>(object);
        copy_.assign(original, original + slots);
        original_ = original;
        *reinterpret_cast<void***>(object) = copy_.data();
    }
    // Runs before copy_ is destroyed and, as the swap is local to a test body, before TearDown
    // calls Release through the table.
    ~TableSwap() { *reinterpret_cast<void***>(object_) = original_; }
    // Takes effect at once, because the object already points into copy_. `slot` must be below the
    // count given to the constructor.
    void Replace(size_t slot, void* function) { copy_[slot] = function; }

private:
    void* object_;
    void** original_;
    // Must not be resized after the constructor: the object holds the address of this storage.
    std::vector<void*> copy_;
};

// What the spies were called with. They are plain functions with the signatures of table entries
// and have no object of their own to keep it in. A spy overwrites just the parts it records, so
// the rest still holds an earlier call's values.
std::u16string seenPath, seenSecond;
uint32_t seenArguments[4];

// Keeps the four numbers in the order access, share, disposition, flags and leaves the handle
// output untouched.
HRESULT QX_STDCALL SpyCreateFileW(IFileSystem*, const char16_t* path, uint32_t access,
                                  uint32_t share, SecurityAttributes*, uint32_t disposition,
                                  uint32_t flags, FileSystemHandle, FileSystemHandle*) {
    seenPath = path;
    seenArguments[0] = access, seenArguments[1] = share, seenArguments[2] = disposition,
    seenArguments[3] = flags;
    return SPY_RESULT;
}

// Stands in for MoveFileW directly and does the recording of paths for SpyCopyFileW.
HRESULT QX_STDCALL SpyTwoPaths(IFileSystem*, const char16_t* first, const char16_t* second) {
    seenPath = first;
    seenSecond = second;
    return SPY_RESULT;
}

HRESULT QX_STDCALL SpyCopyFileW(IFileSystem* self, const char16_t* first, const char16_t* second,
                                BOOL failIfExists) {
    seenArguments[0] = static_cast<uint32_t>(failIfExists);
    return SpyTwoPaths(self, first, second);
}

// Unlike the spies that return SPY_RESULT, this one answers like a successful search, so the A
// form goes on to convert the record and pass the handle back.
HRESULT QX_STDCALL SpyFindFirstFileW(IFileSystem*, const char16_t* pattern, FindData* data,
                                     FileSystemHandle* handle) {
    seenPath = pattern;
    // The A form hands over a zero-filled record.
    const FindData zero = {};
    // Becomes 1 when every byte of the incoming record is zero, otherwise 0.
    seenArguments[0] = memcmp(data, &zero, sizeof(zero)) == 0;
    *handle = 0x4444;
    // Copies 8 bytes: three characters and the terminator, two bytes each.
    memcpy(data->fileName, u"spy", sizeof(u"spy"));
    return S_OK;
}

// Widens byte by byte without decoding, so the size of seenPath equals the byte length of the
// narrow path.
HRESULT QX_STDCALL SpyGetFileAttributesA(IFileSystem*, const char* path, uint32_t* attributes) {
    seenPath.assign(path, path + strlen(path));
    *attributes = FILE_ATTRIBUTE_DIRECTORY;
    return S_OK;
}

TEST_F(NativeFs, AFormsCallTheirWFormsThroughTheObjectsTable) {
    // 36 + 2 = 38 entries, so the class's own operations stay reachable too.
    TableSwap swap(fs_, FILE_SYSTEM_SLOTS + OWN_OPERATIONS);
    swap.Replace(8, reinterpret_cast<void*>(&SpyCreateFileW));
    swap.Replace(31, reinterpret_cast<void*>(&SpyCopyFileW));
    swap.Replace(33, reinterpret_cast<void*>(&SpyTwoPaths));
    swap.Replace(25, reinterpret_cast<void*>(&SpyFindFirstFileW));
    FileSystemHandle handle = 0;
    // The numbers 1 to 4 all differ, so an argument passed in the wrong place shows up in the
    // recorded values.
    EXPECT_EQ(fs_->CreateFileA("one\\two.txt", 1, 2, nullptr, 3, 4, 0, &handle), SPY_RESULT);
    EXPECT_EQ(seenPath, u"one\\two.txt");
    EXPECT_EQ(seenArguments[0], 1u);
    EXPECT_EQ(seenArguments[3], 4u);
    EXPECT_EQ(fs_->CopyFileA("from", "to", 1), SPY_RESULT);
    EXPECT_EQ(seenPath, u"from");
    EXPECT_EQ(seenSecond, u"to");
    EXPECT_EQ(seenArguments[0], 1u);
    EXPECT_EQ(fs_->MoveFileA("old", "new"), SPY_RESULT);
    EXPECT_EQ(seenSecond, u"new");
    FindDataA data = {};
    FileSystemHandle find = 0;
    EXPECT_EQ(fs_->FindFirstFileA("pat*", &data, &find), S_OK);
    EXPECT_EQ(seenPath, u"pat*");
    // Here the 1 is the spy's verdict that the record was zero-filled, not an argument of the
    // call.
    EXPECT_EQ(seenArguments[0], 1u);
    EXPECT_EQ(find, 0x4444u);
    EXPECT_STREQ(data.fileName, "spy");
}

// The question is put to ex_ while the table behind fs_ is swapped. The path names a plain file,
// so S_OK can come about only through the spy in slot 17.
TEST_F(NativeFs, IsDirectoryAAsksTheFileSystemsOwnTable) {
    WriteFixture("file", "");
    TableSwap swap(fs_, FILE_SYSTEM_SLOTS + OWN_OPERATIONS);
    swap.Replace(17, reinterpret_cast<void*>(&SpyGetFileAttributesA));
    EXPECT_EQ(ex_->IsDirectoryA(A("file").c_str()), S_OK);  // the spy says "directory"
    // The lengths are compared, not the texts, because the spy does not decode the path.
    EXPECT_EQ(seenPath.size(), A("file").size());
}

}  // namespace
