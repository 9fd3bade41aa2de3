/*
 * Remembers the first stop signal in one atomic number, which the tool asks for through
 * stop_signal(). catch_stop_signals() has to run first, as it installs the handler that sets the
 * number. wait_until() sleeps in short steps and looks at the number between them.
 */
#include "signals.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

namespace tool {

namespace {

std::atomic<int> arrived{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

extern "C" void on_stop_signal(int signal) {
    int none = 0;
    arrived.compare_exchange_strong(none, signal);
}

}  // namespace

void catch_stop_signals() {
#ifdef _WIN32
    // The Windows C runtime resets a handler to the default as it calls it.
    for (int signal : {SIGINT, SIGTERM, SIGBREAK}) std::signal(signal, on_stop_signal);
#else
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    // Restores the default action on delivery, so the same signal again ends the process.
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
#endif
}

int stop_signal() { return arrived.load(std::memory_order_relaxed); }

void wait_until(Clock::time_point deadline) {
    constexpr auto look = std::chrono::milliseconds(50);
    while (!stopped()) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return;
        std::this_thread::sleep_until(deadline - now > look ? now + look : deadline);
    }
}

}  // namespace tool
