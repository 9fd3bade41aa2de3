// A CAN frame as the tools around can-utils and Wireshark see one: what
// crossed the bus, and when on the wall clock.
#ifndef J2534_TOOL_CAN_FRAME_H
#define J2534_TOOL_CAN_FRAME_H

#include <cstdint>
#include <vector>

namespace tool {

struct CanFrame {
    uint64_t time_us = 0;  // microseconds since 1970-01-01 UTC
    uint32_t id = 0;
    bool extended = false;  // a 29-bit ID
    bool remote = false;
    std::vector<uint8_t> data;  // at most 8 bytes
};

}  // namespace tool

#endif
