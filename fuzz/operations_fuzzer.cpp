// Decodes its input as a sequence of file-system operations on a compound
// file (create, write at offsets, resize across the cutoff, delete, move,
// find, open and close handles), optionally with one byte-array write failing
// on the way, and applies them to a new file or to a small prepared one.
// Afterwards the independent verifier must accept the byte array, and the
// file must open again with every stream readable to its end.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "compound/compound_file_system.h"
#include "framework/class_table.h"
#include "framework/module_heap.h"
#include "support/memory_lock_bytes.h"
#include "verify_compound_file.h"

using namespace qx;

namespace {

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t Word() { return Byte() | static_cast<uint32_t>(Byte()) << 8; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// A few names, among them ones differing only in case and long ones that
// keep their rest in the mini stream.
const char* const NAMES[] = {"a",
                             "B",
                             "b",
                             "cc",
                             "dir",
                             "Dir2",
                             "s",
                             "stream",
                             "name_of_exactly_31_characters__",
                             "a_name_of_thirty_two_characters_",
                             "a much longer name that needs several mini sectors of the mini "
                             "stream to hold its remainder, well past one"};
constexpr uint32_t NAME_COUNT = sizeof(NAMES) / sizeof(NAMES[0]);

// Sizes around the units and the cutoff.
const uint32_t SIZES[] = {0, 1, 63, 64, 65, 511, 512, 513, 4095, 4096, 4097, 8192, 70000};
constexpr uint32_t SIZE_COUNT = sizeof(SIZES) / sizeof(SIZES[0]);

std::u16string PathFrom(Input& in) {
    const uint8_t shape = in.Byte();
    const uint32_t depth = shape % 3 + 1;
    std::u16string path;
    for (uint32_t k = 0; k < depth; ++k) {
        if (k) path.push_back(u'\\');
        const char* name = NAMES[(k == 0 ? shape / 3 : in.Byte()) % NAME_COUNT];
        while (*name) path.push_back(static_cast<char16_t>(*name++));
    }
    return path;
}

// Any other size is a multiple of an odd step (so every remainder within a
// sector comes up) up to three allocation-table sectors' worth of 512-byte
// sectors: a chain that long crosses the table's sector boundaries both ways,
// and the seven sectors' worth these once reached only multiplied the
// per-unit work of every write and resize (a quarter of the run went there).
constexpr uint32_t SIZE_STEP = 3;
constexpr uint32_t LARGEST_SIZE = 0xFFFF * SIZE_STEP;

uint32_t SizeFrom(Input& in) {
    const uint8_t pick = in.Byte();
    if (pick < 0xF0) return SIZES[pick % SIZE_COUNT];
    return in.Word() * SIZE_STEP;
}

class Session {
public:
    IFileSystem* fs = nullptr;
    ICompoundFileOpen* open = nullptr;
    FileSystemHandle handles[4] = {0, 0, 0, 0};

    bool Start(qxtest::MemoryLockBytes& bytes, bool create, uint32_t shift, uint32_t cutoff) {
        void* out = nullptr;
        if (Failed(CreateCompoundFileSystem(nullptr, nullptr, IID_IFileSystem, &out))) return false;
        fs = static_cast<IFileSystem*>(out);
        if (Failed(fs->QueryInterface(IID_ICompoundFileOpen, &out))) return false;
        open = static_cast<ICompoundFileOpen*>(out);
        return Succeeded(create ? open->Create(&bytes, 0, 0, shift, 6, cutoff, 0)
                                : open->Open(&bytes, 0, 0, 0));
    }

    void End() {
        for (FileSystemHandle& h : handles)
            if (h) fs->CloseHandle(h), h = 0;
        if (open) open->Release();
        if (fs) fs->Release();
        open = nullptr;
        fs = nullptr;
    }

    void Apply(Input& in) {
        static uint8_t buffer[LARGEST_SIZE];
        // What the buffer holds already: a write fills only what it lacks.
        static uint8_t filledWith = 0;
        static uint32_t filledCount = 0;
        const uint8_t op = in.Byte();
        FileSystemHandle& slot = handles[in.Byte() % 4];
        uint32_t done = 0;
        switch (op % 10) {
        case 0:
        case 1: {
            const std::u16string path = PathFrom(in);
            if (op % 10 == 0) {
                uint32_t attributes;
                fs->CreateDirectoryW(path.c_str(), nullptr);
                fs->GetFileAttributesW(path.c_str(), &attributes);
            } else {
                if (slot) fs->CloseHandle(slot);
                slot = 0;
                FileSystemHandle h = INVALID_HANDLE;
                if (Succeeded(fs->CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                              nullptr, 1 + in.Byte() % 4, 0, 0, &h)))
                    slot = h;
            }
            break;
        }
        case 2: {  // write at an offset
            const uint32_t offset = SizeFrom(in), count = SizeFrom(in);
            if (filledWith != op || filledCount < count) {
                memset(buffer, op, count);
                filledWith = op;
                filledCount = count;
            }
            fs->SetFilePointerEx(slot, offset, 0, nullptr, FILE_BEGIN);
            fs->WriteFile(slot, buffer, count, &done, nullptr);
            break;
        }
        case 3:  // resize
            fs->SetFilePointerEx(slot, SizeFrom(in), 0, nullptr, FILE_BEGIN);
            fs->SetEndOfFile(slot);
            break;
        case 4:
            fs->ReadFile(slot, buffer, SizeFrom(in), &done, nullptr);
            break;
        case 5:
            if (slot) fs->CloseHandle(slot);
            slot = 0;
            break;
        case 6:
            fs->DeleteFileW(PathFrom(in).c_str());
            break;
        case 7:
            fs->RemoveDirectoryW(PathFrom(in).c_str());
            break;
        case 8: {
            const std::u16string from = PathFrom(in), to = PathFrom(in);
            fs->MoveFileW(from.c_str(), to.c_str());
            break;
        }
        case 9: {  // enumerate, deleting some of what is found
            FindData data;
            FileSystemHandle find = 0;
            const uint8_t deleteMask = in.Byte();
            uint32_t k = 0;
            if (Succeeded(fs->FindFirstFileW(u"*", &data, &find))) {
                do {
                    if (deleteMask >> (k++ % 8) & 1) {
                        if (data.attributes & FILE_ATTRIBUTE_DIRECTORY)
                            fs->RemoveDirectoryW(data.fileName);
                        else
                            fs->DeleteFileW(data.fileName);
                    }
                } while (Succeeded(fs->FindNextFileW(find, &data)) && k < 1000);
                fs->FindClose(find);
            }
            break;
        }
        }
    }
};

// Every stream of the reopened file reads to its end.
void ReadEverything(IFileSystem* fs) {
    std::vector<std::u16string> storages{std::u16string()};
    static uint8_t buffer[1 << 16];
    while (!storages.empty()) {
        const std::u16string storage = storages.back();
        storages.pop_back();
        const std::u16string pattern = storage.empty() ? u"*" : storage + u"\\*";
        FindData data;
        FileSystemHandle find = 0;
        if (Failed(fs->FindFirstFileW(pattern.c_str(), &data, &find))) continue;
        do {
            const std::u16string path = (storage.empty() ? u"" : storage + u"\\") + data.fileName;
            if (data.attributes & FILE_ATTRIBUTE_DIRECTORY) {
                storages.push_back(path);
                continue;
            }
            FileSystemHandle h = 0;
            if (Failed(fs->CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, 0,
                                       &h)))
                abort();
            uint64_t total = 0;
            uint32_t read = 0;
            while (Succeeded(fs->ReadFile(h, buffer, sizeof(buffer), &read, nullptr)) && read)
                total += read;
            if (total != data.sizeLow) abort();
            fs->CloseHandle(h);
        } while (Succeeded(fs->FindNextFileW(find, &data)));
        fs->FindClose(find);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return ModuleHeap::Attach() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint8_t setup = in.Byte();
    const uint32_t shift = setup & 1 ? 12 : 9;
    const uint32_t cutoff = setup & 2 ? 4096 : 512;
    const bool prepared = setup & 4;
    const bool faulty = setup & 8;

    // One byte array for every input, and one for the reopening: a new one
    // each time spent a fifth of the run growing vectors and faulting in pages.
    static qxtest::MemoryLockBytes bytes, reopened;
    bytes.Restart();
    Session session;
    if (!session.Start(bytes, true, shift, cutoff)) abort();
    if (prepared) {  // a small tree to work on, as a seed file would hold
        Input seed(reinterpret_cast<const uint8_t*>("\x00\x12\x01\x07\x02\x07\x22\x0a\x01\x08\x31"
                                                    "\x02\x02\x09\x00\x19\x01\x0b\x02\x02\x0c"),
                   21);
        while (!seed.Empty()) session.Apply(seed);
    }
    if (faulty)
        bytes.FailCall(qxtest::LockBytesCall::WriteAt,
                       bytes.Calls(qxtest::LockBytesCall::WriteAt) + 1 + in.Word() % 64, E_FAIL);
    for (int steps = 0; !in.Empty() && steps < 64; ++steps) session.Apply(in);
    const bool damaged = static_cast<CompoundFileSystem*>(session.fs)->Damaged();
    session.End();
    if (bytes.References() != 0) abort();
    if (damaged) return 0;  // refused every change after an undo failed: nothing to hold it to

    qxverify::VerifyOptions options;
    options.allowUnreferenced = faulty;  // a failed write may leave unused leftovers
    const qxverify::VerifyReport report =
        qxverify::VerifyCompoundFile(bytes.bytes.data(), bytes.bytes.size(), options);
    if (!report.ok) {
        fprintf(stderr, "verifier: %s\n", report.fault.c_str());
        abort();
    }
    reopened.Restart(bytes.bytes.data(), bytes.bytes.size());
    Session again;
    if (!again.Start(reopened, false, 0, 0)) abort();
    ReadEverything(again.fs);
    again.End();
    return 0;
}
