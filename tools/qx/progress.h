// Progress of long work on standard error, shown only when standard error is
// a terminal (so that scripts and tests see nothing), at most a few times a
// second, and cleared when the work ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qxtool {

class Progress {
public:
    // total 0: unknown, only the amount done is shown.
    Progress(std::string verb, uint64_t total);
    ~Progress();
    void Add(uint64_t bytes);

private:
    void Show();

    std::string verb_;
    uint64_t total_;
    uint64_t done_ = 0;
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point next_;
};

}  // namespace qxtool
