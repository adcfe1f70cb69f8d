// Decodes its input as paths over a small alphabet of names, dots, spaces and
// both separators, and checks that a view never hands its inner a path that
// leaves its root: each rebased path, turned into a native name by the POSIX
// layer (which folds "." and ".."), still lies under the root; no component
// could name a parent on Windows either (which also drops trailing dots and
// spaces); and the same paths given to a view of a compound file leave a
// sound file with nothing created outside the view's storage.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "adapters/sub_tree_view.h"
#include "compound/compound_file_system.h"
#include "framework/class_table.h"
#include "framework/module_heap.h"
#include "platform/nt.h"
#include "support/memory_lock_bytes.h"
#include "verify_compound_file.h"

using namespace qx;

namespace {

const char16_t* const PIECES[] = {u"a",  u"B", u".",  u"..",  u"...",  u" ", u". ",
                                  u"\\", u"/", u"x.", u"..a", u"\\\\", u":", u"?"};
constexpr size_t PIECE_COUNT = sizeof(PIECES) / sizeof(PIECES[0]);

// Bounds on one input's work. A path climbs out of the two-deep root with a
// few pieces, and a view's storage is as deep as the paths that made it:
// longer paths and longer sequences only repeat what these reach, and late
// in a run they made each input several times slower than the first ones.
constexpr size_t MAX_PIECES = 64;
constexpr size_t MAX_OPERATIONS = 64;

bool IsSeparator(char16_t unit) {
    return unit == u'\\' || unit == u'/';
}

// Windows' reading of a component: trailing dots and spaces dropped, then
// "." and ".." special.
bool NamesParentOnWindows(const char16_t* name, size_t units) {
    size_t dots = 0;
    for (size_t i = 0; i < units; ++i) {
        const char16_t unit = name[i];
        if (unit == u'.')
            ++dots;
        else if (unit != u' ')
            return false;
    }
    return dots >= 2;
}

bool SameUnits(const char16_t* a, const char16_t* b, size_t units) {
    return memcmp(a, b, units * sizeof(char16_t)) == 0;
}

void CheckRebased(const std::u16string& path) {
    static const char16_t ROOT[] = u"/r/oot";
    constexpr size_t ROOT_UNITS = 6;
    HeapBlock<char16_t> rebased;
    if (Failed(SubTreeView::RebasePath(ROOT, ROOT_UNITS, path.c_str(), &rebased))) return;
    const char16_t* joined = rebased.Get();
    const size_t units = nt::QxWcsLen(joined);
    if (units != ROOT_UNITS + 1 + path.size() || !SameUnits(joined, ROOT, ROOT_UNITS) ||
        joined[ROOT_UNITS] != u'\\' ||
        !SameUnits(joined + ROOT_UNITS + 1, path.data(), path.size()))
        abort();
    size_t start = ROOT_UNITS;
    for (size_t i = ROOT_UNITS; i <= units; ++i) {
        if (i < units && !IsSeparator(joined[i])) continue;
        if (NamesParentOnWindows(joined + start, i - start)) abort();
        start = i + 1;
    }
    nt::UNICODE_STRING native{};
    if (!nt::RtlDosPathNameToNtPathName_U(joined, &native, nullptr, nullptr)) return;
    static const char16_t UNDER[] = u"\\??\\unix\\r\\oot";
    constexpr size_t UNDER_UNITS = sizeof(UNDER) / sizeof(UNDER[0]) - 1;
    const size_t folded = native.Length / 2;
    const bool under = folded >= UNDER_UNITS && SameUnits(native.Buffer, UNDER, UNDER_UNITS) &&
                       (folded == UNDER_UNITS || native.Buffer[UNDER_UNITS] == u'\\');
    nt::RtlFreeUnicodeString(&native);
    if (!under) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return ModuleHeap::Attach() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One byte array for every input: its memory stays taken between them.
    static qxtest::MemoryLockBytes bytes;
    bytes.Restart();
    void* out = nullptr;
    if (Failed(CreateCompoundFileSystem(nullptr, nullptr, IID_IFileSystem, &out))) return 0;
    IFileSystem* fs = static_cast<IFileSystem*>(out);
    auto* compound = static_cast<CompoundFileSystem*>(fs);
    IFileSystem* view = nullptr;
    if (Succeeded(compound->Create(&bytes, 0, 0, 9, 6, 4096, 0)) &&
        Succeeded(compound->CreateSubViewW(u"v", &view))) {
        size_t at = 0;
        std::u16string path;
        for (size_t operations = 0; at < size && operations < MAX_OPERATIONS; ++operations) {
            const uint8_t operation = data[at++];
            path.clear();
            for (size_t pieces = 0; at < size && data[at] != 0xFF; ++at)
                if (pieces++ < MAX_PIECES) path += PIECES[data[at] % PIECE_COUNT];
            ++at;  // the 0xFF between paths
            CheckRebased(path);
            FileSystemHandle handle = INVALID_HANDLE;
            FindData found;
            switch (operation % 4) {
            case 0:
                view->CreateDirectoryW(path.c_str(), nullptr);
                break;
            case 1:
                if (Succeeded(view->CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                                                CREATE_ALWAYS, 0, 0, &handle)))
                    view->CloseHandle(handle);
                break;
            case 2:
                if (Succeeded(view->FindFirstFileW(path.c_str(), &found, &handle)))
                    view->FindClose(handle);
                break;
            default:
                view->DeleteFileW(path.c_str());
                break;
            }
        }
        view->Release();
        // Everything the view made is below "v": the root holds that alone.
        FindData found;
        FileSystemHandle handle = INVALID_HANDLE;
        if (Succeeded(fs->FindFirstFileW(u"*", &found, &handle))) {
            if (std::u16string(found.fileName) != u"v") abort();
            if (Succeeded(fs->FindNextFileW(handle, &found))) abort();
            fs->FindClose(handle);
        }
    }
    fs->Release();
    if (bytes.References() != 0) abort();
    if (!bytes.bytes.empty() &&
        !qxverify::VerifyCompoundFile(bytes.bytes.data(), bytes.bytes.size(), {}).ok)
        abort();
    return 0;
}
