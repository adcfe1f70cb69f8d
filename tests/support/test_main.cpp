// Entry point of every suite: the static core has no loader notifications, so
// the module is attached here, as process attach would.
#include <gtest/gtest.h>

#include "framework/module_heap.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!qx::ModuleHeap::Attach()) return 3;
    const int result = RUN_ALL_TESTS();
    qx::ModuleHeap::Detach();
    return result;
}
