/*
 * Answers a request for a class object by walking a constant table that pairs each class
 * identifier with a function building a ClassObject around that class's instance creator. The
 * exported entry point only forwards to GetClassObject, so arguments are checked in one place. A
 * lookup builds no instance of the class itself; that waits until the caller uses the returned
 * factory.
 */
#include "framework/class_table.h"

#include "framework/class_object.h"
#include "qx/classes.h"

namespace qx {

namespace {

// Constant data: no set-up before the first lookup. The terminator is known by
// its null creator, so the all-zero identifier never matches a class.
const ClassTableEntry CLASS_TABLE[] = {
    {CLSID_NativeFileSystem, &ClassObject::Create<&CreateNativeFileSystem>},
    {CLSID_NativeRegistry, &ClassObject::Create<&CreateNativeRegistry>},
    {CLSID_HiveLoader, &ClassObject::Create<&CreateHiveLoader>},
    {CLSID_FileStream, &ClassObject::Create<&CreateFileStream>},
    {CLSID_HeadBufferedStream, &ClassObject::Create<&CreateHeadBufferedStream>},
    {CLSID_CopyOnWriteStream, &ClassObject::Create<&CreateCopyOnWriteStream>},
    {CLSID_FileLockBytes, &ClassObject::Create<&CreateFileLockBytes>},
    {CLSID_CompoundFileSystem, &ClassObject::Create<&CreateCompoundFileSystem>},
    {{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, nullptr},
};

}  // namespace

HRESULT GetClassObject(const CLSID* clsid, const IID* iid, void** out) {
    if (!clsid || !iid || !out) return E_INVALIDARG;
    for (const ClassTableEntry* row = CLASS_TABLE; row->createClassObject; ++row) {
        // Once a row matches, its function owns the answer: an interface the factory lacks gives
        // E_NOINTERFACE with *out nulled.
        if (IsEqualGuid(row->clsid, *clsid)) return row->createClassObject(*iid, out);
    }
    return E_INVALIDARG;
}

}  // namespace qx

extern "C"
#if defined(_WIN32)
    __attribute__((dllexport))
#else
    __attribute__((visibility("default")))
#endif
    qx::HRESULT QX_STDCALL
    QXGetClassObject(const qx::CLSID* clsid, const qx::IID* iid, void** out) {
    return qx::GetClassObject(clsid, iid, out);
}
