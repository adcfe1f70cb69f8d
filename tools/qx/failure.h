// How qx reports a failure: a Failure carries what was being done and the
// HRESULT that stopped it; main turns it into the one line
// "qx: <what failed>: <HRESULT in hex> <its meaning>" and exit status 1.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "qx/base.h"

namespace qxtool {

class Failure : public std::runtime_error {
public:
    Failure(std::string what, qx::HRESULT hr) : std::runtime_error(std::move(what)), hr_(hr) {}
    qx::HRESULT Status() const { return hr_; }
    // The line main prints (without "qx: ").
    std::string Line() const;

private:
    qx::HRESULT hr_;
};

// ERROR_DIRECTORY_NOT_SUPPORTED: a directory where a file is wanted (the
// disk's own word for it, where Windows would say only "access denied").
constexpr qx::HRESULT HR_IS_DIRECTORY = qx::HResultFromWin32(336);

// Throws a Failure when hr is a failure status.
inline void Check(qx::HRESULT hr, const std::string& what) {
    if (qx::Failed(hr)) throw Failure(what, hr);
}
inline void Check(qx::HRESULT hr, const char* what) {
    if (qx::Failed(hr)) throw Failure(what, hr);
}
// The same, the text made by describe() only for a failure: nearly every
// call succeeds, and a session's calls (each open, read and listing) would
// otherwise build their texts for nothing.
template <class Describe, class = decltype(std::declval<Describe&>()())>
void Check(qx::HRESULT hr, Describe&& describe) {
    if (qx::Failed(hr)) throw Failure(describe(), hr);
}

// The library reports a sector it could not add as it reports memory it could
// not get; the byte array's own failure (a full disk) says which it was.
// NoteByteArrayFailure records it; Explained puts it in the place of
// "out of memory".
void NoteByteArrayFailure(qx::HRESULT hr);
Failure Explained(const Failure& failure);

// "0x80070002 the file or element was not found"
std::string DescribeStatus(qx::HRESULT hr);

}  // namespace qxtool
