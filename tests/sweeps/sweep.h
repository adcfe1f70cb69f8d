// The sweep driver: a scenario is one public operation on a prepared state.
// It is run once with nothing failing, to count the injection points it
// passes (allocations, byte-array calls, system calls) and to see the state
// it leaves; then once for each point N with the Nth failing, in two modes
// (only the Nth; the Nth and every later one). After each run the operation
// has failed cleanly or succeeded, nothing stays allocated, and the state is
// the one before the operation or the one after it, never anything else.
//
// CI runs a fixed sample of N where a range is long (QX_SWEEP_FULL=1, as
// scripts/sweep sets it, runs every N). The counts of the whole program are
// printed at its end.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qx/base.h"

namespace qxtest {

// What an operation leaves behind, as its reader sees it: a path of each
// element, mapped to its bytes (a storage or directory maps to "<dir>").
using StateSnapshot = std::map<std::u16string, std::string>;

std::string Describe(const StateSnapshot& state);

// One way of making the Nth point of a run fail.
class Injection {
public:
    virtual ~Injection() = default;
    virtual std::string Name() const = 0;
    // Starts counting from zero; nth 0 fails nothing.
    virtual void Arm(uint64_t nth, bool persist) = 0;
    // Points passed since Arm.
    virtual uint64_t Passed() const = 0;
    // The failure was handed out at least once.
    virtual bool Delivered() const = 0;
    virtual void Disarm() = 0;
};

// The world a scenario works on: it prepares the state, takes snapshots,
// and releases everything it opened.
class SweepWorld {
public:
    virtual ~SweepWorld() = default;
    // The state before the operation, with whatever objects it holds open.
    virtual void Prepare() = 0;
    // Releases what is still open and reads the state back; false (with a
    // test failure added) when the state is unreadable or unsound.
    virtual bool Settle(bool faultDelivered, StateSnapshot* state) = 0;
    // The state as it stands at the moment the operation starts.
    virtual StateSnapshot Current() = 0;
    // The object of the last run said it was damaged: an undo failed and it
    // refused every change from then on.
    virtual bool ReportedDamage() const { return false; }
};

struct SweepScenario {
    const char* name;
    // S_OK when the whole operation succeeded.
    std::function<qx::HRESULT()> operation;
    // The operation leaves the state as it was even when it succeeds
    // (reads, finds, an open).
    bool readsOnly = false;
    // Steps after the world's Prepare that are not part of the operation
    // (opening the handles it works on); run with nothing failing.
    std::function<void()> prepare = nullptr;
    // A failure may leave bytes that are no file at all (a create that fails
    // halfway through its first writes): NO_FILE, which opening refuses.
    bool mayLeaveNoFile = false;
    // Another state a failed run may leave, as the operation documents it
    // (a write that fails halfway leaves a prefix of its bytes in place);
    // `persist` tells a fault that lasts from the first failing point on.
    std::function<bool(const StateSnapshot& before, const StateSnapshot& state, bool persist)>
        partial = nullptr;
    // A scratch file the operation makes and removes again (a temporary
    // stream's backing file). Once a fault hit, it may stay behind, even
    // when the operation succeeds: its removal is best effort.
    std::u16string scratch = u"";
};

using PartialState = std::function<bool(const StateSnapshot&, const StateSnapshot&, bool)>;

// The `partial` of a write of `data` at `position` of the stream at `path`:
// the stream holds the first k bytes of the data over its old content, for
// some k, and ends at its old end or where those k bytes end, whichever is
// later (a gap before the position reads as zeros). When the fault lasts,
// the cut back to that end may fail too: then the stream keeps the size the
// write gave it, and its bytes past the k read as its units hold them. Every
// other element is as it was.
PartialState PrefixOfWrite(std::u16string path, uint32_t position, std::string data);

// The `partial` of a move to `target` when the fault lasts: the contents
// stay at the source, and the new name may stay behind, empty, because
// taking it out again needs what the fault denies.
PartialState EmptyElementLeftAt(std::u16string target, bool storage);

// The state of bytes the verifier rejects and opening refuses.
extern const StateSnapshot NO_FILE;

// Every point N of `injection` for every scenario, on `world`, in both modes.
void Sweep(SweepWorld& world, Injection& injection, const std::vector<SweepScenario>& scenarios);

// The N to try of a range of `points`: all of them, or a deterministic
// sample of at most about 64 when the range is long and QX_SWEEP_FULL is unset.
std::vector<uint64_t> SampleOf(uint64_t points);

// The file the compound sweeps start from (two storages, streams on both
// sides of the cutoff, a long name), and its content read back after the
// verifier passed it (NO_FILE when it neither verifies nor opens).
std::vector<uint8_t> PreparedCompoundImage();
bool ReadCompoundImage(const std::vector<uint8_t>& image, bool leftoversAllowed,
                       StateSnapshot* state);

// The POSIX heap's countdown over every heap of the library.
#if !defined(_WIN32)
class AllocationInjection final : public Injection {
public:
    std::string Name() const override { return "allocation"; }
    void Arm(uint64_t nth, bool persist) override;
    uint64_t Passed() const override;
    bool Delivered() const override;
    void Disarm() override;

private:
    uint64_t start_ = 0;
};

// One entry of the POSIX layer's system-call table failing (errno EIO), or,
// for pread and pwrite, moving half of what it was asked. A failing close
// still closes, as Linux's does.
class SyscallInjection final : public Injection {
public:
    SyscallInjection(int slot, bool shortens) : slot_(slot), shortens_(shortens) {}
    static int SlotCount();
    static const char* SlotName(int slot);
    static bool CanShorten(int slot);
    // Puts the counting hooks in the table (and RestoreSyscalls takes them out).
    static void Install();

    std::string Name() const override;
    void Arm(uint64_t nth, bool persist) override;
    uint64_t Passed() const override;
    bool Delivered() const override;
    void Disarm() override;

private:
    int slot_;
    bool shortens_;
};

// `Sweep` for every slot of the system-call table, failing and (where the
// call moves bytes) short, with the counting hooks in for the duration.
void SweepEverySystemCall(SweepWorld& world, const std::vector<SweepScenario>& scenarios);
#endif

}  // namespace qxtest
