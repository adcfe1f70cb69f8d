// A multibyte path (the ANSI code page on Windows, UTF-8 on Linux) turned into
// a temporary wide one for the W form of an operation. A null path stays null
// (the root); a path that cannot be converted, or no memory for it, is not a
// path at all: Ok() is false and the caller answers E_INVALIDARG.
#pragma once

#include "framework/module_heap.h"
#include "platform/nt.h"

namespace qx {

class AnsiPath {
public:
    explicit AnsiPath(const char* text) {
        if (!text) return;
        const size_t units = nt::QxMbsToWcs(nullptr, text, 0);
        if (units == static_cast<size_t>(-1) || !wide_.Allocate(units + 1)) {
            ok_ = false;
            return;
        }
        const size_t stored = nt::QxMbsToWcs(wide_.Get(), text, units + 1);
        if (stored == static_cast<size_t>(-1) || stored > units) {
            ok_ = false;
            return;
        }
        wide_[stored] = 0;
    }
    AnsiPath(const AnsiPath&) = delete;
    AnsiPath& operator=(const AnsiPath&) = delete;

    bool Ok() const { return ok_; }
    const char16_t* Get() const { return wide_.Get(); }

private:
    HeapBlock<char16_t> wide_;
    bool ok_ = true;
};

}  // namespace qx
