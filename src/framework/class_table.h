// The ClassTable behind QXGetClassObject, and the instance creators that the
// subsystems contribute to it, one per row.
#pragma once

#include "framework/com_object.h"

namespace qx {

struct ClassTableEntry {
    CLSID clsid;
    HRESULT (*createClassObject)(const IID& iid, void** out);  // null closes the table
};

// Looks up a class object; E_INVALIDARG (out untouched) for an unknown class.
HRESULT GetClassObject(const CLSID* clsid, const IID* iid, void** out);

// Instance creators, defined by each class's own subsystem.
HRESULT CreateNativeFileSystem(IUnknown* context, IUnknown* outer, const IID& iid, void** out);
HRESULT CreateNativeRegistry(IUnknown* context, IUnknown* outer, const IID& iid, void** out);
HRESULT CreateHiveLoader(IUnknown* context, IUnknown* outer, const IID& iid, void** out);
HRESULT CreateFileStream(IUnknown* context, IUnknown* outer, const IID& iid, void** out);
HRESULT CreateHeadBufferedStream(IUnknown* context, IUnknown* outer, const IID& iid, void** out);
HRESULT CreateCopyOnWriteStream(IUnknown* context, IUnknown* outer, const IID& iid, void** out);
HRESULT CreateFileLockBytes(IUnknown* context, IUnknown* outer, const IID& iid, void** out);
HRESULT CreateCompoundFileSystem(IUnknown* context, IUnknown* outer, const IID& iid, void** out);

}  // namespace qx
