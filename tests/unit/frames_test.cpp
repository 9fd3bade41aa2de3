/*
 * Checks the way of a received frame to the application: decoding, queueing and the filling of a
 * PASSTHRU_MSG, and also the message dump in the log. Decoding tests build raw frames, pass them
 * through through_queue and compare the resulting record. Queue tests work with queue_message and
 * take_message directly, mostly under rx_lock, and use the timestamp as a serial number to prove
 * order and loss. flush_rx_queue is called with the lock released.
 */
#include <memory>
#include <vector>

#include "driver_fixture.h"

namespace {

using FramesTest = DriverTest;

// Copies by iterator, so zero bytes inside the string are kept.
std::vector<uint8_t> bytes_of(const std::string &s) { return {s.begin(), s.end()}; }

// The explicit length is needed: the literal starts with a zero byte, and without the count the
// string would be empty.
const std::string DATA4("\x00\x00\x07\xE8", 4);

// A frame on its way to the application: decoded, queued, and moved into a
// record that held stale bytes. Null when the frame is dropped.
std::unique_ptr<PASSTHRU_MSG> through_queue(const uint8_t *frame) {
    QueuedMsg msg;
    const uint8_t *data;
    if (!decode_frame(frame, &msg, &data)) return nullptr;
    auto out = std::make_unique<PASSTHRU_MSG>();
    // Bytes that take_message fails to write stay 0xA5 and show up in the comparisons, which
    // expect zeros behind the data.
    memset(out.get(), 0xA5, sizeof *out);
    // One hold covers both the put and the take, so no other thread can get a message in between.
    // A refusal by the queue gives null as well.
    LockHold hold(&g_state.rx_lock);
    if (!queue_message(msg, data) || !take_message(out.get())) return nullptr;
    return out;
}

QueuedMsg fields(unsigned long timestamp, uint32_t size) {
    // Value-initialized, so the members not set here are zero.
    QueuedMsg msg{};
    msg.Timestamp = static_cast<uint32_t>(timestamp);
    msg.DataSize = size;
    return msg;
}

// Digits 5 and 6 separate the timestamp from the data, while 3 and 4 deliver it as part of the
// data. With timestamp 258 the 8 bytes are 00 00 01 02 followed by 00 00 07 E8. Type bytes are
// matched as whole values, not bit by bit: 0x20 gives TX_MSG_TYPE but 0x60 does not, and 0x30 is
// dropped for digit 6.
TEST_F(FramesTest, DecodingTable) {
    g_state.protocol_id.store(6);
    const struct {
        char digit;
        uint8_t type;
        bool kept;
        unsigned long rx_status;
        unsigned long size;
        unsigned long extra;
    } cases[] = {
        {'6', 0x00, true, 0, 4, 4},
        {'6', 0x20, true, TX_MSG_TYPE, 4, 4},
        {'6', 0x10, true, TX_INDICATION, 4, 0},
        {'6', 0x40, true, 0, 4, 4},
        {'6', 0x44, true, 0, 4, 4},
        {'6', 0x60, true, 0, 4, 4},  // contains 0x20, still no TX_MSG_TYPE
        {'6', 0x80, true, START_OF_MESSAGE, 4, 0},
        {'6', 0xA0, true, START_OF_MESSAGE, 4, 0},
        {'5', 0x00, true, 0, 4, 4},
        {'3', 0x00, true, 0, 8, 8},  // data from byte 5: the timestamp bytes too
        {'4', 0x20, true, TX_MSG_TYPE, 8, 8},
        {'3', 0x40, true, 0, 8, 8},
        {'4', 0x60, true, 0, 8, 8},
        {'3', 0x80, true, START_OF_MESSAGE, 0, 0},
        {'4', 0xA0, true, START_OF_MESSAGE, 0, 0},
        {'5', 0x20, false, 0, 0, 0},
        {'5', 0x10, false, 0, 0, 0},
        {'6', 0x41, false, 0, 0, 0},
        {'6', 0xC0, false, 0, 0, 0},
        {'6', 0x30, false, 0, 0, 0},
        {'3', 0x10, false, 0, 0, 0},
        {'4', 0xC0, false, 0, 0, 0},
        {'7', 0x00, false, 0, 0, 0},
        {'2', 0x00, false, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(1, c.digit) + " type " + std::to_string(c.type));
        const std::vector<uint8_t> f = bytes_of(sim::frame(c.digit, c.type, 258, DATA4));
        const auto msg = through_queue(f.data());
        ASSERT_EQ(msg != nullptr, c.kept);
        if (!msg) continue;
        // 6 for the frames with digits 3, 4 and 5 too, because the value comes from g_state and
        // not from the frame.
        EXPECT_EQ(msg->ProtocolID, 6ul);
        EXPECT_EQ(msg->RxStatus, c.rx_status);
        EXPECT_EQ(msg->TxFlags, 0ul);
        EXPECT_EQ(msg->Timestamp, 258ul);
        EXPECT_EQ(msg->DataSize, c.size);
        EXPECT_EQ(msg->ExtraDataIndex, c.extra);
        const std::string expected = c.size == 8 ? std::string("\x00\x00\x01\x02", 4) + DATA4 : c.size ? DATA4 : "";
        EXPECT_EQ(std::string(reinterpret_cast<char *>(msg->Data), c.size), expected);
        // ASSERT stops at the first stale byte; EXPECT could report thousands of them.
        for (size_t i = c.size; i < PASSTHRU_MSG_DATA_SIZE; ++i) ASSERT_EQ(msg->Data[i], 0) << i;
    }
}

TEST_F(FramesTest, ProtocolIdComesFromTheChannelAndTimestampIsBigEndian) {
    // Deliberately different from the frame's digit 6, so the two sources can be told apart. The
    // four timestamp bytes differ as well, so any swapped order changes the result.
    g_state.protocol_id.store(5);
    const std::vector<uint8_t> f = bytes_of(sim::frame('6', 0x00, 0x01020304, DATA4));
    const auto msg = through_queue(f.data());
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->ProtocolID, 5ul);
    EXPECT_EQ(msg->Timestamp, 0x01020304ul);
}

// The 4-byte ID that opens a CAN or ISO 15765 message marks it as 29-bit
// when it cannot be an 11-bit one; K-line data have no ID.
TEST_F(FramesTest, IdsAbove11BitsAreMarked29Bit) {
    const struct {
        char digit;
        uint8_t type;
        std::string data;
        unsigned long rx_status;
    } cases[] = {
        {'5', 0x00, std::string("\x00\x00\x07\xFF\x01", 5), 0},
        {'5', 0x00, std::string("\x00\x00\x08\x00\x01", 5), CAN_29BIT_ID},
        {'6', 0x00, std::string("\x18\xDA\x10\xF9\x01", 5), CAN_29BIT_ID},
        {'6', 0x00, std::string("\x80\x00\x00\x00", 4), CAN_29BIT_ID},  // the ID alone, whatever its top bits
        {'6', 0x10, std::string("\x18\xDA\xF1\x10", 4), TX_INDICATION | CAN_29BIT_ID},
        {'6', 0x80, std::string("\x18\xDA\xF1\x10\x10\x14", 6), START_OF_MESSAGE | CAN_29BIT_ID},
        {'6', 0x00, std::string("\xFF\xFF\xFF", 3), 0},  // shorter than an ID
        {'3', 0x00, std::string("\xFF\xFF\xFF\xFF", 4), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(1, c.digit) + " " + std::to_string(c.data.size()));
        // The timestamp is all ones, so an ID wrongly read from those bytes would mark the 0x7FF
        // row too.
        const std::vector<uint8_t> f = bytes_of(sim::frame(c.digit, c.type, 0xFFFFFFFF, c.data));
        const auto msg = through_queue(f.data());
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(msg->RxStatus, c.rx_status);
    }
}

TEST_F(FramesTest, ShortFramesReadNothingBeyondTheirEnd) {
    // Each frame sits at the very end of its own allocation, so a read past
    // it is caught by the address sanitizer.
    for (uint8_t length = 0; length < 5; ++length) {
        for (char digit : {'3', '6'}) {
            SCOPED_TRACE(std::to_string(length) + digit);
            // The fourth byte counts what follows it: first the type, then the timestamp. Lengths
            // 0 to 4 therefore end before the timestamp is complete, and length 0 lacks even the
            // type.
            std::vector<uint8_t> f = {'a', 'r', static_cast<uint8_t>(digit), length};
            for (uint8_t i = 0; i < length; ++i) f.push_back(i == 0 ? 0x00 : 0xFF);  // type 0x00, then timestamp bytes
            // A vector may own spare capacity behind its last byte, which would hide a read past
            // the end, so the frame is copied to a block of its exact size.
            auto *exact = static_cast<uint8_t *>(malloc(f.size()));
            memcpy(exact, f.data(), f.size());
            const auto msg = through_queue(exact);
            ASSERT_NE(msg, nullptr);
            // Digit 3 counts the timestamp bytes as data, so length 4 gives 3 bytes; digit 6 has
            // no data yet. The test for length > 1 also keeps 0 - 1 from wrapping to a huge
            // number.
            EXPECT_EQ(msg->DataSize, digit == '3' && length > 1 ? length - 1ul : 0ul);
            // The timestamp bytes that exist are 0xFF, the missing ones read as zero.
            uint32_t expected = 0;
            // Timestamp byte i sits at index 5 + i and the frame ends at 4 + length. With length
            // 3, indexes 5 and 6 exist, which gives 0xFFFF0000.
            for (int i = 0; i < 4; ++i) expected = expected << 8 | (5 + i < 4 + length ? 0xFF : 0);
            EXPECT_EQ(msg->Timestamp, expected);
            free(exact);
        }
    }
}

TEST_F(FramesTest, QueueIsFirstInFirstOut) {
    log_to_file();
    configure_log();
    LockHold hold(&g_state.rx_lock);
    for (unsigned long i = 1; i <= 3; ++i) ASSERT_EQ(queue_message(fields(i, 1), bytes_of(DATA4).data()), 1);
    PASSTHRU_MSG out;
    ASSERT_TRUE(take_message(&out));
    EXPECT_EQ(out.Timestamp, 1ul);
    // Added while 2 and 3 are still waiting, so it has to come out behind them.
    queue_message(fields(4, 1), bytes_of(DATA4).data());
    for (unsigned long expected : {2ul, 3ul, 4ul}) {
        ASSERT_TRUE(take_message(&out));
        EXPECT_EQ(out.Timestamp, expected);
    }
    EXPECT_FALSE(take_message(&out));
    queue_message(fields(5, 1), bytes_of(DATA4).data());  // an emptied queue takes messages again
    ASSERT_TRUE(take_message(&out));
    EXPECT_EQ(out.Timestamp, 5ul);
    close_log();
    std::string expected;
    // Five messages were queued, and taking them out logs nothing.
    for (int i = 0; i < 5; ++i) expected += "\tNew message queued\n";
    EXPECT_EQ(read_log(), expected);
}

// Messages of every size run across the ends of the queue's blocks while
// the queue grows, shrinks, empties and is flushed; each comes out whole.
TEST_F(FramesTest, MessagesComeOutWholeAcrossBlocks) {
    std::vector<uint8_t> bytes(PASSTHRU_MSG_DATA_SIZE);
    // Neighbouring bytes differ by 7 and the pattern repeats only after 256 bytes, so a piece
    // copied from a slightly wrong offset is noticed.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    // Spreads the sizes from 0 to the full record; message 0 is empty and message 1 has 389 bytes.
    const auto size_of = [](uint32_t n) { return static_cast<uint32_t>(n * 389 % (PASSTHRU_MSG_DATA_SIZE + 1)); };
    // Size, timestamp and flags all follow from the number n, so a message can be checked without
    // a list of what was queued. A failing ASSERT leaves only the lambda, not the test.
    const auto expect_next = [&](uint32_t n) {
        PASSTHRU_MSG out;
        memset(&out, 0xA5, sizeof out);
        ASSERT_TRUE(take_message(&out)) << n;
        ASSERT_EQ(out.Timestamp, n);
        ASSERT_EQ(out.DataSize, size_of(n));
        // With a 64-bit unsigned long these flags have all upper bits set, so storing them in 32
        // bits would be noticed.
        ASSERT_EQ(out.TxFlags, ~0ul - n);
        ASSERT_EQ(memcmp(out.Data, bytes.data(), out.DataSize), 0) << n;
        for (size_t i = out.DataSize; i < PASSTHRU_MSG_DATA_SIZE; ++i) ASSERT_EQ(out.Data[i], 0) << n;
    };
    // Running totals that also serve as message numbers. They must agree whenever the queue is
    // empty.
    uint32_t queued = 0, taken = 0;
    const auto append = [&](uint32_t count) {
        // Held for one batch only, so the flush further down runs without the lock.
        LockHold hold(&g_state.rx_lock);
        for (uint32_t i = 0; i < count; ++i, ++queued) {
            QueuedMsg msg = fields(queued, size_of(queued));
            msg.TxFlags = ~0ul - queued;
            ASSERT_EQ(queue_message(msg, bytes.data()), 1);
        }
    };
    const auto take = [&](uint32_t count) {
        LockHold hold(&g_state.rx_lock);
        for (uint32_t i = 0; i < count; ++i) expect_next(taken++);
    };
    append(300);  // about 600 KB: many blocks
    take(100);
    append(50);
    // 300 - 100 + 50 leaves exactly 250.
    take(250);    // empty
    append(40);
    take(40);     // empty again, now inside one block
    append(70);
    flush_rx_queue();
    // The flush discards messages 390 to 459, so the next one expected is 460. Without this line
    // the check would wait for 390.
    taken = queued;
    append(20);
    take(20);
    LockHold hold(&g_state.rx_lock);
    PASSTHRU_MSG out;
    EXPECT_FALSE(take_message(&out));
    // The buffer holds only PASSTHRU_MSG_DATA_SIZE bytes, so the refusal has to come before any
    // copying, which would read one byte past its end.
    QueuedMsg too_long = fields(0, PASSTHRU_MSG_DATA_SIZE + 1);
    EXPECT_EQ(queue_message(too_long, bytes.data()), 0);  // more than a record holds is refused
    EXPECT_FALSE(take_message(&out));
}

// A setting counts only if it consists of digits alone and is not zero; otherwise the default
// applies. Leading zeros do not mean octal: 0050 is 50. A number too large for size_t becomes
// SIZE_MAX, and the byte bound stays the same whatever the setting.
TEST_F(FramesTest, QueueLimitSetting) {
    const struct {
        const char *setting;
        size_t messages;
    } cases[] = {
        {nullptr, RX_QUEUE_DEFAULT_MESSAGES},
        {"", RX_QUEUE_DEFAULT_MESSAGES},
        {"0", RX_QUEUE_DEFAULT_MESSAGES},
        {"abc", RX_QUEUE_DEFAULT_MESSAGES},
        {"-5", RX_QUEUE_DEFAULT_MESSAGES},
        {" 5", RX_QUEUE_DEFAULT_MESSAGES},
        {"5 ", RX_QUEUE_DEFAULT_MESSAGES},
        {"12k", RX_QUEUE_DEFAULT_MESSAGES},
        {"0x10", RX_QUEUE_DEFAULT_MESSAGES},
        {"1", 1},
        {"0050", 50},
        {"99999999999999999999999", SIZE_MAX},
    };
    for (const auto &c : cases) {
        // A std::string must not be built from a null pointer, so the unset case gets a name of
        // its own.
        SCOPED_TRACE(c.setting ? c.setting : "unset");
        const RxQueueLimit limit = rx_queue_limit(c.setting);
        EXPECT_EQ(limit.messages, c.messages);
        EXPECT_EQ(limit.bytes, RX_QUEUE_MOST_BYTES);
    }
}

// A full queue keeps what it holds and drops what comes, counting it; the
// log says so once for each run of drops. Both bounds, messages and bytes.
TEST_F(FramesTest, FullQueueKeepsTheOldestAndCountsWhatItDrops) {
    // The fixture does not restore rx_limit. The destructor does, even when an ASSERT leaves the
    // test early.
    struct Restore {
        RxQueueLimit saved = g_state.rx_limit;
        ~Restore() { g_state.rx_limit = saved; }
    } restore;
    // What one 4-byte message costs against the byte bound: its header counts as well as its data.
    // The second limit thus has room for exactly three, long before 1000 messages are reached.
    const uint32_t one = sizeof(QueuedMsg) + 4;
    const RxQueueLimit limits[] = {{3, RX_QUEUE_MOST_BYTES}, {1000, 3 * one}};
    for (const RxQueueLimit &limit : limits) {
        SCOPED_TRACE(limit.messages);
        log_to_file();
        configure_log();
        g_state.rx_limit = limit;
        {
            LockHold hold(&g_state.rx_lock);
            // Messages 1 to 3 fit; 4 and 5 are refused and form the first run of drops.
            for (unsigned long t = 1; t <= 5; ++t) EXPECT_EQ(queue_message(fields(t, 4), bytes_of(DATA4).data()), t <= 3);
            PASSTHRU_MSG out;
            ASSERT_TRUE(take_message(&out));
            EXPECT_EQ(out.Timestamp, 1ul);
            // Accepting this message ends the first run, so the refusal of 7 starts a second one
            // and is logged again.
            EXPECT_EQ(queue_message(fields(6, 4), bytes_of(DATA4).data()), 1);  // room for one again
            EXPECT_EQ(queue_message(fields(7, 4), bytes_of(DATA4).data()), 0);  // a new run of drops
            for (unsigned long expected : {2ul, 3ul, 6ul}) {
                ASSERT_TRUE(take_message(&out));
                EXPECT_EQ(out.Timestamp, expected);
            }
            EXPECT_FALSE(take_message(&out));
        }
        EXPECT_TRUE(messages_dropped());
        // Messages 4, 5 and 7 were lost. Reading the count resets it, so the next call returns 0.
        EXPECT_EQ(take_dropped_count(), 3u);
        EXPECT_EQ(take_dropped_count(), 0u);
        EXPECT_FALSE(messages_dropped());
        close_log();
        const std::string log = read_log();
        size_t runs = 0;
        for (size_t at = log.find("\tReceive queue full"); at != std::string::npos; at = log.find("\tReceive queue full", at + 1))
            ++runs;
        EXPECT_EQ(runs, 2u) << log;
        // The log is opened for appending. If the file stayed, the second round would find the two
        // lines of the first as well and count 4.
        remove(log_path_.c_str());
    }
}

TEST_F(FramesTest, FlushReleasesEverythingAndAlwaysLogs) {
    log_to_file();
    configure_log();
    // The queue is already empty here, yet the flush must write its line.
    flush_rx_queue();
    {
        // The block ends the hold before the flush that follows.
        LockHold hold(&g_state.rx_lock);
        for (int i = 0; i < 3; ++i) queue_message(fields(0, 4), bytes_of(DATA4).data());
    }
    flush_rx_queue();
    PASSTHRU_MSG out;
    EXPECT_FALSE(take_message(&out));
    close_log();
    EXPECT_EQ(read_log(), "\tReceive FIFO queue flushed\n\tNew message queued\n\tNew message queued\n"
                          "\tNew message queued\n\tReceive FIFO queue flushed\n");
}

TEST_F(FramesTest, MessageDump) {
    log_to_file();
    configure_log();
    // calloc zeroes the whole record, so members not set below are dumped as 0.
    auto *msg = static_cast<PASSTHRU_MSG *>(calloc(1, sizeof(PASSTHRU_MSG)));
    msg->ProtocolID = 6;
    msg->RxStatus = 0x09;
    msg->TxFlags = 0x40;
    msg->Timestamp = 258;
    // With no data the dump still writes the indented data line, only empty.
    log_msg(msg);
    msg->DataSize = 3;
    msg->ExtraDataIndex = 3;
    msg->Data[0] = 0x07;
    msg->Data[1] = 0xE8;
    msg->Data[2] = 0xAB;
    log_msg(msg);
    close_log();
    char address[32];
    // The dump starts with the record's address, which changes from run to run, so the expected
    // text is built from the same pointer.
    snprintf(address, sizeof address, "%p", static_cast<void *>(msg));
    // The micro sign is spelled as its two UTF-8 bytes. The escape ends before the s, which is not
    // a hex digit.
    const std::string head = std::string("\tMSG: ") + address +
                             "\n\t\tProtocolID:\t6\n\t\tRxStatus:\t00000009\n\t\tTxFlags:\t00000040\n"
                             "\t\tTimeStamp:\t0x00000102 (258 \xC2\xB5sec)\n";
    EXPECT_EQ(read_log(), head + "\t\tDataSize:\t0\n\t\tExtraData:\t0\n\t\tData:\n\t\t\t\n" + head +
                              "\t\tDataSize:\t3\n\t\tExtraData:\t3\n\t\tData:\n\t\t\t07 E8 AB \n");
    free(msg);
}

TEST_F(FramesTest, MessageDumpNeverReadsBeyondData) {
    log_to_file();
    configure_log();
    auto *msg = static_cast<PASSTHRU_MSG *>(calloc(1, sizeof(PASSTHRU_MSG)));
    // More than Data can hold, so the dump has to stop at PASSTHRU_MSG_DATA_SIZE whatever the
    // record claims.
    msg->DataSize = 100000;
    log_msg(msg);
    close_log();
    // The tabs in front and the line end behind pin the count: one byte more or less and the text
    // is not found.
    EXPECT_NE(read_log().find("\t\t\t" + [] {
        std::string zeros;
        for (int i = 0; i < PASSTHRU_MSG_DATA_SIZE; ++i) zeros += "00 ";
        return zeros;
    }() + "\n"),
              std::string::npos);
    free(msg);
}

}  // namespace
