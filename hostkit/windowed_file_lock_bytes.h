// A byte array over a disk file of any size, seen through a bounded window: a
// few views of a fixed size, mapped where the transfers go and replaced
// least recently used. Memory and address space stay the window's whatever
// the file's size (a 32-bit process reads a file of many gigabytes), while
// the engine's sector-by-sector traffic still costs no system call inside a
// view. A view a reader enters right after the one before it is read ahead;
// a read scattered far from the window is read directly, without a view; a
// write of a page or more goes straight to the file.
//
// Otherwise it behaves as MappedFileLockBytes: the file grows ahead of the
// writes (GrownFileLength) with its disk space taken first, so a full disk is
// an error and never a fault; Flush cuts the file to the logical size and
// makes it durable, and the last Release cuts it; the file stays locked
// (disk_file.h) while the array lives.
#pragma once

#include <memory>
#include <string>

#include "hostkit/disk_file.h"
#include "hostkit/hostkit.h"
#include "qx/lockbytes.h"

namespace qxhost {

class WindowedFileLockBytes final
    : public SingleInterfaceObject<WindowedFileLockBytes, qx::ILockBytes> {
public:
    // The window: VIEWS views of VIEW_BYTES each, aligned to their size.
    // A file that grows gets a new table sector every 64 KiB of its data
    // (512-byte sectors), written where the file then ends, so a writer of
    // many small streams (cp -r of 2,000 files into a mount) mapped and
    // unmapped a view of 64 KiB for each: 3,300 of each for 200 MB, every
    // unmapping told to the other processors' address caches. Views of
    // 256 KiB take 1,500-1,800 mappings for that copy, 800 at the growing
    // end and the rest for the directory entries a new name's place in the
    // sibling tree reaches all over the file, and the engine's WriteFile of
    // a 100 KB stream took 86 us against 114 us. The
    // window stays at 4 MiB, which a writer of a table laid out in order
    // (qx pack) fills whole, so its peak resident size is as it was; and 16
    // views still hold the regions one change reaches (8 views of 512 KiB
    // dropped and mapped the header's again within one request).
    static constexpr uint32_t VIEWS = 16;
    static constexpr uint64_t VIEW_BYTES = uint64_t{1} << 18;

    // As MappedFileLockBytes::Open: one reference; a new file's expected size
    // is set aside at once; a file in use is qx::HR_SHARING_VIOLATION unless
    // wait says to wait for it.
    static qx::HRESULT Open(const std::string& path, FileAccess access, WindowedFileLockBytes** out,
                            uint64_t expectedSize = 0, LockWait wait = LockWait::no);

    qx::HRESULT QX_STDCALL ReadAt(uint64_t offset, void* buffer, qx::ULONG count,
                                  qx::ULONG* read) override;
    qx::HRESULT QX_STDCALL WriteAt(uint64_t offset, const void* buffer, qx::ULONG count,
                                   qx::ULONG* written) override;
    qx::HRESULT QX_STDCALL Flush() override;
    qx::HRESULT QX_STDCALL SetSize(uint64_t size) override;
    qx::HRESULT QX_STDCALL LockRegion(uint64_t, uint64_t, uint32_t) override;
    qx::HRESULT QX_STDCALL UnlockRegion(uint64_t, uint64_t, uint32_t) override;
    qx::HRESULT QX_STDCALL Stat(qx::STATSTG* stat, uint32_t flag) override;

    uint64_t Size() const { return size_; }
    // Views mapped now: never more than VIEWS.
    uint32_t MappedViews() const;

private:
    friend class SingleInterfaceObject<WindowedFileLockBytes, qx::ILockBytes>;
    struct View {
        uint8_t* data = nullptr;  // null: the slot is free
        uint64_t base = 0;
        size_t length = 0;
        uint64_t lastUse = 0;
        bool dirty = false;
    };

    WindowedFileLockBytes(std::unique_ptr<FileViews> file, uint64_t size)
        : file_(std::move(file)), size_(size) {}
    ~WindowedFileLockBytes();

    bool Mapped(uint64_t offset) const;
    // Copies between bytes and the views, mapping them as it goes.
    qx::HRESULT Transfer(uint64_t offset, uint8_t* bytes, qx::ULONG count, bool write,
                         qx::ULONG* done);
    // A file opened to read only is read, not mapped: a buffer filled up to a
    // megabyte at a time by one system call serves a reader going front to
    // back at the speed of the copy alone, with no page tables to build and
    // tear down, and its pages never count in the process's resident size.
    qx::HRESULT ReadThroughBuffer(uint64_t offset, void* buffer, qx::ULONG n, qx::ULONG* read);
    static constexpr uint32_t READ_BUFFER_BYTES = 1u << 20;
    // The first fill of a reader; each fill it reads to the end doubles the
    // next, up to the whole buffer.
    static constexpr uint32_t FIRST_FILL_BYTES = 64u << 10;
    // From this size on a read costs more in its copy than in its call.
    static constexpr uint32_t DIRECT_READ_BYTES = 16u << 10;
    // One system call reading into the caller's buffer.
    qx::HRESULT ReadStraight(uint64_t offset, void* buffer, qx::ULONG n, qx::ULONG* read);
    // Where the system does not promise that views and reads and writes of
    // the file meet in one cache, the views over [offset, end) are dropped
    // (their changes handed to the file) before the file is read or
    // written there directly.
    void DropViewsOverUnlessShared(uint64_t offset, uint64_t end);
    // The view holding offset (< the file's length), mapped if need be and,
    // for a reader, read ahead.
    qx::HRESULT ViewAt(uint64_t offset, bool write, View** out);
    void Drop(View& view);
    void DropAll();
    // Makes the file at least size bytes long (growing ahead), or exactly
    // size when cutting; every view is dropped first (for a growth, where
    // the views outlast it, only a view shorter than VIEW_BYTES).
    qx::HRESULT Reserve(uint64_t size);
    qx::HRESULT SetFileLength(uint64_t length);
    // Writes bytes over [offset, offset + count), inside the file.
    qx::HRESULT Put(uint64_t offset, const uint8_t* bytes, qx::ULONG count, qx::ULONG* written);
    // From this size on a write goes straight to the file, past the views.
    static constexpr uint32_t DIRECT_WRITE_BYTES = 4096;
    // Writes zeros over [offset, offset + count), inside the file.
    qx::HRESULT Zero(uint64_t offset, uint64_t count);
    static constexpr uint64_t ZEROED_CUT_MOST = 4u << 20;

    std::unique_ptr<FileViews> file_;
    // Bytes of the file past it were added by a resize and read as zero.
    uint64_t size_;
    View views_[VIEWS];
    View* recent_ = nullptr;  // the view of the last transfer
    uint64_t clock_ = 0;
    uint64_t lastMapped_ = UINT64_MAX;  // base of the view mapped last
    uint64_t lastMissed_ = UINT64_MAX;  // base of the last read outside the window
    static constexpr uintptr_t PAGE = 4096;
    std::unique_ptr<uint8_t[]> bufferStorage_;
    uint8_t* buffer_ = nullptr;  // read only: the bytes at bufferAt_, in bufferStorage_
    uint64_t bufferAt_ = 0;
    uint32_t bufferHeld_ = 0;
    uint32_t bufferFill_ = 0;  // the size of the last fill asked for
    // A file opened to change ends in a Flush that makes it durable (the
    // tool's put and rm, the mount's fsync and unmount); what was written
    // is handed to the disk every few megabytes, so that the Flush waits
    // for the last few alone. A new file (pack) is not flushed, and the
    // system writes it back in its own time.
    bool writeBehind_ = false;
    uint64_t unsentBytes_ = 0;  // written straight to the file since the last hand-over
    static constexpr uint64_t WRITE_BEHIND_BYTES = 8u << 20;
    uint64_t lastEnd_ = UINT64_MAX;  // where the last read ended
    bool lastSmall_ = false;         // and whether it was below DIRECT_READ_BYTES
};

}  // namespace qxhost
