// The operating-system services the driver needs, in the shape of the Win32
// calls they stand for. One backend per OS implements this header; no OS
// header is included by anything outside src/platform/.
#ifndef J2534_PLATFORM_H
#define J2534_PLATFORM_H

#include <cstddef>
#include <cstdint>

// A recursive mutual exclusion (a critical section). Its storage lives in the
// owner's record so that creating one allocates nothing.
struct PlatformLock {
    alignas(16) unsigned char storage[64];
};

void lock_init(PlatformLock *lock);    // InitializeCriticalSection
void lock_enter(PlatformLock *lock);   // EnterCriticalSection
void lock_leave(PlatformLock *lock);   // LeaveCriticalSection
void lock_delete(PlatformLock *lock);  // DeleteCriticalSection

// Holds a lock for the rest of the enclosing scope; a null lock holds nothing,
// for locks that may not exist yet or that only some callers need.
class LockHold {
public:
    explicit LockHold(PlatformLock *lock) : lock_(lock) {
        if (lock_) lock_enter(lock_);
    }
    ~LockHold() {
        if (lock_) lock_leave(lock_);
    }
    LockHold(const LockHold &) = delete;
    LockHold &operator=(const LockHold &) = delete;

private:
    PlatformLock *lock_;
};

// An unnamed auto-reset event, created unsignalled. A null handle means none.
struct PlatformEventObject;
typedef PlatformEventObject *EventHandle;

constexpr uint32_t WAIT_FOREVER = 0xFFFFFFFFu;  // INFINITE

enum class WaitResult { signalled, timed_out, failed };

EventHandle event_create();                                // CreateEventW(NULL, FALSE, FALSE, NULL)
void event_set(EventHandle event);                         // SetEvent
void event_reset(EventHandle event);                       // ResetEvent
WaitResult event_wait(EventHandle event, uint32_t timeout_ms);  // WaitForSingleObject
void event_close(EventHandle event);                       // CloseHandle

// One thread. thread_wait is a join bounded by a time-out; thread_close
// releases the handle, and a thread still running then goes on detached.
// The library stays loaded under a thread of its own: an unload while the
// thread runs takes effect only once it has ended (and, on POSIX, been
// waited for; a detached one keeps the library for the rest of the process).
struct PlatformThreadObject;
typedef PlatformThreadObject *ThreadHandle;
typedef uint32_t (*ThreadBody)();

ThreadHandle thread_create(ThreadBody body);                  // CreateThread
WaitResult thread_wait(ThreadHandle thread, uint32_t timeout_ms);  // WaitForSingleObject
void thread_close(ThreadHandle thread);                       // CloseHandle

// A condition variable used with a PlatformLock held once by the waiter
// (CONDITION_VARIABLE with SleepConditionVariableCS). Its storage lives in
// the owner's record, as a lock's does.
struct PlatformCondition {
    alignas(16) unsigned char storage[64];
};

void condition_init(PlatformCondition *condition);      // InitializeConditionVariable
void condition_wake_all(PlatformCondition *condition);  // WakeAllConditionVariable
// Releases the lock while it waits and holds it again before it returns.
// Wakes without cause may happen: the caller looks at its condition again.
WaitResult condition_wait(PlatformCondition *condition, PlatformLock *lock, uint32_t timeout_ms);
void condition_delete(PlatformCondition *condition);

void sleep_ms(uint32_t ms);  // Sleep

// Keeps this library loaded for the rest of the process, whatever the
// application unloads: for when a thread may still be on its way out of an
// exported call (GET_MODULE_HANDLE_EX_FLAG_PIN, RTLD_NODELETE).
void pin_module();

// Milliseconds on a monotonic clock that does not wrap (GetTickCount64).
uint64_t tick_ms();

// Called by the backend when the library is loaded and unloaded (DllMain's
// process attach and detach, or ELF constructors and destructors). On
// Windows the unload hook is not called at process exit, when every other
// thread has already been ended wherever it was: on_process_exit is called
// instead, and may take no lock.
void on_library_load();
void on_library_unload();
void on_process_exit();
// Called in the child of a fork (POSIX), before fork() returns there.
void on_process_forked();

#endif
