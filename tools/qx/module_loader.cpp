/*
 * Loads a module with the platform's loader and looks up one name in it, giving null if either
 * step fails. The module is not unloaded, so the address stays usable.
 */
#include "tools/qx/module_loader.h"

#if defined(_WIN32)
#include "hostkit/utf8_path.h"
#include "hostkit/win32.h"
#else
#include <dlfcn.h>
#endif

namespace qxtool {

void* LoadExport(const std::string& path, const char* name) {
#if defined(_WIN32)
    HMODULE module = LoadLibraryW(qxhost::WidePath(path).c_str());
    if (!module) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(module, name));
#else
    // RTLD_NOW makes unresolved symbols fail here, not at a later call.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    return module ? dlsym(module, name) : nullptr;
#endif
}

}  // namespace qxtool
