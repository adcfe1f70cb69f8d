// Loads the shipped binary (qx.dll under Wine, libqx.so natively) the way a
// host does and hands out its one export. Tests of public behaviour use this
// and the public headers only.
#pragma once

#include "qx/qx.h"

namespace qxtest {

// Null when the library cannot be loaded or lacks the export (the test fails).
QXGetClassObjectFn ShippedGetClassObject();

// Queries a class object of the shipped library for IClassFactoryEx.
qx::IClassFactoryEx* ShippedClassFactory(const qx::CLSID& clsid);

}  // namespace qxtest
