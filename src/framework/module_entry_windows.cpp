// qx.dll's entry point. The DLL is freestanding: no CRT runs before or after
// this, so the four loader notifications are all the start-up there is.
#include "framework/module_heap.h"

namespace {
constexpr uint32_t PROCESS_DETACH = 0;
constexpr uint32_t PROCESS_ATTACH = 1;
}  // namespace

extern "C" qx::BOOL __stdcall DllMainCRTStartup(void*, uint32_t reason, void*) {
    switch (reason) {
    case PROCESS_ATTACH:
        return qx::ModuleHeap::Attach() ? 1 : 0;
    case PROCESS_DETACH:
        qx::ModuleHeap::Detach();
        return 1;
    default:  // thread attach and detach: nothing to do
        return 1;
    }
}
