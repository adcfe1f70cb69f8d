// The root slots of NativeRegistry, seen through the static core's object.
#include <gtest/gtest.h>

#include "framework/class_table.h"
#include "native/registry/native_registry.h"

namespace qxtest {
namespace {

TEST(RegistryRoots, Registry_RootIsOpenedOnceAndReused) {
    qx::IRegistry* reg = nullptr;
    ASSERT_EQ(qx::CreateNativeRegistry(nullptr, nullptr, qx::IID_IRegistry,
                                       reinterpret_cast<void**>(&reg)),
              qx::S_OK);
    auto* object = static_cast<qx::NativeRegistry*>(reg);
    EXPECT_EQ(object->RootSlot(2), 0u);
    uint32_t subKeys = 0;
    ASSERT_EQ(reg->RegQueryInfoKeyW(qx::HKEY_LOCAL_MACHINE, nullptr, nullptr, nullptr, &subKeys,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              qx::S_OK);
    const uint32_t opened = object->RootSlot(2);
    EXPECT_NE(opened, 0u);
    qx::RegistryKeyHandle key = 0;
    ASSERT_EQ(reg->RegOpenKeyExW(0x80000012u, u"Software", 0, qx::KEY_READ, &key), qx::S_OK);
    EXPECT_EQ(object->RootSlot(2), opened);
    EXPECT_EQ(reg->RegCloseKey(qx::HKEY_LOCAL_MACHINE), qx::HResultFromWin32(6));
    EXPECT_EQ(object->RootSlot(2), opened);
    reg->RegCloseKey(key);
    // Slot 1 stays empty until a user is selected, and the object's other
    // slots are never opened.
    EXPECT_EQ(object->RootSlot(1), 0u);
    ASSERT_EQ(reg->SelectCurrentUser(0), qx::S_OK);
    const uint32_t user = object->RootSlot(1);
    EXPECT_NE(user, 0u);
    ASSERT_EQ(reg->SelectCurrentUser(0), qx::S_OK);
    EXPECT_EQ(object->RootSlot(1), user);
    reg->Release();
}

}  // namespace
}  // namespace qxtest
