// An open stream's unit numbers in chain order, held as runs of adjacent
// numbers. Entry k is the unit holding bytes k * u to (k + 1) * u - 1 of the
// stream. A stream laid out contiguously (as a file grown at its end lays
// it) costs one run whatever its size; a fragmented chain costs at worst one
// run per unit. A position finds its run by a binary search over the runs'
// ends, so random access stays logarithmic in the runs, not linear.
//
// Invariants:
//  1. Runs' ends rise strictly; the last run's end is Size().
//  2. No run continues the one before it: adjacent units always share a
//     run, so the runs are as few as the chain allows.
#pragma once

#include "framework/paged_array.h"

namespace qx {

struct UnitRun {
    uint32_t first;  // number of the run's first unit
    uint32_t end;    // one past the stream index of the run's last unit
};

class SectorList {
public:
    SectorList() = default;
    SectorList(const SectorList&) = delete;
    SectorList& operator=(const SectorList&) = delete;

    // Units listed. A 32-bit stream size bounds it below 2^32 even for the
    // smallest unit.
    uint32_t Size() const { return units_; }
    size_t RunCount() const { return runCount_; }
    const UnitRun& Run(size_t run) const {
        return run < INLINE_RUNS ? firstRuns_[run] : runs_[run - INLINE_RUNS];
    }
    // Stream index of the run's first unit.
    uint32_t RunStart(size_t run) const { return run == 0 ? 0 : Run(run - 1).end; }
    // The run holding entry k, k below Size().
    size_t RunOf(uint32_t k) const;
    // The unit number of entry k, k below Size().
    uint32_t operator[](uint32_t k) const;

    // Appends `unit` as entry Size(), in the last run when it continues it.
    [[nodiscard]] bool Append(uint32_t unit) { return AppendRun(unit, 1); }
    // Appends the `count` units from `first` on; Size() + count stays below
    // 2^32.
    [[nodiscard]] bool AppendRun(uint32_t first, uint32_t count);
    // Keeps the first `count` entries; needs no memory.
    void Truncate(uint32_t count);

    // The invariants above; nothing without QX_CHECK_INVARIANTS.
    void CheckInvariants() const;

private:
    UnitRun& RunAt(size_t run) {
        return run < INLINE_RUNS ? firstRuns_[run] : runs_[run - INLINE_RUNS];
    }

    // The first runs live in the list itself: a stream in a few runs, as
    // most are, is opened without a page of its own.
    static constexpr size_t INLINE_RUNS = 4;
    UnitRun firstRuns_[INLINE_RUNS] = {};
    // The runs after them; 512 runs of 8 bytes: a 4 KiB page, as one sector
    // of a table.
    PagedArray<UnitRun, 512> runs_;
    size_t runCount_ = 0;
    uint32_t units_ = 0;
};

}  // namespace qx
