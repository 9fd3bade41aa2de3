// PassThruOpen and PassThruClose: they bracket all work with the adapter.
#include <cstring>

#include "core/core.h"
#include "j2534.h"
#include "link/adapter.h"
#include "link/command.h"
#include "link/pump.h"

namespace {

// Leaves open_state at open when the attempt succeeded, else at closed.
struct OpenAttempt {
    bool succeeded = false;
    ~OpenAttempt() {
        g_state.open_state.store(succeeded ? OPEN_STATE_OPEN : OPEN_STATE_CLOSED);
    }
};

// How long PassThruClose waits for the other calls under way to leave,
// after it has woken them all.
constexpr uint32_t CLOSE_CALLS_WAIT_MS = 1000;

// A buffer holding a command without fields.
uint32_t plain_command(uint8_t *buffer, uint32_t capacity, Command command) {
    uint32_t length = 0;
    build_command(buffer, capacity, &length, command);
    return length;
}

// The other calls under way were woken by the close: each returns at once
// (a transfer within one OUT slice). A woken thread still runs the last
// instructions of its call after it has left the count, and the
// application may unload the library as soon as the close returns: once a
// close has met another call, the library stays loaded for the rest of the
// process. (Calls begun during the close are the application's own race
// with its unload; they only keep the unload from destroying anything.)
void await_other_calls(bool met_others) {
    DriverState &s = g_state;
    if (met_others) pin_module();
    if (s.calls_in_flight.load() <= 1) return;
    s.close_waits_for_calls.store(true);
    const uint64_t deadline = tick_ms() + CLOSE_CALLS_WAIT_MS;
    for (uint64_t now = tick_ms(); s.calls_in_flight.load() > 1 && now < deadline; now = tick_ms())
        event_wait(s.call_left_event, static_cast<uint32_t>(deadline - now));
    s.close_waits_for_calls.store(false);
    if (s.calls_in_flight.load() > 1) log_text("\tOther calls still under way after the close\n");
}

}  // namespace

extern "C" long J2534_API PassThruOpen(void *pName, unsigned long *pDeviceID) {
    DriverState &s = g_state;
    ExportCall call;
    clear_last_error();
    if (!pDeviceID) {
        set_last_error("Error initializing J2534 library: pDeviceID must not be NULL");
        return export_status(ERR_NULL_PARAMETER);
    }
    // An open while another one is open, opening or closing leaves that
    // adapter, its handle and its pump as they are, and the log with them.
    int32_t closed = OPEN_STATE_CLOSED;
    if (!s.open_state.compare_exchange_strong(closed, OPEN_STATE_OPENING)) {
        log_text("\tDevice already open\n");
        set_last_error("Error: device already open");
        return export_status(ERR_DEVICE_IN_USE);
    }
    OpenAttempt attempt;
    s.foreign_session.store(false);

    configure_log();
    log_trace(">>> PassThruOpen(pName=%p, pDeviceID=%p)\n", pName, static_cast<void *>(pDeviceID));
    log_text("CPU Endian: little\n");
    s.swap_timestamps = true;
    log_text("Opening...\n\t|\n\tDevice Name: ");
    log_text(pName ? static_cast<const char *>(pName) : "NULL");
    log_text("\n");

    const uint32_t claimed = claim_adapter(pDeviceID);
    if (claimed != STATUS_NOERROR) return export_status(claimed);

    uint8_t buffer[COMMAND_BUFFER_SIZE];
    uint32_t length = plain_command(buffer, sizeof buffer, Command::ati);
    if (exchange_command(Command::ati, buffer, length) == 0) {
        // The received text, at most 79 characters, and zeros behind it;
        // PassThruReadVersion reads it under the same lock.
        const size_t n = strnlen(reinterpret_cast<const char *>(buffer), TEXT_SIZE - 1);
        LockHold hold(&s.reply_lock);
        memset(s.adapter_info, 0, TEXT_SIZE);
        memcpy(s.adapter_info, buffer, n);
    }

    {
        // No other thread's exchange may start between the ata reply and the
        // pump's start: it would read the IN endpoint directly while the new
        // pump reads it too, and one of them would take the other's reply.
        LockHold hold(&s.exchange_lock);
        length = plain_command(buffer, sizeof buffer, Command::ata);
        if (exchange_command(Command::ata, buffer, length) == 0) {
            log_text("\tInit acknowledged\nInterface Opened\n");
            if (start_pump() != STATUS_NOERROR) return export_status(ERR_FAILED);
        }
    }

    clear_last_error();
    attempt.succeeded = true;
    return export_status(STATUS_NOERROR);
}

extern "C" long J2534_API PassThruClose(unsigned long DeviceID) {
    DriverState &s = g_state;
    ExportCall call;
    log_trace(">>> PassThruClose(DeviceID=%lu)\n", DeviceID);
    log_format("Closing...\n\t|\n\tDeviceID:  %lu\n", DeviceID);
    if (!check_device_id(DeviceID)) return export_status(ERR_INVALID_DEVICE_ID);
    if (s.foreign_session.load()) {
        // A forked child: the handle, the claim and the receive thread are
        // the parent's. The child forgets the session without a command.
        s.foreign_session.store(false);
        s.adapter_open.store(0);
        s.pump_state.store(PUMP_STOPPED);
        s.pump_thread = nullptr;
        s.device_handle = nullptr;
        s.usb_context = nullptr;
        s.open_state.store(OPEN_STATE_CLOSED);
        log_text("Closed (the session belongs to the parent process)\n");
        return export_status(STATUS_NOERROR);
    }

    // Never opened, failed to open, closed already, or being opened or closed
    // on another thread: there is no handle this call may send on or release.
    int32_t open = OPEN_STATE_OPEN;
    if (!s.open_state.compare_exchange_strong(open, OPEN_STATE_CLOSING)) {
        log_text("\tNo device open\n");
        set_last_error("Error: no device open");
        return export_status(ERR_DEVICE_NOT_CONNECTED);
    }

    // Every other call waiting on the adapter is woken and ends: readers,
    // another thread's exchange, a transfer within its slice. The receive
    // thread ends after the read it is in, which the atz reply ends (or the
    // exchange reads the reply itself): Close does not wait for another of
    // its reads.
    const bool met_others = s.calls_in_flight.load() > 1;
    begin_pump_close();
    uint8_t buffer[COMMAND_BUFFER_SIZE];
    const uint32_t length = plain_command(buffer, sizeof buffer, Command::atz);
    exchange_command(Command::atz, buffer, length);

    // Under exchange_lock no other thread is in the middle of an exchange
    // while the pump stops and the handle goes.
    {
        LockHold hold(&s.exchange_lock);
        stop_pump();
        release_adapter();
    }
    await_other_calls(met_others);

    log_text("Closed\n");
    close_log();
    s.open_state.store(OPEN_STATE_CLOSED);
    return export_status(STATUS_NOERROR);
}
