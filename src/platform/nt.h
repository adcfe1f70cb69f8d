// The native system-call layer as QX sees it: our own declarations of the types
// and calls of ntdll.dll that the library uses, written from public
// documentation. On Windows they bind to ntdll's exports through an import
// library made from platform/windows/ntdll.def; on Linux platform/posix/
// implements them over POSIX. The core includes this header and nothing of
// the platform's own.
//
// Handles are 32-bit values on both builds (on i686 that is exactly the size of
// the real HANDLE, so the calls bind unchanged).
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && defined(__i386__)
// On i686 the native calls pop their own arguments. A declaration without this convention would
// leave the stack unbalanced after each call, though it would still compile.
#define NTAPI __stdcall
// The C routines ntdll exports leave the arguments for the caller to pop, unlike the native calls,
// so they need a convention of their own.
#define NTCRT __cdecl
#else
#define NTAPI
#define NTCRT
#endif

namespace nt {

// Signed on purpose: the top bit of a status marks warnings and errors, so these read as negative
// numbers.
typedef int32_t NTSTATUS;
typedef uint32_t ULONG;
typedef uint8_t BOOLEAN;
typedef uint32_t ACCESS_MASK;
// The value 0 serves as "no handle": ScopedKey does not close it, and KeyAttributes takes it as
// the root of an absolute path.
typedef uint32_t HANDLE;
typedef int64_t LARGE_INTEGER;
typedef uintptr_t ULONG_PTR;

// Warnings count as failures here, because 0x80000005 is negative too. A caller that can use a
// partial answer has to test for STATUS_BUFFER_OVERFLOW before asking this.
inline bool NtSuccess(NTSTATUS status) {
    return status >= 0;
}

// Both lengths are 16-bit byte counts, so a string holds at most 32767 units. "abc" with its
// terminator has Length 6 and MaximumLength 8.
struct UNICODE_STRING {
    uint16_t Length;  // bytes, terminator not counted
    uint16_t MaximumLength;
    char16_t* Buffer;
};

struct ANSI_STRING {
    uint16_t Length;
    uint16_t MaximumLength;
    char* Buffer;
};

constexpr ULONG OBJ_INHERIT = 0x2;
constexpr ULONG OBJ_CASE_INSENSITIVE = 0x40;

// Length must come from sizeof, as KeyAttributes does it: the three pointers make the record
// larger on a 64-bit build than the 24 bytes of i686.
struct OBJECT_ATTRIBUTES {
    ULONG Length;
    // With a handle here ObjectName is relative to it; with 0 the name must be a full native path.
    HANDLE RootDirectory;
    UNICODE_STRING* ObjectName;
    ULONG Attributes;
    void* SecurityDescriptor;
    void* SecurityQualityOfService;
};
#if defined(__i386__)
static_assert(sizeof(OBJECT_ATTRIBUTES) == 24, "OBJECT_ATTRIBUTES is 24 bytes on i686");
#endif

// The union is as wide as a pointer, so on a 64-bit build Status fills only part of it. Read the
// status through Status, not through Pointer.
struct IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        void* Pointer;
    };
    // After a read or write this is the number of bytes transferred, which can be less than was
    // asked for.
    ULONG_PTR Information;
};

// ---------------------------------------------------------------------------
// Status values
constexpr NTSTATUS STATUS_SUCCESS = 0;
// A warning: the fixed part of the record was written, but the variable part did not fit.
// STATUS_BUFFER_TOO_SMALL is the error for a buffer too short even for the fixed part.
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005u);
// The normal end of a directory listing. A first query whose pattern matches nothing answers
// STATUS_NO_SUCH_FILE instead.
constexpr NTSTATUS STATUS_NO_MORE_FILES = static_cast<NTSTATUS>(0x80000006u);
// The normal end of a key or value enumeration: the index is past the last entry.
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = static_cast<NTSTATUS>(0x8000001Au);
constexpr NTSTATUS STATUS_STOPPED_ON_SYMLINK = static_cast<NTSTATUS>(0x8000002Du);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002u);
constexpr NTSTATUS STATUS_INVALID_INFO_CLASS = static_cast<NTSTATUS>(0xC0000003u);
constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = static_cast<NTSTATUS>(0xC0000004u);
constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008u);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
constexpr NTSTATUS STATUS_NO_SUCH_FILE = static_cast<NTSTATUS>(0xC000000Fu);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010u);
constexpr NTSTATUS STATUS_END_OF_FILE = static_cast<NTSTATUS>(0xC0000011u);
constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017u);
constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022u);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023u);
constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = static_cast<NTSTATUS>(0xC0000024u);
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = static_cast<NTSTATUS>(0xC0000033u);
// The last component of the path is missing; STATUS_OBJECT_PATH_NOT_FOUND says that a directory on
// the way to it is.
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034u);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035u);
constexpr NTSTATUS STATUS_OBJECT_PATH_INVALID = static_cast<NTSTATUS>(0xC0000039u);
constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003Au);
constexpr NTSTATUS STATUS_OBJECT_PATH_SYNTAX_BAD = static_cast<NTSTATUS>(0xC000003Bu);
constexpr NTSTATUS STATUS_SHARING_VIOLATION = static_cast<NTSTATUS>(0xC0000043u);
constexpr NTSTATUS STATUS_DELETE_PENDING = static_cast<NTSTATUS>(0xC0000056u);
constexpr NTSTATUS STATUS_PRIVILEGE_NOT_HELD = static_cast<NTSTATUS>(0xC0000061u);
constexpr NTSTATUS STATUS_DISK_FULL = static_cast<NTSTATUS>(0xC000007Fu);
constexpr NTSTATUS STATUS_FILE_INVALID = static_cast<NTSTATUS>(0xC0000098u);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009Au);
constexpr NTSTATUS STATUS_MEDIA_WRITE_PROTECTED = static_cast<NTSTATUS>(0xC00000A2u);
constexpr NTSTATUS STATUS_FILE_IS_A_DIRECTORY = static_cast<NTSTATUS>(0xC00000BAu);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BBu);
constexpr NTSTATUS STATUS_NOT_SAME_DEVICE = static_cast<NTSTATUS>(0xC00000D4u);
constexpr NTSTATUS STATUS_INVALID_PARAMETER_2 = static_cast<NTSTATUS>(0xC00000F0u);
constexpr NTSTATUS STATUS_VARIABLE_NOT_FOUND = static_cast<NTSTATUS>(0xC0000100u);
constexpr NTSTATUS STATUS_DIRECTORY_NOT_EMPTY = static_cast<NTSTATUS>(0xC0000101u);
constexpr NTSTATUS STATUS_NOT_A_DIRECTORY = static_cast<NTSTATUS>(0xC0000103u);
constexpr NTSTATUS STATUS_NAME_TOO_LONG = static_cast<NTSTATUS>(0xC0000106u);
constexpr NTSTATUS STATUS_TOO_MANY_OPENED_FILES = static_cast<NTSTATUS>(0xC000011Fu);
// Among other cases, the answer to deleting a key that still has subkeys, so a tree has to be
// removed from its leaves upward.
constexpr NTSTATUS STATUS_CANNOT_DELETE = static_cast<NTSTATUS>(0xC0000121u);
constexpr NTSTATUS STATUS_FILE_DELETED = static_cast<NTSTATUS>(0xC0000123u);
constexpr NTSTATUS STATUS_REGISTRY_CORRUPT = static_cast<NTSTATUS>(0xC000014Cu);
// The handle is still open but its key has been deleted; the handle must be closed all the same.
constexpr NTSTATUS STATUS_KEY_DELETED = static_cast<NTSTATUS>(0xC000017Cu);
constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = static_cast<NTSTATUS>(0xC0000185u);
constexpr NTSTATUS STATUS_TOO_MANY_LINKS = static_cast<NTSTATUS>(0xC0000265u);
constexpr NTSTATUS STATUS_REPARSE_POINT_NOT_RESOLVED = static_cast<NTSTATUS>(0xC0000280u);
constexpr NTSTATUS STATUS_DISK_QUOTA_EXCEEDED = static_cast<NTSTATUS>(0xC0000802u);
constexpr NTSTATUS STATUS_FILE_TOO_LARGE = static_cast<NTSTATUS>(0xC0000904u);

// ---------------------------------------------------------------------------
// Heap
constexpr ULONG HEAP_GROWABLE = 0x2;

// Length holds the size of the whole record, 48 bytes: one word for itself and eleven more.
struct RTL_HEAP_PARAMETERS {
    ULONG Length;
    ULONG words[11];  // the rest of the 12-word record; all zero here
};
static_assert(sizeof(RTL_HEAP_PARAMETERS) == 48, "RTL_HEAP_PARAMETERS is 12 words");

// ---------------------------------------------------------------------------
// Files
enum FILE_INFORMATION_CLASS : ULONG {
    // The numbers are the selectors of the native interface, so the gaps must stay. Each selector
    // has to be paired with its own record type and length.
    FileDirectoryInformation = 1,
    FileBasicInformation = 4,
    FileStandardInformation = 5,
    FileRenameInformation = 10,
    FileDispositionInformation = 13,
    FilePositionInformation = 14,
    FileEndOfFileInformation = 20,
    FileNetworkOpenInformation = 34,
};

// Times count 100-nanosecond steps since 1601 in UTC. When the record is set, a zero time or zero
// attributes leaves that property as it is.
struct FILE_BASIC_INFORMATION {
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    ULONG FileAttributes;
};
// The fields take 36 bytes, and the 8-byte alignment of the times pads them to 40. A build that
// aligned int64_t to 4 would stop here.
static_assert(sizeof(FILE_BASIC_INFORMATION) == 40, "FILE_BASIC_INFORMATION is 40 bytes");

struct FILE_STANDARD_INFORMATION {
    LARGE_INTEGER AllocationSize;
    // The file's size in bytes; AllocationSize is the space reserved for it and is usually rounded
    // up.
    LARGE_INTEGER EndOfFile;
    ULONG NumberOfLinks;
    BOOLEAN DeletePending;
    BOOLEAN Directory;
};

struct FILE_POSITION_INFORMATION {
    LARGE_INTEGER CurrentByteOffset;
};

// Setting this record truncates or extends the file to the given size.
struct FILE_END_OF_FILE_INFORMATION {
    LARGE_INTEGER EndOfFile;
};

// Marks the file for deletion rather than removing it at once: it goes when its last handle is
// closed. The handle needs DELETE access.
struct FILE_DISPOSITION_INFORMATION {
    BOOLEAN DeleteFile;
};

// The name runs on past the declared single unit, so the buffer is sized from the offset of
// FileName plus FileNameLength. A two-character name needs 12 + 4 = 16 bytes.
struct FILE_RENAME_INFORMATION {
    BOOLEAN ReplaceIfExists;
    HANDLE RootDirectory;
    ULONG FileNameLength;  // bytes
    char16_t FileName[1];
};

struct FILE_NETWORK_OPEN_INFORMATION {
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    ULONG FileAttributes;
};

struct FILE_DIRECTORY_INFORMATION {
    // Distance in bytes from the start of this record to the next; 0 marks the last one, so a loop
    // must test it before advancing.
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    // The size comes before the allocation here, the reverse of FILE_STANDARD_INFORMATION, so the
    // two records cannot share a copy by position.
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;  // bytes
    char16_t FileName[1];
};
// Two words, six 8-byte values and two more words: 8 + 48 + 8 = 64. The name starts there and has
// no terminator.
static_assert(offsetof(FILE_DIRECTORY_INFORMATION, FileName) == 64,
              "FILE_DIRECTORY_INFORMATION fixed part is 64 bytes");

// File attributes
constexpr ULONG FILE_ATTRIBUTE_READONLY = 0x1;
constexpr ULONG FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr ULONG FILE_ATTRIBUTE_ARCHIVE = 0x20;
// Meaningful only by itself. It is the way to clear the other attributes, since setting 0 means no
// change.
constexpr ULONG FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr ULONG FILE_ATTRIBUTE_REPARSE_POINT = 0x400;

// Access rights
constexpr ACCESS_MASK FILE_LIST_DIRECTORY = 0x1;
// The same bit as FILE_LIST_DIRECTORY: whether it means reading data or listing entries depends on
// the object opened.
constexpr ACCESS_MASK FILE_READ_DATA = 0x1;
constexpr ACCESS_MASK FILE_WRITE_DATA = 0x2;
// Granted without FILE_WRITE_DATA, it makes writes land at the end of the file whatever offset is
// given.
constexpr ACCESS_MASK FILE_APPEND_DATA = 0x4;
constexpr ACCESS_MASK FILE_READ_EA = 0x8;
constexpr ACCESS_MASK FILE_WRITE_EA = 0x10;
constexpr ACCESS_MASK FILE_EXECUTE = 0x20;
constexpr ACCESS_MASK FILE_READ_ATTRIBUTES = 0x80;
constexpr ACCESS_MASK FILE_WRITE_ATTRIBUTES = 0x100;
// Needed on the handle for a rename or a deletion, and for opening with FILE_DELETE_ON_CLOSE.
constexpr ACCESS_MASK DELETE = 0x10000;
constexpr ACCESS_MASK READ_CONTROL = 0x20000;
constexpr ACCESS_MASK SYNCHRONIZE = 0x100000;
constexpr ACCESS_MASK MAXIMUM_ALLOWED = 0x02000000u;
constexpr ACCESS_MASK GENERIC_READ = 0x80000000u;
constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000u;
constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000u;
constexpr ACCESS_MASK GENERIC_ALL = 0x10000000u;
// What the generic rights stand for on a file.
constexpr ACCESS_MASK FILE_GENERIC_READ =
    READ_CONTROL | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE;
// The bits add up to 0x120116; the read set above is 0x120089. They share only READ_CONTROL and
// SYNCHRONIZE.
constexpr ACCESS_MASK FILE_GENERIC_WRITE = READ_CONTROL | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES |
                                           FILE_WRITE_EA | FILE_APPEND_DATA | SYNCHRONIZE;
constexpr ACCESS_MASK FILE_GENERIC_EXECUTE =
    READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_EXECUTE | SYNCHRONIZE;
// The standard rights 0x1F0000 together with all nine file-specific bits, 0x1FF.
constexpr ACCESS_MASK FILE_ALL_ACCESS = 0x1F01FF;

// Share access
constexpr ULONG FILE_SHARE_READ = 0x1;
constexpr ULONG FILE_SHARE_WRITE = 0x2;
// Lets others rename the file as well as delete it while this handle is open.
constexpr ULONG FILE_SHARE_DELETE = 0x4;

// Create dispositions
constexpr ULONG FILE_SUPERSEDE = 0;
constexpr ULONG FILE_OPEN = 1;
// Fails with STATUS_OBJECT_NAME_COLLISION when the name exists, which makes the existence test and
// the creation one step.
constexpr ULONG FILE_CREATE = 2;
constexpr ULONG FILE_OPEN_IF = 3;
// Empties an existing file and fails when there is none; FILE_OVERWRITE_IF creates it in that
// case.
constexpr ULONG FILE_OVERWRITE = 4;
constexpr ULONG FILE_OVERWRITE_IF = 5;

// Create options
constexpr ULONG FILE_DIRECTORY_FILE = 0x1;
constexpr ULONG FILE_WRITE_THROUGH = 0x2;
constexpr ULONG FILE_SEQUENTIAL_ONLY = 0x4;
// Offsets, lengths and buffer addresses must then be aligned as the device requires, usually to
// its sector size.
constexpr ULONG FILE_NO_INTERMEDIATE_BUFFERING = 0x8;
constexpr ULONG FILE_SYNCHRONOUS_IO_ALERT = 0x10;
// The handle then keeps a current position and calls wait for completion. It needs SYNCHRONIZE
// access, and excludes the alertable variant.
constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x20;
constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x40;
constexpr ULONG FILE_RANDOM_ACCESS = 0x800;
constexpr ULONG FILE_DELETE_ON_CLOSE = 0x1000;
// Opens a link itself instead of following it to its target, which matters when a link is to be
// deleted or examined.
constexpr ULONG FILE_OPEN_REPARSE_POINT = 0x200000;
constexpr ULONG FILE_OPEN_NO_RECALL = 0x400000;

// ---------------------------------------------------------------------------
// Registry keys
constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x1;
constexpr ACCESS_MASK KEY_SET_VALUE = 0x2;
constexpr ACCESS_MASK KEY_CREATE_SUB_KEY = 0x4;
constexpr ACCESS_MASK KEY_ENUMERATE_SUB_KEYS = 0x8;
constexpr ACCESS_MASK KEY_NOTIFY = 0x10;
constexpr ACCESS_MASK KEY_CREATE_LINK = 0x20;
// READ_CONTROL with query, enumerate and notify: 0x20000 + 0x1 + 0x8 + 0x10.
constexpr ACCESS_MASK KEY_READ = 0x20019;
// READ_CONTROL with set value and create subkey: 0x20000 + 0x2 + 0x4. It does not include DELETE.
constexpr ACCESS_MASK KEY_WRITE = 0x20006;
constexpr ACCESS_MASK KEY_ALL_ACCESS = 0xF003F;

// Create options and dispositions of ZwCreateKey.
constexpr ULONG REG_OPTION_NON_VOLATILE = 0;
// Such a key lives in memory only and is gone once its hive is unloaded.
constexpr ULONG REG_OPTION_VOLATILE = 1;
constexpr ULONG REG_CREATED_NEW_KEY = 1;
constexpr ULONG REG_OPENED_EXISTING_KEY = 2;

// Value types.
constexpr ULONG REG_NONE = 0;
constexpr ULONG REG_SZ = 1;
constexpr ULONG REG_EXPAND_SZ = 2;
constexpr ULONG REG_BINARY = 3;
constexpr ULONG REG_DWORD = 4;
// Several terminated strings in a row, closed by an empty one. It is one of the three types the A
// forms convert, so the inner terminators must count in the data size.
constexpr ULONG REG_MULTI_SZ = 7;
constexpr ULONG REG_QWORD = 11;

// The class decides which record fills the buffer; reading the answer as another record puts its
// fields at wrong offsets.
enum KEY_INFORMATION_CLASS : ULONG {
    KeyBasicInformation = 0,
    KeyNodeInformation = 1,
    KeyFullInformation = 2,
    KeyNameInformation = 3,
};

enum KEY_VALUE_INFORMATION_CLASS : ULONG {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    // Leaves out the name, which suits a query by name; KeyValueFullInformation carries both, as
    // an enumeration needs.
    KeyValuePartialInformation = 2,
};

// The records' lengths are in bytes; names carry no terminator. The 64-bit
// time is kept as two words so that the records have no padding on either
// build (the fixed parts are 16, 24, 44, 4, 20 and 12 bytes).
struct KEY_BASIC_INFORMATION {
    // Low word first. As a 64-bit integer it would raise the record's alignment and could add
    // padding at its end.
    ULONG LastWriteTime[2];
    ULONG TitleIndex;
    ULONG NameLength;
    char16_t Name[1];
};
struct KEY_NODE_INFORMATION {
    ULONG LastWriteTime[2];
    ULONG TitleIndex;
    ULONG ClassOffset;  // from the start of the record; the class follows the name
    ULONG ClassLength;
    ULONG NameLength;
    char16_t Name[1];
};
struct KEY_FULL_INFORMATION {
    ULONG LastWriteTime[2];
    ULONG TitleIndex;
    ULONG ClassOffset;
    ULONG ClassLength;
    ULONG SubKeys;
    // In bytes, like the other maxima: a longest subkey name of 10 characters reads 20.
    ULONG MaxNameLen;
    ULONG MaxClassLen;
    ULONG Values;
    ULONG MaxValueNameLen;
    ULONG MaxValueDataLen;
    char16_t Class[1];
};
struct KEY_NAME_INFORMATION {
    ULONG NameLength;
    char16_t Name[1];
};
struct KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    // An offset taken from the answer has to be checked together with DataLength against the bytes
    // answered. InsideAnswer does so by subtraction, so the sum cannot wrap.
    ULONG DataOffset;  // from the start of the record
    ULONG DataLength;
    ULONG NameLength;
    char16_t Name[1];
};
// Size buffers from the offset of Data, 12, not from sizeof, which is padded to 16. A 4-byte
// number takes 12 + 4 = 16 bytes.
struct KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    uint8_t Data[1];
};
static_assert(offsetof(KEY_BASIC_INFORMATION, Name) == 16, "KeyBasicInformation name at 16");
static_assert(offsetof(KEY_NODE_INFORMATION, Name) == 24, "KeyNodeInformation name at 24");
static_assert(offsetof(KEY_FULL_INFORMATION, Class) == 44, "KeyFullInformation class at 44");
static_assert(offsetof(KEY_FULL_INFORMATION, MaxValueDataLen) == 40, "longest data at 40");
static_assert(offsetof(KEY_NAME_INFORMATION, Name) == 4, "KeyNameInformation name at 4");
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20,
              "KeyValueFullInformation name at 20");
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12,
              "KeyValuePartialInformation data at 12");

// The high word is widened before the shift, as shifting a 32-bit value by 32 is undefined. The
// words {5, 1} give 0x100000005.
inline int64_t KeyTime(const ULONG (&time)[2]) {
    return static_cast<int64_t>((static_cast<uint64_t>(time[1]) << 32) | time[0]);
}

// ---------------------------------------------------------------------------
// The calls
extern "C" {

void* NTAPI RtlCreateHeap(ULONG flags, void* base, size_t reserveSize, size_t commitSize,
                          void* lock, RTL_HEAP_PARAMETERS* parameters);
// Returns null on success and the heap itself on failure, the reverse of the usual pointer test.
void* NTAPI RtlDestroyHeap(void* heap);
void* NTAPI RtlAllocateHeap(void* heap, ULONG flags, size_t size);
BOOLEAN NTAPI RtlFreeHeap(void* heap, ULONG flags, void* block);

NTSTATUS NTAPI ZwCreateFile(HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                            IO_STATUS_BLOCK* ioStatus, LARGE_INTEGER* allocationSize,
                            ULONG fileAttributes, ULONG shareAccess, ULONG disposition,
                            ULONG options, void* eaBuffer, ULONG eaLength);
NTSTATUS NTAPI ZwOpenFile(HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                          IO_STATUS_BLOCK* ioStatus, ULONG shareAccess, ULONG options);
// Reading at or past the end answers STATUS_END_OF_FILE, not success with zero bytes. A null
// byteOffset uses the current position of a synchronous handle.
NTSTATUS NTAPI ZwReadFile(HANDLE handle, HANDLE event, void* apcRoutine, void* apcContext,
                          IO_STATUS_BLOCK* ioStatus, void* buffer, ULONG length,
                          LARGE_INTEGER* byteOffset, ULONG* key);
NTSTATUS NTAPI ZwWriteFile(HANDLE handle, HANDLE event, void* apcRoutine, void* apcContext,
                           IO_STATUS_BLOCK* ioStatus, const void* buffer, ULONG length,
                           LARGE_INTEGER* byteOffset, ULONG* key);
NTSTATUS NTAPI ZwFlushBuffersFile(HANDLE handle, IO_STATUS_BLOCK* ioStatus);
NTSTATUS NTAPI ZwQueryInformationFile(HANDLE handle, IO_STATUS_BLOCK* ioStatus, void* information,
                                      ULONG length, FILE_INFORMATION_CLASS infoClass);
NTSTATUS NTAPI ZwSetInformationFile(HANDLE handle, IO_STATUS_BLOCK* ioStatus, void* information,
                                    ULONG length, FILE_INFORMATION_CLASS infoClass);
// Takes a name instead of a handle, so the caller has nothing to open or close.
NTSTATUS NTAPI ZwQueryAttributesFile(OBJECT_ATTRIBUTES* attributes, FILE_BASIC_INFORMATION* info);
NTSTATUS NTAPI ZwQueryFullAttributesFile(OBJECT_ATTRIBUTES* attributes,
                                         FILE_NETWORK_OPEN_INFORMATION* info);
// The pattern of the first call stays with the handle; later calls continue the listing unless
// restartScan is set.
NTSTATUS NTAPI ZwQueryDirectoryFile(HANDLE handle, HANDLE event, void* apcRoutine, void* apcContext,
                                    IO_STATUS_BLOCK* ioStatus, void* information, ULONG length,
                                    FILE_INFORMATION_CLASS infoClass, BOOLEAN returnSingleEntry,
                                    UNICODE_STRING* fileName, BOOLEAN restartScan);
// Closes file and key handles alike.
NTSTATUS NTAPI ZwClose(HANDLE handle);

NTSTATUS NTAPI ZwOpenKey(HANDLE* key, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes);
// Creates only the last component of the path, so missing parents have to be created first, one by
// one. The disposition tells a new key from an existing one.
NTSTATUS NTAPI ZwCreateKey(HANDLE* key, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                           ULONG titleIndex, UNICODE_STRING* className, ULONG options,
                           ULONG* disposition);
// Needs DELETE access and a key without subkeys. The handle stays open afterwards and must still
// be closed.
NTSTATUS NTAPI ZwDeleteKey(HANDLE key);
NTSTATUS NTAPI ZwDeleteValueKey(HANDLE key, UNICODE_STRING* valueName);
// When the buffer is too short, resultLength receives the size needed, so a second call can be
// made with the right buffer.
NTSTATUS NTAPI ZwQueryKey(HANDLE key, KEY_INFORMATION_CLASS infoClass, void* information,
                          ULONG length, ULONG* resultLength);
// Indexes shift when keys are added or removed during a walk: after the key at index 0 is deleted,
// the next one may answer at index 0.
NTSTATUS NTAPI ZwEnumerateKey(HANDLE key, ULONG index, KEY_INFORMATION_CLASS infoClass,
                              void* information, ULONG length, ULONG* resultLength);
NTSTATUS NTAPI ZwEnumerateValueKey(HANDLE key, ULONG index, KEY_VALUE_INFORMATION_CLASS infoClass,
                                   void* information, ULONG length, ULONG* resultLength);
// An empty name addresses the key's default value.
NTSTATUS NTAPI ZwQueryValueKey(HANDLE key, UNICODE_STRING* valueName,
                               KEY_VALUE_INFORMATION_CLASS infoClass, void* information,
                               ULONG length, ULONG* resultLength);
// The size is in bytes and is stored as given: a string's terminator is kept only if the caller
// counted it.
NTSTATUS NTAPI ZwSetValueKey(HANDLE key, UNICODE_STRING* valueName, ULONG titleIndex, ULONG type,
                             const void* data, ULONG size);
// Mounts a hive file as a key and needs the restore privilege; without it the answer is
// STATUS_PRIVILEGE_NOT_HELD.
NTSTATUS NTAPI ZwLoadKey(OBJECT_ATTRIBUTES* target, OBJECT_ATTRIBUTES* file);
NTSTATUS NTAPI ZwUnloadKey(OBJECT_ATTRIBUTES* target);

// Returns a BOOLEAN, not a status, so NtSuccess must not be used on it. The Buffer it allocates is
// released with RtlFreeUnicodeString.
BOOLEAN NTAPI RtlDosPathNameToNtPathName_U(const char16_t* dosName, UNICODE_STRING* ntName,
                                           char16_t** filePart, void* relativeName);
ULONG NTAPI RtlNtStatusToDosError(NTSTATUS status);
// Borrows the source pointer without copying, so the text must outlive the string and must not be
// passed to RtlFreeUnicodeString.
void NTAPI RtlInitUnicodeString(UNICODE_STRING* destination, const char16_t* source);
void NTAPI RtlInitAnsiString(ANSI_STRING* destination, const char* source);
// With allocate set, the destination's buffer is new and belongs to the caller; WideText frees it
// in its destructor, and only after a successful conversion.
NTSTATUS NTAPI RtlAnsiStringToUnicodeString(UNICODE_STRING* destination, const ANSI_STRING* source,
                                            BOOLEAN allocate);
void NTAPI RtlFreeUnicodeString(UNICODE_STRING* string);
// Converts exactly the bytes given and adds no terminator, so NarrowName passes one unit more than
// the name's length.
NTSTATUS NTAPI RtlUnicodeToMultiByteN(char* multiByte, ULONG multiByteSize, ULONG* resultSize,
                                      const char16_t* unicode, ULONG unicodeBytes);
// Sizes are in bytes on both sides: three ASCII characters give a resultSize of 6.
NTSTATUS NTAPI RtlMultiByteToUnicodeN(char16_t* unicode, ULONG unicodeSize, ULONG* resultSize,
                                      const char* multiByte, ULONG multiByteSize);
BOOLEAN NTAPI RtlEqualUnicodeString(const UNICODE_STRING* a, const UNICODE_STRING* b,
                                    BOOLEAN caseInsensitive);
// The caller supplies the value's Buffer and MaximumLength. An unset variable answers
// STATUS_VARIABLE_NOT_FOUND.
NTSTATUS NTAPI RtlQueryEnvironmentVariable_U(void* environment, UNICODE_STRING* name,
                                             UNICODE_STRING* value);

}  // extern "C"

// ---------------------------------------------------------------------------
// The C string routines ntdll exports. Under their own names they would clash
// with libc on Linux, so the core reaches them through these: bound to ntdll's
// exports on Windows, implemented by platform/posix/ on Linux (UTF-8 multibyte
// text there, with each invalid byte carried as a lone surrogate U+DC80..U+DCFF).
#if defined(_WIN32)
#define QX_NTDLL_NAME(name) __asm__("_" #name)
#else
// Expands to nothing here, so the Qx names are the linked symbols themselves and stay apart from
// libc's.
#define QX_NTDLL_NAME(name)
#endif

extern "C" {
// Counts UTF-16 units, not bytes or characters: a surrogate pair counts as 2.
size_t NTCRT QxWcsLen(const char16_t* text) QX_NTDLL_NAME(wcslen);
// Takes no capacity: the destination must already have room for the text and its terminator.
char16_t* NTCRT QxWcsCpy(char16_t* destination, const char16_t* source) QX_NTDLL_NAME(wcscpy);
char16_t* NTCRT QxWcsRChr(const char16_t* text, char16_t unit) QX_NTDLL_NAME(wcsrchr);
// Writes no terminator when the output fills all the bytes allowed, and returns (size_t)-1 for
// text it cannot convert.
size_t NTCRT QxWcsToMbs(char* destination, const char16_t* source, size_t bytes)
    QX_NTDLL_NAME(wcstombs);
size_t NTCRT QxMbsToWcs(char16_t* destination, const char* source, size_t units)
    QX_NTDLL_NAME(mbstowcs);
char16_t NTCRT QxTowUpper(char16_t unit) QX_NTDLL_NAME(towupper);
// Allows the two ranges to overlap, which memcpy does not.
void* NTCRT QxMemMove(void* destination, const void* source, size_t bytes) QX_NTDLL_NAME(memmove);
}

}  // namespace nt
