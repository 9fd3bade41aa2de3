#include "core/driver_state.h"

#include <cstdlib>

#include "platform/platform.h"

// Zero-initialised static storage: it is in place before any load hook runs.
DriverState g_state;

void on_library_load() {
    g_state.swap_timestamps = 1;  // the hosts the library runs on are little-endian
    lock_init(&g_state.log_lock);
    lock_init(&g_state.exchange_lock);
    lock_init(&g_state.record_cache_lock);
    g_state.log_lock_ready = 1;
}

void on_library_unload() {
    // The log file, the adapter and the pump are deliberately left alone.
    g_state.log_lock_ready = 0;
    lock_delete(&g_state.log_lock);
    lock_delete(&g_state.exchange_lock);
    for (uint32_t i = 0; i < g_state.record_cache_count; ++i) free(g_state.record_cache[i]);
    g_state.record_cache_count = 0;
    lock_delete(&g_state.record_cache_lock);
}
