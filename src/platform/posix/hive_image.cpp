// The regf hive format, read and written by the layer itself (see
// hive_image.h).
//
// Layout, offsets in bytes. The file opens with a 4096-byte base block; bins
// of cells follow, and every cell offset counts from the first bin. A cell
// starts with its signed size (negative while in use, a multiple of 8, the
// size field included); the records below start after that field.
//
// Invariants of the reader:
// 1. No byte outside the bins is read, and every record is read only after
//    its cell was found large enough to hold it.
// 2. Each cell is used at most once (a claim bit per 8 bytes), so cycles and
//    shared cells end in STATUS_REGISTRY_CORRUPT and the tree built is never
//    larger than the image allows.
// 3. Keys nest at most MAX_DEPTH deep, as on Windows.
//
// The writer lays out a fresh image of the whole tree (version 1.5): keys
// with "lh" subkey lists ("ri" above 1,000 subkeys), names in Latin-1 when
// every character fits, data over 16,344 bytes in "db" segments, one shared
// security cell granting everyone access.
#include "platform/posix/hive_image.h"

#include <string.h>

#include "platform/posix/layer_heap.h"
#include "platform/posix/upcase.h"

namespace qx::posix {

namespace {

// Base block.
constexpr size_t BASE_BLOCK_BYTES = 4096;
// Of the base block fields below, ReadHiveImage uses the major version, the root cell and the bins
// size; Finish fills in the others for other readers of the format.
constexpr size_t BASE_PRIMARY_SEQUENCE = 4;
constexpr size_t BASE_SECONDARY_SEQUENCE = 8;
constexpr size_t BASE_TIME = 12;
constexpr size_t BASE_MAJOR = 20;
constexpr size_t BASE_MINOR = 24;
constexpr size_t BASE_TYPE = 28;
constexpr size_t BASE_FORMAT = 32;
constexpr size_t BASE_ROOT_CELL = 36;
constexpr size_t BASE_BINS_BYTES = 40;
constexpr size_t BASE_CLUSTERING = 44;
// The checksum covers the 508 bytes before it, which is 127 words of 32 bits, so Finish has to
// store it after all the other fields.
constexpr size_t BASE_CHECKSUM = 508;

// Bin header.
constexpr size_t BIN_BYTES = 4096;
// Cell offsets count the bin header too, so the first cell of the first bin sits at offset 32, and
// the reader refuses anything lower.
constexpr size_t BIN_HEADER_BYTES = 32;
constexpr size_t BIN_OFFSET = 4;
constexpr size_t BIN_SIZE = 8;

// Key node ("nk").
constexpr size_t NK_FLAGS = 2;
constexpr size_t NK_TIME = 4;
constexpr size_t NK_PARENT = 16;
constexpr size_t NK_SUBKEYS = 20;
constexpr size_t NK_SUBKEY_LIST = 28;
constexpr size_t NK_VOLATILE_LIST = 32;
constexpr size_t NK_VALUES = 36;
constexpr size_t NK_VALUE_LIST = 40;
constexpr size_t NK_SECURITY = 44;
constexpr size_t NK_CLASS = 48;
// The maxima for names and classes are in bytes of UTF-16, even where the name itself is stored
// one byte per character: a longest child name of 5 characters gives 10.
constexpr size_t NK_MAX_NAME = 52;
constexpr size_t NK_MAX_CLASS = 56;
constexpr size_t NK_MAX_VALUE_NAME = 60;
constexpr size_t NK_MAX_DATA = 64;
constexpr size_t NK_NAME_LENGTH = 72;
constexpr size_t NK_CLASS_LENGTH = 74;
// The name runs on from here, so 76 is also the fixed part a key cell must hold before its name
// length can be checked.
constexpr size_t NK_NAME = 76;
constexpr uint16_t KEY_HIVE_ENTRY = 0x0004;
constexpr uint16_t KEY_NO_DELETE = 0x0008;
constexpr uint16_t KEY_COMP_NAME = 0x0020;

// Value ("vk").
constexpr size_t VK_NAME_LENGTH = 2;
constexpr size_t VK_DATA_SIZE = 4;
constexpr size_t VK_DATA = 8;
constexpr size_t VK_TYPE = 12;
constexpr size_t VK_FLAGS = 16;
constexpr size_t VK_NAME = 20;
constexpr uint16_t VALUE_COMP_NAME = 0x0001;
constexpr uint32_t DATA_INLINE = 0x80000000u;  // up to 4 bytes kept in the data field

// Big data ("db"): a list of segments of at most this many bytes each.
constexpr size_t DB_SEGMENTS = 2;
constexpr size_t DB_LIST = 4;
// A full segment fills a bin exactly: 16,344 bytes plus the 4-byte size round up to a cell of
// 16,352, and the 32-byte bin header brings that to 16,384, four times BIN_BYTES.
constexpr uint32_t SEGMENT_BYTES = 16344;

// Security ("sk").
constexpr size_t SK_FLINK = 4;
constexpr size_t SK_BLINK = 8;
constexpr size_t SK_REFERENCES = 12;
constexpr size_t SK_DESCRIPTOR_SIZE = 16;
constexpr size_t SK_DESCRIPTOR = 20;
// Self-relative, DACL present and null: everyone may do everything.
constexpr uint8_t OPEN_DESCRIPTOR[20] = {1, 0, 0x04, 0x80};

// Stands for "no cell" in stored offsets, for a failed allocation in the writer's return values,
// and for "no parent" when Writer::Key is called for the root.
constexpr uint32_t NO_CELL = 0xFFFFFFFFu;
// The root is at depth 0. A key at depth 512 is still accepted, but only without subkeys, which
// bounds the recursion through Key, SubKeys and SubKey.
constexpr uint32_t MAX_DEPTH = 512;
// The most entries the writer puts in one "lh" list. The reader does not depend on it and takes
// whatever count fits the list's cell.
constexpr uint32_t LIST_CHUNK = 1000;
// The most values a key's list makes room for before any of them is read;
// room for more grows with what was read, so that a long list of bogus
// entries costs no more than this.
constexpr uint32_t VALUES_RESERVED_AT_ONCE = 4096;

// Reading byte by byte gives little-endian values on any host and needs no alignment, which
// matters because records start 4 bytes past a multiple of 8.
uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// The value is shifted as unsigned so that a negative time splits cleanly into two halves; the low
// half goes first, as Get64 expects.
void Put64(uint8_t* p, int64_t v) {
    Put32(p, static_cast<uint32_t>(static_cast<uint64_t>(v)));
    Put32(p + 4, static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
}
int64_t Get64(const uint8_t* p) {
    return static_cast<int64_t>(static_cast<uint64_t>(Get32(p)) |
                                (static_cast<uint64_t>(Get32(p + 4)) << 32));
}

// ---------------------------------------------------------------------------
// Reading

class Reader {
public:
    // The reader owns none of these pointers. `claims` must come in zeroed, with a bit for each 8
    // bytes of `size`, and must outlive the reader because Cell records its progress there.
    Reader(const uint8_t* bins, size_t size, uint8_t* claims, KeyArena* arena)
        : bins_(bins), size_(size), claims_(claims), arena_(arena) {}

    // The record of the cell at `offset`, at least `need` bytes long.
    const uint8_t* Cell(uint32_t offset, size_t need, size_t* room) {
        // The alignment test also turns away NO_CELL, which is not a multiple of 8, so callers may
        // pass a stored offset without testing for it first.
        if (offset % 8 || offset < BIN_HEADER_BYTES || offset > size_ - 4 || size_ < 4)
            return nullptr;
        const int32_t raw = static_cast<int32_t>(Get32(bins_ + offset));
        // Widening to 64 bits before negating keeps the most negative 32-bit size from
        // overflowing. The sign itself is not tested, so a cell marked free is read like one in
        // use.
        const uint64_t bytes = raw < 0 ? -static_cast<int64_t>(raw) : raw;
        // The stored size must cover its own 4 bytes plus `need`, and the cell must end inside the
        // bins. A size of 0 fails the first test.
        if (bytes < 4 + need || bytes > size_ - offset) return nullptr;
        // One bit per possible cell start: offset 200 gives bit 25, which is bit 1 of claims byte
        // 3. The bit is set only once the checks above have passed, so a second request for the
        // same offset returns null.
        const uint32_t bit = offset / 8;
        if (claims_[bit / 8] & (1u << (bit % 8))) return nullptr;
        claims_[bit / 8] = static_cast<uint8_t>(claims_[bit / 8] | (1u << (bit % 8)));
        if (room) *room = static_cast<size_t>(bytes - 4);
        return bins_ + offset + 4;
    }

    // Fills in everything but the name. SubKey has already named a child by the time it calls
    // this, and the root keeps whatever name the caller gave it.
    nt::NTSTATUS Key(uint32_t offset, RegistryKey* key, uint32_t depth);

private:
    // `found` counts the subkeys read so far across all leaf lists of one key, so it must start at
    // 0 and be handed on unchanged to nested lists.
    nt::NTSTATUS SubKeys(uint32_t list, uint32_t expected, RegistryKey* key, uint32_t depth,
                         bool nested, uint32_t* found);
    nt::NTSTATUS SubKey(uint32_t offset, RegistryKey* parent, uint32_t depth);
    nt::NTSTATUS Value(uint32_t offset, RegistryKey* key);
    nt::NTSTATUS Data(uint32_t offset, uint32_t size, bool big, uint8_t* out);

    const uint8_t* bins_;
    size_t size_;
    uint8_t* claims_;
    KeyArena* arena_;
};

constexpr nt::NTSTATUS CORRUPT = nt::STATUS_REGISTRY_CORRUPT;

// A name as stored (Latin-1 bytes when compressed, UTF-16LE otherwise),
// decoded in place when short, as nearly all names are.
class DecodedName {
public:
    // Compressed bytes map one to one to the first 256 UTF-16 units, while other names need an
    // even byte length. 300 compressed bytes make 300 units and go to the heap; 300 bytes of
    // UTF-16 make 150 and stay in place.
    bool Decode(const uint8_t* bytes, uint32_t length, bool compressed) {
        if (!compressed && length % 2) return false;
        units_ = compressed ? length : length / 2;
        if (units_ > 0xFFFF) return false;
        text_ = inPlace_;
        if (units_ > IN_PLACE) {
            if (!heap_.Allocate(units_)) return false;
            text_ = heap_.Get();
        }
        for (uint32_t i = 0; i < units_; ++i)
            text_[i] = compressed ? bytes[i] : static_cast<char16_t>(Get16(bytes + 2 * i));
        return true;
    }
    // The text is not terminated and lives only as long as this object, so it must be used
    // together with Units().
    const char16_t* Text() const { return text_; }
    uint32_t Units() const { return units_; }

private:
    static constexpr uint32_t IN_PLACE = 256;
    char16_t inPlace_[IN_PLACE];
    LayerBlock<char16_t> heap_;
    char16_t* text_ = inPlace_;
    uint32_t units_ = 0;
};

nt::NTSTATUS Reader::Key(uint32_t offset, RegistryKey* key, uint32_t depth) {
    size_t room;
    const uint8_t* nk = Cell(offset, NK_NAME, &room);
    if (!nk || nk[0] != 'n' || nk[1] != 'k') return CORRUPT;
    // Cell has ensured that `room` is at least NK_NAME, so the subtraction cannot wrap.
    if (Get16(nk + NK_NAME_LENGTH) > room - NK_NAME) return CORRUPT;
    // The class.
    const uint32_t classOffset = Get32(nk + NK_CLASS);
    const uint16_t classBytes = Get16(nk + NK_CLASS_LENGTH);
    // A class counts as present only when it has both a cell and a length; otherwise the key's
    // class fields are left as they were.
    if (classOffset != NO_CELL && classBytes) {
        const uint8_t* text = Cell(classOffset, classBytes, nullptr);
        if (!text || classBytes % 2) return CORRUPT;
        const uint32_t units = classBytes / 2u;
        char16_t* className = arena_->AllocateArrayOf<char16_t>(units);
        if (!className) return nt::STATUS_INSUFFICIENT_RESOURCES;
        for (uint32_t i = 0; i < units; ++i) className[i] = Get16(text + 2 * i);
        key->className = className;
        key->classUnits = static_cast<uint16_t>(units);
    }
    // The values, in the order of their list.
    const uint32_t values = Get32(nk + NK_VALUES);
    if (values) {
        size_t listRoom;
        const uint8_t* list = Cell(Get32(nk + NK_VALUE_LIST), 0, &listRoom);
        // Checking the count against the list's cell first keeps the loop below inside that cell,
        // however large a count the key record claims.
        if (!list || values > listRoom / 4) return CORRUPT;
        const uint32_t reserved =
            values < VALUES_RESERVED_AT_ONCE ? values : VALUES_RESERVED_AT_ONCE;
        if (!ReserveValues(arena_, key, reserved)) return nt::STATUS_INSUFFICIENT_RESOURCES;
        for (uint32_t i = 0; i < values; ++i) {
            const nt::NTSTATUS read = Value(Get32(list + 4 * i), key);
            if (read != nt::STATUS_SUCCESS) return read;
        }
        // Names are compared once after the whole list is in, rather than at each append.
        const nt::NTSTATUS differ = CheckValueNamesDiffer(key);
        if (differ != nt::STATUS_SUCCESS) return differ;
    }
    const uint32_t subKeys = Get32(nk + NK_SUBKEYS);
    if (subKeys) {
        // Tested before the list is touched, so a chain of keys that is too deep stops here
        // instead of using up the stack.
        if (depth >= MAX_DEPTH) return CORRUPT;
        uint32_t found = 0;
        const nt::NTSTATUS read =
            SubKeys(Get32(nk + NK_SUBKEY_LIST), subKeys, key, depth, false, &found);
        if (read != nt::STATUS_SUCCESS) return read;
        // SubKeys stops a list that names too many keys; this catches one that names too few.
        // Ordering comes last because children are appended in the order of the file's lists,
        // which need not be the order the tree wants.
        if (found != subKeys || !OrderSubKeys(key)) return CORRUPT;
    }
    // Stored after the values and subkeys have been added, so the time from the file is what
    // remains.
    key->lastWrite = Get64(nk + NK_TIME);
    return nt::STATUS_SUCCESS;
}

// Reads one list cell. Leaf lists hand each entry to SubKey, while an "ri" index calls this method
// again for each leaf with `nested` set. "lf" and "lh" entries are 8 bytes, an offset and a hash,
// of which only the offset is used; "li" and "ri" entries are a bare 4-byte offset.
nt::NTSTATUS Reader::SubKeys(uint32_t listOffset, uint32_t expected, RegistryKey* key,
                             uint32_t depth, bool nested, uint32_t* found) {
    size_t room;
    const uint8_t* list = Cell(listOffset, 4, &room);
    if (!list) return CORRUPT;
    const uint16_t count = Get16(list + 2);
    size_t stride;
    if ((list[0] == 'l' && (list[1] == 'f' || list[1] == 'h')))
        stride = 8;
    else if ((list[0] == 'l' || list[0] == 'r') && list[1] == 'i')
        stride = 4;
    else
        return CORRUPT;
    // The 4 bytes taken off are the signature and the count. Cell was asked for at least 4, so
    // this cannot wrap; a cell with 36 bytes of room holds at most 4 entries of 8 bytes.
    if (count > (room - 4) / stride) return CORRUPT;
    // The list's own cell bounds the room made for what it names.
    if (list[0] != 'r' &&
        !ReserveSubKeys(arena_, key, count < expected - *found ? count : expected - *found))
        return nt::STATUS_INSUFFICIENT_RESOURCES;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t entry = Get32(list + 4 + stride * i);
        nt::NTSTATUS read;
        if (list[0] == 'r') {
            if (nested) return CORRUPT;  // an index of indexes, never deeper
            read = SubKeys(entry, expected, key, depth, true, found);
        } else {
            // Keeps `found` from passing `expected`, which the unsigned subtraction in the
            // reservation above relies on when a further leaf is read.
            if (*found >= expected) return CORRUPT;
            read = SubKey(entry, key, depth);
            ++*found;
        }
        if (read != nt::STATUS_SUCCESS) return read;
    }
    return nt::STATUS_SUCCESS;
}

nt::NTSTATUS Reader::SubKey(uint32_t offset, RegistryKey* parent, uint32_t depth) {
    // The name is needed to place the key; its cell is claimed by Key().
    if (offset % 8 || offset < BIN_HEADER_BYTES || offset > size_ - 4 - NK_NAME) return CORRUPT;
    // This reads the record without going through Cell, because claiming it here would make Key's
    // own claim of the same cell fail. The checks around it keep the fixed part and the name
    // inside the bins; Key then checks the signature and that the name fits the cell.
    const uint8_t* nk = bins_ + offset + 4;
    const uint32_t nameBytes = Get16(nk + NK_NAME_LENGTH);
    if (nameBytes == 0 || nameBytes > size_ - offset - 4 - NK_NAME) return CORRUPT;
    DecodedName name;
    if (!name.Decode(nk + NK_NAME, nameBytes, (Get16(nk + NK_FLAGS) & KEY_COMP_NAME) != 0))
        return CORRUPT;
    RegistryKey* child = AppendSubKey(arena_, parent, name.Text(), name.Units());
    if (!child) return nt::STATUS_INSUFFICIENT_RESOURCES;
    return Key(offset, child, depth + 1);
}

// Copies exactly `size` bytes to `out`, either from one cell or from the segments of a "db"
// record. `big` is set only for data over SEGMENT_BYTES, so a short value that happens to begin
// with the letters "db" is taken as plain data.
nt::NTSTATUS Reader::Data(uint32_t offset, uint32_t size, bool big, uint8_t* out) {
    size_t room;
    const uint8_t* cell = Cell(offset, 0, &room);
    if (!cell) return CORRUPT;
    if (!(big && room >= 8 && cell[0] == 'd' && cell[1] == 'b')) {
        if (room < size) return CORRUPT;
        memcpy(out, cell, size);
        return nt::STATUS_SUCCESS;
    }
    const uint32_t segments = Get16(cell + DB_SEGMENTS);
    // The segment count must be exactly what the size needs. For 40,000 bytes that is 3: two
    // segments hold 32,688, which is too few, and three hold 49,032. The products are 64-bit so
    // they cannot wrap.
    if (segments == 0 || (segments - 1ull) * SEGMENT_BYTES >= size ||
        static_cast<uint64_t>(segments) * SEGMENT_BYTES < size)
        return CORRUPT;
    size_t listRoom;
    const uint8_t* list = Cell(Get32(cell + DB_LIST), 0, &listRoom);
    if (!list || listRoom / 4 < segments) return CORRUPT;
    uint32_t done = 0;
    for (uint32_t i = 0; i < segments; ++i) {
        // All segments but the last are full; for 40,000 bytes the parts are 16,344, 16,344 and
        // 7,312.
        const uint32_t part = size - done < SEGMENT_BYTES ? size - done : SEGMENT_BYTES;
        const uint8_t* segment = Cell(Get32(list + 4 * i), part, nullptr);
        if (!segment) return CORRUPT;
        memcpy(out + done, segment, part);
        done += part;
    }
    return nt::STATUS_SUCCESS;
}

nt::NTSTATUS Reader::Value(uint32_t offset, RegistryKey* key) {
    size_t room;
    const uint8_t* vk = Cell(offset, VK_NAME, &room);
    if (!vk || vk[0] != 'v' || vk[1] != 'k') return CORRUPT;
    const uint32_t nameBytes = Get16(vk + VK_NAME_LENGTH);
    if (nameBytes > room - VK_NAME) return CORRUPT;
    DecodedName name;
    if (!name.Decode(vk + VK_NAME, nameBytes, (Get16(vk + VK_FLAGS) & VALUE_COMP_NAME) != 0))
        return CORRUPT;
    const uint32_t rawSize = Get32(vk + VK_DATA_SIZE);
    // The top bit only says where the data is, so it is masked off before the size is checked. A
    // raw size of 0x80000004 means 4 bytes held in the record itself.
    const uint32_t size = rawSize & ~DATA_INLINE;
    if ((rawSize & DATA_INLINE) ? size > 4 : size > size_)
        return CORRUPT;  // no more than the image holds
    uint8_t* data = nullptr;
    // Space for the data is made in the tree first and filled in below. The size was bounded by
    // the image just before, so a made-up size cannot ask for more memory than that.
    const nt::NTSTATUS added =
        AppendValueSpace(arena_, key, name.Text(), name.Units(), Get32(vk + VK_TYPE), size, &data);
    if (added != nt::STATUS_SUCCESS || !size) return added;
    if (rawSize & DATA_INLINE) {
        // Inline data starts at the first byte of the data field, which otherwise holds a cell
        // offset.
        memcpy(data, vk + VK_DATA, size);
        return nt::STATUS_SUCCESS;
    }
    return Data(Get32(vk + VK_DATA), size, size > SEGMENT_BYTES, data);
}

// ---------------------------------------------------------------------------
// Writing

class Writer {
public:
    // Frees the image if writing stopped early. After a successful Finish the pointer is null,
    // because the caller has taken the block over.
    ~Writer() { LayerFree(image_); }

    // A new cell of `bytes` record bytes, zero-filled; its offset, or
    // NO_CELL when the heap or the 32-bit offsets run out.
    uint32_t Allocate(size_t bytes) {
        // Adds the 4-byte size field and rounds up to a multiple of 8: a record of 81 bytes needs
        // 85 and gets a cell of 88.
        const uint64_t cell = (4 + static_cast<uint64_t>(bytes) + 7) & ~7ull;
        // Both counters start at 0, so the first allocation opens the first bin. Cells do not
        // cross bins: when one does not fit, the rest of the current bin is given up and a new bin
        // opened.
        if (used_ + cell > binEnd_) {
            CloseBin();
            // Rounds up to whole 4096-byte units, so a large cell gets a bin of its own size: a
            // cell of 5,000 bytes with the 32-byte header needs 5,032 and opens a bin of 8,192.
            const uint64_t binBytes = (BIN_HEADER_BYTES + cell + BIN_BYTES - 1) & ~(BIN_BYTES - 1);
            if (!Reserve(binEnd_ + binBytes)) return NO_CELL;
            uint8_t* bin = Bin(binEnd_);
            // This clearing is what makes new cells zero-filled; Reserve does not clear the memory
            // it adds.
            memset(bin, 0, static_cast<size_t>(binBytes));
            memcpy(bin, "hbin", 4);
            Put32(bin + BIN_OFFSET, static_cast<uint32_t>(binEnd_));
            Put32(bin + BIN_SIZE, static_cast<uint32_t>(binBytes));
            used_ = binEnd_ + BIN_HEADER_BYTES;
            binEnd_ += binBytes;
        }
        const uint32_t offset = static_cast<uint32_t>(used_);
        // Stored negative to mark the cell as in use. The limit in Reserve keeps the size within a
        // signed 32-bit number.
        Put32(Bin(offset), static_cast<uint32_t>(-static_cast<int32_t>(cell)));
        used_ += cell;
        return offset;
    }
    // The pointer is good only until the next Allocate, which may move the whole image. Keep
    // offsets across allocations and call this again afterwards, as the methods below do.
    uint8_t* Record(uint32_t offset) { return Bin(offset) + 4; }

    nt::NTSTATUS Finish(uint32_t root, uint8_t** image, size_t* size);
    nt::NTSTATUS Key(const RegistryKey* key, uint32_t parent, uint32_t security, uint32_t* offset);
    uint32_t Security(uint32_t references);

private:
    bool Reserve(uint64_t binBytes) {
        const uint64_t total = BASE_BLOCK_BYTES + binBytes;
        // Caps the bins just below 2 GB, so that offsets and signed cell sizes both fit in 32
        // bits.
        if (binBytes > 0x7FFFF000u) return false;
        if (total <= capacity_) return true;
        // Doubling from 64 KB keeps the total copying in proportion to the final size, although
        // many small cells are added one after another.
        uint64_t grown = capacity_ ? capacity_ * 2 : 64 * 1024;
        while (grown < total) grown *= 2;
        uint8_t* moved = LayerAllocateArrayOf<uint8_t>(static_cast<size_t>(grown));
        if (!moved) return false;
        if (image_) memcpy(moved, image_, static_cast<size_t>(capacity_));
        LayerFree(image_);
        image_ = moved;
        capacity_ = grown;
        return true;
    }
    uint8_t* Bin(uint64_t offset) { return image_ + BASE_BLOCK_BYTES + offset; }
    // The rest of the current bin becomes one free cell.
    void CloseBin() {
        // A positive size marks the cell as free. Cells are multiples of 8 and bins multiples of
        // 4096, so whatever is left can hold the size field.
        if (binEnd_ > used_) Put32(Bin(used_), static_cast<uint32_t>(binEnd_ - used_));
        used_ = binEnd_;
    }
    nt::NTSTATUS Values(const RegistryKey* key, uint32_t* list);
    nt::NTSTATUS SubKeyList(const RegistryKey* key, const uint32_t* children, uint32_t* list);
    uint32_t Hashes(const RegistryKey* key, const uint32_t* children, uint32_t first,
                    uint32_t count);

    uint8_t* image_ = nullptr;
    uint64_t capacity_ = 0;
    uint64_t used_ = 0;    // bin bytes handed out
    uint64_t binEnd_ = 0;  // end of the last bin
};

bool FitsLatin1(const char16_t* text, uint32_t units) {
    // An empty name passes, so the unnamed value is written as compressed with length 0.
    for (uint32_t i = 0; i < units; ++i)
        if (text[i] > 0xFF) return false;
    return true;
}

// Writes a name compressed when it can be; returns its stored length.
uint32_t PutName(uint8_t* out, const char16_t* text, uint32_t units, bool compressed) {
    // The caller must have sized the cell with the same `compressed` choice, since nothing here
    // checks the room.
    for (uint32_t i = 0; i < units; ++i) {
        if (compressed)
            out[i] = static_cast<uint8_t>(text[i]);
        else
            Put16(out + 2 * i, text[i]);
    }
    return compressed ? units : units * 2;
}

// The hash of an "lh" entry: the upper-cased name, base 37.
uint32_t NameHash(const char16_t* name, uint32_t units) {
    uint32_t hash = 0;
    // The sum wraps at 32 bits. Upper-casing first gives "ab" and "AB" the same hash: 65 * 37 + 66
    // = 2471.
    for (uint32_t i = 0; i < units; ++i) hash = hash * 37 + nt::QxTowUpper(name[i]);
    return hash;
}

// The links form a ring of security cells; with a single cell, both point back to itself.
// `references` must be the number of keys, because each of them is written with this cell's
// offset.
uint32_t Writer::Security(uint32_t references) {
    const uint32_t sk = Allocate(SK_DESCRIPTOR + sizeof(OPEN_DESCRIPTOR));
    if (sk == NO_CELL) return NO_CELL;
    uint8_t* record = Record(sk);
    memcpy(record, "sk", 2);
    Put32(record + SK_FLINK, sk);
    Put32(record + SK_BLINK, sk);
    Put32(record + SK_REFERENCES, references);
    Put32(record + SK_DESCRIPTOR_SIZE, sizeof(OPEN_DESCRIPTOR));
    memcpy(record + SK_DESCRIPTOR, OPEN_DESCRIPTOR, sizeof(OPEN_DESCRIPTOR));
    return sk;
}

// Writes the list cell first, then for each value its record cell and any data cells. Sizes up to
// 4 go into the record, up to SEGMENT_BYTES into one cell, and larger ones into segments. The
// caller skips keys without values.
nt::NTSTATUS Writer::Values(const RegistryKey* key, uint32_t* listOffset) {
    const uint32_t count = key->values.count;
    const uint32_t list = Allocate(4ull * count);
    if (list == NO_CELL) return nt::STATUS_INSUFFICIENT_RESOURCES;
    for (uint32_t i = 0; i < count; ++i) {
        const RegistryValue& value = key->values.items[i];
        const bool compressed = FitsLatin1(value.name, value.nameUnits);
        const uint32_t vk = Allocate(VK_NAME + value.nameUnits * (compressed ? 1u : 2u));
        if (vk == NO_CELL) return nt::STATUS_INSUFFICIENT_RESOURCES;
        // The list is looked up again for each value because the Allocate just above may have
        // moved the image.
        Put32(Record(list) + 4 * i, vk);
        uint32_t data = 0;
        if (value.size > 4 && value.size <= SEGMENT_BYTES) {
            data = Allocate(value.size);
            if (data == NO_CELL) return nt::STATUS_INSUFFICIENT_RESOURCES;
            memcpy(Record(data), value.data, value.size);
        } else if (value.size > SEGMENT_BYTES) {
            const uint32_t segments = (value.size + SEGMENT_BYTES - 1) / SEGMENT_BYTES;
            // The count field of a "db" record has 16 bits, so a value can take at most 65,535
            // segments, a little over 1 GB.
            if (segments > 0xFFFF) return nt::STATUS_INSUFFICIENT_RESOURCES;
            data = Allocate(8);
            const uint32_t segmentList = Allocate(4ull * segments);
            if (data == NO_CELL || segmentList == NO_CELL) return nt::STATUS_INSUFFICIENT_RESOURCES;
            memcpy(Record(data), "db", 2);
            Put16(Record(data) + DB_SEGMENTS, static_cast<uint16_t>(segments));
            Put32(Record(data) + DB_LIST, segmentList);
            for (uint32_t s = 0; s < segments; ++s) {
                const uint32_t done = s * SEGMENT_BYTES;
                const uint32_t part =
                    value.size - done < SEGMENT_BYTES ? value.size - done : SEGMENT_BYTES;
                const uint32_t segment = Allocate(part);
                if (segment == NO_CELL) return nt::STATUS_INSUFFICIENT_RESOURCES;
                memcpy(Record(segment), value.data + done, part);
                Put32(Record(segmentList) + 4 * s, segment);
            }
        }
        // Taken only after the value's data cells have been allocated, so the pointer stays good
        // while the fields are filled in.
        uint8_t* record = Record(vk);
        memcpy(record, "vk", 2);
        Put16(record + VK_NAME_LENGTH, static_cast<uint16_t>(PutName(record + VK_NAME, value.name,
                                                                     value.nameUnits, compressed)));
        if (value.size <= 4) {
            // The inline flag is set for an empty value too, which gives a raw size of 0x80000000
            // and no data cell; Reader::Value turns that back into size 0.
            Put32(record + VK_DATA_SIZE, value.size | DATA_INLINE);
            if (value.size) memcpy(record + VK_DATA, value.data, value.size);
        } else {
            Put32(record + VK_DATA_SIZE, value.size);
            Put32(record + VK_DATA, data);
        }
        Put32(record + VK_TYPE, value.type);
        Put16(record + VK_FLAGS, compressed ? VALUE_COMP_NAME : 0);
    }
    *listOffset = list;
    return nt::STATUS_SUCCESS;
}

// Writes one leaf list for `count` children starting at `first`; `children` holds their cell
// offsets in the same order as key->subKeys.
uint32_t Writer::Hashes(const RegistryKey* key, const uint32_t* children, uint32_t first,
                        uint32_t count) {
    const uint32_t list = Allocate(4 + 8ull * count);
    if (list == NO_CELL) return NO_CELL;
    // This pointer may be kept through the loop because nothing below allocates.
    uint8_t* record = Record(list);
    memcpy(record, "lh", 2);
    Put16(record + 2, static_cast<uint16_t>(count));
    for (uint32_t i = 0; i < count; ++i) {
        const RegistryKey* child = key->subKeys.items[first + i];
        Put32(record + 4 + 8 * i, children[first + i]);
        Put32(record + 8 + 8 * i, NameHash(child->name, child->nameUnits));
    }
    return list;
}

nt::NTSTATUS Writer::SubKeyList(const RegistryKey* key, const uint32_t* children,
                                uint32_t* listOffset) {
    const uint32_t count = key->subKeys.count;
    if (count <= LIST_CHUNK) {
        *listOffset = Hashes(key, children, 0, count);
        return *listOffset == NO_CELL ? nt::STATUS_INSUFFICIENT_RESOURCES : nt::STATUS_SUCCESS;
    }
    // Rounds up: 2,500 subkeys make 3 leaves of 1,000, 1,000 and 500 under one index. The index
    // count is a 16-bit field, hence the limit that follows.
    const uint32_t chunks = (count + LIST_CHUNK - 1) / LIST_CHUNK;
    if (chunks > 0xFFFF) return nt::STATUS_INSUFFICIENT_RESOURCES;
    const uint32_t index = Allocate(4 + 4ull * chunks);
    if (index == NO_CELL) return nt::STATUS_INSUFFICIENT_RESOURCES;
    memcpy(Record(index), "ri", 2);
    Put16(Record(index) + 2, static_cast<uint16_t>(chunks));
    for (uint32_t c = 0; c < chunks; ++c) {
        const uint32_t first = c * LIST_CHUNK;
        const uint32_t part = count - first < LIST_CHUNK ? count - first : LIST_CHUNK;
        const uint32_t list = Hashes(key, children, first, part);
        if (list == NO_CELL) return nt::STATUS_INSUFFICIENT_RESOURCES;
        Put32(Record(index) + 4 + 4 * c, list);
    }
    *listOffset = index;
    return nt::STATUS_SUCCESS;
}

// Writes a key and everything below it, depth first. The key's own cell is allocated first so that
// its children can store its offset as their parent, but it is filled in last, when the offsets of
// its class, values and subkey list are known.
nt::NTSTATUS Writer::Key(const RegistryKey* key, uint32_t parent, uint32_t security,
                         uint32_t* offset) {
    const bool compressed = FitsLatin1(key->name, key->nameUnits);
    const uint32_t nk = Allocate(NK_NAME + key->nameUnits * (compressed ? 1u : 2u));
    if (nk == NO_CELL) return nt::STATUS_INSUFFICIENT_RESOURCES;
    *offset = nk;
    uint32_t classCell = NO_CELL, valueList = NO_CELL, subKeyList = NO_CELL;
    if (key->classUnits) {
        classCell = Allocate(key->classUnits * 2u);
        if (classCell == NO_CELL) return nt::STATUS_INSUFFICIENT_RESOURCES;
        PutName(Record(classCell), key->className, key->classUnits, false);
    }
    uint32_t maxValueName = 0, maxData = 0, maxName = 0, maxClass = 0;
    if (key->values.count) {
        const nt::NTSTATUS written = Values(key, &valueList);
        if (written != nt::STATUS_SUCCESS) return written;
        for (uint32_t i = 0; i < key->values.count; ++i) {
            const RegistryValue& value = key->values.items[i];
            if (value.nameUnits * 2u > maxValueName) maxValueName = value.nameUnits * 2u;
            if (value.size > maxData) maxData = value.size;
        }
    }
    if (key->subKeys.count) {
        // Child offsets are gathered here because the subkey list can only be written once each
        // child has its cell; the block is released before the record is filled in.
        LayerBlock<uint32_t> children;
        if (!children.Allocate(key->subKeys.count)) return nt::STATUS_INSUFFICIENT_RESOURCES;
        for (uint32_t i = 0; i < key->subKeys.count; ++i) {
            const RegistryKey* child = key->subKeys.items[i];
            const nt::NTSTATUS written = Key(child, nk, security, &children[i]);
            if (written != nt::STATUS_SUCCESS) return written;
            if (child->nameUnits * 2u > maxName) maxName = child->nameUnits * 2u;
            if (child->classUnits * 2u > maxClass) maxClass = child->classUnits * 2u;
        }
        const nt::NTSTATUS listed = SubKeyList(key, children.Get(), &subKeyList);
        if (listed != nt::STATUS_SUCCESS) return listed;
    }
    // No allocation follows, so this pointer stays good to the end of the method.
    uint8_t* record = Record(nk);
    memcpy(record, "nk", 2);
    // Only WriteHiveImage passes NO_CELL as the parent. The root gets two extra flags and a parent
    // field of 0.
    const bool isRoot = parent == NO_CELL;
    Put16(record + NK_FLAGS, static_cast<uint16_t>((compressed ? KEY_COMP_NAME : 0) |
                                                   (isRoot ? KEY_HIVE_ENTRY | KEY_NO_DELETE : 0)));
    Put64(record + NK_TIME, key->lastWrite);
    Put32(record + NK_PARENT, isRoot ? 0 : parent);
    Put32(record + NK_SUBKEYS, key->subKeys.count);
    Put32(record + NK_SUBKEY_LIST, subKeyList);
    Put32(record + NK_VOLATILE_LIST, NO_CELL);
    Put32(record + NK_VALUES, key->values.count);
    Put32(record + NK_VALUE_LIST, valueList);
    Put32(record + NK_SECURITY, security);
    Put32(record + NK_CLASS, classCell);
    Put32(record + NK_MAX_NAME, maxName);
    Put32(record + NK_MAX_CLASS, maxClass);
    Put32(record + NK_MAX_VALUE_NAME, maxValueName);
    Put32(record + NK_MAX_DATA, maxData);
    Put16(record + NK_NAME_LENGTH,
          static_cast<uint16_t>(PutName(record + NK_NAME, key->name, key->nameUnits, compressed)));
    Put16(record + NK_CLASS_LENGTH, static_cast<uint16_t>(key->classUnits * 2u));
    return nt::STATUS_SUCCESS;
}

// Call this once, after all cells are written: it closes the last bin, fills in the base block and
// hands the image to the caller, who has to free it. The block may be larger than the size
// returned, since capacity grows by doubling.
nt::NTSTATUS Writer::Finish(uint32_t root, uint8_t** image, size_t* size) {
    CloseBin();
    if (!Reserve(binEnd_)) return nt::STATUS_INSUFFICIENT_RESOURCES;
    uint8_t* base = image_;
    memset(base, 0, BASE_BLOCK_BYTES);
    memcpy(base, "regf", 4);
    // Equal sequence numbers mark a hive whose last write was completed.
    Put32(base + BASE_PRIMARY_SEQUENCE, 1);
    Put32(base + BASE_SECONDARY_SEQUENCE, 1);
    Put64(base + BASE_TIME, RegistryNow());
    Put32(base + BASE_MAJOR, 1);
    Put32(base + BASE_MINOR, 5);
    Put32(base + BASE_TYPE, 0);
    Put32(base + BASE_FORMAT, 1);
    Put32(base + BASE_ROOT_CELL, root);
    Put32(base + BASE_BINS_BYTES, static_cast<uint32_t>(binEnd_));
    Put32(base + BASE_CLUSTERING, 1);
    uint32_t checksum = 0;
    // XOR of the words before the checksum field. The format keeps 0 and 0xFFFFFFFF out of the
    // result, so these become 1 and 0xFFFFFFFE.
    for (size_t i = 0; i < BASE_CHECKSUM; i += 4) checksum ^= Get32(base + i);
    if (checksum == 0) checksum = 1;
    if (checksum == 0xFFFFFFFFu) checksum = 0xFFFFFFFEu;
    Put32(base + BASE_CHECKSUM, checksum);
    *image = image_;
    *size = static_cast<size_t>(BASE_BLOCK_BYTES + binEnd_);
    // Without this the writer's destructor would free the block just handed to the caller.
    image_ = nullptr;
    return nt::STATUS_SUCCESS;
}

// Counts the key itself as well, so a root without subkeys gives 1, the reference count its
// security cell needs.
uint32_t CountKeys(const RegistryKey* key) {
    uint32_t count = 1;
    for (uint32_t i = 0; i < key->subKeys.count; ++i) count += CountKeys(key->subKeys.items[i]);
    return count;
}

}  // namespace

// Builds the tree under `root`, with its memory from `arena`. On failure `root` may already hold
// part of the tree, so the caller should not use it then.
nt::NTSTATUS ReadHiveImage(const uint8_t* image, size_t size, KeyArena* arena, RegistryKey* root) {
    if (size < BASE_BLOCK_BYTES + BIN_BYTES || memcmp(image, "regf", 4) != 0 ||
        Get32(image + BASE_MAJOR) != 1)
        return CORRUPT;
    size_t bins = size - BASE_BLOCK_BYTES;
    const uint32_t declared = Get32(image + BASE_BINS_BYTES);
    // The smaller of the declared size and what the buffer holds is used, so bytes after the bins
    // are ignored and a declared size that is too large cannot lead past the buffer.
    if (declared < bins) bins = declared;
    if (bins < BIN_BYTES || memcmp(image + BASE_BLOCK_BYTES, "hbin", 4) != 0) return CORRUPT;
    LayerBlock<uint8_t> claims;
    // One bit per 8 bytes is one claim byte per 64; the extra byte covers a size that is not a
    // multiple of 64. Bins of 4,096 bytes take 65.
    const size_t claimBytes = bins / 64 + 1;
    if (!claims.Allocate(claimBytes)) return nt::STATUS_INSUFFICIENT_RESOURCES;
    memset(claims.Get(), 0, claimBytes);
    Reader reader(image + BASE_BLOCK_BYTES, bins, claims.Get(), arena);
    QuietChanges quiet;
    return reader.Key(Get32(image + BASE_ROOT_CELL), root, 0);
}

nt::NTSTATUS WriteHiveImage(const RegistryKey* root, uint8_t** image, size_t* size) {
    Writer writer;
    // The security cell is written before any key because each key stores its offset, and the keys
    // are counted beforehand to give its reference count.
    const uint32_t security = writer.Security(CountKeys(root));
    if (security == NO_CELL) return nt::STATUS_INSUFFICIENT_RESOURCES;
    uint32_t rootCell;
    const nt::NTSTATUS written = writer.Key(root, NO_CELL, security, &rootCell);
    // On this path `image` and `size` are left untouched, and the writer frees what it had built.
    if (written != nt::STATUS_SUCCESS) return written;
    return writer.Finish(rootCell, image, size);
}

}  // namespace qx::posix
