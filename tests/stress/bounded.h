// Bounded waits for the stress and fault tests: a call that hangs ends the
// test process with a message instead of holding the run until CTest's limit.
#ifndef J2534_TEST_BOUNDED_H
#define J2534_TEST_BOUNDED_H

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <utility>

using Millis = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Runs fn on a thread of its own and gives its result, or aborts the process
// when fn has not returned within bound.
template <class Fn>
auto within(Millis bound, const char *what, Fn fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    std::thread runner(std::move(task));
    if (result.wait_for(bound) != std::future_status::ready) {
        fprintf(stderr, "%s has not returned within %lld ms: hung\n", what, static_cast<long long>(bound.count()));
        fflush(stderr);
        std::abort();
    }
    runner.join();
    return result.get();
}

inline long long millis_since(SteadyClock::time_point start) {
    return std::chrono::duration_cast<Millis>(SteadyClock::now() - start).count();
}

#endif
