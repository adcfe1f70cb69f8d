// The shipped library (libqx.so / qx.dll), loaded the way any host loads it:
// by file name, through its one export. qx looks beside its own executable
// first (the build tree and an installed bin/../lib layout), then where the
// system looks; QX_LIBRARY names the file explicitly.
#pragma once

#include "qx/qx.h"
#include "tools/qx/ref.h"

namespace qxtool {

class Library {
public:
    // Loads once per process; throws Failure when no library answers.
    static Library& Get();

    // A new instance of the class through its IClassFactoryEx, asked for iid.
    void Create(const qx::CLSID& clsid, qx::IUnknown* context, const qx::IID& iid, void** out);

    template <class T>
    Ref<T> Create(const qx::CLSID& clsid, const qx::IID& iid, qx::IUnknown* context = nullptr) {
        Ref<T> object;
        Create(clsid, context, iid, object.PutVoid());
        return object;
    }

    QXGetClassObjectFn GetClassObject() const { return getClassObject_; }

private:
    explicit Library(QXGetClassObjectFn function) : getClassObject_(function) {}
    QXGetClassObjectFn getClassObject_;
};

}  // namespace qxtool
