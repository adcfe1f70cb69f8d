// Small fixtures for the engine's tests: a CompoundFile over an in-memory
// byte array, little-endian field access on raw images, and children added
// and removed through the engine's element operations, so that the trees can
// be driven and then checked from the bytes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compound/compound_file.h"
#include "compound/element_operations.h"
#include "support/memory_lock_bytes.h"

// A file written by a peer implementation (peer_file.cpp).
const std::vector<uint8_t>& PeerFileWithStorage();

namespace qxtest {

constexpr qx::HRESULT BAD_FORMAT = qx::HR_INVALID_FORMAT;

uint32_t GetU32(const std::vector<uint8_t>& bytes, size_t offset);
uint16_t GetU16(const std::vector<uint8_t>& bytes, size_t offset);
void PutU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value);
void PutU16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value);

// A byte array and an engine on it.
struct Compound {
    MemoryLockBytes bytes;
    std::unique_ptr<qx::CompoundFile> file = std::make_unique<qx::CompoundFile>();

    qx::HRESULT Create(uint32_t shift = 9, uint32_t miniShift = 6, uint32_t cutoff = 4096,
                       uint32_t inMemory = 0);
    // Open then FinishOpen; the first failure.
    qx::HRESULT Open(uint32_t inMemory = 0);
    // A fresh engine on the same bytes, opened and finished.
    qx::HRESULT Reopen(uint32_t inMemory = 0);
    uint64_t FileOffsetOfEntry(uint32_t index) const;
};

// The bytes of a new file (created, then the engine dropped).
std::vector<uint8_t> NewFileBytes(uint32_t shift = 9, uint32_t miniShift = 6);

// The first unit of a new chain of `count` units, FREESECT when the table
// refuses it (the cause is the allocation tests' to check).
uint32_t NewChain(qx::ChainTable& table, uint32_t count);

// For element operations on a file without handles.
const qx::OpenEntries& NothingOpen();
// `name` as the element operations take it; false when it is longer than
// any entry's.
bool ToEntryName(const std::u16string& name, qx::EntryName* entryName);

// Adds a child named `name` to `storage` (ElementOperations::CreateChild): a
// free entry (a new directory sector when none is left), the name (its rest
// in a mini chain when longer than 31 characters), linked into the tree and
// balanced. NOSTREAM on failure.
uint32_t AddChild(qx::CompoundFile& file, uint32_t storage, const std::u16string& name,
                  uint8_t type = qx::ENTRY_STREAM);
// Unlinks the named child and frees its entry (ElementOperations::DeleteChild).
// False when not found or a step failed.
bool RemoveChild(qx::CompoundFile& file, uint32_t storage, const std::u16string& name);

// Checks the red-black properties and the order of the tree of `storage`:
// returns "" when they hold, else what is wrong.
std::string CheckRedBlack(const qx::CompoundFile& file, uint32_t storage);
// The names of the children of `storage`, in the tree's order.
std::vector<std::u16string> ChildrenInOrder(const qx::CompoundFile& file, uint32_t storage);

}  // namespace qxtest
