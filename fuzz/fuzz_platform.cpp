// Platform backend of the fuzz build: one thread, a virtual millisecond
// clock and events that never block. A wait on an event that is not set
// hands control to the harness (fuzz_wait_hook), which plays the part of the
// other threads, the receive pump above all, and may set the event; if it
// stays unset, the clock moves on by the whole time-out. Every run is thus
// deterministic and no wait costs real time.
#include "platform/platform.h"

#include <new>

#include "harness.h"

void lock_init(PlatformLock *) {}
void lock_enter(PlatformLock *) {}
void lock_leave(PlatformLock *) {}
void lock_delete(PlatformLock *) {}

namespace {
uint64_t virtual_now = 1000;
}

uint64_t tick_ms() { return virtual_now; }
void advance_clock(uint64_t ms) { virtual_now += ms; }
void sleep_ms(uint32_t ms) { virtual_now += ms; }

struct PlatformEventObject {
    bool signalled;
};

EventHandle event_create() { return new (std::nothrow) PlatformEventObject{false}; }
void event_set(EventHandle event) { event->signalled = true; }
void event_reset(EventHandle event) { event->signalled = false; }
void event_close(EventHandle event) { delete event; }

WaitResult event_wait(EventHandle event, uint32_t timeout_ms) {
    const uint64_t start = virtual_now;
    if (!event->signalled) fuzz_wait_hook(event, timeout_ms);
    if (event->signalled) {
        event->signalled = false;
        return WaitResult::signalled;
    }
    // WAIT_FOREVER on an event nobody will set would hang a real process;
    // here it is a fault of the code under test.
    if (timeout_ms == WAIT_FOREVER) fuzz_fail("endless wait on an event nobody sets");
    if (virtual_now < start + timeout_ms) virtual_now = start + timeout_ms;
    return WaitResult::timed_out;
}

// One thread: a wait hands control to the harness, which lets the pump read;
// the clock moves on by the whole time-out unless the hook moved it.
void condition_init(PlatformCondition *) {}
void condition_wake_all(PlatformCondition *) {}
void condition_delete(PlatformCondition *) {}
WaitResult condition_wait(PlatformCondition *, PlatformLock *, uint32_t timeout_ms) {
    const uint64_t start = virtual_now;
    if (fuzz_condition_hook(timeout_ms)) return WaitResult::signalled;
    if (timeout_ms == WAIT_FOREVER) fuzz_fail("endless wait for messages");
    if (virtual_now < start + timeout_ms) virtual_now = start + timeout_ms;
    return WaitResult::timed_out;
}

void pin_module() {}

// The pump thread is never started: the wait hook does its reading.
struct PlatformThreadObject {
    ThreadBody body;
};

ThreadHandle thread_create(ThreadBody body) { return new (std::nothrow) PlatformThreadObject{body}; }
WaitResult thread_wait(ThreadHandle, uint32_t) { return WaitResult::signalled; }
void thread_close(ThreadHandle thread) { delete thread; }

__attribute__((constructor)) static void library_attach() { on_library_load(); }

bool event_is_set(EventHandle event) { return event->signalled; }
