// Early-return helpers: every failure path in the library reads the same way.
#pragma once

#include "qx/base.h"

#define QX_RETURN_IF_FAILED(expression)               \
    do {                                              \
        const ::qx::HRESULT qxResult_ = (expression); \
        if (qxResult_ < 0) return qxResult_;          \
    } while (0)

#define QX_RETURN_IF(condition, result) \
    do {                                \
        if (condition) return (result); \
    } while (0)
