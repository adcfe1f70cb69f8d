/*
 * Runs each scenario once to warm up, once to count its fault points, then again with a fault at
 * the chosen points, and judges every faulted run by the state it leaves. A success must leave the
 * state of the clean run; a failure may leave that state, the one before, or an exception the
 * scenario or world allows. Each run goes in a fixed order: prepare the world, arm, operate, read
 * the injection's results, disarm, settle, compare. Faults come either from the heap's own failure
 * switch or from hooks put into the system call table, whose counters live in one static array. A
 * process-wide tally adds up all sweeps and is printed when the test program ends.
 */
#include "sweep.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "support/heap_counts.h"
#if !defined(_WIN32)
#include <errno.h>

#include <type_traits>

#include "platform/posix/heap_testing.h"
#include "platform/posix/syscalls.h"
#endif

namespace qxtest {

namespace {

// What every sweep of the program added up to, printed at its end.
struct Tally {
    uint64_t scenarios = 0;
    uint64_t points = 0;  // injection points of the counting runs
    uint64_t runs = 0;    // faulted runs made
    uint64_t succeeded = 0;
    // Counts every faulted run that returned a failure, before its state is judged, so the
    // counters below are shares of it.
    uint64_t failedCleanly = 0;
    uint64_t leftBefore = 0;   // failed runs whose state is the one before
    uint64_t leftAfter = 0;    // failed runs whose state is the one after
    uint64_t leftPartial = 0;  // failed runs that left a documented partial state
    uint64_t damaged = 0;      // failed runs whose object gave up on the file
    uint64_t scratchLeft = 0;  // runs that left a scratch file behind
};
Tally tally;

// As a global environment its TearDown runs once, after the last test, when the totals are
// complete.
class TallyPrinter : public ::testing::Environment {
public:
    void TearDown() override {
        // uint64_t may be unsigned long, which does not match %llu, hence the cast.
        auto n = [](uint64_t value) { return static_cast<unsigned long long>(value); };
        printf(
            "[ sweeps  ] %llu scenario sweeps, %llu injection points, %llu faulted runs: "
            "%llu succeeded, %llu failed cleanly (%llu left the state before, %llu the state "
            "after, %llu a documented part; %llu gave the file up; %llu left a scratch file)\n",
            n(tally.scenarios), n(tally.points), n(tally.runs), n(tally.succeeded),
            n(tally.failedCleanly), n(tally.leftBefore), n(tally.leftAfter), n(tally.leftPartial),
            n(tally.damaged), n(tally.scratchLeft));
    }
};
// Initialising this variable registers the environment before main runs the tests; googletest then
// owns the object and deletes it.
const ::testing::Environment* const printer = ::testing::AddGlobalTestEnvironment(new TallyPrinter);

// Unset, empty or anything starting with 0 means sampling; any other value makes SampleOf return
// every point.
bool FullRange() {
    const char* full = getenv("QX_SWEEP_FULL");
    return full && *full && *full != '0';
}

// Sweep compares this count with its baseline; where it is a constant 0 the leak checks pass
// without testing anything.
size_t Blocks() {
#if defined(_WIN32)
    return 0;  // the Windows heap keeps no count
#else
    return LiveHeapBlocks();
#endif
}

}  // namespace

const StateSnapshot NO_FILE = {{u"<no file>", ""}};

namespace {
// The elements whose content differs between the two states.
std::string Difference(const StateSnapshot& state, const StateSnapshot& expected) {
    StateSnapshot differing;
    // Elements that are extra or changed are shown with the content of `state`; the loop after
    // this adds those only `expected` has.
    for (const auto& entry : state) {
        const auto found = expected.find(entry.first);
        if (found == expected.end() || found->second != entry.second) differing.insert(entry);
    }
    for (const auto& entry : expected)
        if (!state.count(entry.first)) differing[entry.first + u" (missing)"] = "";
    return Describe(differing);
}
}  // namespace

// Gives sizes, not contents, and turns non-ASCII units into '?', so two different states can read
// alike. Use it for messages, not to decide equality.
std::string Describe(const StateSnapshot& state) {
    std::string text;
    for (const auto& [path, bytes] : state) {
        for (char16_t c : path) text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        text += " (" + std::to_string(bytes.size()) + " bytes); ";
    }
    return text.empty() ? "nothing" : text;
}

namespace {
// Every element of `state` but `except` is as in `before`, and no other is there.
bool SameBut(const StateSnapshot& before, const StateSnapshot& state,
             const std::u16string& except) {
    // `except` is skipped on both sides, so whether it exists at all is left to the caller to
    // check.
    for (const auto& [name, bytes] : state) {
        if (name == except) continue;
        const auto found = before.find(name);
        if (found == before.end() || found->second != bytes) return false;
    }
    for (const auto& entry : before)
        if (entry.first != except && !state.count(entry.first)) return false;
    return true;
}
}  // namespace

// Accepts a write of `data` at `position` that stopped part of the way: the bytes before it
// intact, a prefix of the data in place, the old bytes after that. With old "abcdef", position 4
// and data "WXYZ", "abcdWf" and "abcdWXY" pass, while "abXdWf" does not.
PartialState PrefixOfWrite(std::u16string path, uint32_t position, std::string data) {
    return [path, position, data](const StateSnapshot& before, const StateSnapshot& state,
                                  bool persist) {
        if (!SameBut(before, state, path) || !before.count(path) || !state.count(path))
            return false;
        const std::string& old = before.at(path);
        const std::string& now = state.at(path);
        // The length after a complete write: 10 old bytes and 6 written at 8 give 14, while 6
        // written at 2 leave it at 10.
        const size_t grown = std::max<size_t>(old.size(), position + data.size());
        if (now.size() < old.size() || now.size() > grown) return false;
        // A position past the old end leaves only the old bytes to compare here; the gap up to the
        // position is checked next and must be zeros.
        const size_t head = std::min<size_t>(old.size(), position);
        if (now.compare(0, head, old, 0, head) != 0) return false;
        for (size_t at = old.size(); at < position && at < now.size(); ++at)
            if (now[at] != '\0') return false;
        // The longest prefix of the data in place; past it the old bytes,
        // and the stream may not reach beyond the old end there.
        size_t k = 0;
        while (k < data.size() && position + k < now.size() && now[position + k] == data[k]) ++k;
        if (persist && now.size() == grown) return true;  // the cut back failed as well
        // Growth is allowed only as far as data landed: with 6 old bytes, position 4 and k = 3, a
        // length of 7 passes and 8 does not.
        if (now.size() > old.size() && now.size() > position + k) return false;
        for (size_t at = position + k; at < now.size(); ++at)
            if (at >= old.size() || now[at] != old[at]) return false;
        return true;
    };
}

// Accepts one new, empty element at `target`, and only under persisting faults, where removing it
// again can fail too. With a single fault the same leftover is an error.
PartialState EmptyElementLeftAt(std::u16string target, bool storage) {
    return
        [target, storage](const StateSnapshot& before, const StateSnapshot& state, bool persist) {
            const auto found = state.find(target);
            return persist && !before.count(target) && found != state.end() &&
                   found->second == (storage ? "<dir>" : "") && SameBut(before, state, target);
        };
}

std::vector<uint64_t> SampleOf(uint64_t points) {
    // The first points cover the set-up of an operation, the last its
    // commit; a stride through the middle the rest.
    constexpr uint64_t EDGE = 24, MIDDLE = 40;
    std::vector<uint64_t> sample;
    // Up to 88 points are all taken, since sampling would save nothing.
    if (points <= 2 * EDGE + MIDDLE || FullRange()) {
        for (uint64_t n = 1; n <= points; ++n) sample.push_back(n);
        return sample;
    }
    for (uint64_t n = 1; n <= EDGE; ++n) sample.push_back(n);
    const uint64_t span = points - 2 * EDGE;
    // Points count from 1. With 200 points the span is 152, so the middle runs 25, 28, 32 and so
    // on to 173, and the last edge starts at 177. The span is above 40 here, so no point comes up
    // twice.
    for (uint64_t k = 0; k < MIDDLE; ++k) sample.push_back(EDGE + 1 + span * k / MIDDLE);
    for (uint64_t n = points - EDGE + 1; n <= points; ++n) sample.push_back(n);
    return sample;
}

// A fatal assertion returns from this function, so the first bad run ends the sweep for the
// remaining points and scenarios of this injection.
void Sweep(SweepWorld& world, Injection& injection, const std::vector<SweepScenario>& scenarios) {
    for (const SweepScenario& scenario : scenarios) {
        SCOPED_TRACE(std::string(scenario.name) + ", " + injection.Name() + " faults");
        // A first run grows what the library keeps for good (tables of open
        // files), so the baseline holds only what an operation may not.
        world.Prepare();
        if (scenario.prepare) scenario.prepare();
        scenario.operation();
        StateSnapshot ignored;
        ASSERT_TRUE(world.Settle(false, &ignored));
        // The counting run: the points passed and the state after.
        const size_t baseline = Blocks();
        world.Prepare();
        if (scenario.prepare) scenario.prepare();
        // Taken after the scenario's own preparation, so whatever that changed in the state
        // belongs to "before".
        const StateSnapshot before = world.Current();
        // Point 0 fails nothing but still counts, which gives the number of points to sweep.
        injection.Arm(0, false);
        const qx::HRESULT clean = scenario.operation();
        // Read before Settle, whose own allocations and system calls would otherwise be counted as
        // points of the operation.
        const uint64_t points = injection.Passed();
        injection.Disarm();
        ASSERT_EQ(clean, qx::S_OK) << "the operation fails with nothing failing";
        StateSnapshot after;
        ASSERT_TRUE(world.Settle(false, &after));
        ASSERT_EQ(Blocks(), baseline) << "the operation leaks with nothing failing";
        if (scenario.readsOnly) {
            ASSERT_EQ(Describe(after), Describe(before));
            // The comparison above gives a readable message but sees only names and sizes; this
            // one catches changed bytes of equal length.
            ASSERT_TRUE(after == before) << "a reading operation changed the state";
        }
        tally.scenarios++;
        tally.points += points;

        for (const bool persist : {false, true}) {
            for (const uint64_t nth : SampleOf(points)) {
                const char* mode = persist ? "and every later one" : "only";
                SCOPED_TRACE(::testing::Message()
                             << "point " << nth << " of " << points << ", " << mode);
                world.Prepare();
                if (scenario.prepare) scenario.prepare();
                // Armed only after both preparations, so that a fault can hit nothing but the
                // operation.
                injection.Arm(nth, persist);
                const qx::HRESULT hr = scenario.operation();
                const bool delivered = injection.Delivered();
                // Settling and reading the state must run without faults, or their failures would
                // be blamed on the operation.
                injection.Disarm();
                StateSnapshot state;
                ASSERT_TRUE(world.Settle(delivered, &state));
                // The erase is part of the test: it takes the scratch file out of `state` before
                // the comparisons below. Without a delivered fault it is not reached, and a
                // leftover scratch file stays in the state to be judged.
                if (delivered && !scenario.scratch.empty() && state.erase(scenario.scratch))
                    tally.scratchLeft++;
                ASSERT_EQ(Blocks(), baseline) << "blocks leaked";
                tally.runs++;
                const bool isAfter = state == after, isBefore = state == before;
                const bool isNoFile = scenario.mayLeaveNoFile && state == NO_FILE;
                const bool isPartial = !isBefore && !isAfter && !isNoFile && scenario.partial &&
                                       scenario.partial(before, state, persist);
                // A byte array that refuses or tears every write from some
                // point on defeats the undo of an in-place update of several
                // links: the object says it is damaged and refuses every
                // change after it, and the file holds the writes that landed,
                // which may leave elements unreachable or the file unreadable.
                // Counted and printed, not hidden; no other fault gets here.
                const bool isTorn = persist && world.ReportedDamage();
                // A fault may be absorbed, but then the work must be complete: success with the
                // state before is an error.
                if (qx::Succeeded(hr)) {
                    tally.succeeded++;
                    ASSERT_TRUE(isAfter)
                        << "succeeded, yet the state differs from the one after in: "
                        << Difference(state, after);
                    continue;
                }
                tally.failedCleanly++;
                ASSERT_TRUE(delivered) << "failed without a fault: 0x" << std::hex << hr;
                // The order puts a run in one counter at most. A run that ends with no file has no
                // counter of its own, so the parts may add up to less than the failures.
                if (isBefore)
                    tally.leftBefore++;
                else if (isAfter)
                    tally.leftAfter++;
                else if (isPartial)
                    tally.leftPartial++;
                else if (isTorn)
                    tally.damaged++;
                ASSERT_TRUE(isBefore || isAfter || isNoFile || isPartial || isTorn)
                    << "failed (0x" << std::hex << hr << std::dec
                    << ") and left neither the state before nor the one after; it differs from "
                    << "the one before in: " << Difference(state, before)
                    << "\nand from the one after in: " << Difference(state, after);
            }
        }
    }
}

#if !defined(_WIN32)
void AllocationInjection::Arm(uint64_t nth, bool persist) {
    // The heap's counter is not reset, so the start is remembered: 1000 here and 1012 later make
    // 12 points passed.
    start_ = qx::posix::HeapAllocationsAsked();
    qx::posix::HeapFailAllocation(nth, persist);
}

uint64_t AllocationInjection::Passed() const {
    return qx::posix::HeapAllocationsAsked() - start_;
}

bool AllocationInjection::Delivered() const {
    return qx::posix::HeapFailureDelivered();
}

void AllocationInjection::Disarm() {
    qx::posix::HeapFailAllocation(0);
}
#endif

#if !defined(_WIN32)
namespace {

// The enum, the names and the hooks are all generated from this list, which keeps them in step.
// Each entry must be the name of a SyscallTable member.
#define QX_SYSCALL_SLOTS(X)                                                               \
    X(open)                                                                               \
    X(close)                                                                              \
    X(pread)                                                                              \
    X(pwrite)                                                                             \
    X(stat) X(lstat) X(statx) X(fsync) X(ftruncate) X(mkdir) X(rmdir) X(unlink) X(rename) \
        X(renameNoReplace) X(link) X(chmod) X(utimensat) X(realpath) X(getcwd) X(getenv)  \
            X(opendir) X(readdir) X(closedir) X(lockFile)

enum Slot {
#define QX_SLOT_ENUM(name) SLOT_##name,
    QX_SYSCALL_SLOTS(QX_SLOT_ENUM)
#undef QX_SLOT_ENUM
        SLOT_COUNT
};

const char* const SLOT_NAMES[] = {
#define QX_SLOT_NAME(name) #name,
    QX_SYSCALL_SLOTS(QX_SLOT_NAME)
#undef QX_SLOT_NAME
};

// `calls` goes up even when `nth` is 0, which is what the counting run relies on.
struct SlotState {
    uint64_t calls = 0;
    uint64_t nth = 0;
    bool persist = false;
    bool shortens = false;
    bool delivered = false;
};
// Static because the table holds plain function pointers, which carry no context; a hook finds its
// state by its slot number.
SlotState slots[SLOT_COUNT];

template <int S, class F>
struct Hook;

// The slot number is part of the type, so two calls with the same signature still get separate
// hooks and separate `real` pointers.
template <int S, class R, class... A>
struct Hook<S, R (*)(A...)> {
    static inline R (*real)(A...) = nullptr;

    static R Call(A... args) {
        SlotState& state = slots[S];
        ++state.calls;
        // With nth = 3 only the third call fails, or the third and all later ones if the fault
        // persists.
        const bool hit = state.nth != 0 &&
                         (state.calls == state.nth || (state.persist && state.calls > state.nth));
        if (!hit) return real(args...);
        state.delivered = true;
        if constexpr (S == SLOT_pread || S == SLOT_pwrite) {
            if (state.shortens) return Half(args...);
        }
        // The descriptor or directory is really closed and only the result is a failure; otherwise
        // every such fault would leak one.
        if constexpr (S == SLOT_close || S == SLOT_closedir) real(args...);
        // Set after the real call, which could overwrite errno.
        errno = EIO;
        if constexpr (std::is_pointer_v<R>)
            return nullptr;
        else
            return static_cast<R>(-1);
    }

    template <class Fd, class Buffer, class Count, class Offset>
    static R Half(Fd fd, Buffer buffer, Count count, Offset offset) {
        // 9 bytes become 4, while 1 stays 1: a count of 0 would make a read look like the end of
        // the file.
        return real(fd, buffer, count > 1 ? count / 2 : count, offset);
    }
    template <class... Other>
    static R Half(Other... args) {
        return real(args...);
    }
};

}  // namespace

int SyscallInjection::SlotCount() {
    return SLOT_COUNT;
}

const char* SyscallInjection::SlotName(int slot) {
    return SLOT_NAMES[slot];
}

bool SyscallInjection::CanShorten(int slot) {
    return slot == SLOT_pread || slot == SLOT_pwrite;
}

void SyscallInjection::Install() {
    // Restoring comes first, because a hook still in the table would be saved as its own `real`
    // and call itself without end.
    qx::posix::RestoreSyscalls();
    qx::posix::SyscallTable& table = qx::posix::Syscalls();
// The original pointer must be saved before the entry is overwritten, as the hook passes calls on
// through it.
#define QX_SLOT_HOOK(name)                                                         \
    Hook<SLOT_##name, decltype(qx::posix::SyscallTable::name)>::real = table.name; \
    table.name = &Hook<SLOT_##name, decltype(qx::posix::SyscallTable::name)>::Call;
    QX_SYSCALL_SLOTS(QX_SLOT_HOOK)
#undef QX_SLOT_HOOK
}

std::string SyscallInjection::Name() const {
    return std::string(shortens_ ? "short " : "failing ") + SLOT_NAMES[slot_];
}

void SyscallInjection::Arm(uint64_t nth, bool persist) {
    // Replaces the whole state, so the call count and the delivered flag of the previous run are
    // cleared too.
    slots[slot_] = SlotState{0, nth, persist, shortens_, false};
}

uint64_t SyscallInjection::Passed() const {
    return slots[slot_].calls;
}

bool SyscallInjection::Delivered() const {
    return slots[slot_].delivered;
}

void SyscallInjection::Disarm() {
    // Only the trigger is cleared. Delivered stays readable until the next Arm, but calls go on
    // being counted, so Passed must be read before other work is done.
    slots[slot_].nth = 0;
}

// Sweeps all scenarios once per slot with failing calls, and again with shortened transfers for
// pread and pwrite. An assertion that ends one Sweep does not stop the next, and the table is
// still restored at the end.
void SweepEverySystemCall(SweepWorld& world, const std::vector<SweepScenario>& scenarios) {
    SyscallInjection::Install();
    for (int slot = 0; slot < SyscallInjection::SlotCount(); ++slot) {
        for (const bool shortens : {false, true}) {
            if (shortens && !SyscallInjection::CanShorten(slot)) continue;
            SyscallInjection faults(slot, shortens);
            Sweep(world, faults, scenarios);
        }
    }
    qx::posix::RestoreSyscalls();
}
#endif

}  // namespace qxtest
