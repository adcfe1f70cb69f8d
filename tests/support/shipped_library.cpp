/*
 * Loads the built library at run time and looks up its export by name. ShippedClassFactory goes
 * through that pointer to obtain a factory, and passes on a null when loading or lookup fails.
 */
#include "support/shipped_library.h"

#include <string>

#if defined(_WIN32)
extern "C" __declspec(dllimport) void* __stdcall LoadLibraryA(const char* name);
extern "C" __declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);
#else
#include <dlfcn.h>
#endif

namespace qxtest {

QXGetClassObjectFn ShippedGetClassObject() {
    // The static initializer runs once, so a failed load is remembered too. The module is not
    // unloaded here, which keeps the returned pointer usable.
    static QXGetClassObjectFn function = [] {
        const std::string path = std::string(QX_BINARY_DIR) + "/" + QX_LIBRARY_FILE;
#if defined(_WIN32)
        void* module = LoadLibraryA(path.c_str());
        if (!module) module = LoadLibraryA(QX_LIBRARY_FILE);
        return module ? reinterpret_cast<QXGetClassObjectFn>(
                            GetProcAddress(module, "QXGetClassObject"))
                      : nullptr;
#else
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        return module ? reinterpret_cast<QXGetClassObjectFn>(dlsym(module, "QXGetClassObject"))
                      : nullptr;
#endif
    }();
    return function;
}

qx::IClassFactoryEx* ShippedClassFactory(const qx::CLSID& clsid) {
    QXGetClassObjectFn get = ShippedGetClassObject();
    if (!get) return nullptr;
    void* factory = nullptr;
    // Negative HRESULTs are failures. On success the caller owns the reference and must release
    // it.
    if (get(&clsid, &qx::IID_IClassFactoryEx, &factory) < 0) return nullptr;
    return static_cast<qx::IClassFactoryEx*>(factory);
}

}  // namespace qxtest
