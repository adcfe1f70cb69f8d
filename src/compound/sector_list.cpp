#include "compound/sector_list.h"

#include "platform/invariant.h"

namespace qx {

size_t SectorList::RunOf(uint32_t k) const {
    // The first run whose end lies past k.
    if (runCount_ == 0) return 0;
    size_t low = 0;
    size_t high = runCount_ - 1;
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (Run(middle).end > k)
            high = middle;
        else
            low = middle + 1;
    }
    return low;
}

uint32_t SectorList::operator[](uint32_t k) const {
    const size_t run = RunOf(k);
    return Run(run).first + (k - RunStart(run));
}

bool SectorList::AppendRun(uint32_t first, uint32_t count) {
    if (count == 0) return true;
    if (runCount_ > 0) {
        UnitRun& last = RunAt(runCount_ - 1);
        // In 64 bits: a run reaching the top of the numbers must not wrap
        // round to continue at unit 0.
        const uint64_t next = uint64_t{last.first} + (last.end - RunStart(runCount_ - 1));
        if (next == first) {
            last.end += count;
            units_ += count;
            return true;
        }
    }
    const UnitRun run{first, units_ + count};
    if (runCount_ < INLINE_RUNS)
        firstRuns_[runCount_] = run;
    else if (!runs_.Append(run))
        return false;
    ++runCount_;
    units_ += count;
    return true;
}

void SectorList::Truncate(uint32_t count) {
    if (count >= units_) return;
    const size_t kept = count == 0 ? 0 : RunOf(count - 1) + 1;
    if (kept > 0) RunAt(kept - 1).end = count;
    runCount_ = kept;
    runs_.Truncate(kept > INLINE_RUNS ? kept - INLINE_RUNS : 0);
    units_ = count;
}

// Appending and truncating change only the last run, so the last two are
// what a change can break; checking them keeps the check bounded on a
// fragmented stream of millions of runs.
void SectorList::CheckInvariants() const {
#if defined(QX_CHECK_INVARIANTS)
    const size_t runs = runCount_;
    QX_INVARIANT((runs == 0) == (units_ == 0));
    QX_INVARIANT(runs_.Size() == (runs > INLINE_RUNS ? runs - INLINE_RUNS : 0));
    if (runs == 0) return;
    const size_t last = runs - 1;
    // 1
    QX_INVARIANT(Run(last).end == units_);
    QX_INVARIANT(Run(last).end > RunStart(last));
    if (last == 0) return;
    QX_INVARIANT(Run(last - 1).end > RunStart(last - 1));
    // 2
    QX_INVARIANT(uint64_t{Run(last - 1).first} + (RunStart(last) - RunStart(last - 1)) !=
                 Run(last).first);
#endif
}

}  // namespace qx
