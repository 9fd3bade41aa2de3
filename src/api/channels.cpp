// PassThruConnect and PassThruDisconnect: one channel at a time, whose
// ChannelID is its ProtocolID.
#include "core/core.h"
#include "j2534.h"
#include "link/command.h"
#include "link/frames.h"

extern "C" long J2534_API PassThruConnect(unsigned long DeviceID, unsigned long ProtocolID,
                                          unsigned long Flags, unsigned long BaudRate,
                                          unsigned long *pChannelID) {
    ExportCall call;
    DriverState &s = g_state;
    log_trace(">>> PassThruConnect(DeviceID=%lu, protocolID=%lu, flags=0x%08lX, baud=%lu, pChannelID=%p)\n",
              DeviceID, ProtocolID, Flags, BaudRate, static_cast<void *>(pChannelID));
    if (refuse_foreign_session()) return export_status(ERR_DEVICE_NOT_CONNECTED);
    log_format("Connecting...\n\t|\n\tDeviceID:\t%lu\n\tprotocolID:\t%lu\n\tflags:\t\t%08lX\n\tbaud:\t\t%lu\n",
               DeviceID, ProtocolID, Flags, BaudRate);
    if (!check_device_id(DeviceID)) return export_status(ERR_INVALID_DEVICE_ID);
    if (ProtocolID < ISO9141 || ProtocolID > ISO15765) return export_status(ERR_INVALID_PROTOCOL_ID);
    // Nowhere to hand the ChannelID out: refused before the adapter or the
    // current channel is touched.
    if (!pChannelID) {
        set_last_error("Error: pChannelID must not be NULL");
        return export_status(ERR_NULL_PARAMETER);
    }

    uint8_t buffer[COMMAND_BUFFER_SIZE];
    uint32_t length = 0;
    if (!build_command(buffer, sizeof buffer, &length, Command::ato, ProtocolID, Flags, BaudRate))
        return export_status(refuse_oversized_command());
    // The channel becomes current whatever the adapter answers, and before
    // it answers: frames right behind the acknowledgement, even in the same
    // read, are the new channel's. Each channel starts with loop-back on.
    *pChannelID = ProtocolID;
    s.protocol_id.store(static_cast<uint32_t>(ProtocolID));
    s.loopback_off = false;
    const int32_t result = exchange_command(Command::ato, buffer, length);
    if (result == 0) log_text("Connected\n");
    return export_status(map_usb_status(result));
}

extern "C" long J2534_API PassThruDisconnect(unsigned long ChannelID) {
    ExportCall call;
    log_trace(">>> PassThruDisconnect(ChannelID=%lu)\n", ChannelID);
    if (refuse_foreign_session()) return export_status(ERR_DEVICE_NOT_CONNECTED);
    log_format("Disconnecting\n\t|\n\tChannelID: %lu\n", ChannelID);
    if (!check_channel_id(ChannelID)) return export_status(ERR_INVALID_CHANNEL_ID);
    flush_rx_queue();
    uint8_t buffer[COMMAND_BUFFER_SIZE];
    uint32_t length = 0;
    const int32_t result = build_command(buffer, sizeof buffer, &length, Command::atc, ChannelID)
                               ? exchange_command(Command::atc, buffer, length)
                               : refuse_oversized_command();
    if (result == 0) log_text("Disconnected\n");
    return export_status(map_usb_status(result));
}
