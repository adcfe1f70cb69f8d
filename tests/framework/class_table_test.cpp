// The class table and class objects, reached as a host reaches them: through
// the shipped binary's one export.
#include <gtest/gtest.h>

#include "support/shipped_library.h"
#include "support/table_slot.h"

using namespace qx;

namespace {

// Pointers rather than values, so a test hands GetParam() straight to the export. The
// parameterized tests reach only the classes listed here; a new class needs its own entry to be
// covered.
const CLSID* const ALL_CLASSES[] = {
    &CLSID_NativeFileSystem, &CLSID_NativeRegistry,     &CLSID_HiveLoader,
    &CLSID_FileStream,       &CLSID_HeadBufferedStream, &CLSID_CopyOnWriteStream,
    &CLSID_FileLockBytes,    &CLSID_CompoundFileSystem,
};

// A marker that is compared but never dereferenced. Being non-null, it tells an out pointer that
// was set to null from one that was not written.
void* const UNTOUCHED = reinterpret_cast<void*>(0x1234);

class ClassTable : public ::testing::TestWithParam<const CLSID*> {};

// The Release that returns 0 shows that the caller held the sole reference, so a lookup must not
// leave one of its own behind.
TEST_P(ClassTable, EveryRowGivesAClassObjectForEachFactoryInterface) {
    QXGetClassObjectFn get = qxtest::ShippedGetClassObject();
    ASSERT_NE(get, nullptr);
    for (const IID* iid : {&IID_IUnknown, &IID_IClassFactory, &IID_IClassFactoryEx}) {
        void* out = nullptr;
        ASSERT_EQ(get(GetParam(), iid, &out), S_OK);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(static_cast<IUnknown*>(out)->Release(), 0u);
    }
}

// Here the class is known and only the interface is not, so out is nulled. An unknown class gives
// E_INVALIDARG instead and leaves out alone, as the next test checks.
TEST_P(ClassTable, AnyOtherInterfaceIsRefusedWithANullOut) {
    void* out = UNTOUCHED;
    EXPECT_EQ(qxtest::ShippedGetClassObject()(GetParam(), &IID_IFileSystem, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
}

TEST_P(ClassTable, AnIdentifierOneByteOffIsUnknown) {
    CLSID wrong = *GetParam();
    // Flips the lowest bit of the last byte in a local copy, so a lookup that compared only the
    // leading bytes would still match and fail the test.
    wrong.data4[7] ^= 1;
    void* out = UNTOUCHED;
    EXPECT_EQ(qxtest::ShippedGetClassObject()(&wrong, &IID_IUnknown, &out), E_INVALIDARG);
    EXPECT_EQ(out, UNTOUCHED);
}

INSTANTIATE_TEST_SUITE_P(AllRows, ClassTable, ::testing::ValuesIn(ALL_CLASSES));

TEST(ClassTableLookup, TheAllZeroIdentifierIsUnknownAndOutIsUntouched) {
    const CLSID zero = {};
    void* out = UNTOUCHED;
    EXPECT_EQ(qxtest::ShippedGetClassObject()(&zero, &IID_IClassFactory, &out), E_INVALIDARG);
    EXPECT_EQ(out, UNTOUCHED);
}

class ClassObjectInterfaces : public ::testing::Test {
protected:
    void SetUp() override {
        factoryEx_ = qxtest::ShippedClassFactory(CLSID_CompoundFileSystem);
        ASSERT_NE(factoryEx_, nullptr);
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, when the pointer may still be
        // null.
        if (factoryEx_) factoryEx_->Release();
    }
    IClassFactoryEx* factoryEx_ = nullptr;
};

TEST_F(ClassObjectInterfaces, SecondaryInterfaceSharesIdentityAndCount) {
    IClassFactory* factory = nullptr;
    ASSERT_EQ(factoryEx_->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    // The two interfaces sit at different addresses in one object, so identity has to be compared
    // through IUnknown, as below.
    EXPECT_NE(static_cast<void*>(factory), static_cast<void*>(factoryEx_));
    IUnknown* identity = nullptr;
    ASSERT_EQ(factory->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(static_cast<void*>(identity), static_cast<void*>(factoryEx_));
    // Counts: 1 (ours) + 1 (factory) + 1 (identity); AddRef through either raises the same count.
    EXPECT_EQ(factory->AddRef(), 4u);
    EXPECT_EQ(factoryEx_->AddRef(), 5u);
    EXPECT_EQ(factory->Release(), 4u);
    EXPECT_EQ(factoryEx_->Release(), 3u);
    // These two releases take the count from 3 to 1, which leaves the fixture's own reference for
    // TearDown.
    identity->Release();
    factory->Release();
}

TEST_F(ClassObjectInterfaces, LockServerAnswersOkAndChangesNothing) {
    for (BOOL lock : {0, 1, -1, 7}) EXPECT_EQ(factoryEx_->LockServer(lock), S_OK);
    // AddRef returning 2 means the count was still 1, so none of the four lock calls took or
    // dropped a reference.
    EXPECT_EQ(factoryEx_->AddRef(), 2u);
    EXPECT_EQ(factoryEx_->Release(), 1u);
}

// The class object's own Initialize continues IClassFactoryEx's table at slot 5.
TEST_F(ClassObjectInterfaces, InitializeIsSlotFiveOfThePrimaryTable) {
    // The slot is called as a plain function, so self is passed by hand and the calling convention
    // has to match the method's.
    typedef HRESULT(QX_STDCALL * InitializeSlot)(void* self, IUnknown* context, IUnknown* outer);
    const InitializeSlot initialize = qxtest::Slot<InitializeSlot>(factoryEx_, 5);
    EXPECT_EQ(initialize(factoryEx_, nullptr, factoryEx_), E_INVALIDARG);
    EXPECT_EQ(initialize(factoryEx_, nullptr, nullptr), S_OK);
}

TEST_F(ClassObjectInterfaces, ANonNullOuterIsRefusedWhateverTheInterface) {
    IUnknown* outer = factoryEx_;  // any non-null pointer
    // IID_IUnknown is in the list because COM aggregation normally permits an outer with exactly
    // that interface; here it is refused too.
    for (const IID* iid : {&IID_IUnknown, &IID_IFileSystem}) {
        void* out = UNTOUCHED;
        EXPECT_EQ(factoryEx_->CreateInstanceEx(nullptr, outer, *iid, &out), E_INVALIDARG);
        EXPECT_EQ(out, nullptr);
    }
}

}  // namespace
