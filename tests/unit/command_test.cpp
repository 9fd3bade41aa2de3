#include <libusb.h>

#include <chrono>
#include <vector>

#include "driver_fixture.h"
#include "link/command.h"

namespace {

using sim::Answer;

// Outcome of one exchange. The buffer held the command on the way out and holds the reply
// afterwards, plus one guard byte at the end.
struct Exchange {
    int32_t result;
    std::vector<uint8_t> buffer;
    // Reads up to the first zero byte. The buffer starts out filled with 0xEE, so this relies on
    // the exchange having written a terminator behind the reply.
    std::string text() const { return reinterpret_cast<const char *>(buffer.data()); }
};

class CommandTest : public DriverTest {
protected:
    // The order matters: the model is fetched once the adapter is open, and the command count is
    // taken last, so that commands sent while opening are left out of what sent() returns.
    void SetUp() override {
        DriverTest::SetUp();
        log_to_file();
        open_without_pump();
        model_ = standin::model();
        sent_before_ = model_->commands().size();
    }

    // Runs one exchange in a fresh buffer and checks the guard byte afterwards. The default
    // send_length of UINT32_MAX stands for the command's own size; another value lets a test claim
    // a length that differs from the text, such as 5 bytes in a buffer of 4.
    Exchange send(const std::string &command, uint32_t capacity = 80, uint32_t timeout_ms = 300,
                  const char *expected = nullptr, uint32_t send_length = UINT32_MAX) {
        Exchange e;
        e.buffer.assign(capacity + 1, 0xEE);  // one guard byte beyond the capacity
        // The copy is clipped to the capacity so that an overlong command cannot touch the guard
        // byte here; a changed guard then points at send_command.
        memcpy(e.buffer.data(), command.data(), std::min<size_t>(command.size(), capacity));
        const uint32_t length = send_length == UINT32_MAX ? static_cast<uint32_t>(command.size()) : send_length;
        e.result = send_command(e.buffer.data(), length, capacity, timeout_ms, expected);
        EXPECT_EQ(e.buffer[capacity], 0xEE) << "written beyond the capacity";
        return e;
    }

    // Commands the model has received since SetUp finished, oldest first.
    std::vector<sim::ReceivedCommand> sent() const {
        auto all = model_->commands();
        return {all.begin() + static_cast<long>(sent_before_), all.end()};
    }

    std::shared_ptr<sim::AdapterModel> model_;
    // Number of commands the model had already recorded when the test body began; sent() skips
    // that many.
    size_t sent_before_ = 0;
};

TEST(FindText, FindsTheFirstOccurrenceWithinLength) {
    const uint8_t data[] = {'a', 'r', 'i', ' ', 0, 'a', 'r', 'i', ' ', 'x'};
    const struct {
        uint32_t length;
        const char *text;
        int32_t index;
    } cases[] = {
        {10, "ari ", 0},  // at 0, and the first of two
        {10, "i x", 7},   // the zero byte before it is data, not an end
        {9, " ", 3},
        {10, "ri x", 6},
        {9, "ari ", 0},
        {4, "ari ", 0},   // last byte of the text is the last byte of the unit
        {3, "ari ", -1},  // longer than length
        {8, "x", -1},     // beyond length is never looked at
        {10, "x", 9},
    };
    // The failure message names the text and the length, which together identify the table row.
    for (const auto &c : cases) EXPECT_EQ(find_text(data, c.length, c.text), c.index) << c.text << " in " << c.length;
    // A zero in the middle of the data must not stop the search: "rf" starts at index 2, behind
    // the zero at index 1.
    const uint8_t with_zero[] = {'a', 0, 'r', 'f'};
    EXPECT_EQ(find_text(with_zero, 4, "rf"), 2);
}

TEST(CommandTable, TextForms) {
    uint8_t b[80];
    auto format_command = [](uint8_t *buffer, uint32_t capacity, Command command, unsigned long f1 = 0,
                             unsigned long f2 = 0, unsigned long f3 = 0, unsigned long f4 = 0) {
        uint32_t length = 0;
        build_command(buffer, capacity, &length, command, f1, f2, f3, f4);
        return length;
    };
    auto text = [&](uint32_t n) { return std::string(reinterpret_cast<char *>(b), n); };
    EXPECT_EQ(text(format_command(b, 80, Command::ati)), "\r\n\r\nati\r\n");
    EXPECT_EQ(text(format_command(b, 80, Command::ata)), "ata\r\n");
    EXPECT_EQ(text(format_command(b, 80, Command::atz)), "atz\r\n");
    EXPECT_EQ(text(format_command(b, 80, Command::ato, 6, 0x800, 500000)), "ato6 2048 500000 0\r\n");
    EXPECT_EQ(text(format_command(b, 80, Command::atc, 5)), "atc5\r\n");
    EXPECT_EQ(text(format_command(b, 80, Command::att, 6, 12, 0x40)), "att6 12 64\r\n");
    EXPECT_EQ(text(format_command(b, 80, Command::atf, 6, 3, 0, 4)), "atf6 3 0 4\r\n");
    EXPECT_EQ(text(format_command(b, 80, Command::atk, 6, 2)), "atk6 2\r\n");
    EXPECT_EQ(text(format_command(b, 80, Command::atk_all, 6)), "atk6 -1\r\n");
    EXPECT_EQ(text(format_command(b, 80, Command::atg, 6, 1)), "atg6 1\r\n");
    EXPECT_EQ(text(format_command(b, 80, Command::ats, 6, 1, 500000)), "ats6 1 500000\r\n");
    EXPECT_EQ(text(format_command(b, 80, Command::atr, 16)), "atr 16\r\n");
    EXPECT_EQ(text(format_command(b, 80, Command::aty, 4, 5)), "aty4 5 0\r\n");
    // A command that does not fit is refused, never cut.
    EXPECT_EQ(format_command(b, 4, Command::ato, 6, 0, 500000), 0u);
    EXPECT_EQ(command_spec(Command::att).timeout_ms, 0u);
    EXPECT_EQ(command_spec(Command::att).capacity, 80u + 4128u);
    EXPECT_STREQ(command_spec(Command::aty).expected_text, "ary");
    EXPECT_EQ(command_spec(Command::ata).expected_text, nullptr);
}

// The reply rules in direct mode, one read per answer unless split.
TEST_F(CommandTest, ReplyRules) {
    // The explicit length 4 is needed because the data begins with zero bytes, which would
    // otherwise end the string at once.
    const std::string frame = sim::frame('6', 0x00, 258, std::string("\x00\x00\x07\xE8", 4));
    const struct {
        const char *name;
        Answer answer;
        const char *expected_text;
        int32_t result;
        const char *last_error;  // null: left as it was
    } cases[] = {
        {"ack", Answer::ack(), nullptr, 0, nullptr},
        {"ack behind a frame in the same read", Answer::text(frame + "aro\r\n"), nullptr, 0, nullptr},
        {"ack with bytes behind it", Answer::text("aro\r\nxyz"), nullptr, 0, nullptr},
        {"CR without LF", Answer::text("aro\r"), nullptr, LIBUSB_ERROR_TIMEOUT,
         "USB data transfer error: LIBUSB_ERROR_TIMEOUT"},
        {"ack split across reads", Answer::text("aro\r\n").in_reads({3, 2}), nullptr, 0, nullptr},
        {"error 7", Answer::error(7), nullptr, 7, "Error: J2534 device comms error: 7"},
        {"error 0 counts as success", Answer::error(0), nullptr, 0, "Error: J2534 device comms error: 0"},
        {"error line before the expected text", Answer::text("are 16\r\narf 3\r\n"), "arf", 16,
         "Error: J2534 device comms error: 16"},
        {"ack does not end an expected text", Answer::text("aro\r\n"), "arf", LIBUSB_ERROR_TIMEOUT,
         "USB data transfer error: LIBUSB_ERROR_TIMEOUT"},
        {"expected text in the read after an ack", Answer::text("aro\r\narf 3\r\n").in_reads({5}), "arf", 0,
         nullptr},
        {"expected text", Answer::text("arf 12\r\n"), "arf", 0, nullptr},
        {"silence", Answer::silence(), nullptr, LIBUSB_ERROR_TIMEOUT,
         "USB data transfer error: LIBUSB_ERROR_TIMEOUT"},
        {"only frames", Answer::text(frame), nullptr, LIBUSB_ERROR_TIMEOUT,
         "USB data transfer error: LIBUSB_ERROR_TIMEOUT"},
        {"frame read, then ack", Answer::text(frame + "aro\r\n").in_reads({frame.size()}), nullptr, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Puts a known text in place first, so that a null last_error in the table can be checked
        // as "still the earlier text".
        set_last_error("earlier");
        model_->script("atq", c.answer);
        const Exchange e = send("atq\r\n", 80, 300, c.expected_text);
        EXPECT_EQ(e.result, c.result);
        EXPECT_EQ(last_error(), c.last_error ? c.last_error : "earlier");
        // An exchange may end with part of the answer still unread, for example when the answer is
        // split into several reads. Those bytes would otherwise be taken for the reply of the next
        // case.
        while (model_->pending_in() > 0) {  // nothing left for the next case
            uint8_t sink[64];
            model_->try_read_in(sink, sizeof sink);
        }
    }
}

// Replies under the packet rules: one that ends on a packet boundary is
// seen at once (its read is short, not the exchange's whole time-out), one
// longer than the command buffer is cut, and frames read with a reply are
// queued, whether they come before or behind it.
TEST_F(CommandTest, DirectRepliesUnderThePacketRules) {
    const std::string frame = sim::frame('6', 0x00, 258, std::string("\x00\x00\x07\xE8", 4));
    const std::string boundary = "arf 1" + std::string(57, ' ') + "\r\n";  // 64 bytes
    const std::string longest = "arf 2" + std::string(75, 'x') + "\r\n";  // 80 bytes and CR LF
    const std::string second_boundary = "arf 5" + std::string(56, ' ') + "\r\n";  // behind 5 frames: 128 bytes
    const struct {
        const char *name;
        std::string reply;
        std::string kept;  // what the 80-byte buffer holds
        size_t queued;
    } cases[] = {
        {"a reply of one full packet", boundary, boundary, 0},
        {"the longest reply, longer than the buffer", longest, longest.substr(0, 79), 0},
        {"a reply that ends the second full packet", frame + frame + frame + frame + frame + second_boundary,
         second_boundary, 5},
        {"frames behind the reply", "arf 3\r\n" + frame + frame, "arf 3\r\n", 2},
        {"frames ahead of the reply", frame + frame + frame + frame + "arf 4\r\n", "arf 4\r\n", 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        model_->script("atq", Answer::text(c.reply));
        const auto start = std::chrono::steady_clock::now();
        const Exchange e = send("atq\r\n", 80, 2000, "arf");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
        EXPECT_EQ(e.result, 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(e.buffer.data()), c.kept.size()), c.kept);
        PASSTHRU_MSG got[8];
        unsigned long n = 8;
        PassThruReadMsgs(0, got, &n, 0);
        EXPECT_EQ(n, c.queued);
    }
}

// The calls that parse a data reply, with frames in the same read ahead of
// it: the reply is found and read, and the frames are queued once.
TEST_F(CommandTest, DataRepliesBehindFramesInOneRead) {
    const std::string frame = sim::frame('5', 0x00, 7, std::string("\x00\x00\x07\xE8", 4) + "12345678");
    unsigned long channel = 0;
    ASSERT_EQ(PassThruConnect(g_state.device_id, ISO14230, 0, 10400, &channel), STATUS_NOERROR);

    // The voltage is the second number of the reply, in millivolts: "arr 16 12600" gives 12600.
    model_->script("atr", Answer::text(frame + "arr 16 12600\r\n"));
    unsigned long millivolts = 0;
    EXPECT_EQ(PassThruIoctl(0, READ_VBATT, nullptr, &millivolts), STATUS_NOERROR) << last_error();
    EXPECT_EQ(millivolts, 12600u);

    model_->script("ats", Answer::text(frame + frame + frame + frame + "aro\r\n"));
    SCONFIG item = {LOOPBACK, 1};
    SCONFIG_LIST list = {1, &item};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(PassThruIoctl(channel, SET_CONFIG, &list, nullptr), STATUS_NOERROR) << last_error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));

    // FAST_INIT: a frame ahead of the count line, one behind the response
    // that came in the same read.
    model_->script("aty", Answer::text(frame + "ary: 3\r\n\xC1\x8F\xE9" + frame));
    PASSTHRU_MSG start_message = {};
    start_message.DataSize = 1;
    PASSTHRU_MSG response = {};
    EXPECT_EQ(PassThruIoctl(channel, FAST_INIT, &start_message, &response), STATUS_NOERROR) << last_error();
    EXPECT_EQ(std::string(reinterpret_cast<char *>(response.Data), response.DataSize), "\xC1\x8F\xE9");

    PASSTHRU_MSG got[8];
    unsigned long n = 8;
    PassThruReadMsgs(channel, got, &n, 0);
    // One frame came with the voltage reply, four with the configuration reply and two with the
    // FAST_INIT reply: 1 + 4 + 2 = 7. The array has room for eight, so a frame queued twice would
    // show.
    EXPECT_EQ(n, 7u);
}

// A unit that cannot be a reply line (a reply cut short, a frame of an
// unknown kind, binary bytes, a line longer than any reply) ends as garbage
// where it fails: the frames behind it are delivered, and the real reply
// that follows is judged by itself. With and without the pump.
using ReplyLines = DriverTest;

TEST_F(ReplyLines, GarbageNeverJoinsTheFramesAndTheNextReply) {
    const std::string frame = sim::frame('6', 0x00, 258, std::string("\x00\x00\x07\xE8", 4));
    const struct {
        const char *name;
        std::string garbage;
    } cases[] = {
        {"a cut reply", "arr 16 1"},
        {"an unknown protocol digit", sim::frame('9', 0x00, 7, std::string("\x00\x00\x07\xE8\x01\x02", 6))},
        {"binary bytes", std::string("ar\x00\xFF\x01\x80", 6)},
        {"81 bytes without CR LF", "arr 16 " + std::string(74, '7')},
    };
    for (bool pump : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (pump ? ", slot mode" : ", direct mode"));
            standin::reset();
            if (pump) {
                unsigned long id = 0;
                ASSERT_EQ(PassThruOpen(nullptr, &id), STATUS_NOERROR);
                ASSERT_EQ(receive_thread_state(), 1);
            } else {
                open_without_pump();
            }
            standin::model()->script("atr", sim::Answer::text(c.garbage + frame + frame + "arr 16 12345\r\n"));
            unsigned long millivolts = 0;
            EXPECT_EQ(PassThruIoctl(0, READ_VBATT, nullptr, &millivolts), STATUS_NOERROR) << last_error();
            EXPECT_EQ(millivolts, 12345u);
            await_queued(2);
            PASSTHRU_MSG got[3];
            unsigned long n = 3;
            PassThruReadMsgs(0, got, &n, 0);
            EXPECT_EQ(n, 2u);
            for (unsigned long i = 0; i < n; ++i)
                EXPECT_EQ(std::string(reinterpret_cast<const char *>(got[i].Data), got[i].DataSize),
                          std::string("\x00\x00\x07\xE8", 4));
            PassThruClose(g_state.device_id);
        }
    }
}

// A direct read logs the bytes it brought before what the parse found in them.
TEST_F(CommandTest, DirectReadIsLoggedBeforeItsFrames) {
    configure_log();
    const std::string frame = sim::frame('6', 0x00, 258, std::string("\x00\x00\x07\xE8", 4));
    model_->script("atq", Answer::text(frame + "aro\r\n"));
    EXPECT_EQ(send("atq\r\n").result, 0);
    const std::string log = read_log();
    // The bytes 61 72 36 are "ar6", the start of the frame. Comparing offsets in the log text
    // shows which entry was written first.
    const size_t received = log.find("\tUSB stream Rcvd:\n\t\t61 72 36");
    ASSERT_NE(received, std::string::npos) << log;
    EXPECT_LT(received, log.find("New message queued"));
}

// Three exchanges cover three endings: a plain acknowledgement, an expected text and a time-out.
// The logged bytes 61 74 71 0D 0A are "atq" with CR and LF, and 61 72 6F 0D 0A are "aro" with CR
// and LF.
TEST_F(CommandTest, ExchangeIsLoggedAsSentAndReceived) {
    model_->script("atq", Answer::ack());
    send("atq\r\n");
    model_->script("atq", Answer::text("arf 1\r\n"));
    send("atq\r\n", 80, 300, "arf");
    model_->script("atq", Answer::silence());
    send("atq\r\n", 80, 100);
    close_log();
    const std::string log = read_log();
    EXPECT_NE(log.find("\tUSB stream Sent:\n\t\t61 74 71 0D 0A \n"
                       "\tUSB stream Rcvd:\n\t\t61 72 6F 0D 0A \n"
                       "\t\tCommand acknowledged\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\tUSB stream Rcvd:\n\t\t61 72 66 20 31 0D 0A \n\t\tAcknowledged by expect\n"),
              std::string::npos);
    EXPECT_NE(log.find("\tReceive Error: LIBUSB_ERROR_TIMEOUT\n"), std::string::npos);
}

TEST_F(CommandTest, UnreadableErrorNumberIsNoErrorLine) {
    // errno left at EINVAL by an earlier failure makes the 0 of "are x" a failed conversion.
    model_->script("atq", Answer::text("are x\r\naro\r\n"));
    // Set right before the send, so that scripting the answer cannot change errno in between. The
    // unreadable line is passed over and the "aro" behind it ends the exchange with 0.
    errno = EINVAL;
    const Exchange e = send("atq\r\n");
    EXPECT_EQ(e.result, 0);
    EXPECT_EQ(last_error(), "Error: failed to convert characters to value");
}

TEST_F(CommandTest, ShortErrorLineReadsNothingBeyondTheUnit) {
    model_->script("atq", Answer::text("are\r\n"));
    // With errno clear, the missing number reads as a plain 0 and not as a failed conversion. The
    // line therefore counts as error 0, which ends the exchange with result 0 but still sets the
    // error text.
    errno = 0;
    const Exchange e = send("atq\r\n");
    EXPECT_EQ(e.result, 0);
    EXPECT_EQ(last_error(), "Error: J2534 device comms error: 0");
}

TEST_F(CommandTest, SendFailures) {
    // A failed write ends the exchange with the libusb code itself. The model has received
    // nothing, and the 5 in the error text is the length of "atq" with CR and LF.
    standin::inject_out(LIBUSB_ERROR_IO);
    Exchange e = send("atq\r\n");
    EXPECT_EQ(e.result, LIBUSB_ERROR_IO);
    EXPECT_EQ(last_error(), "USB data transfer error sending 5 bytes: LIBUSB_ERROR_IO");
    EXPECT_TRUE(sent().empty());

    // Here the write goes through and the read fails, which gives the error text without a byte
    // count.
    standin::inject_in(LIBUSB_ERROR_PIPE);
    e = send("atq\r\n");
    EXPECT_EQ(e.result, LIBUSB_ERROR_PIPE);
    EXPECT_EQ(last_error(), "USB data transfer error: LIBUSB_ERROR_PIPE");

    close_log();
    const std::string log = read_log();
    EXPECT_NE(log.find("\tUSB stream Sent:\n\t\tbytes_written: 0, no USB stream Sent\n\tSend Error: LIBUSB_ERROR_IO\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\tReceive Error: LIBUSB_ERROR_PIPE\n"), std::string::npos);
}

TEST_F(CommandTest, ShortWriteIsNoFailure) {
    // Two of the five bytes are reported as not written. The exchange goes on to await its reply,
    // and the log shows only the three bytes that went out.
    standin::bus().fail.out_short_by = 2;
    model_->script("atq", Answer::ack());
    EXPECT_EQ(send("atq\r\n").result, 0);
    close_log();
    EXPECT_NE(read_log().find("\tUSB stream Sent:\n\t\t61 74 71 \n"), std::string::npos);
}

TEST_F(CommandTest, NoReplyAwaitedWithTimeoutZero) {
    model_->script("atq", Answer::ack());
    const Exchange e = send("atq\r\n", 80, 0);
    EXPECT_EQ(e.result, 0);
    EXPECT_EQ(sent().size(), 1u);
    // The five bytes of "aro" with CR and LF are still waiting, which shows that a time-out of 0
    // returns straight after the send without reading.
    EXPECT_EQ(model_->pending_in(), 5u);  // the acknowledgement was not read
}

TEST_F(CommandTest, OverlongOrEmptySendSendsNothing) {
    // The claimed length of 5 exceeds the capacity of 4, so the command is dropped whole instead
    // of being cut. The result is still 0, so a caller cannot tell this from a successful send by
    // the result alone.
    Exchange e = send("atq\r\n", 4, 0, nullptr, 5);  // longer than the capacity
    EXPECT_EQ(e.result, 0);
    EXPECT_TRUE(sent().empty());

    model_->send_in("aro\r\n");  // an empty send still awaits its reply
    e = send("", 80, 300, nullptr, 0);
    EXPECT_EQ(e.result, 0);
    EXPECT_TRUE(sent().empty());
}

TEST_F(CommandTest, DirectReadLeavesRoomForTheTerminator) {
    model_->script("atq", Answer::text("ari 0123456789\r\n"));
    // With a capacity of 8, seven reply bytes are kept and the eighth becomes the zero. The
    // expected "ari " lies within those seven, so the cut reply still counts as a match.
    const Exchange e = send("atq\r\n", 8, 200, "ari ");
    EXPECT_EQ(e.result, 0);
    EXPECT_EQ(e.text(), "ari 012");  // 7 bytes and the zero
    EXPECT_EQ(e.buffer[7], 0);
}

TEST_F(CommandTest, ChattyAdapterCannotHoldTheExchange) {
    // A frame every 20 ms for two seconds, nothing that ends the exchange.
    const std::string frame = sim::frame('5', 0x00, 1, "12345678");
    // The third argument delays each frame, the last one to 1980 ms. If every arriving frame
    // restarted the 300 ms time-out, the exchange would outlast the frames and miss the 1500 ms
    // limit; the time-out has to cover the exchange as a whole.
    for (int i = 0; i < 100; ++i) model_->send_in(frame, {}, 20 * i);
    const auto start = std::chrono::steady_clock::now();
    const Exchange e = send("atq\r\n", 80, 300);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(e.result, LIBUSB_ERROR_TIMEOUT);
    EXPECT_LT(took, std::chrono::milliseconds(1500));
}

// The numbers a 64-bit client passes never take a command past its buffer:
// one that does not fit is refused whole and nothing is sent.
TEST_F(CommandTest, WideNumbersNeverOverflowAFilterCommand) {
    // Where unsigned long has 64 bits, WIDE prints as 20 digits and U32 as 10. With mask and
    // pattern alone, the wide command would need 70 characters of text and 24 data bytes, 94 in
    // total, which is more than the 80 available.
    const unsigned long WIDE = ~0ul, U32 = 0xFFFFFFFFul;
    const struct {
        const char *name;
        unsigned long value;  // ChannelID, FilterType and TxFlags
        bool flow_control;
        long status;
    } cases[] = {
        {"32-bit values, mask, pattern and flow control", U32, true, STATUS_NOERROR},
        {"64-bit values, mask and pattern", WIDE, false, ERR_INVALID_MSG},
        {"64-bit values, mask, pattern and flow control", WIDE, true, ERR_INVALID_MSG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PASSTHRU_MSG mask{}, pattern{}, flow{};
        for (PASSTHRU_MSG *m : {&mask, &pattern, &flow}) {
            m->TxFlags = c.value;
            m->DataSize = 12;
            memset(m->Data, 0x5A, 12);
        }
        // Counted anew for each case, so that a refused filter must leave the number unchanged and
        // an accepted one must add exactly one command.
        const size_t sent_before = sent().size();
        unsigned long id = 0;
        EXPECT_EQ(PassThruStartMsgFilter(c.value, c.value, &mask, &pattern, c.flow_control ? &flow : nullptr, &id),
                  c.status);
        EXPECT_EQ(sent().size(), sent_before + (c.status == STATUS_NOERROR ? 1 : 0));
    }
    // Only the first case sends anything, so front() is its command. The text takes 3 + 10 + 1 +
    // 10 + 1 + 10 + 1 + 2 + 2 = 40 bytes, with 36 as the two-digit length, and three messages of
    // 12 bytes add 36, giving 76.
    EXPECT_EQ(sent().front().raw.size(), 40u + 36u);  // the longest 32-bit filter fits the 80 bytes
}

TEST_F(CommandTest, RefusedWhileNoAdapterIsOpen) {
    PassThruClose(g_state.device_id);
    // Taken after the close, so that libusb calls made by closing do not count. The equal number
    // at the end shows that the refused exchange made no libusb call.
    const size_t calls_before = standin::calls().size();
    set_last_error("earlier");
    const Exchange e = send("atq\r\n");
    EXPECT_EQ(e.result, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(map_usb_status(e.result), static_cast<uint32_t>(ERR_DEVICE_NOT_CONNECTED));
    EXPECT_EQ(last_error(), "Error: adapter not open");
    EXPECT_EQ(standin::calls().size(), calls_before);
    EXPECT_EQ(standin::misuse_count(), 0);
}

}  // namespace
