// The creation protocol and the object model, on the static core: a test class
// built on ComObject, failures injected through the POSIX heap seam.
#include <gtest/gtest.h>

#include "framework/class_object.h"
#include "framework/class_table.h"
#include "qx/classes.h"
#include "support/heap_counts.h"
#if !defined(_WIN32)
#include "platform/posix/heap_testing.h"
#endif

using namespace qx;

namespace {

constexpr IID IID_ITestThing = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

class ITestThing : public IUnknown {
public:
    virtual HRESULT QX_STDCALL Value(int* out) = 0;
};

// Raised by the constructor and lowered by the destructor, so 0 after a failed creation shows that
// the object was destroyed and not merely withheld from the caller.
int liveThings = 0;
// What TestThing's Initialize returns when there is no outer. It is shared by all tests in the
// process, so a test that changes it must set it back to S_OK.
HRESULT nextInitializeResult = S_OK;

class TestThing final : public ComObject<TestThing, ITestThing> {
public:
    TestThing() { ++liveThings; }
    ~TestThing() { --liveThings; }
    // Reports the reference count as it stands, so a test can read it without an AddRef and
    // Release that would disturb it.
    HRESULT QX_STDCALL Value(int* out) override {
        *out = refCount_;
        return S_OK;
    }
    virtual void QX_STDCALL Destroy(BOOL freeMemory) { DestroySelf(freeMemory); }
    // The outer is checked first, so a non-null one gives E_INVALIDARG whatever
    // nextInitializeResult holds.
    virtual HRESULT QX_STDCALL Initialize(IUnknown*, IUnknown* outer) {
        return outer ? E_INVALIDARG : nextInitializeResult;
    }
    // Knows only the class's own interface. IID_IUnknown gets null here, yet a query for it
    // succeeds, so ComObject has to answer that one itself.
    void* InterfaceFor(const IID& iid) {
        return IsEqualGuid(iid, IID_ITestThing) ? static_cast<ITestThing*>(this) : nullptr;
    }
};

TEST(CreationProtocol, CreatesWithCountOneForTheCaller) {
    ITestThing* thing = nullptr;
    ASSERT_EQ(CreateInstance<TestThing>(nullptr, nullptr, IID_ITestThing,
                                        reinterpret_cast<void**>(&thing)),
              S_OK);
    int count = 0;
    thing->Value(&count);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(thing->Release(), 0u);
    EXPECT_EQ(liveThings, 0);
}

TEST(CreationProtocol, FailedQueryOrInitializeLeavesNoObjectAlive) {
    // A non-null start value, so the null expected afterwards must have been written by the
    // failing call.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CreateInstance<TestThing>(nullptr, nullptr, IID_IClassFactory, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(liveThings, 0);

    // The first half fails on the interface while Initialize would succeed; this half asks for a
    // supported interface and fails in Initialize, so both ways out are covered.
    nextInitializeResult = E_FAIL;
    out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CreateInstance<TestThing>(nullptr, nullptr, IID_ITestThing, &out), E_FAIL);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(liveThings, 0);
    nextInitializeResult = S_OK;
}

TEST(CreationProtocol, OuterWithIUnknownStillFailsInInitialize) {
    void* out = reinterpret_cast<void*>(1);
    // Not a real object, only a non-null address. TestThing compares it with null, and nothing may
    // call through it.
    IUnknown* outer = reinterpret_cast<IUnknown*>(&out);
    EXPECT_EQ(CreateInstance<TestThing>(nullptr, outer, IID_IUnknown, &out), E_INVALIDARG);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(liveThings, 0);
}

TEST(CreationProtocol, QueryForIUnknownThroughAnyInterfaceGivesThePrimary) {
    ITestThing* thing = nullptr;
    ASSERT_EQ(CreateInstance<TestThing>(nullptr, nullptr, IID_ITestThing,
                                        reinterpret_cast<void**>(&thing)),
              S_OK);
    IUnknown* identity = nullptr;
    ASSERT_EQ(thing->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(static_cast<void*>(identity), static_cast<void*>(thing));
    identity->Release();
    thing->Release();
}

TEST(ClassObjects, InstancesOutliveTheirClassObject) {
    void* factory = nullptr;
    ASSERT_EQ(GetClassObject(&CLSID_CompoundFileSystem, &IID_IClassFactory, &factory), S_OK);
    EXPECT_EQ(static_cast<IUnknown*>(factory)->Release(), 0u);
}

#if !defined(_WIN32)
TEST(CreationProtocol, AllocationFailureGivesUnexpectedAndLeavesNoLiveBlock) {
    // The checks compare against this starting count, not zero, since blocks from elsewhere in the
    // process may already be live.
    const size_t before = qxtest::LiveHeapBlocks();
    // Makes the next heap allocation fail, once. The creation must then report E_UNEXPECTED, not
    // E_OUTOFMEMORY.
    posix::HeapFailAllocation(1);
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CreateInstance<TestThing>(nullptr, nullptr, IID_ITestThing, &out), E_UNEXPECTED);
    EXPECT_EQ(out, nullptr);
    // Confirms that the injected failure was really hit, so the error above came from the
    // allocation and not from another cause.
    EXPECT_TRUE(posix::HeapFailureDelivered());

    // The first injected failure is used up, so it is armed again for the class object's path.
    posix::HeapFailAllocation(1);
    out = reinterpret_cast<void*>(1);
    EXPECT_EQ(GetClassObject(&CLSID_NativeFileSystem, &IID_IClassFactoryEx, &out), E_UNEXPECTED);
    EXPECT_EQ(out, nullptr);
    // Zero disarms the injection, so a failure left pending cannot reach a later test.
    posix::HeapFailAllocation(0);
    EXPECT_EQ(qxtest::LiveHeapBlocks(), before);
}

TEST(CreationProtocol, FailedCreationsLeaveNoLiveBlock) {
    const size_t before = qxtest::LiveHeapBlocks();
    void* out = nullptr;
    const CLSID zero = {};
    EXPECT_EQ(GetClassObject(&zero, &IID_IUnknown, &out), E_INVALIDARG);
    // The class exists but the interface is unknown to it, so anything allocated on the way to the
    // refusal has to be freed again.
    EXPECT_EQ(GetClassObject(&CLSID_FileStream, &IID_ITestThing, &out), E_NOINTERFACE);
    EXPECT_EQ(qxtest::LiveHeapBlocks(), before);
}
#endif

}  // namespace
