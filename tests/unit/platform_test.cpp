// The platform layer on its own: the semantics the driver relies on, on
// every backend (the Windows build runs these under wine).
#include <gtest/gtest.h>

#include <chrono>

#include "platform/platform.h"
#include "portable.h"

namespace {

using Clock = std::chrono::steady_clock;

// The cast cuts off fractions, so 99.9 ms counts as 99. A steady clock is not moved by changes of
// the system time.
long elapsed_ms(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(PlatformEvent, AutoResetSemantics) {
    EventHandle event = event_create();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event_wait(event, 0), WaitResult::timed_out);  // created unsignalled
    event_set(event);
    event_set(event);  // a second set before the wait is not counted
    EXPECT_EQ(event_wait(event, 0), WaitResult::signalled);
    EXPECT_EQ(event_wait(event, 0), WaitResult::timed_out);  // the wait consumed it
    event_set(event);
    event_reset(event);
    EXPECT_EQ(event_wait(event, 0), WaitResult::timed_out);
    const auto start = Clock::now();
    EXPECT_EQ(event_wait(event, 100), WaitResult::timed_out);
    // Only the lower bound is checked, since a busy machine may wake the thread late.
    EXPECT_GE(elapsed_ms(start), 100 - TICK_SLACK_MS);
    event_close(event);
}

// The thread functions take no argument, so they share these with the tests.
EventHandle g_wake;
EventHandle g_woken;
int32_t g_counter;  // changed under g_lock only
PlatformLock g_lock;

// The bounded wait lets the thread end even if the wake-up is lost; g_woken then stays unset and
// the test fails instead of hanging.
uint32_t wait_then_answer() {
    if (event_wait(g_wake, 5000) == WaitResult::signalled) event_set(g_woken);
    return 0;
}

TEST(PlatformEvent, SetWakesAWaiterOnAnotherThread) {
    g_wake = event_create();
    g_woken = event_create();
    ThreadHandle thread = thread_create(wait_then_answer);
    ASSERT_NE(thread, nullptr);
    // Gives the thread time to be waiting. If it is late, the event stays set until its wait takes
    // it.
    sleep_ms(50);
    event_set(g_wake);
    EXPECT_EQ(event_wait(g_woken, 5000), WaitResult::signalled);
    EXPECT_EQ(thread_wait(thread, 5000), WaitResult::signalled);
    thread_close(thread);
    event_close(g_wake);
    event_close(g_woken);
}

uint32_t count_under_lock() {
    for (int i = 0; i < 100000; ++i) {
        lock_enter(&g_lock);
        lock_enter(&g_lock);  // recursive, as a critical section is
        g_counter = g_counter + 1;
        // Each enter needs its own leave; the other thread gets in only after the second.
        lock_leave(&g_lock);
        lock_leave(&g_lock);
    }
    return 0;
}

// Two threads add 100000 each, so a lost update would leave the sum below 200000. The lock is set
// up before they start and deleted after both were joined.
TEST(PlatformLock, RecursiveMutualExclusion) {
    lock_init(&g_lock);
    g_counter = 0;
    ThreadHandle a = thread_create(count_under_lock);
    ThreadHandle b = thread_create(count_under_lock);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(thread_wait(a, 30000), WaitResult::signalled);
    EXPECT_EQ(thread_wait(b, 30000), WaitResult::signalled);
    thread_close(a);
    thread_close(b);
    lock_enter(&g_lock);
    EXPECT_EQ(g_counter, 200000);
    lock_leave(&g_lock);
    lock_delete(&g_lock);
}

uint32_t sleep_a_while() {
    sleep_ms(300);
    return 0;
}

// The thread sleeps 300 ms, so the 50 ms wait must time out, and that must not spoil the handle
// for later waits.
TEST(PlatformThread, TimedJoin) {
    ThreadHandle thread = thread_create(sleep_a_while);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread_wait(thread, 50), WaitResult::timed_out);
    EXPECT_EQ(thread_wait(thread, 5000), WaitResult::signalled);
    EXPECT_EQ(thread_wait(thread, 0), WaitResult::signalled);  // an ended thread stays ended
    thread_close(thread);
}

TEST(PlatformTick, MonotonicMilliseconds) {
    const uint64_t before = tick_ms();
    sleep_ms(100);
    const uint64_t after = tick_ms();
    EXPECT_GE(after - before, static_cast<uint64_t>(100 - TICK_SLACK_MS));
    // The difference is unsigned: a clock that ran backwards would wrap to a huge value and fail
    // here.
    EXPECT_LT(after - before, 5000u);
}

}  // namespace
