#include "compound/sector_list.h"

#include "platform/invariant.h"

namespace qx {

size_t SectorList::RunOf(uint32_t k) const {
    // The first run whose end lies past k.
    if (runs_.Size() == 0) return 0;
    size_t low = 0;
    size_t high = runs_.Size() - 1;
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (runs_[middle].end > k)
            high = middle;
        else
            low = middle + 1;
    }
    return low;
}

uint32_t SectorList::operator[](uint32_t k) const {
    const size_t run = RunOf(k);
    return runs_[run].first + (k - RunStart(run));
}

bool SectorList::AppendRun(uint32_t first, uint32_t count) {
    if (count == 0) return true;
    if (runs_.Size() > 0) {
        UnitRun& last = runs_[runs_.Size() - 1];
        // In 64 bits: a run reaching the top of the numbers must not wrap
        // round to continue at unit 0.
        const uint64_t next = uint64_t{last.first} + (last.end - RunStart(runs_.Size() - 1));
        if (next == first) {
            last.end += count;
            units_ += count;
            return true;
        }
    }
    if (!runs_.Append(UnitRun{first, units_ + count})) return false;
    units_ += count;
    return true;
}

void SectorList::Truncate(uint32_t count) {
    if (count >= units_) return;
    if (count == 0) {
        runs_.Truncate(0);
    } else {
        const size_t run = RunOf(count - 1);
        runs_[run].end = count;
        runs_.Truncate(run + 1);
    }
    units_ = count;
}

// Appending and truncating change only the last run, so the last two are
// what a change can break; checking them keeps the check bounded on a
// fragmented stream of millions of runs.
void SectorList::CheckInvariants() const {
#if defined(QX_CHECK_INVARIANTS)
    const size_t runs = runs_.Size();
    QX_INVARIANT((runs == 0) == (units_ == 0));
    if (runs == 0) return;
    const size_t last = runs - 1;
    // 1
    QX_INVARIANT(runs_[last].end == units_);
    QX_INVARIANT(runs_[last].end > RunStart(last));
    if (last == 0) return;
    QX_INVARIANT(runs_[last - 1].end > RunStart(last - 1));
    // 2
    QX_INVARIANT(uint64_t{runs_[last - 1].first} + (RunStart(last) - RunStart(last - 1)) !=
                 runs_[last].first);
#endif
}

}  // namespace qx
