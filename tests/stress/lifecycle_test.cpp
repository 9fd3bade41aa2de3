// Many open/close cycles, bare and with a channel and traffic in between:
// the threads, open file descriptors and heap memory of the process are the
// same after them as before.
#include <dirent.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "e2e/e2e_fixture.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define J2534_SANITIZED 1
// The sanitizer's own count of live heap bytes (its allocator replaces malloc's).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

#ifdef J2534_SANITIZED
// Under a sanitizer every cycle costs several times as much; fewer show the
// same growth, and LeakSanitizer checks the heap at exit besides.
constexpr int BARE_RUNS = 1;
constexpr int BARE_CYCLES = 1000;
constexpr int TRAFFIC_CYCLES = 200;
constexpr int RACING_CYCLES = 100;
#else
// Each close waits up to one 50 ms read of the pump, so the 10,000 bare
// cycles run as four processes of 2,500 that CTest runs side by side.
constexpr int BARE_RUNS = 4;
constexpr int BARE_CYCLES = 2500;
constexpr int TRAFFIC_CYCLES = 1000;
constexpr int RACING_CYCLES = 300;
#endif
constexpr int WARM_UP_CYCLES = 50;  // the allocator settles
constexpr size_t HEAP_SLACK = 16 * 1024;

size_t entries(const char *dir) {
    DIR *d = opendir(dir);
    if (!d) return 0;
    size_t n = 0;
    while (const dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

size_t heap_in_use() {
#ifdef J2534_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

struct Usage {
    size_t threads, fds, heap;
};

Usage usage() {
    // A joined thread may still be listed for a moment while the kernel
    // finishes it.
    const size_t fds = entries("/proc/self/fd");
    size_t threads = entries("/proc/self/task");
    for (int i = 0; i < 100 && threads > 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const size_t again = entries("/proc/self/task");
        if (again >= threads) break;
        threads = again;
    }
    return {threads, fds, heap_in_use()};
}

enum class Cycle { bare, traffic, racing };

// Runs call on two threads released at the same instant; gives both results,
// the smaller first.
template <class Call>
std::pair<long, long> on_two_threads(Call call) {
    std::atomic<int> ready{0};
    long results[2] = {};
    const auto racer = [&](int i) {
        ++ready;
        while (ready < 2) {
        }
        results[i] = call();
    };
    std::thread other(racer, 1);
    racer(0);
    other.join();
    return {std::min(results[0], results[1]), std::max(results[0], results[1])};
}

class Lifecycle : public Session {
protected:
    void SetUp() override {
        // One heap for all threads, so that what the pump allocates is counted.
        mallopt(M_ARENA_MAX, 1);
        Session::SetUp();
    }

    void cycle(Cycle kind) {
        if (kind == Cycle::racing) return racing_cycle();
        ASSERT_EQ(lib->Open(nullptr, &device_id), STATUS_NOERROR) << lib->last_error();
        if (kind == Cycle::traffic) {
            unsigned long channel = 0;
            ASSERT_EQ(lib->Connect(device_id, CAN, 0, 500000, &channel), STATUS_NOERROR);
            PASSTHRU_MSG sent = message(CAN, std::string("\x00\x00\x04\x56\x01\x02", 6));
            unsigned long n = 1;
            ASSERT_EQ(lib->WriteMsgs(CAN, &sent, &n, 100), STATUS_NOERROR);
            model->send_in(sim::frame('5', 0x00, 7, std::string("\x00\x00\x01\x23\x03\x04", 6)));
            PASSTHRU_MSG got[2];
            n = 2;
            ASSERT_EQ(lib->ReadMsgs(CAN, got, &n, 1000), STATUS_NOERROR);
            ASSERT_EQ(n, 2ul);  // the loop-back record and the adapter's frame
            ASSERT_EQ(lib->Disconnect(CAN), STATUS_NOERROR);
        }
        ASSERT_EQ(lib->Close(device_id), STATUS_NOERROR) << lib->last_error();
    }

    // Two threads open at once, then two close at once: one of each wins, the
    // other is refused, and the adapter is claimed and released exactly once.
    void racing_cycle() {
        unsigned long ids[2] = {};
        std::atomic<int> next{0};
        const auto opens = on_two_threads([&] { return lib->Open(nullptr, &ids[next++]); });
        ASSERT_EQ(opens, std::make_pair(static_cast<long>(STATUS_NOERROR), static_cast<long>(ERR_DEVICE_IN_USE)));
        ASSERT_EQ(standin::open_handles(), 1);
        device_id = ids[0] | ids[1];  // only the winner wrote its ID
        const auto closes = on_two_threads([&] { return lib->Close(device_id); });
        ASSERT_EQ(closes,
                  std::make_pair(static_cast<long>(STATUS_NOERROR), static_cast<long>(ERR_DEVICE_NOT_CONNECTED)));
        ASSERT_EQ(standin::open_handles(), 0);
        ASSERT_EQ(standin::open_contexts(), 0);
        ASSERT_EQ(standin::misuse_count(), 0);
    }

    // The stand-in and the model keep a record of every call; dropping it
    // leaves only what the library holds.
    Usage settled_usage() {
        standin::reset();
        model = standin::model();
        return usage();
    }

    void run(int cycles, Cycle kind) {
        for (int i = 0; i < WARM_UP_CYCLES; ++i) ASSERT_NO_FATAL_FAILURE(cycle(kind));
        const Usage before = settled_usage();
        const auto started = std::chrono::steady_clock::now();
        for (int i = WARM_UP_CYCLES; i < cycles; ++i) {
            ASSERT_NO_FATAL_FAILURE(cycle(kind)) << "cycle " << i;
            if (i % 100 == 0) {
                standin::reset();
                model = standin::model();
            }
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        const Usage after = settled_usage();
        EXPECT_EQ(after.threads, before.threads);
        EXPECT_EQ(after.fds, before.fds);
        EXPECT_LE(after.heap, before.heap + HEAP_SLACK) << "heap grew from " << before.heap << " to " << after.heap;
        const char *names[] = {"bare", "with traffic", "racing"};
        printf("%d cycles, %s: %.2f ms each; threads %zu, fds %zu, heap %zu -> %zu bytes\n", cycles,
               names[static_cast<int>(kind)], ms / (cycles - WARM_UP_CYCLES), after.threads, after.fds, before.heap,
               after.heap);
    }
};

class OpenCloseCycles : public Lifecycle, public ::testing::WithParamInterface<int> {};

TEST_P(OpenCloseCycles, LeaveNothingBehind) { run(BARE_CYCLES, Cycle::bare); }

INSTANTIATE_TEST_SUITE_P(Lifecycle, OpenCloseCycles, ::testing::Range(0, BARE_RUNS));

TEST_F(Lifecycle, CyclesWithConnectWriteRead) { run(TRAFFIC_CYCLES, Cycle::traffic); }

TEST_F(Lifecycle, OpenAndCloseRacingOnTwoThreads) { run(RACING_CYCLES, Cycle::racing); }

}  // namespace
