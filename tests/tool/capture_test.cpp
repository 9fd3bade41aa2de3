// The pieces of the tool that other tools read back, without a process:
// the adapter's clock on the wall clock, the frames of an ISO 15765
// message, and the lines of a candump log.
#include <gtest/gtest.h>

#include <sstream>

#include "bus_frames.h"
#include "candump_log.h"
#include "notation.h"

namespace tool {
namespace {

TEST(Timeline, UnwrapsTheMicrosecondCounter) {
    const uint64_t at = 1000000000000000ull;  // the host's time at the first hand-over
    Timeline t;
    EXPECT_EQ(t.wall_us(0xFFFFFF00ul, at), at);
    // Past the wrap, the counter starts again from 0.
    EXPECT_EQ(t.wall_us(0x00000100ul, at + 0x1000), at + 0x200);
    // A stamp from just before the wrap, reported late, is no later than the one before.
    EXPECT_EQ(t.wall_us(0xFFFFFFF0ul, at + 0x1000), at + 0x200);
    EXPECT_EQ(t.wall_us(0x00000200ul, at + 0x1000), at + 0x300);
    // Only the counter's 32 bits count, however wide unsigned long is.
    EXPECT_EQ(t.wall_us(0x100000300ull & 0xFFFFFFFFul, at + 0x1000), at + 0x400);
}

// A counter far from 0, and hand-overs late by varying amounts: no time is
// later than its hand-over, the least late one sets the offset, and times
// never go back.
TEST(Timeline, NoTimeIsLaterThanItsHandOver) {
    const uint64_t host = 1800000000000000ull;
    const struct {
        unsigned long counter;
        uint64_t handed_over, wall;
    } steps[] = {
        {4000000000ul, host + 900, host + 900},        // the first sets the offset
        {4000001000ul, host + 5000, host + 1900},      // late: the counter's spacing is kept
        {4000002000ul, host + 2100, host + 2100},      // less late: the offset moves back
        {4000002500ul, host + 2300, host + 2300},
        {4000002400ul, host + 2400, host + 2300},      // an older stamp reported late: no step back
        {4000010000ul, host + 90000, host + 9800},
    };
    Timeline t;
    for (const auto &s : steps) {
        const uint64_t wall = t.wall_us(s.counter, s.handed_over);
        EXPECT_EQ(wall, s.wall) << s.counter;
        EXPECT_LE(wall, s.handed_over);
    }
}

PASSTHRU_MSG iso15765(size_t length, unsigned long rx_status = 0) {
    Bytes data(length);
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i);
    PASSTHRU_MSG m = make_can_msg(ISO15765, CanId{0x7E8, false}, data);
    m.RxStatus = rx_status;
    return m;
}

TEST(BusFrames, Iso15765MessageAsItsFrames) {
    // Single frame, first and consecutive frames with the sequence number
    // wrapping after 15, and the long form beyond 4095 bytes.
    std::vector<CanFrame> f = bus_frames(iso15765(7), 5);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].data, Bytes({7, 0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(f[0].time_us, 5u);

    f = bus_frames(iso15765(6 + 7 * 16 + 1), 0);
    ASSERT_EQ(f.size(), 18u);
    EXPECT_EQ(f[0].data, Bytes({0x10, 119, 0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(f[1].data[0], 0x21);
    EXPECT_EQ(f[15].data[0], 0x2F);
    EXPECT_EQ(f[16].data[0], 0x20);
    EXPECT_EQ(f[17].data, Bytes({0x21, 118}));

    f = bus_frames(iso15765(4100), 0);
    EXPECT_EQ(f[0].data, Bytes({0x10, 0x00, 0x00, 0x00, 0x10, 0x04, 0, 1}));
    EXPECT_EQ(f.size(), 1u + (4100 - 2 + 6) / 7);
    EXPECT_EQ(f.back().data.size(), 1u + (4100 - 2) % 7);

    // Indications carry nothing; an 8-digit ID without the flag is 29-bit.
    EXPECT_TRUE(bus_frames(iso15765(0, START_OF_MESSAGE), 0).empty());
    EXPECT_TRUE(bus_frames(iso15765(0, TX_INDICATION), 0).empty());
    PASSTHRU_MSG extended = make_can_msg(CAN, CanId{0x18DAF110, false}, {1, 2});
    f = bus_frames(extended, 0);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(f[0].extended);
}

TEST(CandumpLog, LinesWrittenAndRead) {
    std::string text;
    append_log_line(text, CanFrame{1703412345123456ull, 0x7E8, false, false, {0x04, 0x41, 0x0C}});
    append_log_line(text, CanFrame{1703412345000001ull, 0x18DB33F1, true, false, {}});
    append_log_line(text, CanFrame{5, 0x123, false, true, {}});
    EXPECT_EQ(text, "(1703412345.123456) can0 7E8#04410C\n(1703412345.000001) can0 18DB33F1#\n(0.000005) can0 123#R\n");

    std::vector<CanFrame> frames;
    std::istringstream in("# a comment\n" + text + "(1.5) can1 7DF#0201 R\n");
    for (std::string line; std::getline(in, line);) {
        CanFrame f;
        const LogLine kind = read_log_line(line, f);
        if (kind != LogLine::other) frames.push_back(f);
    }
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].time_us, 1703412345123456ull);
    EXPECT_EQ(frames[0].data, Bytes({0x04, 0x41, 0x0C}));
    EXPECT_TRUE(frames[1].extended);
    EXPECT_EQ(frames[1].id, 0x18DB33F1u);
    EXPECT_TRUE(frames[2].remote);
    EXPECT_EQ(frames[3].time_us, 1500000u);  // fewer decimals, and a direction word after the frame

    // Frames that J2534 cannot send, told apart so that they are counted.
    CanFrame f;
    EXPECT_EQ(read_log_line("(1.0) can0 123#R", f), LogLine::remote);
    EXPECT_EQ(read_log_line("(1.0) can0 20000080#0000000000000000", f), LogLine::error);
    EXPECT_EQ(read_log_line("(1.0) can0 123##1AABB", f), LogLine::fd);
    for (const char *bad : {"(1.0) can0 800#00", "(1.0) can0 7DF#0", "(1.0) can0 7DF#001122334455667788",
                            "(x) can0 7DF#00", "(1.0) can0", "(1.0) can0 1234#00"}) {
        EXPECT_THROW(read_log_line(bad, f), std::runtime_error) << bad;
    }
}

}  // namespace
}  // namespace tool
