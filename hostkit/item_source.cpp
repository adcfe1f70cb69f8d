// MemoryItemSource: items held as byte strings, read by range or copied whole
// into a stream.
#include <algorithm>

#include "hostkit/hostkit.h"

namespace qxhost {

namespace {
// CopyItemTo writes in pieces of this size, as a host streaming from a real
// source would.
constexpr uint32_t COPY_PIECE = 64 * 1024;
}  // namespace

qx::InterfaceRef<MemoryItemSource> MemoryItemSource::Create() {
    return qx::InterfaceRef<MemoryItemSource>(new MemoryItemSource());
}

uint32_t MemoryItemSource::AddItem(std::vector<uint8_t> bytes) {
    items_.push_back(std::move(bytes));
    return static_cast<uint32_t>(items_.size() - 1);
}

// Replaces whatever plan was left from an earlier call; a count of 0 cancels it.
void MemoryItemSource::FailCopies(uint32_t count, HRESULT failure, uint32_t writtenFirst) {
    failingCopies_ = count;
    copyFailure_ = failure;
    copiedBeforeFailure_ = writtenFirst;
}

void MemoryItemSource::FailReadCall(uint32_t nth, HRESULT failure) {
    readsUntilFailure_ = nth;
    readFailure_ = failure;
}

HRESULT MemoryItemSource::GetItemCount(uint32_t* count) {
    if (!count) return qx::E_INVALIDARG;
    *count = static_cast<uint32_t>(items_.size());
    return qx::S_OK;
}

HRESULT MemoryItemSource::GetItemSize(uint32_t item, uint32_t* size) {
    if (!size || item >= items_.size()) return qx::E_INVALIDARG;
    *size = static_cast<uint32_t>(items_[item].size());
    return qx::S_OK;
}

HRESULT MemoryItemSource::ReadItemAt(uint32_t item, uint32_t offset, void* buffer, uint32_t count,
                                     uint32_t* read) {
    ++readCalls_;
    reads_.push_back({item, offset, count});
    // With nth 2 the first call counts down to 1 and goes on, the second reaches 0 and fails; 0
    // then means no plan. The failing call is already counted and recorded, and read is left
    // untouched.
    if (readsUntilFailure_ && --readsUntilFailure_ == 0) return readFailure_;
    if (!read || item >= items_.size()) return qx::E_INVALIDARG;
    const std::vector<uint8_t>& bytes = items_[item];
    // Clamping the start keeps the next subtraction from wrapping. For a 10-byte item, offset 8
    // and count 5 deliver 2 bytes; offset 12 delivers none and still succeeds.
    const size_t start = std::min<size_t>(offset, bytes.size());
    const size_t n = std::min<size_t>(count, bytes.size() - start);
    if (n && !buffer) return qx::E_INVALIDARG;
    if (n) std::copy_n(bytes.data() + start, n, static_cast<uint8_t*>(buffer));
    *read = static_cast<uint32_t>(n);
    return qx::S_OK;
}

HRESULT MemoryItemSource::CopyItemTo(uint32_t item, qx::IFileStream** stream) {
    ++copyCalls_;
    if (!stream || !*stream || item >= items_.size()) return qx::E_INVALIDARG;
    const std::vector<uint8_t>& bytes = items_[item];
    size_t end = bytes.size();
    // Kept from before the countdown, since the last planned failure brings the counter to 0 and
    // the final return must still know of it.
    const bool failing = failingCopies_ != 0;
    if (failing) {
        --failingCopies_;
        end = std::min<size_t>(end, copiedBeforeFailure_);
    }
    for (size_t done = 0; done < end;) {
        // An item of 150,000 bytes goes out as 65,536, 65,536 and 18,928; an empty one causes no
        // Write.
        const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(COPY_PIECE, end - done));
        uint32_t written = 0;
        const HRESULT wrote = (*stream)->Write(bytes.data() + done, piece, &written);
        // An error from the stream itself takes precedence over the planned one.
        if (qx::Failed(wrote)) return wrote;
        if (written != piece) return qx::E_FAIL;  // success only when every byte arrived
        done += piece;
    }
    // A planned failure holds even when the prefix covered the whole item.
    return failing ? copyFailure_ : qx::S_OK;
}

}  // namespace qxhost
