// The byte-stream interfaces of the stream classes (IFileStream,
// IFileStreamControl, IFileStreamOpen), the record that names a file, the mode
// and state words, and IFileLockBytes, which binds a stream to the ILockBytes
// byte array the compound file engine works on.
#pragma once

#include "qx/lockbytes.h"
#include "qx/unknown.h"

namespace qx {

inline constexpr IID IID_IFileStream = {
    0xBD7BCBDB, 0xA6BC, 0x49AB, {0xA4, 0x67, 0x6B, 0x1C, 0x4B, 0x59, 0x1A, 0x57}};
inline constexpr IID IID_IFileStreamControl = {
    0x06C8A097, 0x0950, 0x45AC, {0xB3, 0xD6, 0xA4, 0x1B, 0x9E, 0xA8, 0x01, 0x01}};
inline constexpr IID IID_IFileStreamOpen = {
    0x683956ED, 0x6381, 0x4596, {0x84, 0x90, 0xAE, 0x5A, 0x65, 0x34, 0x9A, 0x4A}};
inline constexpr IID IID_IStreamHeadBuffer = {
    0x32A733EE, 0xE361, 0x468C, {0xAB, 0xEE, 0x10, 0x43, 0xEA, 0xA8, 0x4F, 0x92}};
inline constexpr IID IID_IItemSourceBinding = {
    0x96FDF07A, 0x6D6E, 0x4079, {0x82, 0x6A, 0x5C, 0x97, 0xCF, 0x70, 0x56, 0x72}};
inline constexpr IID IID_IFileLockBytes = {
    0x07C15855, 0x49B5, 0x4906, {0xB3, 0x84, 0xCF, 0x76, 0xEC, 0xEF, 0x3A, 0xD4}};

// How a PathRecord's text is encoded.
constexpr uint32_t PATH_KIND_MULTIBYTE = 0;  // ANSI code page (UTF-8 on Linux)
constexpr uint32_t PATH_KIND_WIDE = 1;       // UTF-16

// Names a file. The length counts bytes with the terminator (strlen + 1, or
// 2 * wcslen + 2); 0 means "not given, compute it from the text".
struct PathRecord {
    uint32_t kind;
    uint32_t length;
    const void* text;
};
#if defined(__i386__)
static_assert(sizeof(PathRecord) == 12, "PathRecord layout (i686)");
#else
static_assert(sizeof(PathRecord) == 16, "PathRecord layout (x86_64)");
#endif

// Mode word of Open and SetMode; other bits are ignored.
constexpr uint32_t STREAM_MODE_KEEP = 0x1;    // with CREATE: open always, keep contents
constexpr uint32_t STREAM_MODE_CREATE = 0x2;  // create (alone: truncate an existing file)
constexpr uint32_t STREAM_MODE_INPUT = 0x100;
constexpr uint32_t STREAM_MODE_OUTPUT = 0x200;
constexpr uint32_t STREAM_MODE_TEMPORARY = 0x1000;     // delete the file when done with it
constexpr uint32_t STREAM_MODE_NO_BUFFERING = 0x2000;  // unbuffered file access

// State word of GetState.
constexpr uint32_t STREAM_STATE_INPUT = 0x1;       // open with read access
constexpr uint32_t STREAM_STATE_OUTPUT = 0x2;      // open with write access
constexpr uint32_t STREAM_STATE_MODIFIED = 0x100;  // written, flushed or resized since open
constexpr uint32_t STREAM_STATE_DELETED = 0x200;   // the whole word after Delete

// Move methods of Seek.
constexpr uint32_t STREAM_SEEK_SET = 0;
constexpr uint32_t STREAM_SEEK_CUR = 1;
constexpr uint32_t STREAM_SEEK_END = 2;

constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006u);
constexpr HRESULT HR_NOACCESS = HResultFromWin32(998);              // 0x800703E6
constexpr HRESULT HR_INVALID_USER_BUFFER = HResultFromWin32(1784);  // 0x800706F8

// A byte stream over one file. FileStream's positions and sizes are 64-bit,
// given and reported as two halves; the temporary streams keep 32-bit ones: a
// high part given to them must be 0, and the high part they report is 0.
class IFileStream : public IUnknown {
public:
    virtual HRESULT QX_STDCALL Read(void* buffer, uint32_t count, uint32_t* read) = 0;
    virtual HRESULT QX_STDCALL Write(const void* buffer, uint32_t count, uint32_t* written) = 0;
    virtual HRESULT QX_STDCALL Flush() = 0;
    // Without distanceHigh the distance is a signed 32-bit value; with it, the
    // two halves form one signed 64-bit distance (as SetFilePointer takes them).
    virtual HRESULT QX_STDCALL Seek(int32_t distance, const uint32_t* distanceHigh,
                                    uint32_t moveMethod) = 0;
    virtual HRESULT QX_STDCALL GetPosition(uint32_t* low, uint32_t* high) = 0;
    virtual HRESULT QX_STDCALL GetSize(uint32_t* low, uint32_t* high) = 0;
    virtual HRESULT QX_STDCALL SetSize(uint32_t size, const uint32_t* sizeHigh) = 0;
    // The state word, not an HRESULT.
    virtual uint32_t QX_STDCALL GetState() = 0;
};

class IFileStreamControl : public IUnknown {
public:
    virtual HRESULT QX_STDCALL Close() = 0;
    virtual HRESULT QX_STDCALL SetMode(uint32_t mode) = 0;
    virtual HRESULT QX_STDCALL Delete() = 0;
    virtual HRESULT QX_STDCALL Rename(const PathRecord* newName) = 0;
};

class IFileStreamOpen : public IUnknown {
public:
    virtual HRESULT QX_STDCALL Open(const PathRecord* path, uint32_t mode) = 0;
};

// HeadBufferedStream: how many leading bytes of the content live in memory.
class IStreamHeadBuffer : public IUnknown {
public:
    // Replaces the head (its bytes are discarded). Refused with E_UNEXPECTED
    // once the stream has a backing file, whose bytes the new size would
    // shift to other positions.
    virtual HRESULT QX_STDCALL SetHeadBufferSize(uint32_t size) = 0;
};

// Reads before the cache window a copy-on-write stream tolerates by default
// before it copies its item into a file.
constexpr uint32_t BACKWARD_ACCESS_LIMIT = 8;
// The item number of a stream bound to no item.
constexpr uint32_t NO_ITEM = 0xFFFFFFFF;

// CopyOnWriteStream: the item of a host IItemSource the stream presents.
class IItemSourceBinding : public IUnknown {
public:
    // `source` is queried for IItemSource (none: the stream has no source).
    // Nothing is read or checked here.
    virtual HRESULT QX_STDCALL BindSource(uint32_t size, IUnknown* source, uint32_t item,
                                          uint32_t backwardReadLimit) = 0;
};

// Primary interface of FileLockBytes; its ILockBytes works on the attached stream.
class IFileLockBytes : public IUnknown {
public:
    // The pointer is queried for IFileStream before it is used: S_OK, or
    // E_INVALIDARG with nothing changed for a null pointer or a foreign object.
    virtual HRESULT QX_STDCALL AttachStream(IFileStream* stream) = 0;
};

}  // namespace qx
