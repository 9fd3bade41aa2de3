#include "pcap.h"

namespace tool {

namespace {

// The file header and record headers are in the writer's byte order, which
// the magic number tells readers; the CAN ID is big-endian, as SocketCAN
// captures carry it.
template <typename T>
void put_native(Output &output, T value) {
    output.write(&value, sizeof value);
}

void put_big_endian(Output &output, uint32_t value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    output.write(bytes, sizeof bytes);
}

constexpr uint32_t max_frame_data = 8;
constexpr uint32_t frame_header = 8;

}  // namespace

PcapWriter::PcapWriter(Output &output) : output_(output) {
    put_native<uint32_t>(output_, 0xA1B2C3D4);  // microsecond time-stamps
    put_native<uint16_t>(output_, 2);           // version 2.4
    put_native<uint16_t>(output_, 4);
    put_native<int32_t>(output_, 0);    // time zone: UTC
    put_native<uint32_t>(output_, 0);   // accuracy of the time-stamps
    put_native<uint32_t>(output_, frame_header + max_frame_data);  // snapshot length
    put_native<uint32_t>(output_, linktype_can_socketcan);
    output_.line_done();
}

void PcapWriter::write(const CanFrame &frame) {
    const uint32_t size = frame.data.size() < max_frame_data ? static_cast<uint32_t>(frame.data.size()) : max_frame_data;
    put_native<uint32_t>(output_, static_cast<uint32_t>(frame.time_us / 1000000));
    put_native<uint32_t>(output_, static_cast<uint32_t>(frame.time_us % 1000000));
    put_native<uint32_t>(output_, frame_header + size);  // captured
    put_native<uint32_t>(output_, frame_header + size);  // on the wire
    uint32_t id = frame.id & (frame.extended ? 0x1FFFFFFFu : 0x7FFu);
    if (frame.extended) id |= 0x80000000u;
    if (frame.remote) id |= 0x40000000u;
    put_big_endian(output_, id);
    const uint8_t length_and_padding[4] = {static_cast<uint8_t>(size), 0, 0, 0};
    output_.write(length_and_padding, sizeof length_and_padding);
    if (size) output_.write(frame.data.data(), size);
}

}  // namespace tool
