// What a host includes: every interface, identifier and record of QX, and the
// one export through which class objects are handed out.
#pragma once

#include "qx/base.h"
#include "qx/classes.h"
#include "qx/compound.h"
#include "qx/filesystem.h"
#include "qx/host.h"
#include "qx/interface_ref.h"
#include "qx/lockbytes.h"
#include "qx/registry.h"
#include "qx/stream.h"
#include "qx/unknown.h"

extern "C" {
// Hands out the class object of one of the eight classes (qx/classes.h).
typedef qx::HRESULT(QX_STDCALL* QXGetClassObjectFn)(const qx::CLSID* clsid, const qx::IID* iid,
                                                    void** out);
}
