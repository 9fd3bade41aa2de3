// A J2534 channel as the bridges to other CAN tools use it: connected with a
// bit rate and pass filters, read on a thread of its own that hands each
// batch of bus frames to a sink, and its losses (an overflowed receive
// queue) counted, never silent.
#ifndef J2534_TOOL_BRIDGE_BUS_H
#define J2534_TOOL_BRIDGE_BUS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "can_frame.h"
#include "passthru.h"

namespace tool {

// A pass filter on the CAN ID: a frame passes when its ID under mask equals
// pattern; 11-bit and 29-bit frames are filtered apart.
struct IdFilter {
    uint32_t mask = 0;
    uint32_t pattern = 0;
    bool extended = false;
};

class BridgeBus {
public:
    // Called on the reader thread with what one read delivered: the frames on
    // the bus (the channel's own echoes left out) and the messages the
    // library lost since the read before.
    using Sink = std::function<void(const std::vector<CanFrame> &frames, uint64_t lost)>;

    // Connects protocol (CAN or ISO15765, both ID lengths) at baud, starts the
    // filters (none: everything passes), then the reader. Throws CallError.
    BridgeBus(const PassThru &api, const Device &device, unsigned long protocol, unsigned long baud,
              const std::vector<IdFilter> &filters, Sink sink);
    // Stops the reader (within one read's wait) and disconnects.
    ~BridgeBus();
    BridgeBus(const BridgeBus &) = delete;
    BridgeBus &operator=(const BridgeBus &) = delete;

    // Sends one frame; on failure returns the library's status name and text.
    bool send(const CanFrame &frame, std::string &failure) const;
    uint64_t lost() const { return lost_.load(); }
    // Set once a read failed for good (the adapter gone): the reader ended.
    bool failed() const { return failed_.load(); }

private:
    void read_loop();

    const PassThru &api_;
    unsigned long protocol_;
    Channel channel_;
    Sink sink_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::atomic<uint64_t> lost_{0};
    std::thread reader_;
};

// The count in the library's overflow text ("... 123 messages lost"), or 1
// when the text gives none.
uint64_t lost_count(const std::string &last_error);

}  // namespace tool

#endif
