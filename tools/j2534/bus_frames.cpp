/*
 * Turns a received J2534 message back into the CAN frames that carried it, and adapter time-stamps
 * into wall-clock time. A caller keeps one Timeline per channel, passes it the stamps in order of
 * arrival, and gives the result to bus_frames(), which puts the same time on each frame of a
 * message.
 */
#include "bus_frames.h"

#include <algorithm>
#include <chrono>

#include "notation.h"

namespace tool {

uint64_t wall_clock_us() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

uint64_t Timeline::wall_us(unsigned long timestamp, uint64_t handed_over_us) {
    const uint32_t low = static_cast<uint32_t>(timestamp);
    const int64_t handed_over = static_cast<int64_t>(handed_over_us);
    if (!started_) {
        last_ = low;
        offset_ = handed_over - last_;
        started_ = true;
    } else {
        // Steps are short against the counter's range: a step backwards by
        // more than half of it is a wrap, and the other way round a stamp
        // from before one.
        last_ += static_cast<int32_t>(low - static_cast<uint32_t>(last_));
        offset_ = std::min(offset_, handed_over - last_);
    }
    const int64_t wall = offset_ + last_;
    // Holds the time still when the host clock was set back or a stamp is older than the one
    // before.
    stamped_ = std::max(stamped_, wall > 0 ? static_cast<uint64_t>(wall) : 0);
    return stamped_;
}

std::vector<CanFrame> bus_frames(const PASSTHRU_MSG &msg, uint64_t time_us) {
    std::vector<CanFrame> frames;
    // The first 4 bytes are the CAN ID, so a shorter message yields no frames.
    const size_t size = msg.DataSize < sizeof msg.Data ? msg.DataSize : sizeof msg.Data;
    if (!is_can(msg.ProtocolID) || size < 4 || (msg.RxStatus & (TX_INDICATION | START_OF_MESSAGE))) return frames;
    CanFrame frame;
    frame.time_us = time_us;
    frame.id = msg_can_id(msg);
    frame.extended = (msg.RxStatus & CAN_29BIT_ID) || frame.id > 0x7FF;
    const uint8_t *data = msg.Data + 4;
    const size_t length = size - 4;
    const auto add = [&](std::initializer_list<uint8_t> head, size_t at, size_t count) {
        frames.push_back(frame);
        frames.back().data.assign(head);
        frames.back().data.insert(frames.back().data.end(), data + at, data + at + count);
    };
    if (msg.ProtocolID == CAN) {
        add({}, 0, length < 8 ? length : 8);
        return frames;
    }
    if (length <= 7) {
        add({static_cast<uint8_t>(length)}, 0, length);
        return frames;
    }
    size_t at;
    // A length of 20 gives 10 14 with 6 bytes, then 21 and 22 with 7 bytes each.
    if (length <= 0xFFF) {
        add({static_cast<uint8_t>(0x10 | length >> 8), static_cast<uint8_t>(length)}, 0, 6);
        at = 6;
    } else {  // the long form: a 32-bit length after a zero 12-bit one
        add({0x10, 0x00, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
             static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)},
            0, 2);
        at = 2;
    }
    // The sequence number starts at 1 and wraps from 15 to 0, so 2F is followed by 20.
    for (uint8_t sequence = 1; at < length; sequence = (sequence + 1) & 0x0F) {
        const size_t count = length - at < 7 ? length - at : 7;
        add({static_cast<uint8_t>(0x20 | sequence)}, at, count);
        at += count;
    }
    return frames;
}

}  // namespace tool
