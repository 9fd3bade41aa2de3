// Capture files that Wireshark and tshark read: the classic pcap format with
// link type LINKTYPE_CAN_SOCKETCAN (227), microsecond time-stamps. Each
// record is a SocketCAN frame: the 4-byte big-endian CAN ID with its flags
// (0x80000000 a 29-bit ID, 0x40000000 a remote frame), the data length,
// three bytes of padding, and the data.
#ifndef J2534_TOOL_PCAP_H
#define J2534_TOOL_PCAP_H

#include "can_frame.h"
#include "output.h"

namespace tool {

constexpr uint32_t linktype_can_socketcan = 227;

class PcapWriter {
public:
    // Writes the file header at once.
    explicit PcapWriter(Output &output);
    void write(const CanFrame &frame);

private:
    Output &output_;
};

}  // namespace tool

#endif
