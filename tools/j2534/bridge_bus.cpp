/*
 * Runs one J2534 channel from two sides: the caller transmits through send(), while a reader
 * thread loops on ReadMsgs, turns each message into bus frames stamped by a Timeline, and hands
 * them to the sink with the loss count. The constructor connects, sets the filters and then starts
 * the reader; the destructor ends the reader before it disconnects. The reader reports its state
 * through the atomics failed_ and lost_, and stop_ asks it to end.
 */
#include "bridge_bus.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bus_frames.h"
#include "notation.h"

namespace tool {

namespace {

constexpr unsigned long batch = 256;
constexpr unsigned long read_wait_ms = 50;  // how soon the reader sees a stop

}  // namespace

uint64_t lost_count(const std::string &last_error) {
    const size_t word = last_error.find(" messages lost");
    if (word == std::string::npos) return 1;
    size_t start = word;
    while (start > 0 && last_error[start - 1] >= '0' && last_error[start - 1] <= '9') --start;
    // No digits before the words, or more than 19, count as one loss. Nineteen digits still fit in
    // 64 bits, so the conversion cannot overflow; "123 messages lost" yields 123.
    if (start == word || word - start > 19) return 1;
    return std::strtoull(last_error.c_str() + start, nullptr, 10);
}

BridgeBus::BridgeBus(const PassThru &api, const Device &device, unsigned long protocol, unsigned long baud,
                     const std::vector<IdFilter> &filters, Sink sink)
    : api_(api), protocol_(protocol), channel_(api, device, protocol, CAN_ID_BOTH, baud), sink_(std::move(sink)) {
    std::vector<IdFilter> all = filters;
    if (all.empty()) all.push_back(IdFilter{});
    for (const IdFilter &f : all) {
        const unsigned long flags = f.extended ? CAN_29BIT_ID : 0;
        PASSTHRU_MSG mask = make_can_msg(protocol, CanId{f.mask, false}, {}, flags);
        // Pattern bits outside the mask are cleared: 0x7E8 under mask 0x7F0 becomes 0x7E0.
        PASSTHRU_MSG pattern = make_can_msg(protocol, CanId{f.pattern & f.mask, false}, {}, flags);
        channel_.start_filter(PASS_FILTER, mask, pattern, nullptr);
    }
    // Started last: if a filter throws, no thread is running yet that would have to be joined.
    reader_ = std::thread([this] { read_loop(); });
}

BridgeBus::~BridgeBus() {
    stop_ = true;
    // The reader uses the channel, so it has to end before the disconnect.
    reader_.join();
    try {
        channel_.disconnect();
    } catch (const CallError &e) {
        fprintf(stderr, "j2534: %s\n", e.what());
    }
}

bool BridgeBus::send(const CanFrame &frame, std::string &failure) const {
    PASSTHRU_MSG msg = make_can_msg(protocol_, CanId{frame.id, frame.extended}, frame.data,
                                    frame.extended ? CAN_29BIT_ID : 0);
    unsigned long count = 1;
    const long status = api_.WriteMsgs(channel_.id(), &msg, &count, 100);
    if (status == STATUS_NOERROR && count == 1) return true;
    failure = std::string(status_name(status)) + ": " + api_.last_error();
    return false;
}

void BridgeBus::read_loop() {
    std::vector<PASSTHRU_MSG> msgs(batch);
    std::vector<CanFrame> frames;
    Timeline timeline;
    while (!stop_) {
        unsigned long count = batch;
        const long status = api_.ReadMsgs(channel_.id(), msgs.data(), &count, read_wait_ms);
        uint64_t lost = 0;
        // An overflow does not end the loop: the messages that came with it are still handled
        // below.
        if (status == ERR_BUFFER_OVERFLOW) {
            lost = lost_count(api_.last_error());
            lost_ += lost;
        } else if (status != STATUS_NOERROR && status != ERR_BUFFER_EMPTY && status != ERR_TIMEOUT) {
            fprintf(stderr, "j2534: PassThruReadMsgs failed: %s: %s\n", status_name(status), api_.last_error().c_str());
            failed_ = true;
            // failed_ is set before this empty call, so a sink that checks failed() here already
            // sees it.
            sink_({}, 0);
            return;
        }
        if (count > batch) count = batch;
        frames.clear();
        // No message is stamped later than the moment the read handed it over.
        const uint64_t handed_over = wall_clock_us();
        for (unsigned long i = 0; i < count; ++i) {
            const PASSTHRU_MSG &m = msgs[i];
            // Called for the skipped echoes too, so that the timeline follows the counter through
            // them.
            const uint64_t wall = timeline.wall_us(m.Timestamp, handed_over);
            if (m.RxStatus & TX_MSG_TYPE) continue;  // the channel's own sends: the bridges echo them themselves
            for (CanFrame &f : bus_frames(m, wall)) frames.push_back(std::move(f));
        }
        if (!frames.empty() || lost) sink_(frames, lost);
    }
}

}  // namespace tool
