// The bridges' protocol texts on their own: what slcan and socketcand
// clients read of a frame, and the bit rates of SJA1000 timings.
#include <gtest/gtest.h>

#include "slcan.h"
#include "socketcand.h"

namespace tool {
namespace {

TEST(BridgeProtocols, FramesAsClientsReadThem) {
    const CanFrame empty{1000005ull, 0x123, false, false, {}};
    const CanFrame extended{61234567ull, 0x18DAF110, true, false, {0xAA, 0xBB}};
    std::string out;
    slcan::append_frame(out, empty, false);
    slcan::append_frame(out, extended, true);  // 61,234 ms: 1,234 ms into the second minute
    EXPECT_EQ(out, "t1230\rT18DAF1102AABB04D2\r");
    out.clear();
    socketcand::append_frame(out, empty);
    socketcand::append_frame(out, extended);
    EXPECT_EQ(out, "< frame 123 1.000005  >< frame 18DAF110 61.234567 AABB >");
    EXPECT_EQ(socketcand::error("cannot read \"<x>\""), "< error cannot read \"?x?\" >");
}

TEST(BridgeProtocols, BitRatesOfTimingRegisters) {
    struct Case {
        uint8_t btr0, btr1;
        unsigned long rate;
    } cases[] = {
        {0x03, 0x1C, 125000}, {0x01, 0x1C, 250000}, {0x00, 0x1C, 500000}, {0x00, 0x16, 800000},
        {0x00, 0x14, 1000000},
        {0x00, 0x15, 0},       // 9 quanta of 125 ns: no whole rate
        {0x3F, 0x7F, 5000},    // the slowest: 128 clocks a quantum, 25 quanta
    };
    for (const Case &c : cases) EXPECT_EQ(slcan::btr_rate(c.btr0, c.btr1), c.rate) << int(c.btr0) << " " << int(c.btr1);
    EXPECT_FALSE(slcan::parse("s0010", 5));  // 2 Mbit/s: above what CAN carries
    EXPECT_EQ(slcan::parse("s0016", 5)->rate, 800000u);
}

}  // namespace
}  // namespace tool
