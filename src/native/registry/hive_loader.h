// HiveLoader: mounts the software hive and the user hives that the platform's
// hive list names, and removes them again.
#pragma once

#include "framework/com_object.h"
#include "qx/registry.h"

namespace qx {

class HiveLoader : public ComObject<HiveLoader, IHiveLoader> {
public:
    virtual void QX_STDCALL Destroy(BOOL freeMemory);
    virtual HRESULT QX_STDCALL Initialize(IUnknown* context, IUnknown* outer);

    HRESULT QX_STDCALL LoadHives() override;
    HRESULT QX_STDCALL UnloadHives() override;

    void* InterfaceFor(const IID& iid);

    ~HiveLoader();

private:
    // The user hives this object mounted, each a ModuleHeap copy of its mount
    // point (NUL-terminated): UnloadHives removes these and no others.
    static constexpr uint32_t MAX_USER_MOUNTS = 64;
    char16_t* userMounts_[MAX_USER_MOUNTS] = {};
    uint32_t userMountCount_ = 0;
};

}  // namespace qx
