// IUnknown and the class-object interfaces every class of the library uses.
#pragma once

#include "qx/base.h"

namespace qx {

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IClassFactoryEx = {
    0x728DF035, 0x53AA, 0x469C, {0xBF, 0x1E, 0x94, 0x84, 0x3D, 0x0F, 0x73, 0xC9}};

class IUnknown {
public:
    virtual HRESULT QX_STDCALL QueryInterface(const IID& iid, void** out) = 0;
    virtual ULONG QX_STDCALL AddRef() = 0;
    virtual ULONG QX_STDCALL Release() = 0;
};

// The standard class factory: instances created through it get a null context.
class IClassFactory : public IUnknown {
public:
    virtual HRESULT QX_STDCALL CreateInstance(IUnknown* outer, const IID& iid, void** out) = 0;
    virtual HRESULT QX_STDCALL LockServer(BOOL lock) = 0;
};

// The library's factory: passes the host context to the new object's Initialize.
class IClassFactoryEx : public IUnknown {
public:
    virtual HRESULT QX_STDCALL CreateInstanceEx(IUnknown* context, IUnknown* outer, const IID& iid,
                                                void** out) = 0;
    virtual HRESULT QX_STDCALL LockServer(BOOL lock) = 0;
};

}  // namespace qx
