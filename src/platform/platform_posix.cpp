// POSIX backend of the platform layer: pthreads and CLOCK_MONOTONIC.
#include "platform.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <new>

// Backs the platform calls with a mutex and condition variable per event and a reference-counted
// record per thread. A lock is a pthread mutex built inside the caller's own storage, so that
// storage must be large enough and lock_init must run before lock_enter. Events keep a flag under
// their mutex, and timed waits measure against the same monotonic clock as tick_ms. A thread
// reports its end through an event of its own, which thread_wait consumes before it joins.
// Constructor and destructor functions pass library load and unload on to the driver's hooks.
static_assert(sizeof(pthread_mutex_t) <= sizeof(PlatformLock::storage),
              "PlatformLock storage too small for pthread_mutex_t");

static pthread_mutex_t *as_mutex(PlatformLock *lock) {
    return reinterpret_cast<pthread_mutex_t *>(lock->storage);
}

void lock_init(PlatformLock *lock) {
    // Recursive, as a critical section is.
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(as_mutex(lock), &attr);
    pthread_mutexattr_destroy(&attr);
}

void lock_enter(PlatformLock *lock) { pthread_mutex_lock(as_mutex(lock)); }
void lock_leave(PlatformLock *lock) { pthread_mutex_unlock(as_mutex(lock)); }
void lock_delete(PlatformLock *lock) { pthread_mutex_destroy(as_mutex(lock)); }

uint64_t tick_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void sleep_ms(uint32_t ms) {
    timespec delay;
    delay.tv_sec = ms / 1000;
    delay.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // An interrupted nanosleep writes the unslept remainder back into delay, so the retry sleeps
    // only what is left.
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

// ---- Events -------------------------------------------------------------

struct PlatformEventObject {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool signalled;
};

// Turns a relative time-out into the absolute time pthread_cond_timedwait expects, with tv_nsec
// kept below one second. At 10.7 s, 1500 ms gives 11 s and 1,200,000,000 ns, which carries over to
// 12.2 s.
static timespec deadline_after(uint32_t timeout_ms) {
    timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += timeout_ms / 1000;
    at.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    return at;
}

EventHandle event_create() {
    auto *event = new (std::nothrow) PlatformEventObject;
    if (!event) return nullptr;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Must be the clock deadline_after reads; a condition variable otherwise measures deadlines
    // against the realtime clock.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_mutex_init(&event->mutex, nullptr);
    pthread_cond_init(&event->cond, &attr);
    pthread_condattr_destroy(&attr);
    event->signalled = false;
    return event;
}

void event_set(EventHandle event) {
    pthread_mutex_lock(&event->mutex);
    // The flag outlasts the call, so a set with nobody waiting satisfies the next wait. Several
    // sets before that wait count as one.
    event->signalled = true;
    pthread_cond_signal(&event->cond);  // auto-reset: one waiter is released
    pthread_mutex_unlock(&event->mutex);
}

void event_reset(EventHandle event) {
    pthread_mutex_lock(&event->mutex);
    event->signalled = false;
    pthread_mutex_unlock(&event->mutex);
}

WaitResult event_wait(EventHandle event, uint32_t timeout_ms) {
    const timespec at = deadline_after(timeout_ms == WAIT_FOREVER ? 0 : timeout_ms);
    pthread_mutex_lock(&event->mutex);
    int rc = 0;
    // Condition variables may wake without a signal, so the flag decides. The deadline is
    // absolute, so such wake-ups do not lengthen the wait.
    while (!event->signalled && rc != ETIMEDOUT) {
        if (timeout_ms == WAIT_FOREVER)
            rc = pthread_cond_wait(&event->cond, &event->mutex);
        else
            rc = pthread_cond_timedwait(&event->cond, &event->mutex, &at);
        if (rc != 0 && rc != ETIMEDOUT) break;
    }
    // Read after the loop, so a signal that arrives just as the time runs out still counts as
    // signalled.
    const bool got = event->signalled;
    event->signalled = false;  // the wait consumes the signal
    pthread_mutex_unlock(&event->mutex);
    if (got) return WaitResult::signalled;
    return rc == ETIMEDOUT ? WaitResult::timed_out : WaitResult::failed;
}

void event_close(EventHandle event) {
    if (!event) return;
    pthread_cond_destroy(&event->cond);
    pthread_mutex_destroy(&event->mutex);
    delete event;
}

// ---- Conditions ---------------------------------------------------------

static_assert(sizeof(pthread_cond_t) <= sizeof(PlatformCondition::storage),
              "PlatformCondition storage too small for pthread_cond_t");

static pthread_cond_t *as_cond(PlatformCondition *condition) {
    return reinterpret_cast<pthread_cond_t *>(condition->storage);
}

void condition_init(PlatformCondition *condition) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(as_cond(condition), &attr);
    pthread_condattr_destroy(&attr);
}

void condition_wake_all(PlatformCondition *condition) { pthread_cond_broadcast(as_cond(condition)); }

WaitResult condition_wait(PlatformCondition *condition, PlatformLock *lock, uint32_t timeout_ms) {
    int rc;
    if (timeout_ms == WAIT_FOREVER) {
        rc = pthread_cond_wait(as_cond(condition), as_mutex(lock));
    } else {
        const timespec at = deadline_after(timeout_ms);
        rc = pthread_cond_timedwait(as_cond(condition), as_mutex(lock), &at);
    }
    if (rc == 0) return WaitResult::signalled;
    return rc == ETIMEDOUT ? WaitResult::timed_out : WaitResult::failed;
}

void condition_delete(PlatformCondition *condition) { pthread_cond_destroy(as_cond(condition)); }

// ---- Thread -------------------------------------------------------------

// The record is shared by the handle and the running thread; whichever lets
// go of it last frees it. A wait that sees the thread end also joins it, so
// that no instruction of the thread still runs in this library when the wait
// returns (the library may be unloaded right after).
struct PlatformThreadObject {
    pthread_t thread;
    ThreadBody body;
    EventHandle ended;
    std::atomic<int32_t> references;
    bool joined;
    void *module;  // the reference that keeps this code loaded while the thread runs
};

// A reference to the shared object this code is in, so that a dlclose while
// a thread of ours runs leaves the code mapped under it. Null where the code
// is part of the program itself, which is never unloaded.
static void *reference_own_module() {
    static const char anchor = 0;
    Dl_info info;
    if (!dladdr(&anchor, &info) || !info.dli_fname) return nullptr;
    return dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
}

// The thread cannot let go of the reference itself: it would return into
// code that the last dlclose had unmapped. Whoever joins it does.
void pin_module() {
    static const char anchor = 0;
    Dl_info info;
    if (dladdr(&anchor, &info) && info.dli_fname) dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

static void release_module(void *module) {
    if (module) dlclose(module);
}

static void release_thread_record(PlatformThreadObject *record) {
    if (--record->references == 0) {
        event_close(record->ended);
        delete record;
    }
}

static void *thread_entry(void *argument) {
    auto *record = static_cast<PlatformThreadObject *>(argument);
    record->body();
    // Set before the thread gives up its reference, because the release may free the event along
    // with the record.
    event_set(record->ended);
    release_thread_record(record);
    return nullptr;
}

ThreadHandle thread_create(ThreadBody body) {
    auto *record = new (std::nothrow) PlatformThreadObject;
    if (!record) return nullptr;
    record->body = body;
    record->ended = event_create();
    record->references = 2;  // not shared yet
    record->joined = false;
    if (!record->ended) {
        delete record;
        return nullptr;
    }
    record->module = reference_own_module();
    if (pthread_create(&record->thread, nullptr, thread_entry, record) != 0) {
        release_module(record->module);
        event_close(record->ended);
        delete record;
        return nullptr;
    }
    return record;
}

WaitResult thread_wait(ThreadHandle thread, uint32_t timeout_ms) {
    if (thread->joined) return WaitResult::signalled;
    const WaitResult result = event_wait(thread->ended, timeout_ms);
    if (result == WaitResult::signalled) {
        pthread_join(thread->thread, nullptr);
        thread->joined = true;
        release_module(thread->module);
        thread->module = nullptr;
    }
    return result;
}

void thread_close(ThreadHandle thread) {
    if (!thread) return;
    // A thread that goes on detached frees its share of the record itself,
    // and keeps its reference: the code stays loaded for the rest of the process.
    if (!thread->joined) pthread_detach(thread->thread);
    release_thread_record(thread);
}

// ---- Library load and unload -------------------------------------------

// glibc forgets the fork handler of a library when it is unloaded.
__attribute__((constructor)) static void library_attach() {
    on_library_load();
    pthread_atfork(nullptr, nullptr, on_process_forked);
}
__attribute__((destructor)) static void library_detach() { on_library_unload(); }
