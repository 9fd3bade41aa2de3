#include "core/driver_state.h"

#include <cstdlib>

#include "platform/platform.h"

// Zero-initialised static storage: it is in place before any load hook runs.
DriverState g_state;

namespace {
// The events that live as long as the library. One that cannot be made stays
// null; start_pump then refuses to start the pump.
EventHandle *const lasting_events[] = {&g_state.reply_event,
                                       &g_state.pump_paused_event, &g_state.pump_resume_event,
                                       &g_state.adapter_idle, &g_state.call_left_event};
}  // namespace

void release_rx_queue() {
    DriverState &s = g_state;
    for (RxBlock *block = s.rx_head; block;) {
        RxBlock *next = block->next;
        free(block);
        block = next;
    }
    s.rx_head = s.rx_tail = nullptr;
    s.rx_head_at = s.rx_tail_at = 0;
    s.rx_count = 0;
}

void on_library_load() {
    DriverState &s = g_state;
    s.swap_timestamps = true;  // the hosts the library runs on are little-endian
    s.rx_limit = rx_queue_limit(getenv("J2534_RX_QUEUE_LIMIT"));
    lock_init(&s.log_lock);
    lock_init(&s.exchange_lock);
    lock_init(&s.rx_lock);
    lock_init(&s.reply_lock);
    condition_init(&s.rx_ready);
    for (EventHandle *event : lasting_events) *event = event_create();
    s.log_lock_ready = 1;
}

void on_library_unload() {
    DriverState &s = g_state;
    // A thread may still be inside an exported call, or the receive thread
    // running: everything is left for them, and unload never waits for them.
    // While the receive thread runs, its reference to the module keeps the
    // library loaded, so this is then the end of the process.
    if (s.calls_in_flight.load() > 0 || s.late_calls.load() > 0 || s.foreign_session.load()) return;
    const int32_t state = s.open_state.load();
    if (state == OPEN_STATE_OPEN && s.pump_state.load() == PUMP_STOPPED && s.release_unattended_adapter) {
        // Opened without a receive thread and never closed: nothing else
        // uses the handle, and a later load must be able to claim the adapter.
        s.release_unattended_adapter();
        s.open_state.store(OPEN_STATE_CLOSED);
    }
    if (s.open_state.load() != OPEN_STATE_CLOSED || s.pump_state.load() != PUMP_STOPPED) return;
    // The log file is left as it is.
    s.log_lock_ready = 0;
    lock_delete(&s.log_lock);
    lock_delete(&s.exchange_lock);
    release_rx_queue();  // messages still queued can no longer be read by anyone
    condition_delete(&s.rx_ready);
    lock_delete(&s.rx_lock);
    lock_delete(&s.reply_lock);
    for (EventHandle *event : lasting_events) {
        event_close(*event);
        *event = nullptr;
    }
}

void on_process_forked() {
    DriverState &s = g_state;
    // The receive thread was not forked with the process, and the handle and
    // the claim are the parent's. The log lock may have been held by a thread
    // that does not exist here: the child's refusals and its log need it.
    if (s.open_state.load() == OPEN_STATE_CLOSED) return;
    s.foreign_session.store(true);
    if (s.log_lock_ready) lock_init(&s.log_lock);
}

// The process ends: the other threads were ended wherever they were, perhaps
// holding a lock, and the process's memory goes with it. Nothing is touched;
// the log has been written through line by line.
void on_process_exit() {}
