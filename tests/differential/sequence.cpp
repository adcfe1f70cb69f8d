#include "differential/sequence.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <sstream>

#include "differential/held_file.h"
#include "support/memory_lock_bytes.h"
#include "support/peer_tools.h"
#include "tools/qx/commands.h"
#include "tools/qx/elements.h"
#include "tools/qx/failure.h"
#include "tools/qx/standard_file.h"
#include "tools/qx/text.h"
#include "tools/verify/verify_compound_file.h"

namespace qxdifftest {

uint64_t SeededChooser::Next() {
    state_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint32_t SeededChooser::Pick(uint32_t bound) {
    return static_cast<uint32_t>(Next() % bound);
}

uint32_t ByteChooser::Pick(uint32_t bound) {
    uint32_t value = 0;
    for (int k = 0; k < 2; ++k) value = value << 8 | (at_ < size_ ? data_[at_++] : 0);
    return value % bound;
}

std::set<std::string> KnownFaults() {
    // A fault found but not yet fixed is held back here by name, so that the
    // rest keeps running; none is open now.
    std::set<std::string> faults;
    const char* listed = std::getenv("QX_DIFFTEST_FAULTS");
    if (!listed) return faults;
    faults.clear();
    std::stringstream words(listed);
    std::string word;
    while (std::getline(words, word, ','))
        if (!word.empty() && word != "none") faults.insert(word);
    return faults;
}

namespace {

constexpr uint32_t MINI_STREAM_CUTOFF = 4096;
const uint8_t STANDARD_SIGNATURE[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

char16_t Upper(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
}

bool SameName(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
        if (Upper(a[k]) != Upper(b[k])) return false;
    return true;
}

bool SamePath(const Path& a, const Path& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), SameName);
}

std::string Shown(const Path& path) {
    std::string text;
    for (const std::u16string& name : path) text += (text.empty() ? "" : "/") + qxtool::Utf8(name);
    return text;
}

Element* Child(Element& storage, const std::u16string& name) {
    for (Element& child : storage.children)
        if (SameName(child.name, name)) return &child;
    return nullptr;
}

Element* Find(Element& root, const Path& path) {
    Element* at = &root;
    for (const std::u16string& name : path) {
        if (!at->storage || !(at = Child(*at, name))) return nullptr;
    }
    return at;
}

// Takes the element out of the model, whole: a move takes its tree along
// instead of a copy of every byte below it.
Element Remove(Element& root, const Path& path) {
    Path parent(path.begin(), path.end() - 1);
    Element* storage = Find(root, parent);
    auto& children = storage->children;
    const auto at = std::find_if(children.begin(), children.end(), [&](const Element& child) {
        return SameName(child.name, path.back());
    });
    Element removed = std::move(*at);
    children.erase(at);
    return removed;
}

// Whether a qx inner path can name the element: another writer's names may
// hold the path's separators, be empty (both fold away when the path is
// read) or hold UTF-16 that no UTF-8 argument spells.
bool Addressable(const std::u16string& name) {
    // Nearly every name is plain ASCII, which spells itself in UTF-8.
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char16_t c) {
            return c > 0 && c < 0x80 && c != u'/' && c != u'\\';
        }))
        return true;
    return !name.empty() && name.find_first_of(u"/\\") == std::u16string::npos &&
           qxtool::Utf16(qxtool::Utf8(name)) == name;
}

// Every element below root that a path can name, with its path, storages
// before their children, into out from out[count] on; the paths and the
// entries are written over those of the step before, whose memory they keep.
// The others stay in the model, held to what is read back, and go only with
// their storage.
void Collect(Element& at, Path& walk, size_t depth, std::vector<Named>& out, size_t& count) {
    for (Element& child : at.children) {
        if (!Addressable(child.name)) continue;
        if (walk.size() <= depth) walk.resize(depth + 1);
        walk[depth] = child.name;
        if (count == out.size()) out.emplace_back();
        out[count].first.assign(walk.begin(), walk.begin() + static_cast<ptrdiff_t>(depth) + 1);
        out[count].second = &child;
        ++count;
        if (child.storage) Collect(child, walk, depth + 1, out, count);
    }
}

void ListBelow(const Element& at, const std::string& prefix, std::vector<std::string>& lines) {
    for (const Element& child : at.children) {
        const std::string path = prefix + qxtool::Utf8(child.name);
        char line[64];
        if (child.storage)
            std::snprintf(line, sizeof line, "d 0 0 ");
        else
            std::snprintf(line, sizeof line, "f %zu %016llx ", child.bytes.size(),
                          static_cast<unsigned long long>(Hash(child.bytes)));
        lines.push_back(line + path);
        if (child.storage) ListBelow(child, path + "/", lines);
    }
}

void ReadBelow(qx::IFileSystem* fs, const std::u16string& inner, Element& into, int depth) {
    if (depth > 64) throw qxtool::Failure("walk: too deep", qx::HR_INVALID_FORMAT);
    for (const qxtool::Element& found : qxtool::Children(fs, inner)) {
        // The engine's paths name the element's parent and children, so the
        // tree below such a name (another writer's) cannot be read through
        // them: a storage's listing would come back empty or another's.
        if (found.name.find(u'\\') != std::u16string::npos)
            throw qxtool::Failure(
                "walk: " + qxtool::Utf8(found.name) + " holds the separator of inner paths",
                qx::HR_INVALID_FORMAT);
        Element element;
        element.name = found.name;
        element.storage = found.kind == qxtool::Kind::storage;
        if (element.storage) {
            ReadBelow(fs, found.path, element, depth + 1);
        } else {
            qxtool::OpenElement stream(fs, found.path, qx::OPEN_EXISTING);
            element.bytes.resize(static_cast<size_t>(stream.Size()));
            size_t done = 0;
            while (done < element.bytes.size()) {
                const uint32_t n = stream.Read(element.bytes.data() + done,
                                               static_cast<uint32_t>(element.bytes.size() - done));
                if (n == 0)
                    throw qxtool::Failure("read " + qxtool::Utf8(found.path) + ": short",
                                          qx::E_UNEXPECTED);
                done += n;
            }
            uint8_t extra = 0;
            if (stream.Read(&extra, 1) != 0)
                throw qxtool::Failure("read " + qxtool::Utf8(found.path) + ": past its size",
                                      qx::E_UNEXPECTED);
        }
        into.children.push_back(std::move(element));
    }
}

std::vector<uint8_t> Content(Chooser& chooser, uint32_t size) {
    SeededChooser bytes(chooser.Pick(1u << 30));
    std::vector<uint8_t> content(size);
    // Eight bytes from each number drawn, lowest first, stored a word at a
    // time (a byte at a time, each store checked by the sanitizer, this was
    // a fortieth of the fuzz harness's run).
    uint8_t* out = content.data();
    for (size_t at = 0; at < content.size(); at += 8) {
        const uint64_t word = bytes.Next();
        uint8_t eight[8];
        for (size_t k = 0; k < 8; ++k) eight[k] = static_cast<uint8_t>(word >> (8 * k));
        if (content.size() - at >= 8)
            std::memcpy(out + at, eight, 8);  // one store, not a call
        else
            std::copy(eight, eight + (content.size() - at), out + at);
    }
    return content;
}

// Sizes around the mini sector, the cutoff and the sector sizes.
uint32_t Size(Chooser& chooser, bool largeOnly) {
    static const uint32_t SIZES[] = {0,    1,    63,   64,   65,   511,  512,   513,
                                     4095, 4096, 4097, 8191, 8192, 8193, 12288, 20480};
    constexpr uint32_t COUNT = sizeof(SIZES) / sizeof(SIZES[0]);
    uint32_t size = 0;
    if (chooser.Pick(6) == 0)
        size = (1 + chooser.Pick(24)) * (chooser.Pick(2) ? 512u : 4096u);
    else
        size = SIZES[chooser.Pick(COUNT)];
    if (largeOnly && size < MINI_STREAM_CUTOFF) size += MINI_STREAM_CUTOFF;
    return size;
}

// Short names, some alike but for case, with one of the longest a standard
// entry holds (31 units).
std::u16string Name(Chooser& chooser) {
    static const char* const STEMS[] = {"a",
                                        "B",
                                        "cc",
                                        "Data",
                                        "data2",
                                        "x.y",
                                        "S",
                                        "Stream_01",
                                        "Tables",
                                        "z9",
                                        "a_name_of_exactly_31_units_long",
                                        "W o r d"};
    constexpr uint32_t COUNT = sizeof(STEMS) / sizeof(STEMS[0]);
    std::u16string name = qxtool::Utf16(STEMS[chooser.Pick(COUNT)]);
    if (name.size() < 28 && chooser.Pick(3) == 0) name += char16_t(u'0' + chooser.Pick(10));
    return name;
}

// A name a standard entry cannot hold: over 31 units, or with ':' or '!'.
std::u16string OverlongName(Chooser& chooser) {
    switch (chooser.Pick(3)) {
    case 0:
        return u"a:b";
    case 1:
        return u"bang!";
    default:
        return std::u16string(32 + chooser.Pick(40), u'L');
    }
}

// A name free in storage; a few tries, then a numbered one.
std::u16string FreshName(Chooser& chooser, Element& storage) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::u16string name = Name(chooser);
        if (!Child(storage, name)) return name;
    }
    for (uint32_t n = 0;; ++n) {
        std::u16string name = u"n" + qxtool::Utf16(std::to_string(n));
        if (!Child(storage, name)) return name;
    }
}

std::u16string SwapCase(const std::u16string& name) {
    std::u16string swapped = name;
    for (char16_t& c : swapped) {
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - 32);
        else if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c + 32);
    }
    return swapped;
}

uint32_t Word(const std::vector<uint8_t>& bytes, size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
           static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// Where the last sector the allocation table can describe ends: the header's
// sector and one per table entry. Room a byte array grew by and kept lies
// beyond it.
uint64_t DescribedEnd(const std::vector<uint8_t>& bytes) {
    const uint32_t shift = bytes[30] | bytes[31] << 8;
    const uint64_t sector = uint64_t{1} << shift;
    return sector * (1 + uint64_t{Word(bytes, 44)} * (sector / 4));
}

}  // namespace

struct Sequence::Outcome {
    bool failed = false;
    // What stopped the command, told only when a check fails: nearly every
    // step that fails must, and its message would be made for nothing.
    std::optional<qxtool::Failure> failure;
    std::string unexpected;  // an exception other than a Failure
    bool unchanged = true;   // over memory: a step that must fail left every byte as it was
    std::string Message() const { return failure ? failure->Line() : unexpected; }
};

// What a step ran, as its command line would show it, told only when its
// check fails: nearly every step passes, and a text made for each was a
// handful of heap blocks a step for nothing.
struct Sequence::StepText {
    const char* command = "";
    bool other = false;  // mv: the second path shown
    int64_t bytes = -1;  // put's content, when it has one
    const char* note = "";
    bool inner = true;      // the path shown
    bool onlyRead = false;  // a change tried on a file the engine only reads

    std::string Line(const qxtool::Options& options, bool viaStream) const {
        std::string line = command;
        if (viaStream) line += " --via-stream";
        if (inner) line += " " + options.inner;
        if (other) line += " " + options.other;
        if (bytes >= 0) line += " (" + std::to_string(bytes) + " bytes)";
        line += note;
        if (onlyRead) line += " (a file only read)";
        return line;
    }
};

namespace {

// Every option at its default, as a fresh command line has it, while the
// strings keep the memory an earlier step's gave them: one set of options
// serves every step, and no choice of one step reaches the next.
void StartFromDefaults(qxtool::Options& options) {
    qxtool::Options fresh;
    for (auto member : {&qxtool::Options::file, &qxtool::Options::inner, &qxtool::Options::other}) {
        (fresh.*member).swap(options.*member);
        (fresh.*member).clear();
    }
    options = std::move(fresh);
}

template <class Command, class Outcome>
void Run(Command command, const qxtool::Options& options, Outcome* outcome) {
    try {
        command(options);
    } catch (const qxtool::Failure& failure) {
        outcome->failed = true;
        outcome->failure.emplace(failure);
    } catch (const std::exception& error) {
        outcome->failed = true;
        outcome->unexpected = std::string("unexpected exception: ") + error.what();
    }
}

}  // namespace

uint64_t Hash(const std::vector<uint8_t>& bytes) {
    uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a 64
    for (uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ull;
    return h;
}

bool ReadTree(const std::string& file, bool viaStream, Element* root, std::string* problem,
              qxtest::MemoryLockBytes* memory) {
    try {
        qxtool::ByteArrayChoice choice;
        choice.viaStream = viaStream;
        choice.bytes = memory;
        qxtool::CompoundSession session =
            qxtool::CompoundSession::Open(file, qxtool::Access::read, choice);
        Element tree;
        tree.storage = true;
        ReadBelow(session.FileSystem(), u"", tree, 0);
        session.Close();
        *root = std::move(tree);
        return true;
    } catch (const qxtool::Failure& failure) {
        *problem = "reopen" + std::string(viaStream ? " via stream" : "") + ": " + failure.Line();
        return false;
    }
}

namespace {

// Orders elements by exact name, then kind and content, so that two lists
// of children compare pairwise.
bool Before(const Element* a, const Element* b) {
    if (a->name != b->name) return a->name < b->name;
    if (a->storage != b->storage) return a->storage < b->storage;
    return a->bytes < b->bytes;
}

std::vector<const Element*> Sorted(const std::vector<Element>& children) {
    std::vector<const Element*> sorted;
    sorted.reserve(children.size());
    for (const Element& child : children) sorted.push_back(&child);
    std::sort(sorted.begin(), sorted.end(), Before);
    return sorted;
}

bool SameChildren(const Element& a, const Element& b);

bool Same(const Element& a, const Element& b) {
    return a.name == b.name && a.storage == b.storage && a.bytes == b.bytes && SameChildren(a, b);
}

// Exactly what the listings compare (they by a hash of the bytes): names,
// kinds and bytes below, children in any order.
bool SameChildren(const Element& a, const Element& b) {
    if (a.children.size() != b.children.size()) return false;
    const std::vector<const Element*> left = Sorted(a.children), right = Sorted(b.children);
    for (size_t k = 0; k < left.size(); ++k)
        if (!Same(*left[k], *right[k])) return false;
    return true;
}

}  // namespace

std::string Difference(const Element& expected, const Element& actual) {
    // Nearly every comparison finds the trees equal; the listings, which
    // hash every byte, only describe a difference found.
    if (SameChildren(expected, actual)) return std::string();
    std::vector<std::string> want, got;
    ListBelow(expected, "", want);
    ListBelow(actual, "", got);
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    std::vector<std::string> missing, extra;
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                        std::back_inserter(missing));
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(),
                        std::back_inserter(extra));
    std::string text;
    for (const std::string& line : missing) text += "\n    expected: " + line;
    for (const std::string& line : extra) text += "\n    found:    " + line;
    return text;
}

std::string Listing(const Element& root) {
    std::vector<std::string> lines;
    ListBelow(root, "", lines);
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

bool SameListed(const qxverify::VerifiedTree& tree, size_t at, const Element& expected) {
    const qxverify::VerifiedElement& listed = tree.elements[at];
    if (listed.storage != expected.storage) return false;
    if (!listed.storage)
        return listed.size == expected.bytes.size() &&
               tree.SameContent(listed, expected.bytes.data());
    if (listed.count != expected.children.size()) return false;
    // The verifier refuses a storage holding two names alike, so a listed
    // name is found once; a model naming one twice is told by its first.
    for (auto child = expected.children.begin(); child != expected.children.end(); ++child) {
        size_t k = listed.first;
        while (k < listed.first + listed.count && tree.Name(tree.elements[k]) != child->name) ++k;
        if (k == listed.first + listed.count || !SameListed(tree, k, *child)) return false;
        for (auto earlier = expected.children.begin(); earlier != child; ++earlier)
            if (earlier->name == child->name) return false;
    }
    return true;
}

void ListedTree(const qxverify::VerifiedTree& tree, size_t at, Element* into) {
    const qxverify::VerifiedElement& listed = tree.elements[at];
    into->storage = listed.storage;
    if (!listed.storage) tree.CopyContent(listed, &into->bytes);
    for (size_t k = listed.first; k < listed.first + listed.count; ++k) {
        into->children.emplace_back();
        into->children.back().name = std::u16string(tree.Name(tree.elements[k]));
        ListedTree(tree, k, &into->children.back());
    }
}

namespace {

// Whether the verifier's listing is exactly the model; when not, *difference
// lists how (the model as expected, the listing as found).
bool ListedAsModel(const qxverify::VerifiedTree& tree, const Element& model,
                   std::string* difference) {
    if (SameListed(tree, 0, model)) return true;
    Element listed;
    ListedTree(tree, 0, &listed);
    *difference = Difference(model, listed);
    return false;
}

}  // namespace

const std::vector<uint8_t>& Sequence::Image() const {
    if (setup_.memory) return setup_.memory->bytes;
    image_ = qxtest::ReadWholeFile(setup_.file);
    return image_;
}

std::vector<bool> Sequence::Readers(bool used, bool finishing) const {
    if (setup_.memory) return finishing ? std::vector<bool>{false} : std::vector<bool>{};
    if (finishing || setup_.bothReaders) return {false, true};
    return {!used};
}

bool Sequence::Start(std::string* problem) {
    const std::vector<uint8_t>& bytes = Image();
    baseSize_ = bytes.size();
    standard_ =
        bytes.size() >= 8 && std::equal(bytes.begin(), bytes.begin() + 8, STANDARD_SIGNATURE);
    // The root entry (the directory's first) records the mini stream's size;
    // a size short of the sectors its chain holds leaves slack at its end.
    if (bytes.size() >= 512) {
        const uint32_t shift = bytes[30] | bytes[31] << 8;
        // Sectors below 512 bytes (the header overlaps sector 0) or mini
        // sectors of one byte: the engine reads such a file and refuses
        // every change to it.
        readOnly_ = shift < 9 || (bytes[32] | bytes[33] << 8) < 1;
        const uint64_t sector = shift < 16 ? 1ull << shift : 0;
        const uint64_t entry = (uint64_t{Word(bytes, 48)} + 1) * sector;
        if (sector && entry + 128 <= bytes.size()) {
            const size_t at = static_cast<size_t>(entry);  // inside the image: checked
            slackMini_ = Word(bytes, at + 120) % sector != 0;
        }
    }
    const qxverify::VerifyReport report = qxverify::VerifyCompoundFile(
        bytes.data(), bytes.size(), qxverify::OptionsForFile(bytes.data(), bytes.size()),
        &verified_);
    if (!report.ok) {
        *problem = "the verifier refuses the base: " + report.fault;
        return false;
    }
    if (!ReadTree(setup_.file, false, &root_, problem, setup_.memory)) return false;
    // The model is the engine's reading of the base; the verifier's must be
    // the same, or a misread would only be held to itself.
    std::string difference;
    if (!ListedAsModel(verified_, root_, &difference)) {
        *problem = "the engine reads the base otherwise than the verifier" + difference;
        misread_ = true;
        return false;
    }
    return true;
}

bool Sequence::Check(const StepText& step, bool mustFail, bool viaStream, const Outcome& outcome,
                     std::string* problem) {
    auto fail = [&](const std::string& what) {
        *problem = "step " + std::to_string(steps_) + ": " +
                   step.Line(options_, viaStream && !setup_.memory) + ": " + what;
        return false;
    };
    const std::vector<uint8_t>& after = Image();
    if (mustFail) {
        if (!outcome.failed) return fail("succeeded, but must fail");
        if (setup_.memory ? !outcome.unchanged : after != before_)
            return fail("failed (" + outcome.Message() + ") but changed the file");
        return true;
    }
    if (outcome.failed) return fail("failed: " + outcome.Message());
    // Over memory the verifier's own reading of the tree is held to the
    // model at every step, and the engine's at Finish; on disk a fresh
    // session reads every change back below.
    qxverify::VerifiedTree* listing = setup_.memory ? &verified_ : nullptr;
    const qxverify::VerifyReport report = qxverify::VerifyCompoundFile(
        after.data(), after.size(), qxverify::OptionsForFile(after.data(), after.size()), listing);
    if (!report.ok) return fail("the verifier refuses the file: " + report.fault);
    std::string difference;
    if (listing && !ListedAsModel(*listing, root_, &difference))
        return fail("the verifier reads a tree other than the model" + difference);
    // Bytes a base carried past its sectors may stay; nothing else may.
    const uint64_t described = std::max<uint64_t>(DescribedEnd(after), baseSize_);
    if (after.size() > described)
        return fail("the file runs " + std::to_string(after.size() - described) +
                    " bytes past every sector its allocation table describes");
    // A change read back through the other byte array than the one that
    // wrote it; both read it in the tests.
    for (bool reader : Readers(viaStream, false)) {
        const std::string mismatch = ReadBack(reader);
        if (!mismatch.empty()) return fail(mismatch);
    }
    return true;
}

namespace {

// The stream holds exactly bytes; read through buffer, which is kept from
// one stream to the next.
bool SameStream(qx::IFileSystem* fs, const std::u16string& path, const std::vector<uint8_t>& bytes,
                std::vector<uint8_t>& buffer) {
    qxtool::OpenElement stream(fs, path, qx::OPEN_EXISTING);
    if (stream.Size() != bytes.size()) return false;
    if (buffer.size() < bytes.size()) buffer.resize(bytes.size());
    size_t done = 0;
    while (done < bytes.size()) {
        const uint32_t n =
            stream.Read(buffer.data() + done, static_cast<uint32_t>(bytes.size() - done));
        if (n == 0) return false;
        done += n;
    }
    uint8_t extra = 0;
    return stream.Read(&extra, 1) == 0 && std::equal(bytes.begin(), bytes.end(), buffer.begin());
}

// The tree below inner is exactly expected's (names exact, children in any
// order), read as ReadBelow reads it but compared as it goes: no tree built.
// False may also mean a pairing it missed (names alike in a foreign file);
// the caller then compares the whole tree.
bool SameBelow(qx::IFileSystem* fs, const std::u16string& inner, const Element& expected,
               std::vector<uint8_t>& buffer, int depth) {
    if (depth > 64) return false;
    const std::vector<qxtool::Element> found = qxtool::Children(fs, inner);
    if (found.size() != expected.children.size()) return false;
    std::vector<bool> paired(found.size(), false);
    for (const qxtool::Element& item : found) {
        const Element* model = nullptr;
        for (size_t k = 0; k < paired.size() && !model; ++k) {
            if (paired[k] || expected.children[k].name != item.name) continue;
            paired[k] = true;
            model = &expected.children[k];
        }
        if (!model || model->storage != (item.kind == qxtool::Kind::storage)) return false;
        if (!(model->storage ? SameBelow(fs, item.path, *model, buffer, depth + 1)
                             : SameStream(fs, item.path, model->bytes, buffer)))
            return false;
    }
    return true;
}

}  // namespace

std::string Sequence::ReadBack(bool viaStream) const {
    // Nearly every read-back finds the model, so the file is compared with
    // it while read; only a difference reads it again whole, to list it.
    try {
        qxtool::ByteArrayChoice choice;
        choice.viaStream = viaStream;
        choice.bytes = setup_.memory;
        qxtool::CompoundSession session =
            qxtool::CompoundSession::Open(setup_.file, qxtool::Access::read, choice);
        const bool same = SameBelow(session.FileSystem(), u"", root_, read_, 0);
        session.Close();
        if (same) return std::string();
    } catch (const qxtool::Failure&) {
        // The reading below meets it again and names it.
    }
    Element actual;
    std::string why;
    if (!ReadTree(setup_.file, viaStream, &actual, &why, setup_.memory)) return why;
    const std::string difference = Difference(root_, actual);
    if (difference.empty()) return difference;
    return std::string("the file differs from the model") +
           (viaStream ? " (read via stream)" : "") + difference;
}

bool Sequence::Finish(std::string* problem) {
    for (bool viaStream : Readers(false, true)) {
        const std::string mismatch = ReadBack(viaStream);
        if (!mismatch.empty()) {
            *problem = "after step " + std::to_string(steps_) + ": " + mismatch;
            return false;
        }
    }
    return true;
}

bool Sequence::Step(Chooser& chooser, std::string* problem) {
    ++steps_;
    auto held = [&](const char* name) { return setup_.heldBack.count(name) != 0; };
    const bool largeOnly = slackMini_ && held(fault::MINI_SLACK);

    size_t count = 0;
    Collect(root_, walk_, 0, named_, count);
    rootNamed_.second = &root_;
    std::vector<Named*>& all = all_;
    std::vector<Named*>& storages = storages_;
    std::vector<Named*>& streams = streams_;
    std::vector<Named*>& substorages = substorages_;
    all.clear();
    storages.assign(1, &rootNamed_);
    streams.clear();
    substorages.clear();
    // Room for every element at once, not grown a doubling at a time.
    for (std::vector<Named*>* list : {&all, &storages, &streams, &substorages})
        list->reserve(count + 1);
    for (size_t k = 0; k < count; ++k) {
        Named* item = &named_[k];
        all.push_back(item);
        (item->second->storage ? storages : streams).push_back(item);
        if (item->second->storage) substorages.push_back(item);
    }
    auto pickFrom = [&](std::vector<Named*>& list) -> Named& {
        return *list[chooser.Pick(static_cast<uint32_t>(list.size()))];
    };

    qxtool::Options& options = options_;
    StartFromDefaults(options);
    options.choice.viaStream = chooser.Pick(2) == 1;
    options.choice.bytes = setup_.memory;
    options.file.assign(setup_.file);
    if (source_.empty()) source_ = setup_.scratch + "/source";
    const std::string& source = source_;
    Outcome outcome;
    bool mustFail = false;
    StepText step;
    auto run = [&](auto command) {
        // Only a step that must fail is held to the bytes it started from;
        // a change is held to the model.
        const bool kept = mustFail || readOnly_;
        if (kept && setup_.memory)
            setup_.memory->Mark();
        else if (kept)
            before_ = Image();
        Run(command, options, &outcome);
        if (kept && setup_.memory) {
            outcome.unchanged = setup_.memory->AsMarked();
            setup_.memory->Unmark();
        }
    };
    auto put = [&](const Path& path, const std::vector<uint8_t>& content) {
        // Over memory the source is handed over as it stands; on disk put
        // reads it from a file, as qx does.
        if (setup_.memory)
            options.source = &content;
        else
            qxtest::WriteWholeFile(source, content);
        options.inner = Shown(path);
        options.other = source;
        run(qxtool::CommandPut);
        options.source = nullptr;
        step = StepText{"put", false, static_cast<int64_t>(content.size())};
    };
    uint32_t kind = chooser.Pick(16);
    if (kind == 12 && held(fault::FAILING_PUT)) kind = 0;
    if (kind == 7 && held(fault::CASE_RENAME)) kind = 6;
    if (kind == 13 && standard_ && held(fault::LONG_NAMES)) kind = 0;
    if ((kind == 3 || kind == 1) && streams.empty()) kind = 0;
    if ((kind >= 4 && kind <= 7) && all.empty()) kind = 2;
    if ((kind == 10 || kind == 14) && substorages.empty()) kind = 2;

    switch (kind) {
    case 0:
    case 15: {  // a new stream
        auto& [parentPath, parent] = pickFrom(storages);
        Path path = parentPath;
        path.push_back(FreshName(chooser, *parent));
        std::vector<uint8_t> content = Content(chooser, Size(chooser, largeOnly));
        put(path, content);
        if (!outcome.failed) {
            Element element;
            element.name = path.back();
            element.bytes = std::move(content);
            parent->children.push_back(std::move(element));
        }
        break;
    }
    case 1: {  // replaced, mostly across the cutoff
        auto& [path, stream] = pickFrom(streams);
        uint32_t size = Size(chooser, largeOnly);
        if (chooser.Pick(3) != 0 &&
            (size < MINI_STREAM_CUTOFF) == (stream->bytes.size() < MINI_STREAM_CUTOFF))
            size = stream->bytes.size() < MINI_STREAM_CUTOFF || largeOnly
                       ? size + MINI_STREAM_CUTOFF
                       : size % MINI_STREAM_CUTOFF;
        std::vector<uint8_t> content = Content(chooser, size);
        put(path, content);
        if (!outcome.failed) stream->bytes = std::move(content);
        break;
    }
    case 2: {  // a new storage
        auto& [parentPath, parent] = pickFrom(storages);
        Path path = parentPath;
        path.push_back(FreshName(chooser, *parent));
        options.inner = Shown(path);
        run(qxtool::CommandMkdir);
        step = StepText{"mkdir"};
        if (!outcome.failed) {
            Element element;
            element.name = path.back();
            element.storage = true;
            parent->children.push_back(std::move(element));
        }
        break;
    }
    case 3:
    case 4: {  // a stream, an empty storage, or a whole tree removed
        auto& [path, element] = kind == 3 ? pickFrom(streams) : pickFrom(all);
        options.inner = Shown(path);
        options.recursive = element->storage && !element->children.empty();
        run(qxtool::CommandRm);
        step = StepText{options.recursive ? "rm -r" : "rm"};
        if (!outcome.failed) Remove(root_, path);
        break;
    }
    case 5:
    case 6:
    case 7: {  // moved to another storage, renamed in place, or only its case changed
        auto [from, element] = pickFrom(all);
        Path to;
        if (kind == 5) {
            // A storage cannot move below itself.
            std::vector<Named*> targets;
            for (Named* candidate : storages)
                if (!(candidate->first.size() >= from.size() &&
                      std::equal(from.begin(), from.end(), candidate->first.begin(), SameName)))
                    targets.push_back(candidate);
            auto& [targetPath, target] = pickFrom(targets);
            to = targetPath;
            to.push_back(Child(*target, from.back()) ? FreshName(chooser, *target) : from.back());
        } else {
            to = Path(from.begin(), from.end() - 1);
            Element* parent = Find(root_, to);
            to.push_back(kind == 6 ? FreshName(chooser, *parent) : SwapCase(from.back()));
            if (kind == 7 && to.back() == from.back()) to.back() += u"q";  // no letters to swap
        }
        options.inner = Shown(from);
        options.other = Shown(to);
        // A move names the element anew, and a standard file refuses a
        // new name it cannot hold, even one the element had (another
        // writer's '!'), while its content may still be replaced.
        mustFail = standard_ && !qxtool::StandardNameFault(to.back()).empty();
        run(qxtool::CommandMv);
        step =
            StepText{"mv", true, -1, mustFail ? " (a name a standard file cannot take anew)" : ""};
        if (!outcome.failed && !mustFail) {
            Element moved = Remove(root_, from);
            moved.name = to.back();
            Find(root_, Path(to.begin(), to.end() - 1))->children.push_back(std::move(moved));
        }
        break;
    }
    case 8: {  // must fail: a name that exists, typed in another case perhaps
        mustFail = true;
        if (all.empty()) {
            options.inner = "";
            run(qxtool::CommandMkdir);
            step = StepText{"mkdir", false, -1, " (the root)", false};
            break;
        }
        auto [path, element] = pickFrom(all);
        if (chooser.Pick(2)) path.back() = SwapCase(path.back());
        auto [other, unused] = pickFrom(all);
        (void)unused;
        if (chooser.Pick(2) || SamePath(other, path) || element->storage) {
            options.inner = Shown(path);
            run(qxtool::CommandMkdir);
            step = StepText{"mkdir", false, -1, " (exists)"};
        } else {
            options.inner = Shown(other);
            options.other = Shown(path);
            run(qxtool::CommandMv);
            step = StepText{"mv", true, -1, " (onto an existing element)"};
        }
        break;
    }
    case 9: {  // must fail: a parent that does not exist
        mustFail = true;
        auto& [parentPath, parent] = pickFrom(storages);
        Path path = parentPath;
        path.push_back(FreshName(chooser, *parent));
        path.push_back(Name(chooser));
        if (chooser.Pick(2)) {
            put(path, Content(chooser, Size(chooser, false)));
            step.note = " (no parent)";
        } else {
            options.inner = Shown(path);
            run(qxtool::CommandMkdir);
            step = StepText{"mkdir", false, -1, " (no parent)"};
        }
        break;
    }
    case 10: {  // must fail: a storage with children, without -r; or moved below itself
        mustFail = true;
        auto& [path, storage] = pickFrom(substorages);
        if (!storage->children.empty() && chooser.Pick(2)) {
            options.inner = Shown(path);
            run(qxtool::CommandRm);
            step = StepText{"rm", false, -1, " (not empty, no -r)"};
        } else {
            Path below = path;
            below.push_back(Name(chooser));
            options.inner = Shown(path);
            options.other = Shown(below);
            run(qxtool::CommandMv);
            step = StepText{"mv", true, -1, " (into itself)"};
        }
        break;
    }
    case 11: {  // must fail: the element to move or remove does not exist
        mustFail = true;
        auto& [parentPath, parent] = pickFrom(storages);
        Path path = parentPath;
        path.push_back(FreshName(chooser, *parent));
        options.inner = Shown(path);
        if (chooser.Pick(2)) {
            options.other = Shown(Path{FreshName(chooser, root_)});
            run(qxtool::CommandMv);
            step = StepText{"mv", true, -1, " (missing)"};
        } else {
            run(qxtool::CommandRm);
            step = StepText{"rm", false, -1, " (missing)"};
        }
        break;
    }
    case 12: {  // must fail: a source that fails while read, new or replacing
        mustFail = true;
        Path path;
        if (!streams.empty() && chooser.Pick(2)) {
            path = pickFrom(streams).first;
        } else {
            auto& [parentPath, parent] = pickFrom(storages);
            path = parentPath;
            path.push_back(FreshName(chooser, *parent));
        }
        if (folder_.empty()) {
            folder_ = setup_.scratch + "/folder";
            std::filesystem::create_directories(std::filesystem::u8path(folder_));
        }
        options.inner = Shown(path);
        options.other = folder_;
        run(qxtool::CommandPut);
        step = StepText{"put", false, -1, " (a folder as the source)"};
        break;
    }
    case 13: {  // a name only this library's own files hold
        auto& [parentPath, parent] = pickFrom(storages);
        Path path = parentPath;
        path.push_back(OverlongName(chooser));
        if (!standard_) {
            // Our own files take long names, but only the separators are
            // refused in them, as in the file systems.
            while (path.back().size() < 32 || Child(*parent, path.back()))
                path.back() = std::u16string(32 + chooser.Pick(200), u'L');
        }
        mustFail = standard_;
        std::vector<uint8_t> content = Content(chooser, Size(chooser, largeOnly));
        put(path, content);
        if (standard_) step.note = " (a name a standard file cannot hold)";
        if (!mustFail && !outcome.failed) {
            Element element;
            element.name = path.back();
            element.bytes = std::move(content);
            parent->children.push_back(std::move(element));
        }
        break;
    }
    case 14: {  // must fail: a stream's content put onto a storage
        mustFail = true;
        auto& [path, storage] = pickFrom(substorages);
        (void)storage;
        put(path, Content(chooser, 10));
        step.note = " (onto a storage)";
        break;
    }
    }
    step.onlyRead = readOnly_ && !mustFail;
    return Check(step, mustFail || readOnly_, options.choice.viaStream, outcome, problem);
}

}  // namespace qxdifftest
