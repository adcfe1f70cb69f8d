// An integrity check of a compound file image that shares no code with the
// engine that writes it: the tests use it as their oracle after every change,
// the fuzz harnesses after every run, and `qx check` reports its verdict.
//
// Checked, in this order (the first fault found is reported):
//  1. The header: signature (standard or own), zero class id and reserved
//     fields, version 3 or 4, sector shift 7..30, mini shift not above it,
//     directory sector count 0 with 512-byte sectors, a non-zero FAT count.
//  2. The DIFAT: every FAT sector and DIFAT sector lies inside the file, is
//     listed once, and the counts in the header match the chain; unused
//     slots are free.
//  3. The marks: FAT sectors are FATSECT, DIFAT sectors DIFSECT, and no other
//     sector carries either mark.
//  4. Every chain (directory, mini FAT, mini stream, each large stream) stays
//     inside the file, ends with ENDOFCHAIN, has exactly the length its size
//     asks for, loops nowhere and shares no sector with another chain.
//  5. The mini stream covers every mini sector in use; every small stream's
//     and every long name's mini chain obeys rule 4 within the mini stream.
//  6. The directory: the root is entry 0 of type 5 without siblings; every
//     tree reaches each entry at most once, never entry 0, only storages and
//     streams; each tree is red-black (black root, no red node with a red
//     child, equal black height; skipped on request for other writers'
//     files) and in name order (length, then upper case); no storage holds
//     two names equal ignoring case, whether or not the order is required.
//     A version 4 stream records no size of 4 GiB or more (none fits).
//  7. Nothing in use is unreachable: no FAT or mini FAT entry outside every
//     chain, no entry of a non-zero type outside every tree (unless the
//     options allow such leftovers, as an interrupted change may leave them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qxverify {

struct VerifyOptions {
    // Sectors, mini sectors and entries that are marked used but belong to
    // nothing, and chains longer than their stream needs, waste space without
    // corrupting anything; a caller checking a file after an injected failure
    // may accept them.
    bool allowUnreferenced = false;
    // Other writers link siblings as plain (unbalanced, all-black) search
    // trees, which every reader accepts; only this library's own files are
    // held to the red-black rules.
    bool requireRedBlack = true;
    // Other writers order sibling trees by code unit rather than length
    // first; readers that walk the links read them whole. When false, such a
    // tree is a warning, not a fault.
    bool requireNameOrder = true;
};

struct VerifyReport {
    bool ok = true;
    std::string fault;  // the first fault found, empty when ok
    // Shapes every reader reads but that are not standard (a file this
    // library has changed shows none): a last sector not padded, an empty
    // stream naming a start sector, a mini stream chain longer than the
    // root's size, table entries marked ENDOFCHAIN for units that do not
    // exist, a version 3 size's high word, a tree out of name order.
    std::vector<std::string> warnings;
    uint32_t sectorSize = 0;
    uint32_t miniSectorSize = 0;
    uint32_t miniStreamCutoff = 0;
    uint32_t storages = 0;  // not counting the root
    uint32_t streams = 0;
    uint64_t streamBytes = 0;
};

VerifyReport VerifyCompoundFile(const uint8_t* data, size_t size,
                                const VerifyOptions& options = VerifyOptions());

// Every element a check reached, as the directory holds it, for a caller that
// holds the tree to what it expects through this reader rather than the
// engine's. A stream's bytes are not copied out: the listing names where
// they lie, in the image (or in the check's zero-padded copy of a last
// sector the image ends inside), so it reads true only while the image
// stands as it was checked, and until the next check. The vectors keep
// their memory from one check to the next.
struct VerifiedPiece {
    const uint8_t* bytes = nullptr;
    size_t size = 0;
};

struct VerifiedElement {
    bool storage = false;
    size_t nameAt = 0, nameLength = 0;  // in VerifiedTree::names, without the NUL
    size_t first = 0, count = 0;        // a storage's children: elements[first, first + count)
    size_t size = 0;                    // a stream's, in bytes
    size_t firstPiece = 0, pieces = 0;  // a stream's: VerifiedTree::pieces[firstPiece, + pieces)
};

struct VerifiedTree {
    std::vector<VerifiedElement> elements;  // the root first
    std::u16string names;
    std::vector<VerifiedPiece> pieces;  // each stream's bytes, in order, in runs
    // The check's own tables and lists, kept with the tree so that a caller
    // checking file after file takes their memory once, not once a check.
    struct Workspace;
    std::shared_ptr<Workspace> workspace;

    std::u16string_view Name(const VerifiedElement& element) const {
        return std::u16string_view(names).substr(element.nameAt, element.nameLength);
    }
    // Whether a stream's bytes are bytes[0, stream.size).
    bool SameContent(const VerifiedElement& stream, const uint8_t* bytes) const;
    // A stream's bytes, into *into (its memory kept).
    void CopyContent(const VerifiedElement& stream, std::vector<uint8_t>* into) const;
};

// As above, and when the image is sound, *tree lists it (every stream's
// bytes where they lie: no more than the image holds, as no two chains share
// a unit). Off the report's path: `qx check` never asks for it.
VerifyReport VerifyCompoundFile(const uint8_t* data, size_t size, const VerifyOptions& options,
                                VerifiedTree* tree);

// Where the verifier reads an image too large to hold whole (a file of
// gigabytes in a 32-bit process): count bytes at offset, the pointer valid
// until the check ends; null when they cannot be read. Only the header, the
// tables, the directory and the mini stream are asked for.
class ImageReader {
public:
    virtual const uint8_t* Bytes(uint64_t offset, size_t count) = 0;

protected:
    ~ImageReader() = default;
};

VerifyReport VerifyCompoundFile(ImageReader& image, uint64_t size,
                                const VerifyOptions& options = VerifyOptions());

// Whether the image carries this library's own signature (its files, which
// are held to the red-black rules).
bool HasOwnSignature(const uint8_t* data, size_t size);

// The options a file is judged by: this library keeps every directory tree
// red-black and in name order, so its own files are held to that; other
// writers link siblings as plain search trees, sometimes in code-unit order,
// which every reader accepts, so their files are sound without it.
VerifyOptions OptionsForFile(const uint8_t* data, size_t size);

}  // namespace qxverify
