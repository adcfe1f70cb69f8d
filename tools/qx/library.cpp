/*
 * Tries candidate paths in order, keeps the first library that loads and has the export, and makes
 * objects through class factories got from that export. The search runs once and its result is
 * shared by later calls, while Create asks for a factory each time.
 */
#include "tools/qx/library.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "tools/qx/failure.h"
#include "tools/qx/module_loader.h"
#include "tools/qx/program_path.h"

namespace qxtool {

namespace {

#if defined(_WIN32)
constexpr const char* LIBRARY_FILE = "qx.dll";
#else
constexpr const char* LIBRARY_FILE = "libqx.so";
#endif

// QX_LIBRARY, when set, is the sole candidate: a wrong value ends in a Failure instead of quietly
// loading some other library.
std::vector<std::string> Candidates() {
    std::vector<std::string> paths;
    if (const char* named = std::getenv("QX_LIBRARY")) {
        paths.push_back(named);
        return paths;
    }
    const std::string dir = ProgramDirectory();
    if (!dir.empty()) {
        paths.push_back(dir + "/" + LIBRARY_FILE);
        paths.push_back(dir + "/../lib/" + LIBRARY_FILE);
    }
    paths.push_back(LIBRARY_FILE);
    return paths;
}

}  // namespace

Library& Library::Get() {
    // If the search throws, the static stays uninitialised and the next call searches again. The
    // object is not deleted, so the reference holds until the process ends.
    static Library* library = [] {
        for (const std::string& path : Candidates())
            if (void* function = LoadExport(path, "QXGetClassObject"))
                return new Library(reinterpret_cast<QXGetClassObjectFn>(function));
        throw Failure(std::string("load ") + LIBRARY_FILE, qx::HResultFromWin32(126));
    }();
    return *library;
}

void Library::Create(const qx::CLSID& clsid, qx::IUnknown* context, const qx::IID& iid,
                     void** out) {
    Ref<qx::IClassFactoryEx> factory;
    Check(getClassObject_(&clsid, &qx::IID_IClassFactoryEx, factory.PutVoid()),
          "get a class object of the library");
    Check(factory->CreateInstanceEx(context, nullptr, iid, out), "create a library object");
}

}  // namespace qxtool
