// The host binding shared by FileStream, FileLockBytes and the temporary streams:
// creation through the reference host, the refusals, every host failure passed
// on with nothing leaked, and unknown interfaces answered by the companion.
#include "stream_fixtures.h"
#include "support/table_slot.h"

#if !defined(_WIN32)
#include "platform/posix/heap_testing.h"
#endif

namespace streamtest {
namespace {

using qx::InterfaceRef;

// One row describes a class to the whole suite. Its name becomes the ending of the test names.
struct BoundClass {
    const char* name;
    const qx::CLSID* clsid;
    const qx::IID* primary;
    // The number must match the real table layout, because the call through it is unchecked: a
    // wrong slot would run another function with these arguments.
    size_t initializeSlot;  // in the primary table
};

// A class added here goes through every test of the suite.
const BoundClass BOUND_CLASSES[] = {
    {"FileStream", &qx::CLSID_FileStream, &qx::IID_IFileStream, 12},
    {"FileLockBytes", &qx::CLSID_FileLockBytes, &qx::IID_IFileLockBytes, 5},
    // The temporary streams' destroying operation is not in this table.
    {"HeadBufferedStream", &qx::CLSID_HeadBufferedStream, &qx::IID_IFileStream, 11},
    {"CopyOnWriteStream", &qx::CLSID_CopyOnWriteStream, &qx::IID_IFileStream, 11},
};

// Each test runs once for each row of BOUND_CLASSES and reads its row through GetParam.
class HostBinding : public HostTest, public ::testing::WithParamInterface<BoundClass> {
protected:
    // Goes to the class factory directly instead of through the host's creation function, so a
    // test can pass a missing context, a faulty one or an outer.
    HRESULT CreateWith(qx::IUnknown* context, qx::IUnknown* outer, const qx::IID& iid, void** out) {
        InterfaceRef<qx::IClassFactoryEx> factory;
        EXPECT_EQ(
            StaticGetClassObject(GetParam().clsid, &qx::IID_IClassFactoryEx, factory.PutVoid()),
            qx::S_OK);
        return factory->CreateInstanceEx(context, outer, iid, out);
    }
};

TEST_P(HostBinding, CreatedThroughTheHostFactoryAnswersItsPrimaryInterface) {
    InterfaceRef<qx::IUnknown> object;
    ASSERT_EQ(
        qxhost::CreateObject(host_.Get(), *GetParam().clsid, *GetParam().primary, object.PutVoid()),
        qx::S_OK);
    InterfaceRef<qx::IUnknown> identity;
    ASSERT_EQ(object->QueryInterface(qx::IID_IUnknown, identity.PutVoid()), qx::S_OK);
    // COM compares objects by their IUnknown pointer. Here it equals the primary interface's
    // pointer.
    EXPECT_EQ(identity.Get(), object.Get());
}

TEST_P(HostBinding, RefusesAnOuterAndAMissingContext) {
    // A non-null marker that is never dereferenced. It shows that a refused creation sets the
    // output to null.
    void* out = reinterpret_cast<void*>(1);
    qx::IUnknown* outer = host_.Get();
    // IUnknown is the one interface COM allows to be requested together with an outer, so the
    // refusal is due to the outer and not to the interface.
    EXPECT_EQ(CreateWith(host_.Get(), outer, qx::IID_IUnknown, &out), qx::E_INVALIDARG);
    EXPECT_EQ(out, nullptr);
    out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CreateWith(nullptr, nullptr, *GetParam().primary, &out), qx::E_INVALIDARG);
    EXPECT_EQ(out, nullptr);
}

// The class's own operations continue the primary table: Initialize, called
// through its slot, refuses an outer and, on a bound object, a second binding.
TEST_P(HostBinding, InitializeSitsInItsSlotOfThePrimaryTable) {
    InterfaceRef<qx::IUnknown> object;
    ASSERT_EQ(
        qxhost::CreateObject(host_.Get(), *GetParam().clsid, *GetParam().primary, object.PutVoid()),
        qx::S_OK);
    // A function taken from the table has no implicit object, so self is passed as the first
    // argument.
    typedef HRESULT(QX_STDCALL * InitializeSlot)(void* self, qx::IUnknown* context,
                                                 qx::IUnknown* outer);
    const InitializeSlot initialize =
        qxtest::Slot<InitializeSlot>(object.Get(), GetParam().initializeSlot);
    // The object is already bound and an outer is given as well. E_INVALIDARG shows that the outer
    // is checked first, and the next call, without one, reaches the check for a second binding.
    EXPECT_EQ(initialize(object.Get(), host_.Get(), host_.Get()), qx::E_INVALIDARG);
    EXPECT_EQ(initialize(object.Get(), host_.Get(), nullptr), qx::E_UNEXPECTED);
    InterfaceRef<qx::IHostPropertyBag> bag;
    EXPECT_EQ(object->QueryInterface(qx::IID_IHostPropertyBag, bag.PutVoid()), qx::S_OK)
        << "still bound to its companion";
}

TEST_P(HostBinding, HostFailuresArePassedOnAndEveryServiceObjectReleased) {
    const struct {
        HostFault fault;
        HRESULT expected;
    } cases[] = {
        {HostFault::ServiceFails, FaultyHost::SERVICE_FAILURE},
        {HostFault::ServiceWithoutFactory, qx::E_INVALIDARG},
        {HostFault::CompanionFails, FaultyHost::COMPANION_FAILURE},
    };
    for (const auto& c : cases) {
        // A fresh host for each fault wraps the working one, so the counts below belong to a
        // single creation.
        FaultyHost host(c.fault, host_.Get());
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(CreateWith(&host, nullptr, *GetParam().primary, &out), c.expected);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(host.liveServiceObjects, 0);
        // The host lives on the stack, so a count left behind would mean a pointer to a destroyed
        // object after this turn.
        EXPECT_EQ(host.references_, 1u);
    }
}

TEST_P(HostBinding, UnknownInterfacesGoToTheCompanionWhoseBagCountsOnTheObject) {
    InterfaceRef<qx::IUnknown> object;
    ASSERT_EQ(
        qxhost::CreateObject(host_.Get(), *GetParam().clsid, qx::IID_IUnknown, object.PutVoid()),
        qx::S_OK);
    InterfaceRef<qx::IHostPropertyBag> bag;
    ASSERT_EQ(object->QueryInterface(qx::IID_IHostPropertyBag, bag.PutVoid()), qx::S_OK);
    InterfaceRef<qx::IUnknown> identity;
    ASSERT_EQ(bag->QueryInterface(qx::IID_IUnknown, identity.PutVoid()), qx::S_OK);
    EXPECT_EQ(identity.Get(), object.Get()) << "the bag answers for the stream object";
    // AddRef returns the new count. If the bag's own AddRef returns exactly one more, both
    // interfaces share one counter. The two releases below undo both calls.
    const qx::ULONG before = object->AddRef();
    EXPECT_EQ(bag->AddRef(), before + 1);
    bag->Release();
    object->Release();

    void* out = reinterpret_cast<void*>(1);
    // Neither the stream nor its companion offers this interface, so the forwarded query ends in a
    // refusal with a null output.
    EXPECT_EQ(object->QueryInterface(qx::IID_IClassFactory, &out), qx::E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
}

#if !defined(_WIN32)
// Every allocation of a creation may fail; each failure is survived and
// leaves nothing behind.
TEST_P(HostBinding, EveryAllocationFailureOfCreationIsSurvived) {
    for (uint64_t nth = 1;; ++nth) {
        // Measured before the object exists and compared after it is released, so that a creation
        // that succeeds is not counted as a leak.
        const size_t before = LiveHeapBlocks();
        InterfaceRef<qx::IUnknown> object;
        qx::posix::HeapFailAllocation(nth);
        const HRESULT created = qxhost::CreateObject(host_.Get(), *GetParam().clsid,
                                                     qx::IID_IUnknown, object.PutVoid());
        const bool delivered = qx::posix::HeapFailureDelivered();
        qx::posix::HeapFailAllocation(0);
        object.Reset();
        EXPECT_EQ(LiveHeapBlocks(), before) << "failing allocation " << nth;
        // The run needed fewer than nth allocations. It must have succeeded, and every allocation
        // has then had its turn.
        if (!delivered) {
            EXPECT_EQ(created, qx::S_OK);
            break;
        }
        // A delivered failure must make the creation fail: none of its allocations is optional.
        EXPECT_LT(created, 0) << "failing allocation " << nth;
    }
}
#endif

// The last argument names each instance after its class. googletest requires these names to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Streams, HostBinding, ::testing::ValuesIn(BOUND_CLASSES),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace streamtest
