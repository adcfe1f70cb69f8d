// The reference host itself: the context's one service, the companion's two
// faces under aggregation, the bag's own copies, the item source.
#include <cstring>

#include "disk_fixtures.h"

namespace streamtest {
namespace {

using qx::InterfaceRef;

// A controlling object that counts what the companion forwards to it.
class CountingOuter final : public qx::IUnknown {
public:
    // Refused queries are counted too, so the counter shows how often the companion asked,
    // whatever the answer was.
    HRESULT QX_STDCALL QueryInterface(const qx::IID& iid, void** out) override {
        ++queries;
        if (qx::IsEqualGuid(iid, qx::IID_IUnknown)) {
            *out = this;
            AddRef();
            return qx::S_OK;
        }
        *out = nullptr;
        return qx::E_NOINTERFACE;
    }
    qx::ULONG QX_STDCALL AddRef() override { return ++references; }
    // Nothing is deleted at zero: the object lives on the test's stack, and its count can be read
    // at any time.
    qx::ULONG QX_STDCALL Release() override { return --references; }

    // Starts with the test's own count, so 2 means that one other holder exists.
    qx::ULONG references = 1;
    int queries = 0;
};

TEST_F(HostTest, ContextServesOnlyTheObjectFactory) {
    InterfaceRef<qx::IUnknown> service;
    ASSERT_EQ(host_->GetService(qx::SERVICE_OBJECT_FACTORY, service.Put()), qx::S_OK);
    InterfaceRef<qx::IHostObjectFactory> factory;
    EXPECT_EQ(qxhost::Query(service.Get(), factory), qx::S_OK);
    // A property identifier serves as the unknown service. The refusal must also clear the
    // reference that the first call filled.
    EXPECT_EQ(host_->GetService(qx::PROP_FILE_PATH, service.Put()), qx::E_NOINTERFACE);
    EXPECT_EQ(service.Get(), nullptr);
}

TEST_F(HostTest, FactoryCreatesLibraryClassesThroughTheGivenEntry) {
    InterfaceRef<qx::IFileStream> stream;
    ASSERT_EQ(qxhost::CreateLibraryObject(host_.Get(), qx::CLSID_FileStream, stream), qx::S_OK);
    EXPECT_EQ(stream->GetState(), 0u);
    // An arbitrary identifier that stands for no library class. Any failure code will do.
    const qx::CLSID unknownClass = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    InterfaceRef<qx::IUnknown> none;
    EXPECT_LT(qxhost::CreateObject(host_.Get(), unknownClass, qx::IID_IUnknown, none.PutVoid()), 0);
}

TEST_F(HostTest, AggregatedCompanionDelegatesIdentityAndCountsToTheOuter) {
    CountingOuter outer;
    InterfaceRef<qx::IUnknown> inner;
    void* refused = reinterpret_cast<void*>(1);
    // Under aggregation only IUnknown may be requested at creation, because the outer needs the
    // inner face that does not forward to it.
    EXPECT_EQ(qxhost::CreateCompanion(&outer, qx::IID_IHostPropertyBag, &refused),
              qx::E_INVALIDARG);
    EXPECT_EQ(refused, nullptr);
    ASSERT_EQ(qxhost::CreateCompanion(&outer, qx::IID_IUnknown, inner.PutVoid()), qx::S_OK);
    EXPECT_EQ(outer.references, 1u) << "the companion holds no count on its outer";

    InterfaceRef<qx::IHostPropertyBag> bag;
    // Asked through the inner face, so the companion answers by itself. The interface it hands out
    // counts on the outer, which goes from 1 to 2.
    ASSERT_EQ(inner->QueryInterface(qx::IID_IHostPropertyBag, bag.PutVoid()), qx::S_OK);
    EXPECT_EQ(outer.references, 2u) << "the bag's count is the outer's";
    InterfaceRef<qx::IUnknown> identity;
    ASSERT_EQ(bag->QueryInterface(qx::IID_IUnknown, identity.PutVoid()), qx::S_OK);
    EXPECT_EQ(identity.Get(), &outer);
    // Only the bag's query reached the outer. The earlier one through the inner face was not
    // forwarded.
    EXPECT_EQ(outer.queries, 1);
    // Both references count on the outer and have to go before its count can return to 1.
    identity.Reset();
    bag.Reset();
    EXPECT_EQ(outer.references, 1u);

    InterfaceRef<qx::IUnknown> innerAgain;
    ASSERT_EQ(inner->QueryInterface(qx::IID_IUnknown, innerAgain.PutVoid()), qx::S_OK);
    EXPECT_EQ(innerAgain.Get(), inner.Get()) << "the inner face answers IUnknown with itself";
}

TEST_F(HostTest, BagKeepsItsOwnCopiesOfTextsAndACountOnInterfaces) {
    InterfaceRef<qx::IHostPropertyBag> bag;
    // Without an outer, the companion may be asked for the bag directly.
    ASSERT_EQ(qxhost::CreateCompanion(nullptr, qx::IID_IHostPropertyBag, bag.PutVoid()), qx::S_OK);
    char narrow[] = "first.bin";
    char16_t wide[] = u"second.bin";
    ASSERT_EQ(qxhost::SetTextProperty(bag.Get(), qx::PROP_FILE_PATH, narrow), qx::S_OK);
    ASSERT_EQ(qxhost::SetTextProperty(bag.Get(), qx::PROP_SECONDARY_NAME, wide), qx::S_OK);
    // Changing the callers' buffers after the calls shows whether the bag copied the texts or kept
    // the pointers.
    narrow[0] = 'X';
    wide[0] = u'X';
    // The result points into the bag's own storage, and nothing here frees it.
    const qx::PROPVARIANT* path = qxhost::GetProperty(bag.Get(), qx::PROP_FILE_PATH);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->vt, qx::VT_LPSTR);
    EXPECT_STREQ(path->pszVal, "first.bin");
    EXPECT_NE(path->pszVal, narrow);
    const qx::PROPVARIANT* secondary = qxhost::GetProperty(bag.Get(), qx::PROP_SECONDARY_NAME);
    EXPECT_EQ(std::u16string(secondary->pwszVal), u"second.bin");

    // A value set from the bag's own stored text survives the replacement.
    ASSERT_EQ(bag->SetProperty(qx::PROP_FILE_PATH, path), qx::S_OK);
    // Fetched again instead of read through path, since the replacement may have freed the value
    // path points to.
    EXPECT_STREQ(qxhost::GetProperty(bag.Get(), qx::PROP_FILE_PATH)->pszVal, "first.bin");

    CountingOuter held;
    ASSERT_EQ(qxhost::SetInterfaceProperty(bag.Get(), qx::PROP_FILE_SYSTEM, &held), qx::S_OK);
    EXPECT_EQ(held.references, 2u);
    // A zeroed PROPVARIANT has type VT_EMPTY. Setting it releases the interface held, and the
    // property then counts as not found.
    qx::PROPVARIANT empty = {};
    ASSERT_EQ(bag->SetProperty(qx::PROP_FILE_SYSTEM, &empty), qx::S_OK);
    EXPECT_EQ(held.references, 1u);
    // A non-null marker, to show that a failed lookup clears its output.
    const qx::PROPVARIANT* gone = reinterpret_cast<const qx::PROPVARIANT*>(1);
    EXPECT_EQ(bag->GetProperty(qx::PROP_FILE_SYSTEM, &gone), qx::HR_NOT_FOUND);
    EXPECT_EQ(gone, nullptr);

    // Set once more so that the bag's destruction, and not a replacement, has to give the count
    // back.
    ASSERT_EQ(qxhost::SetInterfaceProperty(bag.Get(), qx::PROP_FILE_SYSTEM, &held), qx::S_OK);
    bag.Reset();
    EXPECT_EQ(held.references, 1u) << "the bag's count goes with the bag";
}

TEST_F(HostTest, ItemSourceReadsRangesAndCopiesWholeItems) {
    InterfaceRef<qxhost::MemoryItemSource> source = qxhost::MemoryItemSource::Create();
    std::vector<uint8_t> item(200000);
    // The period 251 is prime, so a block misplaced by a power of two, such as 4096 bytes, would
    // not match.
    for (size_t i = 0; i < item.size(); ++i) item[i] = static_cast<uint8_t>(i % 251);
    const uint32_t id = source->AddItem(item);
    uint32_t size = 0;
    ASSERT_EQ(source->GetItemSize(id, &size), qx::S_OK);
    EXPECT_EQ(size, 200000u);

    uint8_t buffer[100];
    uint32_t read = 0;
    // Only 50 of the 100 bytes asked for lie before the end at 200000, so the read is short and
    // still succeeds.
    ASSERT_EQ(source->ReadItemAt(id, 199950, buffer, 100, &read), qx::S_OK);
    EXPECT_EQ(read, 50u);
    EXPECT_EQ(buffer[0], item[199950]);
    // Starting past the end is no error either and gives zero bytes.
    ASSERT_EQ(source->ReadItemAt(id, 300000, buffer, 100, &read), qx::S_OK);
    EXPECT_EQ(read, 0u);
    // Only one item was added, so the next number names none. The refused call still counts, which
    // makes three reads below.
    EXPECT_EQ(source->ReadItemAt(id + 1, 0, buffer, 100, &read), qx::E_INVALIDARG);
    EXPECT_EQ(source->ReadCalls(), 3u);

    InterfaceRef<MemoryStream> stream = MemoryStream::Create();
    // CopyItemTo takes the address of an interface pointer, so a variable of exactly that type is
    // needed.
    qx::IFileStream* target = stream.Get();
    ASSERT_EQ(source->CopyItemTo(id, &target), qx::S_OK);
    EXPECT_EQ(stream->bytes, item);
    // The number counts from this call on: the copy that fails is the second one made on this
    // source.
    source->FailCopies(1);
    EXPECT_EQ(source->CopyItemTo(id, &target), qx::E_FAIL);
    EXPECT_EQ(source->CopyCalls(), 2u);
}

TEST_F(HostTest, ItemSourceRecordsEachReadAndFailsTheCallsItIsToldTo) {
    InterfaceRef<qxhost::MemoryItemSource> source = qxhost::MemoryItemSource::Create();
    const std::vector<uint8_t> item = Pattern(1000);
    const uint32_t id = source->AddItem(item);
    uint8_t buffer[100];
    uint32_t read = 0;
    // The second read from here on fails with the given code, and the same request succeeds when
    // repeated.
    source->FailReadCall(2, qx::E_ACCESSDENIED);
    EXPECT_EQ(source->ReadItemAt(id, 10, buffer, 20, &read), qx::S_OK);
    EXPECT_EQ(source->ReadItemAt(id, 30, buffer, 40, &read), qx::E_ACCESSDENIED);
    EXPECT_EQ(source->ReadItemAt(id, 30, buffer, 40, &read), qx::S_OK) << "one call only";
    using Request = qxhost::MemoryItemSource::ReadRequest;
    // The failed read is recorded like the others, with its item, offset and length, so the same
    // range appears twice.
    EXPECT_EQ(source->Reads(), (std::vector<Request>{{id, 10, 20}, {id, 30, 40}, {id, 30, 40}}));

    InterfaceRef<MemoryStream> stream = MemoryStream::Create();
    qx::IFileStream* target = stream.Get();
    // The third argument lets 300 bytes through before the failure, so the target is left with a
    // partial copy.
    source->FailCopies(1, qx::E_FAIL, 300);
    EXPECT_EQ(source->CopyItemTo(id, &target), qx::E_FAIL);
    EXPECT_EQ(stream->bytes, std::vector<uint8_t>(item.begin(), item.begin() + 300))
        << "broke off after the bytes it was told to write";
    // Three reads and one copy, with the failed ones included.
    EXPECT_EQ(source->Calls(), 4u);
}

}  // namespace
}  // namespace streamtest
