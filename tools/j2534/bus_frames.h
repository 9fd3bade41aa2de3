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

// The adapter's time-stamps on the wall clock. The counter is 32 bits of
// microseconds, unwrapped (it wraps every 71.6 minutes), and need not start
// near 0. It is put on the wall clock by the smallest offset seen so far
// between the host's time when a message was handed over and the message's
// counter time: a message cannot have arrived after it was handed over, so
// no message is stamped later than that, and the offset only improves. The
// times handed out never go back.
class Timeline {
public:
    uint64_t wall_us(unsigned long timestamp, uint64_t handed_over_us);

private:
    int64_t last_ = 0;    // the last time-stamp, unwrapped
    int64_t offset_ = 0;  // from the unwrapped counter to the wall clock
    uint64_t stamped_ = 0;  // the last time handed out
    bool started_ = false;
};

// A CAN channel's message is one frame. An ISO 15765 message is the frames
// that carried it: a single frame, or a first frame and consecutive frames,
// without padding (flow control frames are not reported to the host). Start
// of message and transmit indications carry nothing of their own: no frames.
std::vector<CanFrame> bus_frames(const PASSTHRU_MSG &msg, uint64_t time_us);

}  // namespace tool

#endif
