#include "link/pump.h"

#include <libusb.h>

#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "link/adapter.h"
#include "link/command.h"
#include "link/frames.h"

namespace {

constexpr uint32_t PUMP_READ_SIZE = IN_READ_BUFFER_SIZE;
constexpr unsigned int PUMP_READ_TIMEOUT_MS = 50;
constexpr uint32_t PUMP_STOP_WAIT_MS = 2000;
constexpr uint32_t PUMP_PAUSE_LOOK_MS = 50;
constexpr uint32_t PUMP_PAUSE_WAIT_MS = 1000;
static_assert(RAW_RESPONSE_MAX <= sizeof g_state.raw_response, "a raw run fits its buffer");


bool is_protocol_digit(uint8_t byte) { return byte >= '3' && byte <= '6'; }

// A reply line is "ar", printable text and CR LF, with at most
// COMMAND_BUFFER_SIZE bytes ("ar" included) before the CR LF: no reply of
// the adapter's is longer. Text is a byte from blank to '~', or TAB.
bool is_line_text(uint8_t byte) { return (byte >= 0x20 && byte <= 0x7E) || byte == '\t'; }

enum class LineEnd { incomplete, complete, garbage };

// Judges the unit that begins with a reply line's "ar" at b[i]: complete
// (*end is one past its LF), still waiting for bytes, or garbage: a byte
// that no reply line holds, or the text's 81st byte, came before its CR LF.
LineEnd find_line_end(const uint8_t *b, uint32_t i, uint32_t fill, uint32_t *end) {
    for (uint32_t j = i + 2; j < fill; ++j) {
        if (b[j] == '\r') {
            if (j + 1 == fill) return LineEnd::incomplete;
            if (b[j + 1] != '\n') return LineEnd::garbage;
            *end = j + 2;
            return LineEnd::complete;
        }
        if (!is_line_text(b[j]) || j - i >= COMMAND_BUFFER_SIZE) return LineEnd::garbage;
    }
    return LineEnd::incomplete;
}

void log_dropped(uint32_t *dropped) {
    if (*dropped == 0) return;
    log_format("\tDropped %u stream bytes that are no frame or reply line\n", static_cast<unsigned>(*dropped));
    *dropped = 0;
}

void store_reply_line(const uint8_t *line, uint32_t length) {
    DriverState &s = g_state;
    const uint32_t n = length < REPLY_LINE_SIZE ? length : REPLY_LINE_SIZE - 1;
    {
        LockHold hold(&s.reply_lock);
        if (s.reply_count == REPLY_SLOT_LINES) {
            s.reply_first = (s.reply_first + 1) % REPLY_SLOT_LINES;
            --s.reply_count;
        }
        const uint32_t at = (s.reply_first + s.reply_count) % REPLY_SLOT_LINES;
        memcpy(s.reply_lines[at], line, n);
        s.reply_lines[at][n] = 0;
        s.reply_lengths[at] = n;
        ++s.reply_count;
    }
    event_set(s.reply_event);
}

// A count line ("ary N") announces N raw response bytes behind it, which
// are no frames and no reply lines: they are collected for FAST_INIT, at
// most what its response holds. A count FAST_INIT refuses takes none, and a
// new count line ends the run of an earlier one.
void begin_raw_run(const uint8_t *line, uint32_t length) {
    DriverState &s = g_state;
    if (length < 3 || line[2] != 'y') return;
    uint32_t count = 0;
    s.raw_length = 0;
    s.raw_owed = 0;
    if (read_count_line(line, length, &count) == CountLine::counted)
        s.raw_owed = count < RAW_RESPONSE_MAX ? count : RAW_RESPONSE_MAX;
}

// Cuts the complete frames, reply lines and raw response bytes out of the
// stream buffer, hands them on, and moves what is left (the start of an
// incomplete unit: at most a frame's 259 bytes or a line's 82) to the front.
// A unit that turns out to be garbage loses its first byte, and the scan
// resumes behind it, so that a frame that follows a cut reply is found.
// rx_lock is held.
void scan_stream() {
    DriverState &s = g_state;
    uint8_t *b = s.stream_buffer;
    const uint32_t fill = s.stream_fill;
    uint32_t i = 0;
    uint32_t dropped = 0;  // of the garbage run the scan is in
    while (i < fill) {
        if (s.raw_owed > 0) {
            const uint32_t left = fill - i;
            const uint32_t n = left < s.raw_owed ? left : s.raw_owed;
            memcpy(s.raw_response + s.raw_length, b + i, n);
            s.raw_length += n;
            s.raw_owed -= n;
            i += n;
            continue;
        }
        if (i + 3 > fill) break;
        if (b[i] != 'a' || b[i + 1] != 'r') {
            ++i;
            ++dropped;
            continue;
        }
        if (is_protocol_digit(b[i + 2])) {
            if (i + 4 > fill) break;
            const uint32_t end = i + 4 + b[i + 3];
            if (end > fill) break;
            log_dropped(&dropped);
            QueuedMsg msg;
            const uint8_t *data;
            if (decode_frame(b + i, &msg, &data)) queue_message(msg, data);  // it wakes the readers it can meet
            i = end;
            continue;
        }
        uint32_t end = 0;
        const LineEnd line = find_line_end(b, i, fill, &end);
        if (line == LineEnd::incomplete) break;
        if (line == LineEnd::garbage) {
            ++i;
            ++dropped;
            continue;
        }
        log_dropped(&dropped);
        store_reply_line(b + i, end - i);
        begin_raw_run(b + i, end - i);
        i = end;
    }
    log_dropped(&dropped);
    if (i > 0) {
        memmove(b, b + i, fill - i);
        s.stream_fill = fill - i;
    }
}

}  // namespace

void parse_stream(const uint8_t *bytes, uint32_t count) {
    DriverState &s = g_state;
    LockHold hold(&s.rx_lock);
    // Appended in pieces that fit, so that nothing of a read is lost while
    // the buffer still holds a partial unit.
    while (count > 0) {
        uint32_t k = STREAM_BUFFER_SIZE - s.stream_fill;
        if (k > count) k = count;
        memcpy(s.stream_buffer + s.stream_fill, bytes, k);
        s.stream_fill += k;
        bytes += k;
        count -= k;
        scan_stream();  // leaves at most one incomplete unit: room for the next piece
    }
}

CountLine read_count_line(const uint8_t *line, uint32_t length, uint32_t *count) {
    *count = 0;
    if (length < 3 || line[0] != 'a' || line[1] != 'r' || line[2] != 'y') return CountLine::malformed;
    if (line[length - 2] == '\r' && line[length - 1] == '\n') length -= 2;
    uint64_t value = 0;
    for (uint32_t i = COUNT_AT; i < length; ++i) {
        if (line[i] < '0' || line[i] > '9') return CountLine::malformed;
        value = value * 10 + static_cast<uint32_t>(line[i] - '0');
        if (value > UINT32_MAX) return CountLine::malformed;
    }
    if (value == 0) return CountLine::zero;
    *count = static_cast<uint32_t>(value);
    return CountLine::counted;
}

void reset_stream() {
    DriverState &s = g_state;
    LockHold hold(&s.rx_lock);
    s.stream_fill = 0;
    s.raw_owed = 0;
    s.raw_length = 0;
}

void log_received(const uint8_t *bytes, uint32_t count) {
    if (!logging_on()) return;
    log_text("\tUSB stream Rcvd:\n\t\t");
    if (count > 0)
        log_bytes(bytes, count);
    else
        log_text("bytes_read: 0, USB stream Rcvd");
    log_text("\n");
}

int read_directly(unsigned int timeout_ms) {
    DriverState &s = g_state;
    uint8_t packet[IN_READ_BUFFER_SIZE];
    const uint32_t size = s.in_packet_size > 0 && s.in_packet_size <= sizeof packet ? s.in_packet_size : 64;
    uint32_t received = 0;
    // libusb reads 0 as "no limit"; at least 1 ms keeps the bound.
    const int status = read_adapter(packet, size, &received, timeout_ms > 0 ? timeout_ms : 1);
    // The bytes are logged before the parse logs what it found in them.
    if (received > 0 || status == LIBUSB_SUCCESS) log_received(packet, received);
    if (received > 0) parse_stream(packet, received);
    return status;
}

uint32_t take_raw_response(uint8_t *out, uint32_t capacity) {
    DriverState &s = g_state;
    LockHold hold(&s.rx_lock);
    const uint32_t n = s.raw_length < capacity ? s.raw_length : capacity;
    memcpy(out, s.raw_response, n);
    s.raw_length = 0;
    s.raw_owed = 0;  // what has not come by now is no longer waited for
    return n;
}

bool raw_response_owed() {
    DriverState &s = g_state;
    LockHold hold(&s.rx_lock);
    return s.raw_owed > 0;
}

namespace {

// Failed reads are retried after a pause growing from 1 ms to this...
constexpr uint32_t PUMP_BACKOFF_MAX_MS = 50;
// ...for as long as they keep failing for at most this long; a longer run of
// failures, or an adapter that is gone, ends reception for good.
constexpr uint64_t PUMP_FAILURE_RUN_MS = 1000;

PumpState pump_state_now() { return static_cast<PumpState>(g_state.pump_state.load()); }

bool change_pump_state(PumpState from, PumpState to) {
    int32_t expected = from;
    return g_state.pump_state.compare_exchange_strong(expected, to);
}

// Wakes whoever waits for what the thread would have handed over or for its
// answer: exchanges, readers and a FAST_INIT waiting for the pause.
void wake_pump_waiters() {
    DriverState &s = g_state;
    event_set(s.reply_event);
    event_set(s.pump_paused_event);
    wake_all_readers();
}

// The thread leaves its loop: for a close (status 0), or for good.
uint32_t end_reception(int status) {
    DriverState &s = g_state;
    if (status != LIBUSB_SUCCESS) {
        log_format("\tReceive pump ended: %s\n", libusb_error_name(status));
        s.reception_failure.store(status);
    }
    s.pump_state.store(PUMP_ENDED);
    wake_pump_waiters();
    return 0;
}

// A read that failed and may pass: a stalled endpoint is cleared first.
void prepare_retry(int status, uint32_t *backoff_ms) {
    DriverState &s = g_state;
    if (status == LIBUSB_ERROR_PIPE) clear_in_halt();
    *backoff_ms = *backoff_ms == 0 ? 1 : *backoff_ms * 2 > PUMP_BACKOFF_MAX_MS ? PUMP_BACKOFF_MAX_MS : *backoff_ms * 2;
    event_wait(s.pump_resume_event, *backoff_ms);  // a close sets it: the wait ends at once
}

}  // namespace

PumpState pump_state() { return pump_state_now(); }

bool pump_reads_replies() {
    const PumpState state = pump_state_now();
    return state == PUMP_RUNNING || state == PUMP_PAUSING || state == PUMP_CLOSING;
}

int32_t reception_failure() {
    DriverState &s = g_state;
    const int32_t failure = s.reception_failure.load();
    if (failure != LIBUSB_SUCCESS) return failure;
    return s.adapter_gone.load() ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_SUCCESS;
}

int32_t refuse_after_reception_end() {
    const int32_t failure = reception_failure();
    if (failure == LIBUSB_ERROR_NO_DEVICE)
        set_last_error("Error: device disconnected (%s)", libusb_error_name(failure));
    else
        set_last_error("Error: reception from the device ended: %s", libusb_error_name(failure));
    return ERR_DEVICE_NOT_CONNECTED;
}

uint32_t receive_pump() {
    DriverState &s = g_state;
    uint8_t read_buffer[PUMP_READ_SIZE];
    uint32_t backoff_ms = 0;
    bool failing = false;
    uint64_t failing_since = 0;
    for (;;) {
        if (pump_state_now() == PUMP_CLOSING) return end_reception(LIBUSB_SUCCESS);
        if (change_pump_state(PUMP_PAUSING, PUMP_PAUSED)) event_set(s.pump_paused_event);
        if (pump_state_now() == PUMP_PAUSED) {
            // The state decides, the event only wakes.
            while (pump_state_now() == PUMP_PAUSED) event_wait(s.pump_resume_event, PUMP_PAUSE_LOOK_MS);
            continue;
        }
        uint32_t received = 0;
        const int status = read_adapter(read_buffer, sizeof read_buffer, &received, PUMP_READ_TIMEOUT_MS);
        // Bytes that arrived have left the adapter, whatever the status says
        // (a burst that ends on a packet boundary ends its read by time-out).
        if (received > 0) parse_stream(read_buffer, received);
        if (status == LIBUSB_SUCCESS || status == LIBUSB_ERROR_TIMEOUT) {
            if (failing) log_text("\tReceive pump reads again\n");
            failing = false;
            backoff_ms = 0;
            continue;
        }
        if (status == LIBUSB_ERROR_NO_DEVICE) return end_reception(status);
        const uint64_t now = tick_ms();
        if (!failing) {
            log_format("\tReceive pump read error: %s, retrying with back-off\n", libusb_error_name(status));
            failing = true;
            failing_since = now;
        } else if (now - failing_since >= PUMP_FAILURE_RUN_MS) {
            return end_reception(status);
        }
        prepare_retry(status, &backoff_ms);
    }
}

uint32_t start_pump() {
    DriverState &s = g_state;
    // The stream goes on as the direct reads of the open left it: a frame
    // that came right behind the ata acknowledgement is not cut in two.
    {
        LockHold hold(&s.reply_lock);
        s.reply_count = 0;
    }
    s.reception_failure.store(LIBUSB_SUCCESS);
    const bool events_made = s.reply_event && s.pump_paused_event && s.pump_resume_event;
    if (events_made) {
        // Signals left from the previous opening wake nobody by mistake.
        event_reset(s.reply_event);
        event_reset(s.pump_paused_event);
        event_reset(s.pump_resume_event);
    }
    s.pump_state.store(PUMP_RUNNING);
    s.pump_thread = events_made ? thread_create(receive_pump) : nullptr;
    if (!s.pump_thread) {
        s.pump_state.store(PUMP_STOPPED);
        set_last_error("Failed to start receive pump");
        release_adapter();
        return ERR_FAILED;
    }
    return STATUS_NOERROR;
}

void begin_pump_close() {
    DriverState &s = g_state;
    for (;;) {
        const PumpState state = pump_state_now();
        if (state != PUMP_RUNNING && state != PUMP_PAUSING && state != PUMP_PAUSED) break;
        if (change_pump_state(state, PUMP_CLOSING)) break;
    }
    event_set(s.pump_resume_event);
    wake_pump_waiters();
}

void stop_pump() {
    DriverState &s = g_state;
    if (pump_state_now() == PUMP_STOPPED) return;
    begin_pump_close();
    if (s.pump_thread) {
        // The thread ends within one 50 ms read. Should it still not have
        // ended, nothing it uses may be released under it: wait on.
        if (thread_wait(s.pump_thread, PUMP_STOP_WAIT_MS) != WaitResult::signalled) {
            log_text("\tReceive pump did not stop in time, still waiting\n");
            thread_wait(s.pump_thread, WAIT_FOREVER);
        }
        thread_close(s.pump_thread);
        s.pump_thread = nullptr;
    }
    // The locks and events stay: they belong to the library, not the pump.
    s.pump_state.store(PUMP_STOPPED);
}

bool pause_pump() {
    DriverState &s = g_state;
    event_reset(s.pump_paused_event);
    // A thread that does not read (none, or one that has ended) needs no pause.
    if (!change_pump_state(PUMP_RUNNING, PUMP_PAUSING)) {
        const PumpState state = pump_state_now();
        return state == PUMP_STOPPED || state == PUMP_ENDED;
    }
    const uint64_t deadline = tick_ms() + PUMP_PAUSE_WAIT_MS;
    for (uint64_t now = tick_ms(); pump_state_now() == PUMP_PAUSING && now < deadline; now = tick_ms())
        event_wait(s.pump_paused_event, static_cast<uint32_t>(deadline - now));
    if (pump_state_now() == PUMP_PAUSED || pump_state_now() == PUMP_ENDED) return true;
    // Withdrawn; had the thread stood still (or ended) meanwhile, the pause
    // holds after all.
    if (change_pump_state(PUMP_PAUSING, PUMP_RUNNING)) return false;
    const PumpState state = pump_state_now();
    return state == PUMP_PAUSED || state == PUMP_ENDED;
}

void resume_pump() {
    DriverState &s = g_state;
    if (change_pump_state(PUMP_PAUSED, PUMP_RUNNING)) event_set(s.pump_resume_event);
}
