// The class: binding, dispositions, handles and their refusals, lifetime,
// and inMemoryMetadata.
#include "compound_fixture.h"
#include "support/peer_tools.h"

namespace qxtest {
namespace {

class FileSystemClass : public CompoundFixture {};

TEST_F(FileSystemClass, IsCreatedThroughTheClassTable) {
    void* factory = nullptr;
    ASSERT_EQ(qx::GetClassObject(&qx::CLSID_CompoundFileSystem, &qx::IID_IClassFactory, &factory),
              qx::S_OK);
    void* out = nullptr;
    ASSERT_EQ(static_cast<qx::IClassFactory*>(factory)->CreateInstance(nullptr, qx::IID_IFileSystem,
                                                                       &out),
              qx::S_OK);
    for (const qx::IID* iid :
         {&qx::IID_IFileSystemEx, &qx::IID_IFileSystemStorage, &qx::IID_ICompoundFileOpen}) {
        void* other = nullptr;
        // Each interface is asked of the one object the factory made, and each successful query
        // adds a reference that has to be released.
        EXPECT_EQ(static_cast<qx::IUnknown*>(out)->QueryInterface(*iid, &other), qx::S_OK);
        if (other) static_cast<qx::IUnknown*>(other)->Release();
    }
    static_cast<qx::IUnknown*>(out)->Release();
    static_cast<qx::IUnknown*>(factory)->Release();
}

TEST_F(FileSystemClass, BindingNeedsAByteArrayAndHappensOnce) {
    MakeObject();
    EXPECT_EQ(open->Open(nullptr, 0, 0, 0), qx::E_INVALIDARG);
    // The file system object is itself a COM object but no byte array, so it is refused by the
    // interface it lacks and not for being null. Neither refusal binds the object, or the Create
    // below would fail.
    EXPECT_EQ(open->Create(fs, 0, 0, 9, 6, 4096, 0), qx::E_INVALIDARG);  // no ILockBytes
    uint32_t attributes = 0;
    FileSystemHandle h = 0;
    EXPECT_EQ(fs->GetFileAttributesW(u"x", &attributes), qx::E_UNEXPECTED);
    EXPECT_EQ(fs->CreateFileW(u"x", 0, 0, nullptr, qx::OPEN_ALWAYS, 0, 0, &h), qx::E_UNEXPECTED);
    // 0 is no valid handle either, yet the answer is E_UNEXPECTED and not E_INVALIDARG: being
    // unbound is noticed before the handle is looked at.
    EXPECT_EQ(fs->FlushFileBuffers(0), qx::E_UNEXPECTED);
    ASSERT_EQ(open->Create(&bytes, 0, 0, 9, 6, 4096, 0), qx::S_OK);
    PutStream(u"s", PatternBytes(10, 1));
    const std::vector<uint8_t> image = bytes.bytes;
    MemoryLockBytes other;
    // A second binding is refused for a new byte array as well as for the one already bound. The
    // checks after it show that the refusal writes to neither array and that the first binding
    // still works.
    EXPECT_EQ(open->Create(&other, 0, 0, 9, 6, 4096, 0), qx::E_UNEXPECTED);
    EXPECT_EQ(open->Open(&bytes, 0, 0, 0), qx::E_UNEXPECTED);
    EXPECT_TRUE(other.bytes.empty());
    EXPECT_EQ(bytes.bytes, image);
    EXPECT_EQ(GetStream(u"s"), PatternBytes(10, 1));
}

TEST_F(FileSystemClass, Dispositions) {
    CreateNew();
    PutStream(u"ten", PatternBytes(10, 1));
    ASSERT_EQ(fs->CreateDirectoryW(u"dir", nullptr), qx::S_OK);
    FileSystemHandle h = 0;
    EXPECT_EQ(fs->CreateFileW(u"ten", qx::GENERIC_WRITE, 0, nullptr, qx::CREATE_NEW, 0, 0, &h),
              qx::E_UNEXPECTED);
    // The failed call replaced the 0 that h held, so a caller can tell failure from the handle
    // alone.
    EXPECT_EQ(h, qx::INVALID_HANDLE);
    EXPECT_EQ(fs->CreateFileW(u"dir", qx::GENERIC_WRITE, 0, nullptr, qx::CREATE_ALWAYS, 0, 0, &h),
              qx::E_INVALIDARG);
    // This disposition is refused although the stream exists and is opened for writing.
    // CREATE_ALWAYS, used below, is the way to empty a stream.
    EXPECT_EQ(
        fs->CreateFileW(u"ten", qx::GENERIC_WRITE, 0, nullptr, qx::TRUNCATE_EXISTING, 0, 0, &h),
        qx::E_INVALIDARG);
    EXPECT_EQ(fs->CreateFileW(u"none", qx::GENERIC_READ, 0, nullptr, qx::OPEN_EXISTING, 0, 0, &h),
              qx::HR_FILE_NOT_FOUND);

    const FileSystemHandle truncated = OpenFile(u"ten", qx::CREATE_ALWAYS);
    EXPECT_EQ(Size(truncated), 0);
    // The directory entry is already changed while the handle is still open: no size and no chain,
    // so emptying does not wait for the close.
    EXPECT_EQ(Entry(u"ten")->sizeLow, 0u);
    EXPECT_EQ(Entry(u"ten")->startSector, qx::ENDOFCHAIN);
    CloseFile(truncated);

    // A null name gives a handle that has times but no data, so reading through it is an invalid
    // argument and not an empty read.
    ASSERT_EQ(fs->CreateFileW(nullptr, qx::GENERIC_READ, 0, nullptr, qx::OPEN_EXISTING, 0, 0, &h),
              qx::S_OK);
    uint8_t buffer[4];
    uint32_t read = 0;
    EXPECT_EQ(fs->ReadFile(h, buffer, 4, &read, nullptr), qx::E_INVALIDARG);
    qx::FileTime created{};
    EXPECT_EQ(fs->GetFileTime(h, &created, nullptr, nullptr), qx::S_OK);
    EXPECT_EQ(fs->CloseHandle(h), qx::S_OK);
    const FileSystemHandle created1 = OpenFile(u"new", qx::OPEN_ALWAYS);
    EXPECT_EQ(Size(created1), 0);
    ExpectSound();
}

TEST_F(FileSystemClass, FlushAndFileType) {
    CreateNew();
    const FileSystemHandle h = OpenFile(u"s");
    // S_FALSE is a success code but not S_OK, so a caller that compares with S_OK would take a
    // flush for a failure.
    EXPECT_EQ(fs->FlushFileBuffers(h), qx::S_FALSE);
    uint32_t type = 0;
    EXPECT_EQ(fs->GetFileType(h, &type), qx::S_OK);
    EXPECT_EQ(type, qx::FILE_TYPE_DISK);
}

TEST_F(FileSystemClass, ClosedStaleAndForeignHandlesAreRefused) {
    CreateNew();
    const FileSystemHandle h = OpenFile(u"s");
    CloseFile(h);
    uint8_t buffer[4];
    uint32_t done = 0;
    // The values are a closed handle, zero, the invalid value, and two that differ slightly from a
    // handle that was once real. File and find calls alike must refuse them before using the
    // buffer or any stream.
    for (FileSystemHandle bad : {h, FileSystemHandle{0}, qx::INVALID_HANDLE, h ^ 0x10000u, h + 1}) {
        EXPECT_EQ(fs->ReadFile(bad, buffer, 4, &done, nullptr), qx::E_INVALIDARG) << bad;
        EXPECT_EQ(fs->WriteFile(bad, buffer, 4, &done, nullptr), qx::E_INVALIDARG) << bad;
        EXPECT_EQ(fs->CloseHandle(bad), qx::E_INVALIDARG) << bad;
        EXPECT_EQ(fs->FindClose(bad), qx::E_INVALIDARG) << bad;
    }
    // The same slot reopened gets a new generation: the old value stays dead.
    const FileSystemHandle again = OpenFile(u"s");
    EXPECT_NE(again, h);
    EXPECT_EQ(fs->CloseHandle(h), qx::E_INVALIDARG);

    // A handle of another object names nothing here.
    qx::IFileSystem* mine = fs;
    // The fixture's pointers are set aside because MakeObject stores the new object in the same
    // two members. The second object is released before they are restored, and so before
    // otherBytes, which it is bound to, goes out of scope.
    qx::ICompoundFileOpen* mineOpen = open;
    fs = nullptr;
    open = nullptr;
    MemoryLockBytes otherBytes;
    MakeObject();
    ASSERT_EQ(open->Create(&otherBytes, 0, 0, 9, 6, 4096, 0), qx::S_OK);
    // This handle is still open in the first object, so the refusal comes from asking the wrong
    // object and not from a closed handle.
    EXPECT_EQ(fs->ReadFile(again, buffer, 4, &done, nullptr), qx::E_INVALIDARG);
    EXPECT_EQ(fs->CloseHandle(again), qx::E_INVALIDARG);
    open->Release();
    fs->Release();
    fs = mine;
    open = mineOpen;
    // A find handle is not a file handle, nor the reverse.
    qx::FindData data;
    FileSystemHandle find = 0;
    ASSERT_EQ(fs->FindFirstFileW(u"*", &data, &find), qx::S_OK);
    EXPECT_EQ(fs->ReadFile(find, buffer, 4, &done, nullptr), qx::E_INVALIDARG);
    EXPECT_EQ(fs->CloseHandle(find), qx::E_INVALIDARG);
    // The refused calls must leave both handles as they were, which the successful FindClose below
    // shows for the find handle.
    EXPECT_EQ(fs->FindClose(again), qx::E_INVALIDARG);
    EXPECT_EQ(fs->FindClose(find), qx::S_OK);
}

TEST_F(FileSystemClass, ReadOnlyHandlesDoNotChangeTheStream) {
    CreateNew();
    PutStream(u"s", PatternBytes(10, 1));
    const FileSystemHandle h = OpenFile(u"s", qx::OPEN_EXISTING, qx::GENERIC_READ);
    uint32_t done = 0;
    // Access is fixed when the handle is opened: writing, changing the size and setting times each
    // need write access. The read at the end shows that the ten bytes are unchanged.
    EXPECT_EQ(fs->WriteFile(h, "x", 1, &done, nullptr), qx::E_ACCESSDENIED);
    EXPECT_EQ(fs->SetEndOfFile(h), qx::E_ACCESSDENIED);
    const qx::FileTime t{1, 1};
    EXPECT_EQ(fs->SetFileTime(h, &t, nullptr, nullptr), qx::E_ACCESSDENIED);
    EXPECT_EQ(Read(h, 10), PatternBytes(10, 1));
}

TEST_F(FileSystemClass, AnOpenHandleKeepsTheObjectAlive) {
    CreateNew();
    FileSystemHandle h = 0;
    ASSERT_EQ(fs->CreateFileW(u"s", qx::GENERIC_WRITE | qx::GENERIC_READ, 0, nullptr,
                              qx::CREATE_ALWAYS, 0, 0, &h),
              qx::S_OK);
    // A plain copy of the pointer that adds no reference. After the two releases below, the open
    // handle is all that keeps the object alive, so this pointer is good only until that handle is
    // closed.
    qx::IFileSystem* alive = fs;
    open->Release();
    fs->Release();
    open = nullptr;
    fs = nullptr;
    EXPECT_GT(bytes.References(), 0);  // the object still holds its byte array
    uint32_t done = 0;
    EXPECT_EQ(alive->WriteFile(h, "abc", 3, &done, nullptr), qx::S_OK);
    EXPECT_EQ(alive->CloseHandle(h), qx::S_OK);  // the last reference goes here
    // The count is at 0 because closing the handle destroyed the object, which then let go of its
    // byte array. The pointer in alive must not be used past this point.
    EXPECT_EQ(bytes.References(), 0);
}

TEST_F(FileSystemClass, InMemoryMetadataChangesOnlyDataSectors) {
    CreateNew();
    PutStream(u"old", PatternBytes(700, 1));
    PutStream(u"old2", PatternBytes(5000, 2));
    // Opened with metadata in memory: from here on stream data may reach the byte array, but the
    // header, the tables and the directory may not.
    ASSERT_EQ(Reopen(1), qx::S_OK);
    const std::vector<uint8_t> before = bytes.bytes;
    // Deleted in memory only: their units still belong to them in the byte
    // array and must not take new data.
    ASSERT_EQ(fs->DeleteFileW(u"old"), qx::S_OK);
    ASSERT_EQ(fs->DeleteFileW(u"old2"), qx::S_OK);
    PutStream(u"new", PatternBytes(600, 3));
    PutStream(u"new2", PatternBytes(9000, 4));
    ASSERT_EQ(fs->CreateDirectoryW(u"dir", nullptr), qx::S_OK);
    EXPECT_EQ(GetStream(u"new2"), PatternBytes(9000, 4));
    const std::vector<uint8_t> after = bytes.bytes;
    // New data may make the byte array longer but never shorter, which the comparisons below also
    // need in order to stay inside both copies.
    ASSERT_GE(after.size(), before.size());

    ASSERT_EQ(Reopen(), qx::S_OK);  // what the byte array says now
    // Had the new streams been given the units of the deleted ones, these reads would return the
    // patterns of seeds 3 and 4 instead of 1 and 2.
    EXPECT_EQ(GetStream(u"old"), PatternBytes(700, 1));
    EXPECT_EQ(GetStream(u"old2"), PatternBytes(5000, 2));
    EXPECT_EQ(Entry(u"new"), nullptr);
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 512, after.begin()));  // header
    // Collected from the reopened object, so these are the metadata sectors the byte array itself
    // names and not those of the changes that were dropped.
    std::vector<uint32_t> metadata;
    for (size_t k = 0; k < Engine().fat.tableSectors.Size(); ++k)
        metadata.push_back(Engine().fat.tableSectors[k].sector);
    for (size_t k = 0; k < Engine().miniFat.tableSectors.Size(); ++k)
        metadata.push_back(Engine().miniFat.tableSectors[k].sector);
    for (size_t k = 0; k < Engine().directory.directorySectors.Size(); ++k)
        metadata.push_back(Engine().directory.directorySectors[k].sector);
    // The header fills the first 512 bytes, so sector n begins at (n + 1) * 512: sector 0 covers
    // bytes 512 to 1023.
    for (uint32_t sector : metadata)
        EXPECT_TRUE(std::equal(before.begin() + (sector + 1) * 512,
                               before.begin() + (sector + 2) * 512,
                               after.begin() + (sector + 1) * 512))
            << "metadata sector " << sector << " changed";
    ExpectSound();
}

TEST_F(FileSystemClass, SpecialFolderAndDirectoryTest) {
    CreateNew();
    qx::IFileSystemEx* ex = nullptr;
    ASSERT_EQ(fs->QueryInterface(qx::IID_IFileSystemEx, reinterpret_cast<void**>(&ex)), qx::S_OK);
    char16_t buffer[16];
    uint32_t length = 16;
    EXPECT_EQ(ex->GetSpecialFolderW(qx::SPECIAL_FOLDER_TEMP, buffer, &length), qx::S_OK);
    // The length goes in as the room in the buffer and comes out as the characters written,
    // without the terminating null: 7 for "XUQTEMP".
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(std::u16string(buffer), u"XUQTEMP");
    length = 7;
    EXPECT_EQ(ex->GetSpecialFolderW(qx::SPECIAL_FOLDER_TEMP, buffer, &length), qx::S_OK);
    // A room of 7 lacks one place for the null. The call still returns S_OK, but the length is now
    // the 8 that are needed, so a caller must compare the length with its room before using the
    // buffer.
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(ex->GetSpecialFolderW(5, buffer, &length), qx::E_NOTIMPL);
    PutStream(u"s", {});
    EXPECT_EQ(ex->IsDirectoryW(nullptr), qx::S_OK);
    // An existing stream and a missing name give different failures, so a caller can tell "not a
    // directory" from "not there".
    EXPECT_EQ(ex->IsDirectoryW(u"s"), qx::E_FAIL);
    EXPECT_EQ(ex->IsDirectoryW(u"none"), qx::HR_FILE_NOT_FOUND);
    ex->Release();
}

}  // namespace
}  // namespace qxtest

namespace qxtest {
namespace {

TEST_F(FileSystemClass, ClassIdAndStateBitsOfEntries) {
    CreateNew();
    qx::IFileSystemStorage* storage = nullptr;
    ASSERT_EQ(fs->QueryInterface(qx::IID_IFileSystemStorage, reinterpret_cast<void**>(&storage)),
              qx::S_OK);
    PutStream(u"s", {});
    uint32_t bits = 0;
    ASSERT_EQ(storage->SetStateBits(u"s", 0x3, 0xFFFFFFFF), qx::S_OK);
    // Only bits set in the mask, the last argument, are changed. The state is 3, and of the value
    // 5 the mask 4 lets just bit 2 through: (3 & ~4) | (5 & 4) = 7.
    ASSERT_EQ(storage->SetStateBits(u"s", 0x5, 0x4), qx::S_OK);
    ASSERT_EQ(storage->GetStateBits(u"s", &bits), qx::S_OK);
    EXPECT_EQ(bits, 0x7u);
    const qx::CLSID id = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    ASSERT_EQ(storage->SetClassId(nullptr, &id), qx::S_OK);  // the root
    qx::CLSID got{};
    ASSERT_EQ(storage->GetClassId(nullptr, &got), qx::S_OK);
    EXPECT_TRUE(qx::IsEqualGuid(got, id));
    EXPECT_EQ(storage->GetStateBits(u"none", &bits), qx::HR_FILE_NOT_FOUND);
    // Starts as a value that is not null, so the check below proves that the failing call cleared
    // it.
    qx::IFileSystem* view = reinterpret_cast<qx::IFileSystem*>(1);
    EXPECT_EQ(storage->CreateSubViewW(u"s", &view), qx::E_INVALIDARG);  // a stream
    EXPECT_EQ(view, nullptr);
    // Given back before reopening, since this reference would otherwise keep the old object alive
    // beside the new one.
    storage->Release();
    ASSERT_EQ(Reopen(), qx::S_OK);
    qx::IFileSystemStorage* again = nullptr;
    ASSERT_EQ(fs->QueryInterface(qx::IID_IFileSystemStorage, reinterpret_cast<void**>(&again)),
              qx::S_OK);
    ASSERT_EQ(again->GetClassId(nullptr, &got), qx::S_OK);
    EXPECT_TRUE(qx::IsEqualGuid(got, id));
    again->Release();
}

}  // namespace
}  // namespace qxtest

namespace qxtest {
namespace {

TEST_F(FileSystemClass, AFailedOpenLeavesTheObjectUnboundAndAbleToOpen) {
    CreateNew();
    PutStream(u"s", PatternBytes(10, 1));
    Close();
    const std::vector<uint8_t> good = bytes.bytes;
    MemoryLockBytes garbage(std::vector<uint8_t>(4096, 0x11));
    MakeObject();
    // 11 is the Win32 code for a bad format. The array is long enough to hold a header, so it is
    // refused for its contents and not for being too short.
    EXPECT_EQ(open->Open(&garbage, 0, 0, 0), qx::HResultFromWin32(11));
    uint32_t attributes = 0;
    EXPECT_EQ(fs->GetFileAttributesW(u"s", &attributes), qx::E_UNEXPECTED);
    // The failed open must not keep a reference, or the byte array would stay held by an object
    // that is not bound to it.
    EXPECT_EQ(garbage.References(), 0);
    // The same object is used again, so a failed attempt does not count as the one binding an
    // object may have.
    ASSERT_EQ(open->Open(&bytes, 0, 0, 0), qx::S_OK);
    EXPECT_EQ(GetStream(u"s"), PatternBytes(10, 1));
    EXPECT_EQ(bytes.bytes, good);  // opening writes nothing
}

}  // namespace
}  // namespace qxtest
