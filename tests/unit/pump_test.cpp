#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "driver_fixture.h"
#include "link/command.h"
#include "link/pump.h"

namespace {

using sim::Answer;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The stream parse on its own, without the pump's thread (its locks and
// events exist from library load).
class ParseTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        DriverState &s = g_state;
        reset_stream();
        s.reply_count = 0;
        event_reset(s.reply_event);
        g_state.protocol_id.store(6);
    }
    void feed(const std::string &bytes) {
        parse_stream(reinterpret_cast<const uint8_t *>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    }
    static bool signalled(EventHandle e) { return event_wait(e, 0) == WaitResult::signalled; }
    // The lines in the reply slot, oldest first.
    static std::vector<std::string> lines() {
        const DriverState &s = g_state;
        std::vector<std::string> held;
        for (uint32_t k = 0; k < s.reply_count; ++k) {
            const uint32_t at = (s.reply_first + k) % REPLY_SLOT_LINES;
            held.emplace_back(s.reply_lines[at], s.reply_lengths[at]);
        }
        return held;
    }
    // The one line in the slot; empty when it holds none.
    static std::string slot() {
        const std::vector<std::string> held = lines();
        EXPECT_LE(held.size(), 1u);
        return held.empty() ? std::string() : held.back();
    }
    static std::vector<std::string> queued() {
        std::vector<std::string> data;
        PASSTHRU_MSG m;
        while (take_message(&m)) data.emplace_back(reinterpret_cast<char *>(m.Data), m.DataSize);
        return data;
    }
};

const std::string CAN_FRAME = sim::frame('6', 0x00, 258, std::string("\x00\x00\x07\xE8", 4));

TEST_F(ParseTest, ReplyAndFrameInOneRead) {
    feed("aro\r\n" + CAN_FRAME);
    EXPECT_EQ(slot(), "aro\r\n");
    EXPECT_TRUE(signalled(g_state.reply_event));
    EXPECT_EQ(queued(), (std::vector<std::string>{std::string("\x00\x00\x07\xE8", 4)}));
    EXPECT_EQ(g_state.stream_fill, 0u);
}

TEST_F(ParseTest, UnitsSplitAcrossReadsWaitForTheirRest) {
    feed(CAN_FRAME.substr(0, 6));
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(g_state.stream_fill, 6u);
    feed(CAN_FRAME.substr(6) + "arg 1 50");
    EXPECT_EQ(queued().size(), 1u);
    EXPECT_EQ(slot(), "");
    feed("0\r");
    EXPECT_EQ(slot(), "");
    feed("\n");
    EXPECT_EQ(slot(), "arg 1 500\r\n");
    EXPECT_EQ(g_state.stream_fill, 0u);
}

TEST_F(ParseTest, BytesBeforeArAreSkippedAndTheLastTwoWait) {
    feed("xyz\r\naxr" + CAN_FRAME + "qa");
    EXPECT_EQ(queued().size(), 1u);
    EXPECT_EQ(slot(), "");
    EXPECT_EQ(g_state.stream_fill, 2u);  // "qa": fewer than three bytes are left as they are
    feed("ro\r\n");
    EXPECT_EQ(slot(), "aro\r\n");
}

TEST_F(ParseTest, NonDigitAfterArOpensAReplyLine) {
    feed("ar7 weird\r\n");
    EXPECT_EQ(slot(), "ar7 weird\r\n");
    EXPECT_TRUE(queued().empty());
}

// Every line is kept for the exchange to judge, in order; beyond the
// slot's room the oldest go.
TEST_F(ParseTest, LinesWaitInTheSlotInOrder) {
    feed("arf 1\r\naro\r\n");
    EXPECT_EQ(lines(), (std::vector<std::string>{"arf 1\r\n", "aro\r\n"}));
    EXPECT_TRUE(signalled(g_state.reply_event));
    EXPECT_FALSE(signalled(g_state.reply_event));  // one wake-up for both
    std::string many;
    std::vector<std::string> newest;
    for (uint32_t i = 0; i < REPLY_SLOT_LINES + 3; ++i) {
        many += "arg " + std::to_string(i) + "\r\n";
        if (i >= 3) newest.push_back("arg " + std::to_string(i) + "\r\n");
    }
    g_state.reply_count = 0;
    feed(many);
    EXPECT_EQ(lines(), newest);
}

// The raw bytes behind a count line are FAST_INIT's response, not frames or
// lines, even when they look like one; the stream goes on behind them.
TEST_F(ParseTest, BytesAnnouncedByACountLineAreTakenRaw) {
    feed("ary: 5\r\nar");
    EXPECT_TRUE(raw_response_owed());
    feed("o\r\n" + CAN_FRAME);
    EXPECT_FALSE(raw_response_owed());
    uint8_t raw[8] = {};
    ASSERT_EQ(take_raw_response(raw, sizeof raw), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(raw), 5), "aro\r\n");
    EXPECT_EQ(slot(), "ary: 5\r\n");
    EXPECT_EQ(queued().size(), 1u);
}

// A reply line is "ar", text (blank to '~', TAB) of at most 80 bytes in all,
// and CR LF. A unit that cannot be one is garbage: its first byte is dropped
// and the scan resumes behind it, so the frame and the reply behind it come
// through; the log says once how many bytes went. The same whether the
// stream comes in one read or byte by byte.
TEST_F(ParseTest, GarbageLosesItsFirstByteAndTheScanResumesBehindIt) {
    const std::string longest = "ari\t" + std::string(76, 'q') + "\r\n";
    const struct {
        const char *name;
        std::string head;  // followed by a frame and an acknowledgement
        std::vector<std::string> lines;
        uint32_t dropped;
    } cases[] = {
        {"a cut reply", "arr 16 1", {}, 8},
        {"an unknown protocol digit", sim::frame('9', 0x00, 258, std::string("\x00\x00\x07\xE8", 4)), {}, 13},
        {"binary bytes behind ar", "ar\x01\x02\xFF", {}, 5},
        {"CR without LF", "arf 1\rx", {}, 7},
        {"LF without CR", "arf 1\n", {}, 6},
        {"DEL", "arf \x7F", {}, 5},
        {"81 bytes of text", "ari " + std::string(77, 'q'), {}, 81},
        {"stray bytes before ar", std::string("\x00\xFF\x10", 3), {}, 3},
        {"a line behind garbage's first bytes", "ar\x01" "arf 3\r\n", {"arf 3\r\n"}, 3},
        {"80 bytes of text with a TAB", longest, {longest}, 0},
        {"ar and CR LF", "ar\r\n", {"ar\r\n"}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stream = c.head + CAN_FRAME + "aro\r\n";
        std::vector<std::string> want = c.lines;
        want.push_back("aro\r\n");
        log_to_file();
        configure_log();
        feed(stream);
        EXPECT_EQ(lines(), want);
        EXPECT_EQ(queued().size(), 1u);
        EXPECT_EQ(g_state.stream_fill, 0u);
        close_log();
        const std::string log = read_log();
        const std::string dropped = "\tDropped " + std::to_string(c.dropped) + " stream bytes that are no frame or reply line\n";
        EXPECT_EQ(log.find("\tDropped"), c.dropped ? log.find(dropped) : std::string::npos) << log;
        EXPECT_EQ(log.find("\tDropped", log.find("\tDropped") + 1), std::string::npos) << "logged once: " << log;
        if (c.dropped) {
            EXPECT_LT(log.find("\tDropped"), log.find("New message queued"));
        }
        remove(log_path_.c_str());

        g_state.reply_count = 0;
        for (char byte : stream) feed(std::string(1, byte));
        EXPECT_EQ(lines(), want);
        EXPECT_EQ(queued().size(), 1u);
        EXPECT_EQ(g_state.stream_fill, 0u);
        g_state.reply_count = 0;
    }
}

// Whatever the adapter sends, what waits in the stream buffer after a read is
// at most one unit's start: a frame's 258 bytes, or a line's 81.
TEST_F(ParseTest, AtMostOneUnitWaits) {
    std::mt19937 random(23);
    std::string stream;
    const std::string pieces[] = {"ar", "ar6", "ari ", "\r", "\n", "\r\n", std::string(1, '\0'), "aro\r\n", CAN_FRAME};
    while (stream.size() < 200000) {
        const uint32_t k = random() % 12;
        stream += k < 9 ? pieces[k] : std::string(random() % 90, static_cast<char>(random()));
    }
    for (size_t at = 0; at < stream.size();) {
        const size_t n = 1 + random() % 5000;
        feed(stream.substr(at, n));
        at += n;
        const uint8_t *b = g_state.stream_buffer;
        const bool frame = g_state.stream_fill >= 3 && b[2] >= '3' && b[2] <= '6';
        ASSERT_LE(g_state.stream_fill, frame ? 258u : 81u);
        queued();
        g_state.reply_count = 0;
    }
}

TEST_F(ParseTest, DroppedFrameIsConsumedAndTheScanGoesOn) {
    feed(sim::frame('5', 0x20, 1, "12345678") + CAN_FRAME);
    EXPECT_EQ(queued().size(), 1u);
    EXPECT_EQ(g_state.stream_fill, 0u);
}

TEST_F(ParseTest, UnterminatedLineThatFillsTheBufferIsDiscarded) {
    // "ari" and 40000 bytes without CR LF, in reads larger than the buffer's
    // room, then frames: the 81st byte ended the line as garbage, nothing of
    // it waits, and the frames arrive.
    std::string junk = "ari";
    junk += std::string(40000, 'q');
    feed(junk.substr(0, 20000));
    feed(junk.substr(20000));
    feed(CAN_FRAME + CAN_FRAME);
    EXPECT_EQ(queued().size(), 2u);
    EXPECT_EQ(g_state.stream_fill, 0u);
}

TEST_F(ParseTest, FramesKeptByTheDiscardArriveWithTheSameRead) {
    // One read that fills the whole buffer, an unterminated line and two
    // frames at its end: the frames are queued by that read, not only when
    // the adapter next sends something.
    const std::string stream =
        "ari" + std::string(STREAM_BUFFER_SIZE - 3 - 2 * CAN_FRAME.size(), 'q') + CAN_FRAME + CAN_FRAME;
    feed(stream);
    EXPECT_EQ(queued().size(), 2u);
    EXPECT_EQ(g_state.stream_fill, 0u);
}

TEST_F(ParseTest, FullBufferKeepsEveryByteOfALongRead) {
    // One read larger than the free space: what does not fit waits for the
    // space the parse frees instead of being dropped.
    std::string stream;
    for (int i = 0; i < 3000; ++i) stream += CAN_FRAME;  // 3000 * 13 bytes > 32768
    feed(stream);
    EXPECT_EQ(queued().size(), 3000u);
}

// ---- the pump thread ------------------------------------------------------

class PumpTest : public DriverTest {
protected:
    void open() {
        unsigned long id = 0;
        ASSERT_EQ(PassThruOpen(nullptr, &id), STATUS_NOERROR);
        ASSERT_EQ(receive_thread_state(), 1);
        model_ = standin::model();
    }
    size_t drain() {
        size_t n = 0;
        lock_enter(&g_state.rx_lock);
        PASSTHRU_MSG m;
        while (take_message(&m)) ++n;
        lock_leave(&g_state.rx_lock);
        return n;
    }
    int32_t exchange(const char *text, const char *expected = nullptr, uint32_t timeout = 2000,
                     uint32_t capacity = COMMAND_BUFFER_SIZE) {
        uint8_t buffer[COMMAND_BUFFER_SIZE + 1] = {};
        memcpy(buffer, text, strlen(text));
        buffer[capacity] = 0xEE;
        const int32_t r = send_command(buffer, static_cast<uint32_t>(strlen(text)), capacity, timeout, expected);
        EXPECT_EQ(buffer[capacity], 0xEE);
        last_reply_ = reinterpret_cast<char *>(buffer);
        return r;
    }
    std::shared_ptr<sim::AdapterModel> model_;
    std::string last_reply_;
};

TEST_F(PumpTest, CommandsAreAnsweredThroughTheSlotWhileFramesFlow) {
    open();
    for (int i = 0; i < 100; ++i) model_->send_in(CAN_FRAME, {}, i * 5);
    for (int i = 0; i < 20; ++i) {
        model_->script("atq", Answer::text(CAN_FRAME + "arf " + std::to_string(i) + "\r\n" + CAN_FRAME)
                                  .in_reads({7, 9}));
        ASSERT_EQ(exchange("atq\r\n", "arf"), 0);
        EXPECT_EQ(last_reply_, "arf " + std::to_string(i) + "\r\n");
    }
    std::this_thread::sleep_for(milliseconds(600));
    EXPECT_EQ(drain(), 140u);
}

TEST_F(PumpTest, ReplyArrivingBeforeTheSendReturnsIsKept) {
    open();
    for (int i = 0; i < 50; ++i) {
        model_->script("atq", Answer::ack());  // answered at once, inside the OUT transfer
        ASSERT_EQ(exchange("atq\r\n"), 0);
    }
}

TEST_F(PumpTest, SlotTimeoutWhateverLinesCome) {
    open();
    log_to_file();
    configure_log();  // the pump reads settled log fields: the log is on before lines flow
    for (int i = 0; i < 20; ++i) model_->send_in("arx noise\r\n", {}, i * 20);
    const auto start = steady_clock::now();
    EXPECT_EQ(exchange("atq\r\n", "arf", 300), LIBUSB_ERROR_TIMEOUT);
    const auto took = steady_clock::now() - start;
    EXPECT_GE(took, milliseconds(295));
    EXPECT_LT(took, milliseconds(1500));
    EXPECT_EQ(last_error(), "Timeout waiting for device reply");
    EXPECT_NE(read_log().find("\tReceive Error: timeout waiting for reply\n"), std::string::npos);
}

TEST_F(PumpTest, SlotLineIsCutToTheCapacity) {
    open();
    model_->script("atq", Answer::text("arf 12345aro\r\n"));
    EXPECT_EQ(exchange("atq\r\n", nullptr, 300, 10), LIBUSB_ERROR_TIMEOUT);  // the ack lies beyond the cut
    model_->script("atq", Answer::text("are 9\r\n"));
    EXPECT_EQ(exchange("atq\r\n", nullptr, 300, 10), 9);
}

TEST_F(PumpTest, PauseResumeAndStop) {
    open();
    ASSERT_TRUE(pause_pump());
    EXPECT_EQ(pump_state(), PUMP_PAUSED);
    model_->send_in(CAN_FRAME);
    std::this_thread::sleep_for(milliseconds(150));
    EXPECT_EQ(model_->pending_in(), CAN_FRAME.size());  // a paused pump reads nothing
    resume_pump();
    for (int i = 0; i < 100 && drain() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(model_->pending_in(), 0u);

    // A pause right behind a resume is answered too.
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(pause_pump()) << round;
        resume_pump();
    }
    ASSERT_TRUE(pause_pump());
    stop_pump();  // ends a paused pump without a resume
    EXPECT_EQ(receive_thread_state(), 0);
}

TEST_F(PumpTest, PumpThatEndedOnItsOwnStopsAtOnce) {
    open();
    standin::inject_in(LIBUSB_ERROR_NO_DEVICE);
    for (int i = 0; i < 500 && pump_state() != PUMP_ENDED; ++i) std::this_thread::sleep_for(milliseconds(2));
    EXPECT_EQ(pump_state(), PUMP_ENDED);
    model_->send_in(CAN_FRAME);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(model_->pending_in(), CAN_FRAME.size());  // nobody reads any more
    const auto start = steady_clock::now();
    stop_pump();
    EXPECT_LT(steady_clock::now() - start, milliseconds(500));
    EXPECT_EQ(receive_thread_state(), 0);
}

// A failed read that can pass is read again: the frames behind it arrive,
// and a stalled endpoint is cleared first.
TEST_F(PumpTest, FailedReadsThatCanPassAreReadAgain) {
    for (int status : {LIBUSB_ERROR_IO, LIBUSB_ERROR_PIPE, LIBUSB_ERROR_OVERFLOW, LIBUSB_ERROR_INTERRUPTED,
                       LIBUSB_ERROR_TIMEOUT}) {
        SCOPED_TRACE(libusb_error_name(status));
        standin::reset();
        open();
        for (int i = 0; i < 3; ++i) standin::inject_in(status);
        model_->send_in(CAN_FRAME);
        await_queued(1);
        EXPECT_EQ(drain(), 1u);
        EXPECT_EQ(pump_state(), PUMP_RUNNING);
        const std::vector<std::string> calls = standin::calls();
        const bool cleared = std::find(calls.begin(), calls.end(), "clear_halt 129") != calls.end();
        EXPECT_EQ(cleared, status == LIBUSB_ERROR_PIPE);
        ASSERT_EQ(PassThruClose(g_state.device_id), STATUS_NOERROR);
    }
}

TEST_F(PumpTest, CloseWaitsForAPumpStuckInARead) {
    open();
    log_to_file();
    configure_log();
    standin::set_in_stall(4500);  // the pump's next read ignores its 50 ms time-out
    std::this_thread::sleep_for(milliseconds(100));
    const auto start = steady_clock::now();
    EXPECT_EQ(PassThruClose(g_state.device_id), STATUS_NOERROR);
    EXPECT_GE(steady_clock::now() - start, milliseconds(4000));
    EXPECT_EQ(standin::misuse_count(), 0);  // nothing was released under the reading pump
    EXPECT_EQ(standin::open_handles(), 0);
    EXPECT_NE(read_log().find("\tReceive pump did not stop in time, still waiting\n"), std::string::npos);
}

TEST_F(PumpTest, CloseStopsThePumpWellWithinItsBound) {
    open();
    const auto start = steady_clock::now();
    EXPECT_EQ(PassThruClose(g_state.device_id), STATUS_NOERROR);
    EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
}

// Once a close has begun the pump ends after the read it is in: it begins
// no further read behind the atz reply, which Close would have to wait for.
TEST_F(PumpTest, CloseWaitsForNoFurtherPumpRead) {
    for (int i = 0; i < 5; ++i) {
        open();
        ASSERT_EQ(PassThruClose(g_state.device_id), STATUS_NOERROR);
        const standin::ReadsSinceOut reads = standin::reads_since_last_out();
        EXPECT_EQ(reads.out_start.substr(0, 3), "atz");
        EXPECT_TRUE(reads.answered);
        EXPECT_EQ(reads.reads_after_answer_elsewhere, 0u);
    }
}

// An exchange another thread starts while PassThruOpen runs waits until the
// pump reads the replies; it never reads the IN endpoint beside the new pump.
TEST_F(PumpTest, ExchangeDuringOpenIsAnsweredThroughThePump) {
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        standin::reset();
        model_ = standin::model();
        model_->script("ata", Answer::ack().after(60));
        // The answer comes when the pump surely runs.
        model_->script("atr", Answer::text("arr 16 12600\r\n").after(150));
        unsigned long id = 0;
        std::thread opener([&] { EXPECT_EQ(PassThruOpen(nullptr, &id), STATUS_NOERROR); });
        const auto give_up = steady_clock::now() + milliseconds(10000);  // only a hang reaches it
        while (model_->command_names().size() < 2 && steady_clock::now() < give_up)
            std::this_thread::sleep_for(milliseconds(1));  // ata sent
        unsigned long millivolts = 0;
        EXPECT_EQ(PassThruIoctl(0, READ_VBATT, nullptr, &millivolts), STATUS_NOERROR);
        EXPECT_EQ(millivolts, 12600u);
        opener.join();
        PassThruClose(id);
    }
}

TEST_F(PumpTest, MessagesStayQueuedAcrossCloseAndOpen) {
    open();
    model_->send_in(CAN_FRAME + CAN_FRAME);
    await_queued(2);
    ASSERT_EQ(PassThruClose(g_state.device_id), STATUS_NOERROR);
    open();
    EXPECT_EQ(drain(), 2u);
}

// Bursts of frames whose bytes end on a packet boundary, at both bus
// speeds, one packet long or several times the pump's read size: the last
// read ends by time-out with its bytes, and no read asks for part of a
// packet, so every frame arrives, in order.
TEST_F(PumpTest, BurstsArriveWholeUnderThePacketRules) {
    const struct {
        uint16_t packet;
        uint32_t frames;  // of 16 bytes each
    } cases[] = {{64, 4}, {64, 1280}, {512, 32}, {512, 1280}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.packet << " " << c.frames);
        standin::reset();
        for (standin::Endpoint &e : standin::bus().devices[0].interfaces[0].altsettings[0].endpoints)
            e.max_packet_size = c.packet;
        open();
        EXPECT_EQ(g_state.in_packet_size, c.packet);
        std::string burst;
        for (uint32_t i = 0; i < c.frames; ++i)
            burst += sim::frame('5', 0x00, i, std::string{static_cast<char>(i >> 8), static_cast<char>(i), 1, 2, 3, 4, 5});
        ASSERT_EQ(burst.size() % c.packet, 0u);
        model_->send_in(burst);
        uint32_t next = 0;
        bool in_order = true;
        std::vector<PASSTHRU_MSG> got(64);
        const auto give_up = steady_clock::now() + std::chrono::seconds(5);
        while (next < c.frames && steady_clock::now() < give_up) {
            unsigned long n = got.size();
            PassThruReadMsgs(0, got.data(), &n, 100);
            for (unsigned long k = 0; k < n; ++k, ++next)
                in_order = in_order && got[k].Timestamp == next && (got[k].Data[0] << 8 | got[k].Data[1]) == static_cast<int>(next & 0xFFFF);
        }
        EXPECT_EQ(next, c.frames);
        EXPECT_TRUE(in_order);
        ASSERT_EQ(PassThruClose(g_state.device_id), STATUS_NOERROR);
    }
}

// A stalled or overflowing endpoint fails every read at once: the pump
// backs off instead of spinning, and says so once.
TEST_F(PumpTest, PersistentReadErrorsBackOffAndAreLoggedOnce) {
    open();
    log_to_file();
    configure_log();
    for (int i = 0; i < 300; ++i) standin::inject_in(i % 2 ? LIBUSB_ERROR_PIPE : LIBUSB_ERROR_OVERFLOW);
    std::this_thread::sleep_for(milliseconds(400));
    EXPECT_GT(standin::pending_in_failures(), 250u);  // a few dozen reads at most, not 300 at once
    ASSERT_EQ(PassThruClose(g_state.device_id), STATUS_NOERROR);
    const std::string log = read_log();
    size_t lines = 0;
    for (size_t at = log.find("Receive pump read error"); at != std::string::npos;
         at = log.find("Receive pump read error", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
}

// Failures that go on for longer than their bound, or an adapter that is
// gone, end reception for good, and nothing is silent about it: a reader
// already waiting with the largest time-out gets what was queued and then
// ERR_DEVICE_NOT_CONNECTED naming the libusb error, so does every later
// read, and commands say the same instead of waiting out their time-out.
TEST_F(PumpTest, ReceptionThatEndsForGoodIsReported) {
    const struct {
        int status;
        int injected;
        const char *text;
    } cases[] = {
        {LIBUSB_ERROR_IO, 400, "Error: reception from the device ended: LIBUSB_ERROR_IO"},
        {LIBUSB_ERROR_OVERFLOW, 400, "Error: reception from the device ended: LIBUSB_ERROR_OVERFLOW"},
        {LIBUSB_ERROR_NO_DEVICE, 1, "Error: device disconnected (LIBUSB_ERROR_NO_DEVICE)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        standin::reset();
        open();
        log_to_file();
        configure_log();
        model_->send_in(CAN_FRAME + CAN_FRAME);
        await_queued(2);
        long waiting_result = 0;
        unsigned long delivered = 0;
        std::thread waiting([&] {
            PASSTHRU_MSG got[4];
            unsigned long m = 4;
            waiting_result = PassThruReadMsgs(0, got, &m, ~0ul);
            delivered = m;
            m = 4;
            if (waiting_result == STATUS_NOERROR) waiting_result = PassThruReadMsgs(0, got, &m, ~0ul);
        });
        std::this_thread::sleep_for(milliseconds(50));
        for (int i = 0; i < c.injected; ++i) standin::inject_in(c.status);
        waiting.join();
        EXPECT_EQ(delivered, 2ul);
        EXPECT_EQ(waiting_result, ERR_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(last_error(), c.text);
        EXPECT_EQ(pump_state(), PUMP_ENDED);

        PASSTHRU_MSG got[2];
        unsigned long n = 2;
        EXPECT_EQ(PassThruReadMsgs(0, got, &n, 1000), ERR_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(n, 0ul);
        model_->script("atq", Answer::ack());
        const auto start = steady_clock::now();
        EXPECT_EQ(exchange("atq\r\n"), ERR_DEVICE_NOT_CONNECTED);
        EXPECT_LT(steady_clock::now() - start, milliseconds(500));
        EXPECT_EQ(last_error(), c.text);
        const std::string expected_line = std::string("\tReceive pump ended: ") + libusb_error_name(c.status);
        EXPECT_NE(read_log().find(expected_line), std::string::npos);
        ASSERT_EQ(PassThruClose(g_state.device_id), STATUS_NOERROR);
    }
}

// After an unplug the messages still queued are delivered, and then reads,
// also one already waiting, report that the adapter is gone instead of an
// empty buffer for ever.
TEST_F(PumpTest, ReadsAfterAnUnplugReportTheLoss) {
    open();
    model_->send_in(CAN_FRAME + CAN_FRAME);
    await_queued(2);
    PASSTHRU_MSG got[4];
    unsigned long n = 4;
    ASSERT_EQ(PassThruReadMsgs(0, got, &n, 0), STATUS_NOERROR);
    ASSERT_EQ(n, 2ul);

    model_->send_in(CAN_FRAME);
    await_queued(1);
    long waiting_result = 0;
    steady_clock::duration waited{};
    std::thread waiting([&] {
        PASSTHRU_MSG none[2];
        unsigned long m = 2;
        PassThruReadMsgs(0, none, &m, 0);  // takes the one queued frame
        m = 2;
        const auto start = steady_clock::now();
        waiting_result = PassThruReadMsgs(0, none, &m, 5000);
        waited = steady_clock::now() - start;
    });
    std::this_thread::sleep_for(milliseconds(200));
    standin::unplug();
    waiting.join();
    EXPECT_EQ(waiting_result, ERR_DEVICE_NOT_CONNECTED);
    EXPECT_LT(waited, milliseconds(1500));
    n = 4;
    EXPECT_EQ(PassThruReadMsgs(0, got, &n, 1000), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(n, 0ul);
}

// 200,000 frames in reads of random sizes while an application thread
// drains the queue: every frame arrives once and in order.
TEST_F(PumpTest, StressEveryFrameOnceInOrder) {
    constexpr uint32_t COUNT = 200000;
    open();
    std::mt19937 random(12345);
    std::string stream;
    stream.reserve(COUNT * 17);
    for (uint32_t i = 0; i < COUNT; ++i) {
        std::string data(8, '\0');
        for (int b = 0; b < 4; ++b) data[b] = static_cast<char>(i >> (24 - 8 * b));
        data[7] = static_cast<char>(i * 31);
        stream += sim::frame('5', 0x00, i, data);
    }
    std::vector<size_t> reads;
    for (size_t total = 0; total < stream.size();) {
        const size_t n = std::uniform_int_distribution<size_t>(1, 4128)(random);
        reads.push_back(n);
        total += n;
    }
    std::atomic<uint32_t> received{0};
    std::atomic<bool> in_order{true};
    std::thread reader([&] {
        uint32_t expected = 0;
        const auto give_up = steady_clock::now() + std::chrono::seconds(60);
        while (expected < COUNT && steady_clock::now() < give_up) {
            wait_for_queued(1, 100, [] { return true; });
            lock_enter(&g_state.rx_lock);
            PASSTHRU_MSG m;
            while (take_message(&m)) {
                const uint32_t seq = static_cast<uint32_t>(m.Data[0]) << 24 | m.Data[1] << 16 | m.Data[2] << 8 | m.Data[3];
                if (seq != expected || m.Timestamp != seq || m.DataSize != 8 || m.Data[7] != static_cast<uint8_t>(seq * 31))
                    in_order = false;
                ++expected;
            }
            lock_leave(&g_state.rx_lock);
            received = expected;
        }
    });
    model_->send_in(stream, reads);
    reader.join();
    EXPECT_EQ(received.load(), COUNT);
    EXPECT_TRUE(in_order.load());
}

}  // namespace
