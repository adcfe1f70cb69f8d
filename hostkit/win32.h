// <windows.h> for the host kit and the tools, included before any QX header:
// the status values QX declares as constants are macros there, and are
// dropped so that the QX names stand.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#undef S_OK
#undef S_FALSE
#undef E_NOTIMPL
#undef E_NOINTERFACE
#undef E_POINTER
#undef E_FAIL
#undef E_UNEXPECTED
#undef E_ACCESSDENIED
#undef E_OUTOFMEMORY
#undef E_INVALIDARG
#undef STG_E_UNIMPLEMENTEDFUNCTION
#undef STG_E_INVALIDFUNCTION
#undef STG_E_ACCESSDENIED
#undef interface
#endif
