// What crossed the bus, for the tools that read candump logs and captures:
// the CAN frames of a received message, on the wall clock.
#ifndef J2534_TOOL_BUS_FRAMES_H
#define J2534_TOOL_BUS_FRAMES_H

#include <cstdint>
#include <vector>

#include "can_frame.h"
#include "j2534.h"

namespace tool {

uint64_t wall_clock_us();

// The adapter's time-stamps on the wall clock: a 32-bit microsecond counter,
// unwrapped (it wraps every 71.6 minutes), counted from the anchor, the wall
// clock when the channel was connected.
class Timeline {
public:
    explicit Timeline(uint64_t anchor_us) : anchor_us_(anchor_us) {}
    uint64_t wall_us(unsigned long timestamp);

private:
    uint64_t anchor_us_;
    int64_t last_ = 0;  // the last time-stamp, unwrapped
    bool started_ = false;
};

// A CAN channel's message is one frame. An ISO 15765 message is the frames
// that carried it: a single frame, or a first frame and consecutive frames,
// without padding (flow control frames are not reported to the host). Start
// of message and transmit indications carry nothing of their own: no frames.
std::vector<CanFrame> bus_frames(const PASSTHRU_MSG &msg, uint64_t time_us);

}  // namespace tool

#endif
