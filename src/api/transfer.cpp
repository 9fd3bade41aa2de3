// PassThruReadMsgs and PassThruWriteMsgs: vehicle messages in and out.
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "j2534.h"
#include "link/command.h"
#include "link/frames.h"
#include "link/pump.h"

namespace {

// Moves up to `count` messages into the caller's records, holding rx_lock
// for a bounded stretch so that the pump is never kept waiting long.
unsigned long take_some(PASSTHRU_MSG *out, unsigned long count) {
    constexpr unsigned long MOST_PER_HOLD = 64;
    LockHold hold(&g_state.rx_lock);
    unsigned long n = 0;
    while (n < count && n < MOST_PER_HOLD && take_message(&out[n])) ++n;
    return n;
}

// More may still come: the adapter is open and reception has not ended.
// Asked under rx_lock, after whoever ends it has changed the state.
bool reception_goes_on() {
    return g_state.open_state.load() == OPEN_STATE_OPEN && reception_failure() == 0 &&
           pump_state() != PUMP_CLOSING;
}

void queue_loopback(const PASSTHRU_MSG &sent) {
    DriverState &s = g_state;
    if (s.loopback_off) return;
    QueuedMsg msg;
    msg.ProtocolID = current_protocol_id();
    // The echo of a 29-bit frame says so, as a received 29-bit frame does.
    msg.RxStatus = static_cast<uint32_t>(TX_MSG_TYPE | TX_INDICATION | (sent.TxFlags & CAN_29BIT_ID));
    msg.TxFlags = sent.TxFlags;
    msg.Timestamp = 0;
    msg.DataSize = static_cast<uint32_t>(sent.DataSize);
    msg.ExtraDataIndex = msg.DataSize;
    {
        LockHold hold(&s.rx_lock);
        queue_message(msg, sent.Data);  // without memory the record is skipped
    }
}

}  // namespace

extern "C" long J2534_API PassThruReadMsgs(unsigned long ChannelID, PASSTHRU_MSG *pMsg,
                                           unsigned long *pNumMsgs, unsigned long Timeout) {
    ExportCall call;
    log_trace(">>> PassThruReadMsgs(ChannelID=%lu, pMsg=%p, pNumMsgs=%p, requested=%lu, Timeout=%lu)\n", ChannelID,
              static_cast<void *>(pMsg), static_cast<void *>(pNumMsgs), pNumMsgs ? *pNumMsgs : 0ul, Timeout);
    if (!pMsg || !pNumMsgs) {
        set_last_error("Error: *pMsg must not be NULL");
        return export_status(ERR_NULL_PARAMETER);
    }
    if (!check_channel_id(ChannelID)) return export_status(ERR_INVALID_CHANNEL_ID);
    if (refuse_foreign_session()) {
        *pNumMsgs = 0;
        return export_status(ERR_DEVICE_NOT_CONNECTED);
    }

    const unsigned long requested = *pNumMsgs;
    *pNumMsgs = 0;
    // Saturated: a 64-bit Timeout must not wrap the deadline round to the past.
    const uint64_t start = tick_ms();
    const uint64_t deadline = Timeout > UINT64_MAX - start ? UINT64_MAX : start + Timeout;
    for (;;) {
        while (*pNumMsgs < requested) {
            const unsigned long n = take_some(pMsg + *pNumMsgs, requested - *pNumMsgs);
            if (n == 0) break;
            *pNumMsgs += n;
        }
        if (*pNumMsgs >= requested || Timeout == 0) break;
        // Nothing more will come once reception has ended or a close has begun.
        if (!reception_goes_on()) break;
        // A loss is reported at once, with what was queued ahead of it.
        if (messages_dropped()) break;
        const uint64_t now = tick_ms();
        if (now >= deadline) break;
        const uint64_t left = deadline - now;
        wait_for_queued(requested - *pNumMsgs, left < WAIT_FOREVER ? static_cast<uint32_t>(left) : WAIT_FOREVER - 1,
                     reception_goes_on);
    }

    if (*pNumMsgs > 0 && logging_on()) {
        log_format("ReadMsgs(ch=%lu, Timeout=%lu) delivered %lu / %lu:\n", ChannelID, Timeout, *pNumMsgs, requested);
        for (unsigned long i = 0; i < *pNumMsgs; ++i) log_msg(&pMsg[i]);
    }
    if (const uint64_t lost = take_dropped_count()) {
        log_format("\tReceive queue overflowed: %" PRIu64 " messages lost\n", lost);
        set_last_error("Receive queue overflowed: %" PRIu64 " messages lost", lost);
        return export_status(ERR_BUFFER_OVERFLOW);
    }
    // Nothing delivered of what was asked for is an empty buffer, as J2534
    // clients expect it to be reported, unless nothing will ever come:
    // reception has ended, or the device is closed, and the application has
    // to learn that. What was queued before is delivered first.
    if (requested > 0 && *pNumMsgs == 0) {
        if (reception_failure() != 0) return export_status(refuse_after_reception_end());
        if (g_state.open_state.load() != OPEN_STATE_OPEN) {
            set_last_error("Error: device closed");
            return export_status(ERR_DEVICE_NOT_CONNECTED);
        }
        return export_status(ERR_BUFFER_EMPTY);
    }
    return export_status(STATUS_NOERROR);
}

extern "C" long J2534_API PassThruWriteMsgs(unsigned long ChannelID, PASSTHRU_MSG *pMsg,
                                            unsigned long *pNumMsgs, unsigned long Timeout) {
    ExportCall call;
    log_trace(">>> PassThruWriteMsgs(ChannelID=%lu, pMsg=%p, NumMsgs=%lu, timeInterval=%lu)\n", ChannelID,
              static_cast<void *>(pMsg), pNumMsgs ? *pNumMsgs : 0ul, Timeout);
    if (!pMsg || !pNumMsgs) {
        set_last_error("Error: pMsg and pNumMsgs must not be NULL");
        return export_status(ERR_NULL_PARAMETER);
    }
    if (refuse_foreign_session()) {
        *pNumMsgs = 0;
        return export_status(ERR_DEVICE_NOT_CONNECTED);
    }
    if (logging_on()) {
        log_format("WriteMsgs\n\t|\n\tChannelID:\t%lu\n\tpNumMsgs:\t%lu\n\tTimeout:\t%lu msec\n", ChannelID, *pNumMsgs,
                   Timeout);
        log_msg(&pMsg[0]);
    }

    const unsigned long count = *pNumMsgs;
    *pNumMsgs = 0;
    int32_t result = 0;
    const uint32_t send_timeout = Timeout == 0            ? UNANSWERED_SEND_TIMEOUT_MS
                                  : Timeout > UINT32_MAX ? UINT32_MAX
                                                         : static_cast<uint32_t>(Timeout);
    for (unsigned long k = 0; k < count; ++k) {
        const PASSTHRU_MSG &msg = pMsg[k];
        if (msg.DataSize == 0 || msg.DataSize > PASSTHRU_MSG_DATA_SIZE) {
            log_format("\tInvalid message size: %lu\n", msg.DataSize);
            set_last_error("Invalid message size: %lu", msg.DataSize);
            return export_status(ERR_INVALID_MSG);
        }
        uint8_t command[ATT_BUFFER_SIZE];
        uint32_t length = 0;
        if (!build_command(command, COMMAND_BUFFER_SIZE, &length, Command::att, ChannelID, msg.DataSize,
                           msg.TxFlags) ||
            !append_command_data(command, sizeof command, &length, msg.Data, msg.DataSize))
            return export_status(refuse_oversized_command());
        result = exchange_command(Command::att, command, length, send_timeout);
        // A message that did not go out ends the call: *pNumMsgs counts the
        // messages sent ahead of it, and the status says why this one was not.
        if (result != 0) break;
        if (current_protocol_id() == CAN) queue_loopback(msg);
        *pNumMsgs = k + 1;
    }
    log_text("EndWriteMsgs\n");
    return export_status(map_usb_status(result));
}
