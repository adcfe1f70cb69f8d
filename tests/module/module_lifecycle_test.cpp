// Process attach and detach of the shipped binary, and of the static core.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "framework/module_heap.h"
#include "qx/qx.h"
#if defined(_WIN32)
// Loads the shipped library, gets a class factory through its exported QXGetClassObject and
// unloads it, and off Windows also drives the ModuleHeap linked into the test and the POSIX heap
// layer directly. In the library tests Load, ClassObjectWorks and Unload run in that order,
// because the function pointer is valid only while its module stays loaded. The heap tests arm
// failures that are not tied to one heap, so a test has to use up the failure it armed before it
// ends, or a later allocation elsewhere would meet it.
extern "C" __declspec(dllimport) void* __stdcall LoadLibraryA(const char* name);
extern "C" __declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);
extern "C" __declspec(dllimport) int __stdcall FreeLibrary(void* module);
extern "C" __declspec(dllimport) void* __stdcall CreateThread(void*, size_t,
                                                              unsigned long(__stdcall*)(void*),
                                                              void*, uint32_t, uint32_t*);
extern "C" __declspec(dllimport) uint32_t __stdcall WaitForSingleObject(void* handle, uint32_t ms);
extern "C" __declspec(dllimport) int __stdcall CloseHandle(void* handle);
#else
#include <dlfcn.h>

#include "platform/nt.h"
#include "platform/posix/heap_testing.h"
#endif

using namespace qx;

namespace {

// A failed load and a missing export both leave get null, so the tests check get alone.
struct Library {
    void* module = nullptr;
    QXGetClassObjectFn get = nullptr;
};

Library Load() {
    const std::string path = std::string(QX_BINARY_DIR) + "/" + QX_LIBRARY_FILE;
    Library library;
#if defined(_WIN32)
    library.module = LoadLibraryA(path.c_str());
    if (library.module)
        library.get = reinterpret_cast<QXGetClassObjectFn>(
            GetProcAddress(library.module, "QXGetClassObject"));
#else
    // RTLD_NOW makes an unresolved symbol fail here and not at a later call. RTLD_LOCAL keeps the
    // library's symbols from serving objects loaded afterwards.
    library.module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library.module)
        library.get =
            reinterpret_cast<QXGetClassObjectFn>(dlsym(library.module, "QXGetClassObject"));
#endif
    return library;
}

void Unload(const Library& library) {
#if defined(_WIN32)
    FreeLibrary(library.module);
#else
    dlclose(library.module);
#endif
}

// Makes a full round trip: the factory is created with one reference, and Release must bring the
// count to 0. A reference kept elsewhere turns the result into false.
bool ClassObjectWorks(QXGetClassObjectFn get) {
    void* factory = nullptr;
    if (get(&CLSID_FileLockBytes, &IID_IClassFactory, &factory) != S_OK) return false;
    return static_cast<IUnknown*>(factory)->Release() == 0;
}

TEST(ModuleLifecycle, TheLibraryWorksAgainAfterDetachAndReattach) {
    // The second round starts from whatever the first unload left behind, so state that a detach
    // leaves unusable shows up there.
    for (int round = 0; round < 2; ++round) {
        Library library = Load();
        ASSERT_NE(library.get, nullptr);
        EXPECT_TRUE(ClassObjectWorks(library.get));
        Unload(library);
    }
}

#if defined(_WIN32)
// The thread start routine takes a single pointer, so the library's entry point travels in it. The
// exit code is 0 when the factory works.
unsigned long __stdcall UseLibraryOnAThread(void* get) {
    return ClassObjectWorks(reinterpret_cast<QXGetClassObjectFn>(get)) ? 0 : 1;
}

TEST(ModuleLifecycle, ThreadAttachAndDetachChangeNothing) {
    Library library = Load();
    ASSERT_NE(library.get, nullptr);
    void* thread = CreateThread(nullptr, 0, UseLibraryOnAThread,
                                reinterpret_cast<void*>(library.get), 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // The thread gets up to ten seconds to finish, so that its detach comes before the check
    // below.
    WaitForSingleObject(thread, 10000);
    CloseHandle(thread);
    EXPECT_TRUE(ClassObjectWorks(library.get));  // after the thread's detach
    Unload(library);
}
#else
TEST(ModuleLifecycle, AttachFailsWhenTheHeapCannotBeCreatedAndCanBeRetried) {
    // The heap has to go first, so that the Attach below really tries to create one.
    ModuleHeap::Detach();
    posix::HeapFailNextCreate(true);
    EXPECT_FALSE(ModuleHeap::Attach());
    EXPECT_EQ(ModuleHeap::Allocate(16), nullptr);  // no heap: every allocation fails
    // The armed failure was used up by the first Attach, so nothing needs disarming. This Attach
    // also restores the heap that other tests allocate from.
    EXPECT_TRUE(ModuleHeap::Attach());
    void* block = ModuleHeap::Allocate(16);
    EXPECT_NE(block, nullptr);
    ModuleHeap::Free(block);
}

TEST(PosixHeap, DestroyReleasesEveryLiveBlockAndCountsThem) {
    nt::RTL_HEAP_PARAMETERS parameters = {};
    void* heap =
        nt::RtlCreateHeap(nt::HEAP_GROWABLE, nullptr, 0x100000, 0x1000, nullptr, &parameters);
    ASSERT_NE(heap, nullptr);
    void* a = nt::RtlAllocateHeap(heap, 0, 100);
    void* b = nt::RtlAllocateHeap(heap, 0, 28);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(posix::HeapLiveCounts(heap).liveBlocks, 2u);
    // The count holds the sizes asked for, 100 + 28 = 128, without rounding or bookkeeping.
    EXPECT_EQ(posix::HeapLiveCounts(heap).liveBytes, 128u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
    EXPECT_TRUE(nt::RtlFreeHeap(heap, 0, b));
    EXPECT_TRUE(nt::RtlFreeHeap(heap, 0, nullptr));  // null is harmless
    EXPECT_EQ(posix::HeapLiveCounts(heap).liveBlocks, 1u);
    nt::RtlDestroyHeap(heap);  // frees `a` too (ASan would report it otherwise)
}

TEST(PosixHeap, TheArmedAllocationFailsOnceAndOnlyThatOne) {
    // The countdown takes in each allocation: two succeed, the third returns null, and the fourth
    // succeeds because the failure is spent.
    posix::HeapFailAllocation(3);
    void* first = ModuleHeap::Allocate(8);
    void* second = ModuleHeap::Allocate(8);
    void* third = ModuleHeap::Allocate(8);
    void* fourth = ModuleHeap::Allocate(8);
    EXPECT_TRUE(first && second && fourth);
    EXPECT_EQ(third, nullptr);
    EXPECT_TRUE(posix::HeapFailureDelivered());
    for (void* block : {first, second, fourth}) ModuleHeap::Free(block);
}

// A block of a huge page or more has a mapping of its own, aligned to a huge
// page so the system can back it with them: the allocation table's storage
// of a large file. Every byte of it is the caller's, the accounting and the
// failure countdown are the heap's as for any block, and the heap's
// destruction unmaps what was left.
TEST(PosixHeap, AHugeBlockIsAlignedToAHugePageAndAccountedAsAnyBlock) {
    constexpr size_t HUGE_PAGE = size_t{2} << 20;
    nt::RTL_HEAP_PARAMETERS parameters = {};
    void* heap = nt::RtlCreateHeap(nt::HEAP_GROWABLE, nullptr, 0, 0, nullptr, &parameters);
    ASSERT_NE(heap, nullptr);
    // The sizes lie just below the 2 MiB limit, on it, past it by no whole number of pages, and at
    // several huge pages.
    for (const size_t size : {HUGE_PAGE - 32, HUGE_PAGE, HUGE_PAGE + 5000, 3 * HUGE_PAGE}) {
        SCOPED_TRACE(size);
        uint8_t* block = static_cast<uint8_t*>(nt::RtlAllocateHeap(heap, 0, size));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
        // The block may start a little past the huge page boundary, but by less than 4096 bytes.
        EXPECT_LT(reinterpret_cast<uintptr_t>(block) % HUGE_PAGE, 4096u);
        // Writing the full size would fault if the mapping were shorter than the request.
        memset(block, 0xA5, size);
        EXPECT_EQ(block[size - 1], 0xA5);
        EXPECT_EQ(posix::HeapLiveCounts(heap).liveBlocks, 1u);
        EXPECT_EQ(posix::HeapLiveCounts(heap).liveBytes, size);
        EXPECT_TRUE(nt::RtlFreeHeap(heap, 0, block));
        EXPECT_EQ(posix::HeapLiveCounts(heap).liveBytes, 0u);
    }
    posix::HeapFailAllocation(1);
    EXPECT_EQ(nt::RtlAllocateHeap(heap, 0, HUGE_PAGE), nullptr);
    EXPECT_TRUE(posix::HeapFailureDelivered());
    // Rounding this size up to a page would wrap around to 0, so the heap must answer null and not
    // hand out a tiny block.
    EXPECT_EQ(nt::RtlAllocateHeap(heap, 0, SIZE_MAX - 64), nullptr);
    ASSERT_NE(nt::RtlAllocateHeap(heap, 0, HUGE_PAGE), nullptr);
    ASSERT_NE(nt::RtlAllocateHeap(heap, 0, 100), nullptr);
    // The two refused requests above left no trace in the count.
    EXPECT_EQ(posix::HeapLiveCounts(heap).liveBlocks, 2u);
    nt::RtlDestroyHeap(heap);  // unmaps the huge block, frees the small one
}

TEST(PosixHeap, ABlockOfAnotherHeapIsRefused) {
    nt::RTL_HEAP_PARAMETERS parameters = {};
    void* heap = nt::RtlCreateHeap(nt::HEAP_GROWABLE, nullptr, 0, 0, nullptr, &parameters);
    void* foreign = ModuleHeap::Allocate(8);
    // The refusal must leave the block intact, since its own heap frees it next.
    EXPECT_FALSE(nt::RtlFreeHeap(heap, 0, foreign));
    ModuleHeap::Free(foreign);
    nt::RtlDestroyHeap(heap);
}
#endif

}  // namespace
