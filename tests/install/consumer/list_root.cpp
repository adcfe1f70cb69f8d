// The hosting example of the README, built against an installed QX by
// tests/install/check-install.sh.
// list_root FILE: the names at the root of a compound file.
#include <dlfcn.h>

#include <cstdio>

#include "hostkit/hostkit.h"
#include "hostkit/mapped_file_lock_bytes.h"
#include "qx/compound.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    // The library has one export; everything else comes through interfaces.
    void* library = dlopen("libqx.so", RTLD_NOW);
    if (!library) return 1;
    auto getClassObject = reinterpret_cast<QXGetClassObjectFn>(dlsym(library, "QXGetClassObject"));

    // Host services (the host kit's), then the compound file system.
    qx::InterfaceRef<qx::IHostContext> host;
    qxhost::CreateHostContext(getClassObject, host.Put());
    qx::InterfaceRef<qx::IFileSystem> fs;
    if (qx::Failed(qxhost::CreateLibraryObject(host.Get(), qx::CLSID_CompoundFileSystem, fs)))
        return 1;

    // The file's bytes: a disk file mapped into memory, from the host kit.
    qx::InterfaceRef<qxhost::MappedFileLockBytes> bytes;
    if (qx::Failed(
            qxhost::MappedFileLockBytes::Open(argv[1], qxhost::FileAccess::read, bytes.Put())))
        return 1;
    qx::InterfaceRef<qx::ICompoundFileOpen> file;
    fs->QueryInterface(qx::IID_ICompoundFileOpen, file.PutVoid());
    if (qx::Failed(file->Open(bytes.Get(), 0, 0, 0))) return 1;

    // Walk the root as one walks a directory on disk.
    qx::FindData found;
    qx::FileSystemHandle find;
    for (qx::HRESULT hr = fs->FindFirstFileW(u"*", &found, &find); qx::Succeeded(hr);
         hr = fs->FindNextFileW(find, &found)) {
        for (const char16_t* c = found.fileName; *c; ++c) std::putchar(*c < 128 ? *c : '?');
        std::printf("%s\n", found.attributes & qx::FILE_ATTRIBUTE_DIRECTORY ? "/" : "");
    }
    fs->FindClose(find);
    return 0;
}
