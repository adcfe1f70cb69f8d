// Threads the host kit and the qx tool start for their own work (writing
// behind a writer, reading ahead of a reader) start with every signal
// blocked. A signal sent to the process then reaches only a thread that
// waits for it: a foreground `qx mount` ends on SIGINT or SIGTERM because its
// serving thread wakes for it, which a handler run on a helper thread would
// not do.
#pragma once

#if !defined(_WIN32)
#include <signal.h>

#include <thread>
#include <utility>

namespace qxhost {

// As std::thread(body), and throws as it does.
template <class Body>
std::thread StartQuietThread(Body&& body) {
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    struct Restore {
        const sigset_t* mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, mask, nullptr); }
    } restore{&before};
    return std::thread(std::forward<Body>(body));
}

}  // namespace qxhost
#endif
