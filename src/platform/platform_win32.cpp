// Win32 backend of the platform layer: critical sections, unnamed auto-reset
// events, one thread, GetTickCount64 and DllMain.
#include "platform.h"

#include <windows.h>

#include <new>

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(PlatformLock::storage),
              "PlatformLock storage too small for CRITICAL_SECTION");

static CRITICAL_SECTION *as_section(PlatformLock *lock) {
    return reinterpret_cast<CRITICAL_SECTION *>(lock->storage);
}

void lock_init(PlatformLock *lock) { InitializeCriticalSection(as_section(lock)); }
void lock_enter(PlatformLock *lock) { EnterCriticalSection(as_section(lock)); }
void lock_leave(PlatformLock *lock) { LeaveCriticalSection(as_section(lock)); }
void lock_delete(PlatformLock *lock) { DeleteCriticalSection(as_section(lock)); }

// An event handle is the Win32 HANDLE itself.
EventHandle event_create() {
    return reinterpret_cast<EventHandle>(CreateEventW(nullptr, FALSE, FALSE, nullptr));
}
void event_set(EventHandle event) { SetEvent(reinterpret_cast<HANDLE>(event)); }
void event_reset(EventHandle event) { ResetEvent(reinterpret_cast<HANDLE>(event)); }

static WaitResult wait_handle(HANDLE handle, uint32_t timeout_ms) {
    switch (WaitForSingleObject(handle, timeout_ms == WAIT_FOREVER ? INFINITE : timeout_ms)) {
    case WAIT_OBJECT_0: return WaitResult::signalled;
    case WAIT_TIMEOUT: return WaitResult::timed_out;
    default: return WaitResult::failed;
    }
}

WaitResult event_wait(EventHandle event, uint32_t timeout_ms) {
    return wait_handle(reinterpret_cast<HANDLE>(event), timeout_ms);
}

void event_close(EventHandle event) {
    if (event) CloseHandle(reinterpret_cast<HANDLE>(event));
}

// The thread's body is handed over through a small record that the thread
// frees itself once it has read it, together with a reference to this
// module: a FreeLibrary while the thread runs then leaves the DLL mapped, and
// the thread gives the reference back as it ends.
struct ThreadStart {
    ThreadBody body;
    HMODULE module;
};

static DWORD WINAPI thread_entry(LPVOID argument) {
    auto *start = static_cast<ThreadStart *>(argument);
    const ThreadBody body = start->body;
    const HMODULE module = start->module;
    delete start;
    const DWORD result = body();
    // Unloading may unmap this code: the thread must not return into it.
    FreeLibraryAndExitThread(module, result);
}

ThreadHandle thread_create(ThreadBody body) {
    static const char anchor = 0;
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&anchor), &module))
        return nullptr;
    auto *start = new (std::nothrow) ThreadStart{body, module};
    HANDLE thread = start ? CreateThread(nullptr, 0, thread_entry, start, 0, nullptr) : nullptr;
    if (!thread) {
        delete start;
        FreeLibrary(module);
        return nullptr;
    }
    return reinterpret_cast<ThreadHandle>(thread);
}

WaitResult thread_wait(ThreadHandle thread, uint32_t timeout_ms) {
    return wait_handle(reinterpret_cast<HANDLE>(thread), timeout_ms);
}

void thread_close(ThreadHandle thread) {
    if (thread) CloseHandle(reinterpret_cast<HANDLE>(thread));
}

static_assert(sizeof(CONDITION_VARIABLE) <= sizeof(PlatformCondition::storage),
              "PlatformCondition storage too small for CONDITION_VARIABLE");

static CONDITION_VARIABLE *as_condition(PlatformCondition *condition) {
    return reinterpret_cast<CONDITION_VARIABLE *>(condition->storage);
}

void condition_init(PlatformCondition *condition) { InitializeConditionVariable(as_condition(condition)); }
void condition_wake_all(PlatformCondition *condition) { WakeAllConditionVariable(as_condition(condition)); }

WaitResult condition_wait(PlatformCondition *condition, PlatformLock *lock, uint32_t timeout_ms) {
    if (SleepConditionVariableCS(as_condition(condition), as_section(lock),
                                 timeout_ms == WAIT_FOREVER ? INFINITE : timeout_ms))
        return WaitResult::signalled;
    return GetLastError() == ERROR_TIMEOUT ? WaitResult::timed_out : WaitResult::failed;
}

void condition_delete(PlatformCondition *) {}  // a condition variable holds no resources

void sleep_ms(uint32_t ms) { Sleep(ms); }

uint32_t current_process_id() { return GetCurrentProcessId(); }

void pin_module() {
    static const char anchor = 0;
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&anchor), &module);
}

uint64_t tick_ms() { return GetTickCount64(); }

// Loading never fails. At process exit (reserved non-null) the other threads
// are gone, possibly in the middle of holding a lock, and the process's memory
// goes with it: only the exit hook runs, which takes no lock. A FreeLibrary
// reaches the detach only once the receive thread has given back its
// reference to the module.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH)
        on_library_load();
    else if (reason == DLL_PROCESS_DETACH && reserved)
        on_process_exit();
    else if (reason == DLL_PROCESS_DETACH)
        on_library_unload();
    return TRUE;
}
