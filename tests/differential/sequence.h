// Random, reproducible sequences of qx commands on one compound file on disk,
// checked against a model of the tree and bytes the file must hold.
//
// Each step runs one command the way qx runs it (the command functions of
// tools/qx, in process), through the mapped byte array or the library's own
// stream chain, chosen per step. A step that must succeed has to, and the
// model follows it; a step that must fail has to fail and leave every byte of
// the file as it was. After every step the independent verifier has to accept
// the file, and a fresh open has to show exactly the model.
//
// The choices come from a Chooser: a seeded generator for the tests and the
// long runs, the fuzzer's bytes for the harness, so both walk the same space.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/qx/commands.h"
#include "tools/verify/verify_compound_file.h"

namespace qxtest {
class MemoryLockBytes;
}

namespace qxdifftest {

class HeldFile;

class Chooser {
public:
    virtual ~Chooser() = default;
    // A number below bound (bound > 0).
    virtual uint32_t Pick(uint32_t bound) = 0;
    // False once the source of choices has run dry.
    virtual bool More() const { return true; }
};

// splitmix64: the same seed gives the same choices on every build.
class SeededChooser : public Chooser {
public:
    explicit SeededChooser(uint64_t seed) : state_(seed) {}
    uint32_t Pick(uint32_t bound) override;
    // The next 64 bits.
    uint64_t Next();

private:
    uint64_t state_;
};

// Two bytes of the input per choice; zeros once it runs dry.
class ByteChooser : public Chooser {
public:
    ByteChooser(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint32_t Pick(uint32_t bound) override;
    bool More() const override { return at_ < size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

struct Element {
    std::u16string name;
    bool storage = false;
    std::vector<uint8_t> bytes;     // streams
    std::vector<Element> children;  // storages
};

// An element's names from the root down, and an element with its path.
using Path = std::vector<std::u16string>;
using Named = std::pair<Path, Element*>;

// Operation kinds held back while the engine fault they hit is being fixed;
// each names the fault, so a run can list exactly what it leaves out.
namespace fault {
constexpr const char* MINI_SLACK = "mini-slack";  // small streams in a mini stream not rounded
constexpr const char* LONG_NAMES = "long-names";  // over-long or forbidden names, standard files
constexpr const char* FOREIGN_SHAPES = "foreign-shapes";  // valid shapes the engine refuses
constexpr const char* SIBLING_ORDER = "sibling-order";    // trees in code-unit order
constexpr const char* FAILING_PUT = "failing-put";        // a source that fails while read
constexpr const char* CASE_RENAME = "case-rename";        // a rename that only changes case
}  // namespace fault

// The faults still open (as the engine stands on this branch), or the list in
// QX_DIFFTEST_FAULTS (comma-separated; "none" for an empty list).
std::set<std::string> KnownFaults();

struct SequenceSetup {
    std::string file;                // the compound file, changed in place
    std::string scratch;             // a folder for the commands' source files
    std::set<std::string> heldBack;  // fault names whose operations are not generated
    // Every change read back through both byte arrays; else through the one
    // its command did not use, and through both at Finish.
    bool bothReaders = true;
    // The file held in memory instead (the fuzz harness): every command and
    // every read-back works on these bytes, not on the disk file, so there is
    // one byte array to read back through, and file only names it. A change
    // is then read back by the verifier, whose tree must be the model (the
    // next step's session still opens the file and claims every chain), and
    // the whole file through the engine at Finish.
    // A step that must fail is held to the bytes it started from through
    // the blocks it touched (HeldFile::Mark), not a copy of the file.
    HeldFile* memory = nullptr;
};

class Sequence {
public:
    explicit Sequence(SequenceSetup setup) : setup_(std::move(setup)) {}

    // Reads the file into the model; false (with *problem) when it does not open
    // or the verifier refuses it, or when the two read it otherwise (Misread).
    bool Start(std::string* problem);
    // The engine and the verifier both took the base but read different trees.
    bool Misread() const { return misread_; }
    // One step; false with a description of the step and the mismatch.
    bool Step(Chooser& chooser, std::string* problem);
    // The file read back through both byte arrays (the one over memory)
    // has to show the model.
    bool Finish(std::string* problem);

    const Element& Model() const { return root_; }
    bool StandardSignature() const { return standard_; }
    uint32_t Steps() const { return steps_; }

private:
    struct Outcome;
    struct StepText;
    // A step that must fail is held to the bytes it started from.
    bool Check(const StepText& step, bool mustFail, bool viaStream, const Outcome& outcome,
               std::string* problem);
    // The file through one byte array against the model; "" when they agree.
    std::string ReadBack(bool viaStream) const;
    // The byte arrays a change is read back through, given the one its
    // command used (and every one at Finish).
    std::vector<bool> Readers(bool used, bool finishing) const;
    // The file's bytes as they stand (valid until the next step).
    const std::vector<uint8_t>& Image() const;

    SequenceSetup setup_;
    Element root_;
    bool standard_ = false;
    bool slackMini_ = false;  // the base's mini stream size is not a whole sector count
    bool readOnly_ = false;   // units smaller than the engine writes: it only reads the file
    bool misread_ = false;
    uint32_t steps_ = 0;
    uint64_t baseSize_ = 0;
    // Kept across steps, so that a step takes no memory of its own for them.
    mutable std::vector<uint8_t> image_;  // the disk file's bytes, read by Image
    std::vector<uint8_t> before_;         // the disk file before a step that must fail
    mutable std::vector<uint8_t> read_;   // a stream read back
    qxverify::VerifiedTree verified_;     // what the verifier read of a change over memory
    qxtool::Options options_;             // the step's command line
    std::string source_;                  // the file put reads, on disk
    std::string folder_;                  // a source put cannot read, made once
    // What a step picks from, rebuilt by each in the memory of the one before:
    // every element a path can name (named_, the first of them in use), the
    // root, and the lists of them by kind.
    std::vector<Named> named_;
    Named rootNamed_;
    Path walk_;
    std::vector<Named*> all_, storages_, streams_, substorages_;
};

// Reads the whole compound file through a fresh session (mapped or through
// the stream chain, or over memory when it holds the file) into *root;
// false with *problem.
bool ReadTree(const std::string& file, bool viaStream, Element* root, std::string* problem,
              qxtest::MemoryLockBytes* memory = nullptr);

// The first difference between two trees ("" when equal); names compare
// exactly, children in any order.
std::string Difference(const Element& expected, const Element& actual);

// Whether the verifier's listing from at (0: the root) holds exactly
// expected (names exact, children in any order); and the listing as a tree.
bool SameListed(const qxverify::VerifiedTree& tree, size_t at, const Element& expected);
void ListedTree(const qxverify::VerifiedTree& tree, size_t at, Element* into);

// FNV-1a 64 of the bytes, as the listings show it.
uint64_t Hash(const std::vector<uint8_t>& bytes);

// A canonical listing, one line per element: kind, size, a hash of the
// bytes and the full path with '/'; sorted. The peer readers print the same.
std::string Listing(const Element& root);

}  // namespace qxdifftest
