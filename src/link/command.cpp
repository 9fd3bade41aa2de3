#include "link/command.h"

#include <libusb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "link/adapter.h"
#include "link/pump.h"

namespace {

// Indexed by Command.
const CommandSpec command_table[] = {
    /* ati */ {"\r\n\r\nati\r\n", COMMAND_BUFFER_SIZE, REPLY_TIMEOUT_MS, "ari "},
    /* ata */ {"ata\r\n", COMMAND_BUFFER_SIZE, REPLY_TIMEOUT_MS, nullptr},
    /* atz */ {"atz\r\n", COMMAND_BUFFER_SIZE, REPLY_TIMEOUT_MS, nullptr},
    /* ato */ {"ato%lu %lu %lu 0\r\n", COMMAND_BUFFER_SIZE, REPLY_TIMEOUT_MS, nullptr},
    /* atc */ {"atc%lu\r\n", COMMAND_BUFFER_SIZE, REPLY_TIMEOUT_MS, nullptr},
    /* att */ {"att%lu %lu %lu\r\n", ATT_BUFFER_SIZE, NO_REPLY, nullptr},
    /* atf */ {"atf%lu %lu %lu %lu\r\n", COMMAND_BUFFER_SIZE, REPLY_TIMEOUT_MS, "arf"},
    /* atk */ {"atk%lu %lu\r\n", COMMAND_BUFFER_SIZE, REPLY_TIMEOUT_MS, nullptr},
    /* atk_all */ {"atk%lu -1\r\n", COMMAND_BUFFER_SIZE, REPLY_TIMEOUT_MS, nullptr},
    /* atg */ {"atg%lu %lu\r\n", COMMAND_BUFFER_SIZE, REPLY_TIMEOUT_MS, "arg"},
    /* ats */ {"ats%lu %lu %lu\r\n", COMMAND_BUFFER_SIZE, REPLY_TIMEOUT_MS, nullptr},
    /* atr */ {"atr %u\r\n", COMMAND_BUFFER_SIZE, REPLY_TIMEOUT_MS, "arr "},
    /* aty */ {"aty%lu %lu 0\r\n", ATY_BUFFER_SIZE, REPLY_TIMEOUT_MS, "ary"},
};
static_assert(sizeof command_table / sizeof command_table[0] ==
                  static_cast<size_t>(Command::aty) + 1,
              "one table row per command");

const char ACKNOWLEDGEMENT[] = "aro\r\n";

enum class Verdict { goes_on, ended };

// The reply rules, applied to one received unit of length bytes (followed in
// buffer by a zero byte). Sets result when the unit ends the exchange.
Verdict apply_reply_rules(const uint8_t *unit, uint32_t length, const char *expected_text,
                          int32_t *result) {
    if (length >= 3 && unit[2] == 'e') {
        // The status code starts at the fifth byte; a unit shorter than that
        // carries no digits.
        const uint32_t code =
            length >= 5 ? reply_strtoul(reinterpret_cast<const char *>(unit) + 4) : 0;
        if (check_reply_number(code)) {
            set_last_error("Error: J2534 device comms error: %lu", static_cast<unsigned long>(code));
            *result = static_cast<int32_t>(code);
            return Verdict::ended;
        }
    }
    if (expected_text) {
        if (find_text(unit, length, expected_text) < 0) return Verdict::goes_on;
        log_text("\t\tAcknowledged by expect\n");
        *result = 0;
        return Verdict::ended;
    }
    if (find_text(unit, length, ACKNOWLEDGEMENT) < 0) return Verdict::goes_on;
    log_text("\t\tCommand acknowledged\n");
    *result = 0;
    return Verdict::ended;
}

int32_t receive_error(int status) {
    log_format("\tReceive Error: %s\n", libusb_error_name(status));
    set_last_error("USB data transfer error: %s", libusb_error_name(status));
    return status;
}

// The mode a new exchange begins in, as its time-out reports it: direct
// when no thread reads for it (none, or one standing still for FAST_INIT);
// a close's exchange counts as slot mode also when the thread has already
// ended for the close, which it may do before the exchange looks.
bool begins_in_direct_mode() {
    const PumpState state = pump_state();
    return state == PUMP_STOPPED || state == PUMP_PAUSED;
}

// A close has begun on another thread: this exchange ends at once.
int32_t refuse_during_close() {
    log_text("\tExchange ended: the device is being closed\n");
    set_last_error("Error: device closed");
    return ERR_DEVICE_NOT_CONNECTED;
}

// Why an exchange must not go on, or 0: reception has ended for good (the
// same answer a read gets), or a close has begun that this is not part of.
int32_t exchange_refused(bool for_close) {
    if (reception_failure() != LIBUSB_SUCCESS) return refuse_after_reception_end();
    if (!for_close && g_state.open_state.load() == OPEN_STATE_CLOSING) return refuse_during_close();
    return 0;
}

// A direct read waits no longer than this at a time, so that a close on
// another thread ends the exchange soon. (The fuzz build, with one thread
// and a virtual clock, reads in whole time-outs.)
#ifndef J2534_DIRECT_READ_SLICE_MS
#define J2534_DIRECT_READ_SLICE_MS 100
#endif
constexpr unsigned int DIRECT_READ_SLICE_MS = J2534_DIRECT_READ_SLICE_MS;

void empty_reply_slot() {
    DriverState &s = g_state;
    LockHold hold(&s.reply_lock);
    s.reply_count = 0;
    event_reset(s.reply_event);
}

// Moves the oldest line of the reply slot into buffer, cut to capacity - 1
// bytes and zero-terminated; returns its length, 0 when the slot is empty.
uint32_t take_reply_line(uint8_t *buffer, uint32_t capacity) {
    DriverState &s = g_state;
    LockHold hold(&s.reply_lock);
    if (s.reply_count == 0 || capacity == 0) return 0;
    const uint32_t at = s.reply_first;
    s.reply_first = (s.reply_first + 1) % REPLY_SLOT_LINES;
    --s.reply_count;
    const uint32_t length = s.reply_lengths[at];
    const uint32_t taken = length < capacity ? length : capacity - 1;
    memcpy(buffer, s.reply_lines[at], taken);
    buffer[taken] = 0;
    return taken;
}

// Waits for the line that ends the exchange. Whoever reads the IN endpoint,
// the pump or (in direct mode) this call, every byte goes once through the
// stream parse, which puts reply lines in the slot; each line is judged by
// the reply rules. The mode is chosen anew for every wait, so a pump that
// ends by itself meanwhile hands over to direct reads. The whole exchange is
// bounded by one deadline, so that an adapter that keeps sending bytes that
// end nothing cannot hold the call for ever.
int32_t await_reply(uint8_t *buffer, uint32_t capacity, uint32_t timeout_ms, const char *expected_text,
                    bool for_close) {
    DriverState &s = g_state;
    if (capacity < 2) return receive_error(LIBUSB_ERROR_INVALID_PARAM);
    const uint64_t deadline = tick_ms() + timeout_ms;
    int read_failure = LIBUSB_SUCCESS;
    // A time-out is reported as the mode the exchange began in reports it,
    // whatever the mode it ended in.
    const bool began_direct = begins_in_direct_mode();
    for (bool direct = false;;) {
        // Lines already handed over are judged first: the pump may have
        // stored the reply, and ended, before this call began to wait; and
        // what a failed read brought counts before its failure.
        for (uint32_t taken; (taken = take_reply_line(buffer, capacity)) > 0;) {
            if (!direct) log_received(buffer, taken);  // a direct read logged its bytes already
            int32_t result = 0;
            if (apply_reply_rules(buffer, taken, expected_text, &result) == Verdict::ended) return result;
        }
        if (read_failure != LIBUSB_SUCCESS) return receive_error(read_failure);
        if (const int32_t refused = exchange_refused(for_close)) return refused;
        direct = !pump_reads_replies();
        // One reading of the clock for the check and the time left, so that
        // the deadline passing in between cannot wrap what is left.
        const uint64_t now = tick_ms();
        if (now >= deadline) {
            if (began_direct) return receive_error(LIBUSB_ERROR_TIMEOUT);
            log_text("\tReceive Error: timeout waiting for reply\n");
            set_last_error("Timeout waiting for device reply");
            return LIBUSB_ERROR_TIMEOUT;
        }
        const uint32_t left = static_cast<uint32_t>(deadline - now);
        if (!direct) {
            event_wait(s.reply_event, left);
            continue;
        }
        const int status = read_directly(left < DIRECT_READ_SLICE_MS ? left : DIRECT_READ_SLICE_MS);
        if (status != LIBUSB_SUCCESS && status != LIBUSB_ERROR_TIMEOUT) read_failure = status;
    }
}

// Sends the first send_length bytes of buffer (nothing when that is 0 or
// more than capacity), waiting at most send_timeout_ms for the adapter to
// take them.
int32_t send_bytes(uint8_t *buffer, uint32_t send_length, uint32_t capacity, uint32_t send_timeout_ms,
                   bool for_close) {
    if (send_length == 0 || send_length > capacity) return 0;
    uint32_t written = 0;
    const int status = write_adapter(buffer, send_length, &written, send_timeout_ms, for_close);
    if (logging_on()) {
        log_text("\tUSB stream Sent:\n\t\t");
        if (written > 0)
            log_bytes(buffer, written);
        else
            log_text("bytes_written: 0, no USB stream Sent");
        log_text("\n");
    }
    if (status == ERR_DEVICE_NOT_CONNECTED) return refuse_during_close();
    if (status != LIBUSB_SUCCESS) {
        log_format("\tSend Error: %s\n", libusb_error_name(status));
        set_last_error("USB data transfer error sending %d bytes: %s", static_cast<int>(send_length),
                       libusb_error_name(status));
    }
    return status;
}

// One exchange, the one path every command takes. A call that reaches the
// adapter while none is open (the ID checks compare numbers only, so it
// can) is refused with LIBUSB_ERROR_NO_DEVICE before any released handle is
// touched. Exchanges that await a reply run one at a time under
// exchange_lock; a command sent without awaiting a reply (att) does not wait
// for them. Once reception has ended for good, or a close has begun that
// this exchange is not part of, it is refused (or ends) at once.
int32_t exchange(uint8_t *buffer, uint32_t send_length, uint32_t capacity, uint32_t send_timeout_ms,
                 uint32_t reply_timeout_ms, const char *expected_text, bool for_close) {
    const bool awaited = reply_timeout_ms != NO_REPLY;
    if (send_timeout_ms == 0) send_timeout_ms = awaited ? reply_timeout_ms : UNANSWERED_SEND_TIMEOUT_MS;
    LockHold exchange_hold(awaited ? &g_state.exchange_lock : nullptr);
    AdapterUse use;
    if (!use.adapter_open()) {
        log_text("\tSend Error: adapter not open\n");
        set_last_error("Error: adapter not open");
        return LIBUSB_ERROR_NO_DEVICE;
    }
    if (const int32_t refused = exchange_refused(for_close)) return refused;
    // The slot is emptied before the command leaves: the pump may store the
    // adapter's answer before the OUT transfer call has returned.
    if (awaited) empty_reply_slot();
    const int32_t sent = send_bytes(buffer, send_length, capacity, send_timeout_ms, for_close);
    if (sent != LIBUSB_SUCCESS || !awaited) return sent;
    return await_reply(buffer, capacity, reply_timeout_ms, expected_text, for_close);
}

}  // namespace

const CommandSpec &command_spec(Command command) {
    return command_table[static_cast<size_t>(command)];
}

namespace {
// snprintf's result: the full length of the text, also when it was cut, or
// a negative value.
int print_command(uint8_t *buffer, uint32_t capacity, Command command, unsigned long field1,
                  unsigned long field2, unsigned long field3, unsigned long field4) {
    char *text = reinterpret_cast<char *>(buffer);
    const char *form = command_spec(command).text_form;
    if (command == Command::atr) return snprintf(text, capacity, form, static_cast<unsigned int>(field1));
    return snprintf(text, capacity, form, field1, field2, field3, field4);
}
}  // namespace

bool build_command(uint8_t *buffer, uint32_t capacity, uint32_t *length, Command command,
                   unsigned long field1, unsigned long field2, unsigned long field3,
                   unsigned long field4) {
    *length = 0;
    if (capacity == 0) return false;
    const int printed = print_command(buffer, capacity, command, field1, field2, field3, field4);
    if (printed < 0 || static_cast<uint32_t>(printed) >= capacity) return false;
    *length = static_cast<uint32_t>(printed);
    return true;
}

bool append_command_data(uint8_t *buffer, uint32_t capacity, uint32_t *length, const uint8_t *data,
                         unsigned long count) {
    // *length never exceeds capacity, so the room left cannot wrap.
    if (*length > capacity || count > capacity - *length) return false;
    memcpy(buffer + *length, data, count);
    *length += static_cast<uint32_t>(count);
    return true;
}

int32_t refuse_oversized_command() {
    log_text("\tCommand does not fit its buffer\n");
    set_last_error("Error: parameters do not fit the command");
    return ERR_INVALID_MSG;
}

int32_t find_text(const uint8_t *data, uint32_t length, const char *text) {
    const size_t n = strlen(text);
    if (length < n) return -1;
    for (uint32_t i = 0; i + n <= length; ++i) {
        if (memcmp(data + i, text, n) == 0) return static_cast<int32_t>(i);
    }
    return -1;
}

int32_t send_command(uint8_t *buffer, uint32_t send_length, uint32_t capacity, uint32_t timeout_ms,
                     const char *expected_text) {
    return exchange(buffer, send_length, capacity, 0, timeout_ms, expected_text, false);
}

int32_t exchange_command(Command command, uint8_t *buffer, uint32_t send_length, uint32_t send_timeout_ms) {
    const CommandSpec &row = command_spec(command);
    return exchange(buffer, send_length, row.capacity, send_timeout_ms, row.timeout_ms, row.expected_text,
                    command == Command::atz);
}
