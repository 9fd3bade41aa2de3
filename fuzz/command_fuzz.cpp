// The reply rules of send_command, with the pump running (slot mode: the
// pump's reads go through the stream parse) and without it (direct mode: the
// exchange reads the adapter itself, and its reads go through the same
// parse). The adapter's bytes, frames mixed with replies, and every
// parameter come from the input; each result is checked against what the
// rules allow: a success needs its acknowledgement, expected text or error
// line in the buffer the callers parse, an error needs its error line, the
// buffer stays zero-terminated, and no exchange lasts longer than its
// time-out. Last, the frames queued in either mode are exactly those the
// stream model finds in every byte that was read, each once.
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <libusb.h>

#include "core/core.h"
#include "harness.h"
#include "j2534.h"
#include "link/command.h"
#include "link/pump.h"
#include "link/frames.h"
#include "model.h"

namespace {

const char *const expected_texts[] = {nullptr, "ari ", "arf", "arg", "arr ", "ary"};

bool contains(const std::vector<uint8_t> &buffer, const char *text) {
    return find_text(buffer.data(), static_cast<uint32_t>(buffer.size()), text) >= 0;
}

void one_exchange(Input &in, bool slot_mode) {
    const char *expected = expected_texts[in.u8() % (sizeof expected_texts / sizeof expected_texts[0])];
    const uint32_t capacity = 1 + in.u16() % ATT_BUFFER_SIZE;
    const uint8_t timeout_kind = in.u8();
    // The callers pass 2000 or 0; other values probe the deadline arithmetic
    // (up to just below the platform's "no limit").
    uint32_t timeout_ms = timeout_kind < 0x10 ? 0 : timeout_kind < 0xF0 ? REPLY_TIMEOUT_MS : in.u32();
    if (timeout_ms == WAIT_FOREVER) --timeout_ms;
    const uint32_t send_length = in.u16() % (capacity + 2);

    // The command: a text the adapter's replies never hold, so that what
    // the checks find in the buffer came from the adapter.
    std::vector<uint8_t> buffer(capacity, 'q');
    const std::vector<uint8_t> command = buffer;
    const size_t sent_before = stub::sent().size();
    const size_t reads_before = stub::reads_with_bytes();
    const uint64_t start = tick_ms();
    const int32_t result = send_command(buffer.data(), send_length, capacity, timeout_ms, expected);
    const uint64_t elapsed = tick_ms() - start;

    const std::vector<std::string> &sent = stub::sent();
    // Once reception has ended for good (a read found the adapter gone) an
    // exchange is refused, before its command leaves or while it waits.
    // (An adapter's error line may carry the same number.)
    if (result == ERR_DEVICE_NOT_CONNECTED && reception_failure() != 0) return;
    const bool sends = send_length != 0 && send_length <= capacity;
    if (sent.size() != sent_before + (sends ? 1 : 0)) fuzz_fail("command: OUT transfers");
    if (sends && sent.back() != std::string(command.begin(), command.begin() + send_length))
        fuzz_fail("command: bytes sent");
    // In slot mode the pump's read that is under way when the wait ends
    // may finish up to its own 50 ms later.
    if (elapsed > static_cast<uint64_t>(timeout_ms) + (slot_mode ? 50 : 1))
        fuzz_fail("command: exchange outlasted its time-out");

    if (timeout_ms == 0) {
        if (result != 0) fuzz_fail("command: unawaited command failed");
        if (buffer != command) fuzz_fail("command: unawaited command touched the buffer");
        return;
    }
    // Failed reads end an exchange with their status (the stub hands out
    // these), silence with a time-out.
    if (result == LIBUSB_ERROR_TIMEOUT || result == LIBUSB_ERROR_PIPE || result == LIBUSB_ERROR_OVERFLOW ||
        result == LIBUSB_ERROR_IO || result == LIBUSB_ERROR_NO_DEVICE)
        return;
    // Direct reads need room for a byte and its terminator; a slot exchange
    // goes on in direct mode once the pump has ended.
    if (result == LIBUSB_ERROR_INVALID_PARAM && capacity < 2) return;
    if (!memchr(buffer.data(), 0, capacity)) fuzz_fail("command: reply not zero-terminated");

    // The unit that ended the exchange arrived during it: a line stored
    // before the command left never counts.
    if (stub::reads_with_bytes() == reads_before) fuzz_fail("command: ended by nothing that arrived");
    const bool error_line = capacity >= 3 && buffer[2] == 'e';
    if (result == 0) {
        const bool answered = expected ? contains(buffer, expected) : contains(buffer, "aro\r\n");
        if (!answered && !error_line) fuzz_fail("command: success without its reply");
    } else {
        if (!error_line) fuzz_fail("command: error status without an error line");
        errno = 0;
        if (static_cast<int32_t>(reply_strtoul(reinterpret_cast<const char *>(buffer.data()) + 4)) != result)
            fuzz_fail("command: status is not the error line's number");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    const uint8_t flags = in.u8();
    const bool slot_mode = flags & 1;
    const uint8_t exchanges = 1 + (flags >> 2) % 3;
    // The parameters of every exchange first, the adapter's bytes behind them.
    const std::vector<uint8_t> head = in.bytes(12u * exchanges);
    Session session(slot_mode, in.rest(), in.left(), flags & 2);
    errno = flags & 0x80 ? ERANGE : 0;
    Input p(head.data(), head.size());
    for (uint8_t i = 0; i < exchanges; ++i) one_exchange(p, slot_mode);

    StreamModel model(g_state.swap_timestamps != 0);
    const std::vector<uint8_t> &read = stub::stream_read();
    model.feed(read.data(), read.size());
    std::unique_ptr<PASSTHRU_MSG> msg(new PASSTHRU_MSG);
    LockHold hold(&g_state.rx_lock);
    for (const ModelRecord &want : model.take_records()) {
        if (!take_message(msg.get())) fuzz_fail("command: a frame that was read was not queued");
        check_record(msg.get(), want, current_protocol_id());
    }
    if (take_message(msg.get())) fuzz_fail("command: a record was queued that no read brought");
    return 0;
}
