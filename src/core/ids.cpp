#include "core/core.h"

// The checks compare numbers only: device_id and protocol_id keep their
// values after PassThruClose and PassThruDisconnect, so a matching ID also
// passes while nothing is open; send_command refuses such calls.

bool check_device_id(unsigned long DeviceID) {
    if ((DeviceID & 0xFFu) == g_state.device_id) return true;
    set_last_error("Error: Invalid DeviceID");
    return false;
}

bool check_channel_id(unsigned long ChannelID) {
    if (ChannelID == current_protocol_id()) return true;
    set_last_error("Error: Invalid ChannelID");
    return false;
}
