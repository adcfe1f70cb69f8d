// Decodes its input as paths over a small alphabet of names, dots, spaces and
// both separators, and checks that a view never hands its inner a path that
// leaves its root: each rebased path, turned into a native name by the POSIX
// layer (which folds "." and ".."), still lies under the root; no component
// could name a parent on Windows either (which also drops trailing dots and
// spaces); and the same paths given to a view of a compound file leave a
// sound file with nothing created outside the view's storage.
#include <stdint.h>
#include <stdlib.h>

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

bool IsSeparator(char16_t unit) {
    return unit == u'\\' || unit == u'/';
}

// Windows' reading of a component: trailing dots and spaces dropped, then
// "." and ".." special.
bool NamesParentOnWindows(const std::u16string& name) {
    size_t dots = 0;
    for (char16_t unit : name) {
        if (unit == u'.')
            ++dots;
        else if (unit != u' ')
            return false;
    }
    return dots >= 2;
}

void CheckRebased(const std::u16string& path) {
    static const char16_t ROOT[] = u"/r/oot";
    HeapBlock<char16_t> rebased;
    if (Failed(SubTreeView::RebasePath(ROOT, 6, path.c_str(), &rebased))) return;
    const std::u16string joined(rebased.Get());
    if (joined != std::u16string(ROOT) + u"\\" + path) abort();
    std::u16string name;
    for (size_t i = 6; i <= joined.size(); ++i) {
        if (i == joined.size() || IsSeparator(joined[i])) {
            if (NamesParentOnWindows(name)) abort();
            name.clear();
        } else {
            name += joined[i];
        }
    }
    nt::UNICODE_STRING native{};
    if (!nt::RtlDosPathNameToNtPathName_U(joined.c_str(), &native, nullptr, nullptr)) return;
    const std::u16string folded(native.Buffer, native.Length / 2);
    nt::RtlFreeUnicodeString(&native);
    const std::u16string under = u"\\??\\unix\\r\\oot";
    if (folded.compare(0, under.size(), under) != 0) abort();
    if (folded.size() > under.size() && folded[under.size()] != u'\\') abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool attached = ModuleHeap::Attach();
    if (!attached) return 0;

    qxtest::MemoryLockBytes bytes;
    void* out = nullptr;
    if (Failed(CreateCompoundFileSystem(nullptr, nullptr, IID_IFileSystem, &out))) return 0;
    IFileSystem* fs = static_cast<IFileSystem*>(out);
    auto* compound = static_cast<CompoundFileSystem*>(fs);
    IFileSystem* view = nullptr;
    if (Succeeded(compound->Create(&bytes, 0, 0, 9, 6, 4096, 0)) &&
        Succeeded(compound->CreateSubViewW(u"v", &view))) {
        size_t at = 0;
        while (at < size) {
            const uint8_t operation = data[at++];
            std::u16string path;
            while (at < size && data[at] != 0xFF && path.size() < 300)
                path += PIECES[data[at++] % PIECE_COUNT];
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
    if (!bytes.bytes.empty() &&
        !qxverify::VerifyCompoundFile(bytes.bytes.data(), bytes.bytes.size(), {}).ok)
        abort();
    return 0;
}
