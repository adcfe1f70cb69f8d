/*
 * Counts the bytes of a long job and repaints one status line on standard error while it runs.
 * Callers report each step through Add, which keeps the sum even when nothing is displayed and
 * repaints only once the interval has passed. The destructor erases the line if one was painted.
 */
#include "tools/qx/progress.h"

#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#define QX_ISATTY _isatty
#define QX_STDERR_FD 2
#else
#include <unistd.h>
#define QX_ISATTY isatty
#define QX_STDERR_FD STDERR_FILENO
#endif

namespace qxtool {

namespace {

constexpr auto INTERVAL = std::chrono::milliseconds(200);

double MiB(uint64_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

}  // namespace

// With next_ starting one interval ahead, work that ends within 200 ms paints nothing.
Progress::Progress(std::string verb, uint64_t total)
    : verb_(std::move(verb)),
      total_(total),
      enabled_(QX_ISATTY(QX_STDERR_FD) != 0),
      next_(std::chrono::steady_clock::now() + INTERVAL) {}

Progress::~Progress() {
    if (shown_) std::fprintf(stderr, "\r\033[K");
}

void Progress::Add(uint64_t bytes) {
    done_ += bytes;
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return;
    next_ = now + INTERVAL;
    Show();
}

void Progress::Show() {
    if (total_)
        std::fprintf(stderr, "\r%s %.1f of %.1f MiB (%d%%)\033[K", verb_.c_str(), MiB(done_),
                     MiB(total_), static_cast<int>(done_ * 100 / total_));
    else
        std::fprintf(stderr, "\r%s %.1f MiB\033[K", verb_.c_str(), MiB(done_));
    std::fflush(stderr);
    shown_ = true;
}

}  // namespace qxtool
