// The FAST_INIT branch of PassThruIoctl: the start message goes out with the
// aty command, and the adapter's response bytes are read straight from the IN
// endpoint while the receive pump stands still.
#include <libusb.h>

#include <cstring>

#include "api/ioctl.h"
#include "core/core.h"
#include "link/adapter.h"
#include "link/command.h"
#include "link/frames.h"
#include "link/pump.h"

namespace {

constexpr uint32_t FAST_INIT_DATA_MAX = 80;
constexpr uint32_t RESPONSE_READ_MS = 500;

// The receive thread stands still for the rest of the enclosing scope.
class PumpPause {
public:
    PumpPause() : paused_(pause_pump()) {}
    ~PumpPause() {
        if (paused_) resume_pump();
    }
    bool paused() const { return paused_; }
    PumpPause(const PumpPause &) = delete;
    PumpPause &operator=(const PumpPause &) = delete;

private:
    bool paused_;
};

IoctlOutcome exchange_with_pump_paused(uint8_t *buffer, uint32_t length, PASSTHRU_MSG *output) {
    PumpPause pause;
    if (!pause.paused()) {
        set_last_error("Error: could not pause receive pump for FAST_INIT");
        return {ERR_FAILED, true};
    }
    const int32_t status = exchange_command(Command::aty, buffer, length);
    if (status != 0) return {status, true};
    // The exchange leaves the whole line, zero-terminated, in the buffer; a
    // reply line holds no zero byte.
    uint32_t count = 0;
    const CountLine counted =
        read_count_line(buffer, static_cast<uint32_t>(strlen(reinterpret_cast<const char *>(buffer))), &count);
    if (counted != CountLine::counted) {
        set_last_error(counted == CountLine::zero ? "Error: failed to convert to long"
                                                  : "Error: invalid response byte count");
        return {ERR_FAILED, true};
    }
    // The stream parse collects the response bytes behind the count line,
    // also those that came in the same read; the rest are read here, and
    // bytes behind the response are parsed as the pump would have parsed
    // them, once.
    int read = LIBUSB_SUCCESS;
    const uint64_t deadline = tick_ms() + RESPONSE_READ_MS;
    for (uint64_t now = tick_ms(); raw_response_owed() && now < deadline; now = tick_ms()) {
        read = read_directly(static_cast<unsigned int>(deadline - now));
        if (read != LIBUSB_SUCCESS && read != LIBUSB_ERROR_TIMEOUT) break;
    }
    uint8_t response[RAW_RESPONSE_MAX];
    const uint32_t arrived = take_raw_response(response, sizeof response);
    if (arrived == 0 && read == LIBUSB_SUCCESS) read = LIBUSB_ERROR_TIMEOUT;
    if (arrived == 0) {
        set_last_error("Error: failed to read timing: %s", libusb_error_name(read));
        return {read, true};
    }
    // Only bytes that arrived are handed out, whatever count was announced.
    const uint32_t size = count < arrived ? count : arrived;
    output->DataSize = 0;
    append_msg_data(output, response, size);
    output->DataSize = size;
    output->ExtraDataIndex = size;
    output->RxStatus = 0;
    output->ProtocolID = current_protocol_id();
    if (logging_on()) log_msg(output);
    return {0, true};
}

}  // namespace

void append_msg_data(PASSTHRU_MSG *msg, const uint8_t *bytes, uint32_t count) {
    const unsigned long at = msg->DataSize;
    log_text("\t\t\t  ");
    for (uint32_t i = 0; i < count && at + i < PASSTHRU_MSG_DATA_SIZE; ++i) {
        msg->Data[at + i] = bytes[i];
        log_format("%02X ", bytes[i]);
    }
    log_text("\n");
}

IoctlOutcome fast_init(unsigned long ChannelID, const PASSTHRU_MSG *input, PASSTHRU_MSG *output) {
    if (!input || !output) {
        set_last_error("Error: pInput/Output must not be NULL");
        return {ERR_NULL_PARAMETER, true};
    }
    if (input->DataSize == 0 || input->DataSize > FAST_INIT_DATA_MAX) {
        log_format("\tInvalid message size: %lu\n", input->DataSize);
        set_last_error("Invalid message size: %lu", input->DataSize);
        return {ERR_INVALID_MSG, false};
    }
    if (logging_on()) {
        log_text("[FAST INIT]\n");
        log_msg(input);
    }
    uint8_t buffer[ATY_BUFFER_SIZE];
    uint32_t length = 0;
    if (!build_command(buffer, COMMAND_BUFFER_SIZE, &length, Command::aty, ChannelID, input->DataSize) ||
        !append_command_data(buffer, sizeof buffer, &length, input->Data, input->DataSize))
        return {refuse_oversized_command(), true};

    // One fast initialisation at a time, and no other exchange while the
    // pump stands still and this call reads the IN endpoint itself.
    LockHold hold(&g_state.exchange_lock);
    return exchange_with_pump_paused(buffer, length, output);
}
