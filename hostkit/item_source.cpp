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

void MemoryItemSource::FailCopies(uint32_t count, HRESULT failure) {
    failingCopies_ = count;
    copyFailure_ = failure;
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
    if (!read || item >= items_.size()) return qx::E_INVALIDARG;
    const std::vector<uint8_t>& bytes = items_[item];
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
    if (failingCopies_) {
        --failingCopies_;
        return copyFailure_;
    }
    const std::vector<uint8_t>& bytes = items_[item];
    for (size_t done = 0; done < bytes.size();) {
        const uint32_t piece =
            static_cast<uint32_t>(std::min<size_t>(COPY_PIECE, bytes.size() - done));
        uint32_t written = 0;
        const HRESULT wrote = (*stream)->Write(bytes.data() + done, piece, &written);
        if (qx::Failed(wrote)) return wrote;
        if (written != piece) return qx::E_FAIL;  // success only when every byte arrived
        done += piece;
    }
    return qx::S_OK;
}

}  // namespace qxhost
