// The reference host context and its object factory. The context owns the
// factory; the factory needs no way back, since every CreateObject call hands
// it the context to pass on.
#include "hostkit/hostkit.h"

namespace qxhost {

namespace {

using qx::IsEqualGuid;
using qx::IUnknown;

class ObjectFactory final : public SingleInterfaceObject<ObjectFactory, qx::IHostObjectFactory> {
public:
    explicit ObjectFactory(QXGetClassObjectFn getClassObject) : getClassObject_(getClassObject) {}

    // Companions are the host's own; everything else is a library class,
    // created through its class object so that the context reaches the new
    // object's Initialize.
    HRESULT QX_STDCALL CreateObject(IUnknown* context, const qx::CLSID& clsid, IUnknown* outer,
                                    const qx::IID& iid, void** out) override {
        if (!out) return qx::E_INVALIDARG;
        *out = nullptr;
        if (IsEqualGuid(clsid, qx::HOST_COMPANION_CLASS)) return CreateCompanion(outer, iid, out);
        if (!getClassObject_) return qx::E_UNEXPECTED;
        qx::InterfaceRef<qx::IClassFactoryEx> classObject;
        const HRESULT found =
            getClassObject_(&clsid, &qx::IID_IClassFactoryEx, classObject.PutVoid());
        if (qx::Failed(found)) return found;
        return classObject->CreateInstanceEx(context, outer, iid, out);
    }

private:
    QXGetClassObjectFn getClassObject_;
};

class HostContext final : public SingleInterfaceObject<HostContext, qx::IHostContext> {
public:
    explicit HostContext(QXGetClassObjectFn getClassObject)
        : factory_(new ObjectFactory(getClassObject)) {}

    HRESULT QX_STDCALL Reserved1() override { return qx::E_NOTIMPL; }
    HRESULT QX_STDCALL Reserved2() override { return qx::E_NOTIMPL; }
    HRESULT QX_STDCALL Reserved3() override { return qx::E_NOTIMPL; }

    HRESULT QX_STDCALL GetService(const qx::GUID& service, IUnknown** out) override {
        if (!out) return qx::E_INVALIDARG;
        *out = nullptr;
        if (!IsEqualGuid(service, qx::SERVICE_OBJECT_FACTORY)) return qx::E_NOINTERFACE;
        return factory_->QueryInterface(qx::IID_IUnknown, reinterpret_cast<void**>(out));
    }

private:
    qx::InterfaceRef<ObjectFactory> factory_;
};

}  // namespace

HRESULT CreateHostContext(QXGetClassObjectFn getClassObject, qx::IHostContext** context) {
    if (!context) return qx::E_INVALIDARG;
    *context = new HostContext(getClassObject);
    return qx::S_OK;
}

}  // namespace qxhost
