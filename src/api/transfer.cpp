// PassThruReadMsgs and PassThruWriteMsgs: vehicle messages in and out.
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "j2534.h"
#include "link/command.h"
#include "link/frames.h"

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

void wait_for_messages(uint32_t ms) {
    DriverState &s = g_state;
    if (s.rx_event)
        event_wait(s.rx_event, ms);
    else
        sleep_ms(ms < 10 ? ms : 10);  // the event could not be made at load: look again shortly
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
    if (s.rx_event) event_set(s.rx_event);
}

}  // namespace

extern "C" long J2534_API PassThruReadMsgs(unsigned long ChannelID, PASSTHRU_MSG *pMsg,
                                           unsigned long *pNumMsgs, unsigned long Timeout) {
    log_trace(">>> PassThruReadMsgs(ChannelID=%lu, pMsg=%p, pNumMsgs=%p, requested=%lu, Timeout=%lu)\n", ChannelID,
              static_cast<void *>(pMsg), static_cast<void *>(pNumMsgs), pNumMsgs ? *pNumMsgs : 0ul, Timeout);
    if (!pMsg || !pNumMsgs) {
        set_last_error("Error: *pMsg must not be NULL");
        return export_status(ERR_NULL_PARAMETER);
    }
    if (!check_channel_id(ChannelID)) return export_status(ERR_INVALID_CHANNEL_ID);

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
        // Nothing more will come from an adapter that is gone.
        if (g_state.adapter_gone.load()) break;
        // A loss is reported at once, with what was queued ahead of it.
        if (messages_dropped()) break;
        const uint64_t now = tick_ms();
        if (now >= deadline) break;
        const uint64_t left = deadline - now;
        wait_for_messages(left < WAIT_FOREVER ? static_cast<uint32_t>(left) : WAIT_FOREVER - 1);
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
    // clients expect it to be reported, unless the adapter is gone: then
    // nothing will ever come, and the application has to learn that.
    if (requested > 0 && *pNumMsgs == 0) {
        if (g_state.adapter_gone.load()) {
            set_last_error("Error: device disconnected");
            return export_status(ERR_DEVICE_NOT_CONNECTED);
        }
        return export_status(ERR_BUFFER_EMPTY);
    }
    return export_status(STATUS_NOERROR);
}

extern "C" long J2534_API PassThruWriteMsgs(unsigned long ChannelID, PASSTHRU_MSG *pMsg,
                                            unsigned long *pNumMsgs, unsigned long Timeout) {
    log_trace(">>> PassThruWriteMsgs(ChannelID=%lu, pMsg=%p, NumMsgs=%lu, timeInterval=%lu)\n", ChannelID,
              static_cast<void *>(pMsg), pNumMsgs ? *pNumMsgs : 0ul, Timeout);
    if (!pMsg || !pNumMsgs) {
        set_last_error("Error: pMsg and pNumMsgs must not be NULL");
        return export_status(ERR_NULL_PARAMETER);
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
        result = send_unanswered(command, length, sizeof command, send_timeout);
        // An adapter that takes no more OUT data takes none of the messages
        // behind this one either: the call ends with what was sent.
        if (result == USB_ERROR_TIMEOUT) break;
        if (result == 0 && current_protocol_id() == CAN) queue_loopback(msg);
        *pNumMsgs = k + 1;
    }
    log_text("EndWriteMsgs\n");
    return export_status(map_usb_status(result));
}
