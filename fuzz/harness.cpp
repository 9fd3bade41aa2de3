/*
 * Runs the driver on a simulated USB adapter, all in one thread. A Session opens the driver while
 * the stub answers its commands with fixed replies, then switches to the fuzz stream, which
 * ChunkStream cuts into reads with a status each. When driver code waits, the hooks call
 * pump_pass, which lets the real receive_pump do one read through libusb_bulk_transfer, until the
 * wait is served, its virtual time is up or the bytes run out. stub_state carries the mode,
 * replies and records between these parts, and g_state the state of the pump.
 */
#include "harness.h"

#include <libusb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "core/core.h"
#include "j2534.h"
#include "link/frames.h"
#include "link/pump.h"

bool event_is_set(EventHandle event);  // fuzz_platform.cpp

// abort() ends the run in a way libFuzzer reports as a crash, saving the input. It also keeps the
// noreturn promise, so code behind a check may rely on it.
void fuzz_fail(const char *what) {
    fprintf(stderr, "fuzz check failed: %s\n", what);
    abort();
}

// ---- Input ----------------------------------------------------------------

uint8_t Input::u8() {
    if (left_ == 0) return 0;
    --left_;
    return *data_++;
}

uint16_t Input::u16() { return static_cast<uint16_t>(u8() | u8() << 8); }

uint32_t Input::u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }

uint64_t Input::u64() { return static_cast<uint64_t>(u32()) | static_cast<uint64_t>(u32()) << 32; }

std::vector<uint8_t> Input::bytes(size_t n) {
    // The clamp keeps data_ and left_ in step: with 3 bytes left, a request for 10 returns 3 and
    // leaves left_ at 0.
    if (n > left_) n = left_;
    std::vector<uint8_t> out(data_, data_ + n);
    data_ += n;
    left_ -= n;
    return out;
}

// ---- ChunkStream ----------------------------------------------------------

void ChunkStream::reset(const uint8_t *data, size_t size, size_t budget) {
    // The bytes are borrowed, not copied, so the input must outlive the reads.
    data_ = data;
    left_ = size;
    budget_ = budget;
    // With pending_ empty the first call to next() begins at a header, which also sets
    // pending_status_ anew.
    pending_.clear();
    pending_at_ = 0;
}

uint8_t ChunkStream::byte() {
    if (left_ == 0) return 0;
    --left_;
    return *data_++;
}

bool ChunkStream::next(size_t max, std::vector<uint8_t> *out, int *status) {
    out->clear();
    *status = LIBUSB_SUCCESS;
    // The budget counts bytes handed out, not input consumed, so a run is charged at its expanded
    // length. Failed and empty reads cost nothing, but each uses up at least a header byte, so the
    // stream still ends.
    if (budget_ == 0) return false;
    if (max > budget_) max = budget_;
    // A new header is read once the last chunk is fully taken: 100 bytes read 64 at a time come as
    // 64, then 36.
    if (pending_at_ == pending_.size()) {
        if (left_ == 0) return false;
        pending_.clear();
        pending_at_ = 0;
        pending_status_ = LIBUSB_SUCCESS;
        uint8_t h = byte();
        if (h == 0xBF) {
            static const int failures[] = {LIBUSB_ERROR_TIMEOUT, LIBUSB_ERROR_PIPE, LIBUSB_ERROR_OVERFLOW,
                                           LIBUSB_ERROR_IO, LIBUSB_ERROR_NO_DEVICE};
            const uint8_t choice = byte() % 8;
            // These failures use two input bytes and leave pending_ empty, so the next call starts
            // at a fresh header. Choices 5 to 7 go on to the chunk behind: BF 05 03 and three
            // bytes give those three bytes with LIBUSB_ERROR_TIMEOUT.
            if (choice < 5) {
                *status = failures[choice];
                return true;
            }
            pending_status_ = LIBUSB_ERROR_TIMEOUT;
            h = byte();
            // A second failure header here becomes an empty chunk, so the read is a plain time-out
            // and 0xBF stays out of the literal branch below.
            if (h == 0xBF) h = 0;
        }
        if (h < 0xC0) {
            const size_t n = h < left_ ? h : left_;
            pending_.assign(data_, data_ + n);
            data_ += n;
            left_ -= n;
        } else if (h < 0xE0) {
            // C1 00 asks for 256 bytes, DF FF for the maximum of 8191. The length byte is taken
            // before the clamp because taking it lowers left_.
            size_t n = static_cast<size_t>(h & 0x1F) << 8 | byte();
            if (n > left_) n = left_;
            pending_.assign(data_, data_ + n);
            data_ += n;
            left_ -= n;
        } else {
            // E0 02 gives 2 * 8 = 16 bytes; a next byte of 1 makes the pattern 1 % 8 + 1 = 2 long,
            // so 61 62 is repeated eight times. The largest run is 8191 * 8 = 65528 bytes.
            const size_t count = (static_cast<size_t>(h & 0x1F) << 8 | byte()) * 8;
            const size_t pattern_length = byte() % 8 + 1;
            uint8_t pattern[8];
            for (size_t i = 0; i < pattern_length; ++i) pattern[i] = byte();
            pending_.resize(count);
            for (size_t i = 0; i < count; ++i) pending_[i] = pattern[i % pattern_length];
        }
        // An empty chunk is a read that brings nothing.
        if (pending_.empty()) {
            *status = pending_status_;
            return true;
        }
    }
    size_t n = pending_.size() - pending_at_;
    if (n > max) n = max;
    out->assign(pending_.begin() + static_cast<std::ptrdiff_t>(pending_at_),
                pending_.begin() + static_cast<std::ptrdiff_t>(pending_at_ + n));
    // What lies beyond max waits behind pending_at_ and comes with the same status, so a timed-out
    // chunk reports the time-out on each of its reads.
    pending_at_ += n;
    budget_ -= n;
    *status = pending_status_;
    return true;
}

// ---- libusb stub ----------------------------------------------------------

struct libusb_context {
    int unused;
};
struct libusb_device {
    int unused;
};
struct libusb_device_handle {
    int unused;
};

namespace {

// Bit 7 of an endpoint address is the direction: 0x81 is endpoint 1 IN, 0x02 endpoint 2 OUT. The
// descriptors below announce them and libusb_bulk_transfer fails the run on others.
constexpr uint8_t IN_ENDPOINT = 0x81;
constexpr uint8_t OUT_ENDPOINT = 0x02;
constexpr uint16_t MAX_PACKET_SIZE = 64;

// libusb leaves these types opaque, so the stub defines them. Just their addresses matter:
// libusb_bulk_transfer compares the one of the_handle.
libusb_context the_context;
libusb_device the_device;
libusb_device_handle the_handle;
// The null ends the list and is not part of the count of 1 that libusb_get_device_list returns.
libusb_device *device_list[] = {&the_device, nullptr};

const libusb_endpoint_descriptor endpoints[] = {
    {7, LIBUSB_DT_ENDPOINT, IN_ENDPOINT, LIBUSB_TRANSFER_TYPE_BULK, MAX_PACKET_SIZE, 0, 0, 0, nullptr, 0},
    {7, LIBUSB_DT_ENDPOINT, OUT_ENDPOINT, LIBUSB_TRANSFER_TYPE_BULK, MAX_PACKET_SIZE, 0, 0, 0, nullptr, 0},
};
const libusb_interface_descriptor setting = {9, LIBUSB_DT_INTERFACE, 0, 0, 2, 0xFF, 0, 0, 0, endpoints, nullptr, 0};
const libusb_interface interface = {&setting, 1};
// The total length of 32 is 9 bytes for this descriptor, 9 for the interface and 7 for each of the
// two endpoints.
libusb_config_descriptor config = {9, LIBUSB_DT_CONFIG, 32, 1, 1, 0, 0x80, 50, &interface, nullptr, 0};

struct StubState {
    ChunkStream stream;
    bool scripted = true;
    bool refuse_ata = false;
    std::deque<std::vector<uint8_t>> answers;
    std::vector<std::string> sent;
    std::vector<uint8_t> stream_read;  // the fuzz stream's bytes, as reads took them
    // Not cleared by stub::reset, so it counts across sessions.
    size_t reads_with_bytes = 0;
    bool in_pump_pass = false;
    bool pump_ended = false;  // by a read that ends the pump thread
} stub_state;

void answer(const uint8_t *command, int length) {
    int i = 0;
    while (i < length && (command[i] == '\r' || command[i] == '\n')) ++i;
    // Three letters behind any leading line ends tell the commands apart: "\r\nati\r\n" gives
    // "ati". A shorter command gives a shorter word and gets the plain "aro".
    const std::string word(reinterpret_cast<const char *>(command) + i, length - i < 3 ? length - i : 3);
    std::string reply = "aro\r\n";
    if (word == "ati") reply = "ari fuzz adapter:1.0\r\n";
    // Session relies on this refusal to get direct mode, where the pump does not run.
    if (word == "ata" && stub_state.refuse_ata) reply = "are 7\r\n";
    stub_state.answers.emplace_back(reply.begin(), reply.end());
}

}  // namespace

namespace stub {

void reset(const uint8_t *stream, size_t size) {
    stub_state.stream.reset(stream, size, Session::STREAM_BUDGET);
    // Lets the pump run again after an earlier input ended it. The scripted flags are left alone;
    // Session sets them right after.
    stub_state.pump_ended = false;
    stub_state.answers.clear();
    stub_state.sent.clear();
    stub_state.stream_read.clear();
}

void set_scripted(bool scripted, bool refuse_ata) {
    // Answers already queued survive the switch, and next_read still serves them before the
    // stream.
    stub_state.scripted = scripted;
    stub_state.refuse_ata = refuse_ata;
}

bool next_read(size_t max, std::vector<uint8_t> *out, int *status) {
    *status = LIBUSB_SUCCESS;
    if (!stub_state.answers.empty()) {
        std::vector<uint8_t> &first = stub_state.answers.front();
        const size_t n = first.size() < max ? first.size() : max;
        out->assign(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(n));
        first.erase(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(n));
        if (first.empty()) stub_state.answers.pop_front();
        return true;
    }
    // No queued answer while scripted means a silent adapter, which libusb_bulk_transfer turns
    // into a time-out.
    if (stub_state.scripted) return false;
    const bool more = stub_state.stream.next(max, out, status);
    stub_state.stream_read.insert(stub_state.stream_read.end(), out->begin(), out->end());
    return more;
}

bool exhausted() {
    // The wait hooks stop on this. While scripted the fuzz stream does not count, as next_read
    // would not touch it.
    return stub_state.answers.empty() && (stub_state.scripted || stub_state.stream.exhausted());
}

const std::vector<std::string> &sent() { return stub_state.sent; }

size_t reads_with_bytes() { return stub_state.reads_with_bytes; }

const std::vector<uint8_t> &stream_read() { return stub_state.stream_read; }

}  // namespace stub

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context **context) {
    if (context) *context = &the_context;
    return LIBUSB_SUCCESS;
}
void LIBUSB_CALL libusb_exit(libusb_context *) {}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *, libusb_device ***list) {
    *list = device_list;
    return 1;
}
void LIBUSB_CALL libusb_free_device_list(libusb_device **, int) {}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device *, libusb_device_descriptor *descriptor) {
    // The zeroed fields include the string indexes, where zero means that the device has no such
    // string.
    memset(descriptor, 0, sizeof *descriptor);
    descriptor->bLength = LIBUSB_DT_DEVICE_SIZE;
    descriptor->bDescriptorType = LIBUSB_DT_DEVICE;
    descriptor->idVendor = 0x0403;
    descriptor->idProduct = 0xCC4D;
    descriptor->bNumConfigurations = 1;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device *, uint8_t, libusb_config_descriptor **out) {
    *out = &config;
    return LIBUSB_SUCCESS;
}
int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device *, libusb_config_descriptor **out) {
    *out = &config;
    return LIBUSB_SUCCESS;
}
// Both getters hand out the static config, so there is nothing to free.
void LIBUSB_CALL libusb_free_config_descriptor(libusb_config_descriptor *) {}

int LIBUSB_CALL libusb_get_max_packet_size(libusb_device *, unsigned char) { return MAX_PACKET_SIZE; }

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *) { return 7; }

int LIBUSB_CALL libusb_open(libusb_device *, libusb_device_handle **handle) {
    *handle = &the_handle;
    return LIBUSB_SUCCESS;
}
void LIBUSB_CALL libusb_close(libusb_device_handle *) {}
libusb_device *LIBUSB_CALL libusb_get_device(libusb_device_handle *) { return &the_device; }

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle *, int) { return 0; }
int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle *, int) { return LIBUSB_SUCCESS; }
int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *, int) { return LIBUSB_SUCCESS; }
int LIBUSB_CALL libusb_release_interface(libusb_device_handle *, int) { return LIBUSB_SUCCESS; }

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data,
                                     int length, int *transferred, unsigned int timeout) {
    if (handle != &the_handle) fuzz_fail("transfer on a handle that is not open");
    // Zeroed first so that the early returns report no bytes.
    if (transferred) *transferred = 0;
    if (length < 0) return LIBUSB_ERROR_INVALID_PARAM;
    if (!(endpoint & LIBUSB_ENDPOINT_IN)) {
        if (endpoint != OUT_ENDPOINT) fuzz_fail("OUT transfer to another endpoint");
        if (timeout == 0) fuzz_fail("OUT transfer without a time limit");
        // Outside scripted mode a command gets no reply of its own: what the driver reads back is
        // whatever the fuzz stream holds.
        if (stub_state.scripted)
            answer(data, length);
        else
            stub_state.sent.emplace_back(reinterpret_cast<const char *>(data), static_cast<size_t>(length));
        if (transferred) *transferred = length;
        return LIBUSB_SUCCESS;
    }
    if (endpoint != IN_ENDPOINT) fuzz_fail("IN transfer from another endpoint");
    // On a real bus a packet that does not fit the room a read has left
    // ends it with LIBUSB_ERROR_OVERFLOW and is lost.
    if (length % MAX_PACKET_SIZE != 0) fuzz_fail("IN read that is not a whole number of packets");
    std::vector<uint8_t> read;
    int status = LIBUSB_SUCCESS;
    // True with no bytes is still a read, failed or empty, and keeps its own status; false means
    // there is nothing to serve.
    if (length > 0 && stub::next_read(static_cast<size_t>(length), &read, &status)) {
        if (!read.empty()) {
            memcpy(data, read.data(), read.size());
            ++stub_state.reads_with_bytes;
        }
        if (transferred) *transferred = static_cast<int>(read.size());
        advance_clock(status == LIBUSB_ERROR_TIMEOUT ? timeout : 1);  // a time-out took its whole time
        // One read per pass: the pump returns once it has handled it.
        if (stub_state.in_pump_pass) g_state.pump_state.store(PUMP_CLOSING);
        return status;
    }
    // Nothing more will come: a read without a time limit would never end.
    if (timeout == 0) fuzz_fail("IN read without a time limit on a silent adapter");
    // Silence uses up the whole limit and ends the pass too, so the waiting hook gets control back
    // with its deadline nearer.
    advance_clock(timeout);
    if (stub_state.in_pump_pass) g_state.pump_state.store(PUMP_CLOSING);
    return LIBUSB_ERROR_TIMEOUT;
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle *, unsigned char) { return LIBUSB_SUCCESS; }

const char *LIBUSB_CALL libusb_error_name(int code) {
    // Covers the codes this stub returns; one added to the failures of ChunkStream needs a case
    // here.
    switch (code) {
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    default: return "**UNKNOWN**";
    }
}

const libusb_version *LIBUSB_CALL libusb_get_version() {
    static const libusb_version version = {1, 0, 26, 0, "", ""};
    return &version;
}

}  // extern "C"

// ---- Pump and session -----------------------------------------------------

namespace {
// One pass of the receive thread: it reads once and returns. A read that
// ends reception for good leaves it ended, as the thread would.
void pump_pass() {
    DriverState &s = g_state;
    // The flag makes libusb_bulk_transfer store PUMP_CLOSING after its read, which brings
    // receive_pump back here. Reads outside a pass leave the pump state alone.
    stub_state.in_pump_pass = true;
    receive_pump();
    stub_state.in_pump_pass = false;
    // PUMP_CLOSING served to end the pass, so it is undone unless reception failed; then
    // pump_ended keeps pump_would_read false until the next stub::reset.
    if (s.reception_failure.load() != 0)
        stub_state.pump_ended = true;
    else
        s.pump_state.store(PUMP_RUNNING);
}

bool pump_would_read() {
    const PumpState state = pump_state();
    return state == PUMP_RUNNING && !stub_state.pump_ended;
}
}  // namespace

void fuzz_wait_hook(EventHandle event, uint32_t timeout_ms) {
    DriverState &s = g_state;
    if (event == s.pump_paused_event) {
        // The pump notices the request at its next pass.
        if (pump_state() == PUMP_PAUSING) {
            s.pump_state.store(PUMP_PAUSED);
            event_set(event);
        }
        return;
    }
    // For other events no pass is run, and event_wait lets the time-out go by.
    if (event != s.reply_event) return;
    // With a time-out of 100 and reads that cost 1 ms each, at most 100 passes run. An endless
    // wait gets 60000 virtual ms; if the event is still unset, event_wait fails the run.
    const uint64_t deadline = tick_ms() + (timeout_ms == WAIT_FOREVER ? 60000 : timeout_ms);
    while (!event_is_set(event) && tick_ms() < deadline && !stub::exhausted() && pump_would_read()) pump_pass();
}

bool fuzz_condition_hook(uint32_t timeout_ms) {
    // A reader waits: the pump reads what the adapter sends meanwhile.
    const uint64_t deadline = tick_ms() + (timeout_ms == WAIT_FOREVER ? 60000 : timeout_ms);
    // Passes that queue nothing, such as one that brings half a frame, leave the count as it was
    // and the loop goes on.
    const size_t before = g_state.rx_count;
    while (g_state.rx_count == before && tick_ms() < deadline && !stub::exhausted() && pump_would_read()) pump_pass();
    return g_state.rx_count != before;
}

Session::Session(bool slot_mode, const uint8_t *stream, size_t size, bool log) {
    if (log)
        setenv("LOG_ENABLE", "/dev/null", 1);
    else
        unsetenv("LOG_ENABLE");
    // The order matters: old answers are cleared, then scripted mode is on before PassThruOpen
    // sends its first command, and the fuzz stream starts once the mode is checked.
    stub::reset(stream, size);
    stub::set_scripted(true, !slot_mode);
    if (PassThruOpen(nullptr, &device_id_) != STATUS_NOERROR) fuzz_fail("PassThruOpen failed");
    if ((pump_state() == PUMP_RUNNING) != slot_mode) fuzz_fail("pump not in the mode asked for");
    stub::set_scripted(false);
}

Session::~Session() {
    // Closing is scripted again so that its commands are answered and do not read what is left of
    // the fuzz stream.
    stub::set_scripted(true);
    PassThruClose(device_id_);
    // Messages left in the queue would otherwise show up in the next input's session.
    flush_rx_queue();
    if (g_state.adapter_open.load()) fuzz_fail("adapter still open after PassThruClose");
}
