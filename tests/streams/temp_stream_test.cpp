// What both temporary streams share: their interfaces, the refusals of the
// access bits, Open's refusals, SetMode, Delete and Rename.
#include "support/shipped_library.h"
#include "temp_stream_fixtures.h"

namespace streamtest {
namespace {

using qx::InterfaceRef;

// One row per stream class under test; `own` is the interface that the other class must refuse.
struct TempClass {
    const char* name;
    const qx::CLSID* clsid;
    const qx::IID* own;
};

const TempClass TEMP_CLASSES[] = {
    {"HeadBufferedStream", &qx::CLSID_HeadBufferedStream, &qx::IID_IStreamHeadBuffer},
    {"CopyOnWriteStream", &qx::CLSID_CopyOnWriteStream, &qx::IID_IItemSourceBinding},
};

class TempStreams : public TempStreamTest, public ::testing::WithParamInterface<TempClass> {
protected:
    // The stream comes back open on "t.bin" with its file system set, but no file exists until
    // something makes one.
    InterfaceRef<qx::IFileStream> New(uint32_t mode = TEMP_READ_WRITE) {
        return NewTempStream(*GetParam().clsid, "t.bin", mode);
    }
};

TEST_P(TempStreams, AnswersItsFourInterfacesAndPassesOthersToTheCompanion) {
    InterfaceRef<qx::IFileStream> stream = New();
    for (const qx::IID* iid : {&qx::IID_IFileStream, &qx::IID_IFileStreamControl,
                               &qx::IID_IFileStreamOpen, GetParam().own}) {
        InterfaceRef<qx::IUnknown> answer, identity;
        ASSERT_EQ(stream->QueryInterface(*iid, answer.PutVoid()), qx::S_OK);
        // COM identity: whichever interface is asked, IUnknown must be the same pointer. Comparing
        // it with stream.Get() also requires that pointer to be the IFileStream one.
        ASSERT_EQ(answer->QueryInterface(qx::IID_IUnknown, identity.PutVoid()), qx::S_OK);
        EXPECT_EQ(identity.Get(), stream.Get());
    }
    InterfaceRef<qx::IUnknown> other;
    // The interface of the other class serves as the foreign one, so a HeadBufferedStream is asked
    // for IItemSourceBinding and a CopyOnWriteStream for IStreamHeadBuffer.
    const qx::IID& foreign = qx::IsEqualGuid(*GetParam().own, qx::IID_IStreamHeadBuffer)
                                 ? qx::IID_IItemSourceBinding
                                 : qx::IID_IStreamHeadBuffer;
    EXPECT_EQ(stream->QueryInterface(foreign, other.PutVoid()), qx::E_NOINTERFACE);
    // The property bag is not among the four interfaces above, so this success shows a query being
    // passed on.
    InterfaceRef<qx::IHostPropertyBag> bag;
    EXPECT_EQ(qxhost::Query(stream.Get(), bag), qx::S_OK);
}

TEST_P(TempStreams, ReadsAndWritesFollowTheAccessOfTheMode) {
    // The last row pins down that mode 0 opens for input only. E_UNEXPECTED in the read column
    // means that access is granted but there is nothing to read from, which the loop adjusts for
    // the head stream.
    const struct {
        uint32_t mode;
        uint32_t state;
        HRESULT read, write;
    } cases[] = {
        {qx::STREAM_MODE_INPUT, qx::STREAM_STATE_INPUT, qx::E_UNEXPECTED, qx::E_ACCESSDENIED},
        {qx::STREAM_MODE_OUTPUT, qx::STREAM_STATE_OUTPUT, qx::E_ACCESSDENIED, qx::S_OK},
        {0, qx::STREAM_STATE_INPUT, qx::E_UNEXPECTED, qx::E_ACCESSDENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        InterfaceRef<qx::IFileStream> stream = New(c.mode);
        EXPECT_EQ(stream->GetState(), c.state);
        uint8_t byte = 1;
        // The read comes before any write, on a fresh stream, so there is no data yet. The null
        // count pointer must be accepted here and in the calls below.
        const HRESULT read = stream->Read(&byte, 1, nullptr);
        // A head stream without a head or file reads nothing; a copy stream
        // without a source cannot read at all.
        if (GetParam().clsid == &qx::CLSID_HeadBufferedStream && c.read == qx::E_UNEXPECTED) {
            EXPECT_EQ(read, qx::S_OK);
        } else {
            EXPECT_EQ(read, c.read);
        }
        EXPECT_EQ(stream->Write(&byte, 1, nullptr), c.write);
        // An empty read still has its access checked, but it needs neither a buffer nor a source:
        // it succeeds even on the copy stream, whose one-byte read failed above.
        EXPECT_EQ(stream->Read(nullptr, 0, nullptr),
                  c.read == qx::E_ACCESSDENIED ? qx::E_ACCESSDENIED : qx::S_OK);
    }
    InterfaceRef<qx::IFileStream> stream = New();
    // With access granted, a null buffer for a nonzero count is refused with a different code for
    // each direction.
    EXPECT_EQ(stream->Read(nullptr, 4, nullptr), qx::HR_NOACCESS);
    EXPECT_EQ(stream->Write(nullptr, 4, nullptr), qx::HR_INVALID_USER_BUFFER);
}

// All the attempts use one stream, so the success at the end also shows that the refused Opens
// left it usable.
TEST_P(TempStreams, OpenRefusesAMissingFileSystemOrPath) {
    InterfaceRef<qx::IFileStream> stream;
    ASSERT_EQ(qxhost::CreateLibraryObject(host_.Get(), *GetParam().clsid, stream), qx::S_OK);
    EXPECT_EQ(Open(stream.Get(), "t.bin", TEMP_READ_WRITE), qx::HR_NOT_FOUND)
        << "the bag's failure, unchanged";
    // The host context is a live object that is not a file system, which separates a wrong object
    // in the bag from the absent one tried above.
    ASSERT_EQ(qxhost::SetInterfaceProperty(stream.Get(), qx::PROP_FILE_SYSTEM, host_.Get()),
              qx::S_OK);
    EXPECT_EQ(Open(stream.Get(), "t.bin", TEMP_READ_WRITE), qx::E_INVALIDARG) << "no file system";
    ASSERT_EQ(qxhost::SetInterfaceProperty(stream.Get(), qx::PROP_FILE_SYSTEM, fs_.Get()),
              qx::S_OK);
    InterfaceRef<qx::IFileStreamOpen> opener;
    ASSERT_EQ(qxhost::Query(stream.Get(), opener), qx::S_OK);
    // A record whose text is null is refused just like a null record.
    const qx::PathRecord noText = {qx::PATH_KIND_MULTIBYTE, 0, nullptr};
    EXPECT_EQ(opener->Open(&noText, TEMP_READ_WRITE), qx::E_INVALIDARG);
    EXPECT_EQ(opener->Open(nullptr, TEMP_READ_WRITE), qx::E_INVALIDARG);
    ASSERT_EQ(Open(stream.Get(), "t.bin", TEMP_READ_WRITE), qx::S_OK);
    // A successful Open leaves the full path in the stream's own bag, next to a secondary name
    // held as a string.
    const qx::PROPVARIANT* path = qxhost::GetProperty(stream.Get(), qx::PROP_FILE_PATH);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::string(path->pszVal), Path("t.bin"));
    const qx::PROPVARIANT* secondary = qxhost::GetProperty(stream.Get(), qx::PROP_SECONDARY_NAME);
    ASSERT_NE(secondary, nullptr);
    EXPECT_EQ(secondary->vt, qx::VT_LPSTR);
    EXPECT_FALSE(FileExists("t.bin")) << "Open makes no file";
}

TEST_P(TempStreams, SetModeChangesTheAccessAndKeepsTheOpenBitsForMode0) {
    InterfaceRef<qx::IFileStream> stream = New();
    InterfaceRef<qx::IFileStreamControl> control = Control(stream.Get());
    WriteBytes(stream.Get(), Pattern(1));  // makes the file
    EXPECT_EQ(stream->GetState(),
              qx::STREAM_STATE_INPUT | qx::STREAM_STATE_OUTPUT | qx::STREAM_STATE_MODIFIED);
    // Mode 0 clears the modified bit and leaves both access bits, whereas at Open the same value
    // gives input access alone.
    EXPECT_EQ(control->SetMode(0), qx::S_OK);
    EXPECT_EQ(stream->GetState(), qx::STREAM_STATE_INPUT | qx::STREAM_STATE_OUTPUT);
    // A nonzero mode replaces the access bits, so output is withdrawn although the stream was
    // opened with it.
    EXPECT_EQ(control->SetMode(qx::STREAM_MODE_INPUT), qx::S_OK);
    EXPECT_EQ(stream->GetState(), qx::STREAM_STATE_INPUT);
    uint8_t byte = 0;
    EXPECT_EQ(stream->Write(&byte, 1, nullptr), qx::E_ACCESSDENIED);
    EXPECT_EQ(Size(stream.Get()), 1u) << "the file is still open";
}

TEST_P(TempStreams, DeleteRemovesTheFileAndRenameIsNotOffered) {
    InterfaceRef<qx::IFileStream> stream = New();
    InterfaceRef<qx::IFileStreamControl> control = Control(stream.Get());
    const qx::PathRecord name = {qx::PATH_KIND_MULTIBYTE, 0, "other.bin"};
    EXPECT_EQ(control->Rename(&name), qx::E_NOTIMPL);
    // Nothing has been written, so it is Flush alone that must bring the file into being, giving
    // Delete something to remove.
    ASSERT_EQ(stream->Flush(), qx::S_OK);
    EXPECT_TRUE(FileExists("t.bin"));
    EXPECT_EQ(control->Delete(), qx::S_OK);
    EXPECT_FALSE(FileExists("t.bin"));
    // The comparison is exact: the input and output bits must be gone as well.
    EXPECT_EQ(stream->GetState(), qx::STREAM_STATE_DELETED);
}

// The shipped binary, hosted as a host does, gives a working stream of
// each class whose file goes with its last reference.
TEST_P(TempStreams, TheShippedLibraryFlushesAndDeletesTheFile) {
    QXGetClassObjectFn shipped = qxtest::ShippedGetClassObject();
    ASSERT_NE(shipped, nullptr);
    // A separate host is built over the shipped entry point, and the file system and stream are
    // both created through it; the fixture's host_ serves the static core and is not used here.
    InterfaceRef<qx::IHostContext> host;
    ASSERT_EQ(qxhost::CreateHostContext(shipped, host.Put()), qx::S_OK);
    InterfaceRef<qx::IFileSystem> disk;
    ASSERT_EQ(qxhost::CreateLibraryObject(host.Get(), qx::CLSID_NativeFileSystem, disk), qx::S_OK);
    InterfaceRef<qx::IFileStream> stream;
    ASSERT_EQ(qxhost::CreateLibraryObject(host.Get(), *GetParam().clsid, stream), qx::S_OK);
    ASSERT_EQ(qxhost::SetInterfaceProperty(stream.Get(), qx::PROP_FILE_SYSTEM, disk.Get()),
              qx::S_OK);
    ASSERT_EQ(Open(stream.Get(), "t.bin", TEMP_READ_WRITE), qx::S_OK);
    InterfaceRef<qxhost::MemoryItemSource> source = qxhost::MemoryItemSource::Create();
    const std::vector<uint8_t> data = Pattern(3000);
    InterfaceRef<qx::IStreamHeadBuffer> head;
    InterfaceRef<qx::IItemSourceBinding> binding;
    // The query tells the two classes apart: only the head stream answers it, and the other branch
    // then requires the binding interface.
    if (qx::Succeeded(qx::QueryInto(stream.Get(), qx::IID_IStreamHeadBuffer, head))) {
        // The 3000 bytes exceed the 1024-byte head by 1976, so the data cannot be held in the head
        // alone.
        ASSERT_EQ(head->SetHeadBufferSize(1024), qx::S_OK);
        WriteBytes(stream.Get(), data);
    } else {
        ASSERT_EQ(qx::QueryInto(stream.Get(), qx::IID_IItemSourceBinding, binding), qx::S_OK);
        // No byte is read or written through the copy stream before Flush, so the file can match
        // the 3000-byte item only if Flush fetches it from the source.
        ASSERT_EQ(binding->BindSource(3000, source.Get(), source->AddItem(data), 8), qx::S_OK);
    }
    // Both are references to the stream itself. Left in place, they would keep it alive past
    // stream.Reset() and the file would still be there at the last check.
    head.Reset();
    binding.Reset();
    ASSERT_EQ(stream->Flush(), qx::S_OK);
    // Read while the stream is alive, since the file is expected to vanish with it.
    EXPECT_EQ(FileBytes("t.bin"), data);
    stream.Reset();
    EXPECT_FALSE(FileExists("t.bin"));
}

// The row's name becomes part of the test name, so it must be unique and hold only characters that
// GoogleTest accepts, such as letters and digits.
INSTANTIATE_TEST_SUITE_P(Both, TempStreams, ::testing::ValuesIn(TEMP_CLASSES),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace streamtest
