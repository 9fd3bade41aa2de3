/*
 * Drives FAST_INIT through Ioctl against the scripted adapter and checks the status, the error
 * text, the output record and that frames are still delivered afterwards. A test connects a
 * channel, scripts the answer to the aty command where the model's own will not do, and then makes
 * the call. The receive pump and the call both read from the adapter, so the pump has to pause for
 * the exchange and resume after it, whether the call succeeds or fails. The later tests cover a
 * pump that is absent, has ended, is slow to pause, or is contended for by several threads.
 */
#include <libusb.h>

#include <chrono>
#include <thread>

#include "e2e/e2e_fixture.h"

namespace {

using sim::Answer;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

const std::string START_COMMUNICATION("\xC1\x33\xF1\x81\x66", 5);
// The model's own reply to aty: tests that script nothing expect exactly these bytes back.
const std::string POSITIVE_RESPONSE("\x83\xF1\x10\xC1\xEF\x8F\xC3", 7);

// Holds the request that the tests share and the check that the pump is running again.
class FastInit : public Session {
protected:
    long fast_init(unsigned long channel, PASSTHRU_MSG *input, PASSTHRU_MSG *output) {
        return lib->Ioctl(channel, FAST_INIT, input, output);
    }
    // The pump queues a frame again: proof that it was resumed.
    void expect_pump_delivers(unsigned long channel) {
        // The frame is of kind '4', so this check fits an ISO14230 channel, whatever number is
        // passed in.
        model->send_in(sim::frame('4', 0x00, 77, "\x48\x6B\x10\x41"));
        PASSTHRU_MSG out;
        // Asks for one record and waits up to a second for it, so a pump still paused shows as a
        // failed read.
        unsigned long n = 1;
        EXPECT_EQ(lib->ReadMsgs(channel, &out, &n, 1000), STATUS_NOERROR);
        EXPECT_EQ(n, 1ul);
    }
    // googletest builds a new fixture object for each test, so a change to this record cannot
    // reach another test.
    PASSTHRU_MSG input = message(ISO14230, START_COMMUNICATION);
};

TEST_F(FastInit, ResponseComesBackInOutput) {
    open_and_connect(ISO14230);
    PASSTHRU_MSG output{};
    // Non-zero marks in fields the call must leave alone; both are compared again below.
    output.TxFlags = 0x1234;
    output.Timestamp = 0x5678;
    EXPECT_EQ(fast_init(ISO14230, &input, &output), STATUS_NOERROR);
    // The command line names the channel (4) and the input's size (5), and the data follow its
    // line end as raw bytes.
    EXPECT_EQ(last_raw(), "aty4 5 0\r\n" + START_COMMUNICATION);
    EXPECT_EQ(data_of(output), POSITIVE_RESPONSE);
    EXPECT_EQ(output.ExtraDataIndex, 7ul);
    EXPECT_EQ(output.RxStatus, 0ul);
    EXPECT_EQ(output.ProtocolID, static_cast<unsigned long>(ISO14230));
    EXPECT_EQ(output.TxFlags, 0x1234ul);
    EXPECT_EQ(output.Timestamp, 0x5678ul);
    EXPECT_NE(log().find("\t\t\t  83 F1 10 C1 EF 8F C3 \n\tMSG: "), std::string::npos) << log();
    EXPECT_NE(log().find("EndIoctl (0)\n"), std::string::npos);
    expect_pump_delivers(ISO14230);
}

// A response that ends on a packet boundary ends its read by time-out;
// its bytes have arrived all the same.
TEST_F(FastInit, ResponseEndingOnAPacketBoundaryIsKept) {
    open_and_connect(ISO14230);
    const std::string response(64, '\x42');
    // The count line is 9 bytes long, so the first read ends right behind it and the 64 response
    // bytes come by themselves. With no short packet to close that read, only the time-out does.
    model->script("aty", Answer::text("ary: 64\r\n" + response).in_reads({9}));
    PASSTHRU_MSG output{};
    EXPECT_EQ(fast_init(ISO14230, &input, &output), STATUS_NOERROR);
    EXPECT_EQ(data_of(output), response);
}

// The response may come in the same packet as the count line before it.
TEST_F(FastInit, ResponseInTheCountLinesPacketIsKept) {
    open_and_connect(ISO14230);
    model->script("aty", Answer::text("ary: 7\r\n" + POSITIVE_RESPONSE));
    PASSTHRU_MSG output{};
    EXPECT_EQ(fast_init(ISO14230, &input, &output), STATUS_NOERROR);
    EXPECT_EQ(data_of(output), POSITIVE_RESPONSE);
}

// An input of 80 bytes is accepted, while 0 and 81 are refused before anything is sent.
TEST_F(FastInit, SizeLimits) {
    open_and_connect(ISO15765);
    PASSTHRU_MSG output{};
    PASSTHRU_MSG big = message(ISO15765, std::string(80, '\x5A'));
    // The split after 8 bytes parts the count line from the single response byte.
    model->script("aty", Answer::text("ary: 1\r\n\x55").in_reads({8}));
    EXPECT_EQ(fast_init(ISO15765, &big, &output), STATUS_NOERROR);
    EXPECT_EQ(last_raw(), "aty6 80 0\r\n" + std::string(80, '\x5A'));
    // Counted after the accepted call, so the comparison at the end proves that none of the
    // refused calls reached the adapter.
    const size_t sent = model->commands().size();
    for (unsigned long size : {0ul, 81ul}) {
        big.DataSize = size;
        // The accepted call has already logged an end line, so only the text added from here on
        // can show that a refused size writes none.
        const std::string before = log();
        EXPECT_EQ(fast_init(ISO15765, &big, &output), ERR_INVALID_MSG);
        EXPECT_EQ(lib->last_error(), "Invalid message size: " + std::to_string(size));
        const std::string added = log().substr(before.size());
        EXPECT_NE(added.find("\tInvalid message size: " + std::to_string(size) + "\n"), std::string::npos);
        EXPECT_EQ(added.find("EndIoctl"), std::string::npos);
    }
    EXPECT_EQ(fast_init(ISO15765, &input, nullptr), ERR_NULL_PARAMETER);
    EXPECT_EQ(lib->last_error(), "Error: pInput/Output must not be NULL");
    // Unlike a refused size, a null output does get its end line, with status 4.
    EXPECT_NE(log().find("EndIoctl (4)\n"), std::string::npos);
    EXPECT_EQ(model->commands().size(), sent);
}

TEST_F(FastInit, FailuresResumeThePump) {
    open_and_connect(ISO14230);
    // A count of 0 is reported like a missing number. A good count without bytes times out on the
    // response, silence times out on the reply itself, and the two leave different texts.
    const struct {
        const char *name;
        Answer answer;
        long status;
        const char *text;
    } cases[] = {
        {"count 0", Answer::text("ary: 0\r\n"), ERR_FAILED, "Error: failed to convert to long"},
        {"no count", Answer::text("ary\r\n"), ERR_FAILED, "Error: failed to convert to long"},
        {"no response bytes", Answer::text("ary: 7\r\n"), ERR_TIMEOUT,
         "Error: failed to read timing: LIBUSB_ERROR_TIMEOUT"},
        {"error line", Answer::error(ERR_FAILED), ERR_FAILED, "Error: J2534 device comms error: 7"},
        {"no reply", Answer::silence(), ERR_TIMEOUT, "USB data transfer error: LIBUSB_ERROR_TIMEOUT"},
    };
    // The cases share one channel, so a pump left paused by one of them would be caught before the
    // next begins.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        model->script("aty", c.answer);
        PASSTHRU_MSG output{};
        EXPECT_EQ(fast_init(ISO14230, &input, &output), c.status);
        EXPECT_EQ(lib->last_error(), c.text);
        EXPECT_EQ(output.DataSize, 0ul);
        expect_pump_delivers(ISO14230);
    }
}

TEST_F(FastInit, CountAboveWhatArrivedIsTrimmed) {
    open_and_connect(ISO14230);
    // The count promises 9 bytes and the second read brings 3, so both DataSize and ExtraDataIndex
    // must come out as 3.
    model->script("aty", Answer::text("ary: 9\r\n\x01\x02\x03").in_reads({8}));
    PASSTHRU_MSG output{};
    EXPECT_EQ(fast_init(ISO14230, &input, &output), STATUS_NOERROR);
    EXPECT_EQ(data_of(output), "\x01\x02\x03");
    EXPECT_EQ(output.ExtraDataIndex, 3ul);
}

// The count is a plain decimal number that fits 32 bits; the raw run behind
// it takes at most the 80 bytes a response holds, and what follows (here
// two frames, in the count line's read or a later one) is parsed as usual:
// each frame is queued once.
TEST_F(FastInit, CountLines) {
    open_and_connect(ISO14230);
    const std::string frame = sim::frame('4', 0x00, 77, "\x48\x6B\x10\x41");
    const std::string frames = frame + frame;
    const std::string eighty(80, '\x42');
    // The limits lie side by side: 4294967295 is accepted and 4294967296 refused. In the
    // later-read row, 8 bytes of count line and 3 of response make the 11 after which the read is
    // split, so the frames start the next one.
    const struct {
        const char *name;
        Answer answer;
        long status;
        const char *text;  // null: not looked at
        // Empty for a refused count, which also means an ExtraDataIndex of 0.
        std::string response;
    } cases[] = {
        {"beyond 32 bits", Answer::text("ary: 4294967296\r\n" + frames), ERR_FAILED,
         "Error: invalid response byte count", ""},
        {"negative", Answer::text("ary: -1\r\n" + frames), ERR_FAILED, "Error: invalid response byte count", ""},
        {"not a plain number", Answer::text("ary: 12x\r\n" + frames), ERR_FAILED,
         "Error: invalid response byte count", ""},
        {"a blank before it", Answer::text("ary:  3\r\n" + frames), ERR_FAILED,
         "Error: invalid response byte count", ""},
        {"empty", Answer::text("ary: \r\n" + frames), ERR_FAILED, "Error: failed to convert to long", ""},
        {"more than a response holds", Answer::text("ary: 5000\r\n" + eighty + frames), STATUS_NOERROR, nullptr,
         eighty},
        {"3, frames in the same read", Answer::text("ary: 3\r\n\x01\x02\x03" + frames), STATUS_NOERROR, nullptr,
         "\x01\x02\x03"},
        {"3, frames in a later read", Answer::text("ary: 3\r\n\x01\x02\x03" + frames).in_reads({11}),
         STATUS_NOERROR, nullptr, "\x01\x02\x03"},
        {"4294967295, the largest", Answer::text("ary: 4294967295\r\n" + eighty + frames), STATUS_NOERROR,
         nullptr, eighty},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        model->script("aty", c.answer);
        PASSTHRU_MSG output{};
        EXPECT_EQ(fast_init(ISO14230, &input, &output), c.status);
        if (c.text) {
            EXPECT_EQ(lib->last_error(), c.text);
        }
        EXPECT_EQ(data_of(output), c.response);
        EXPECT_EQ(output.ExtraDataIndex, c.response.size());
        PASSTHRU_MSG got[3];
        // Both frames must arrive even when the count was refused: a bad count line must not
        // swallow what follows it.
        unsigned long n = 2;
        EXPECT_EQ(lib->ReadMsgs(ISO14230, got, &n, 1000), STATUS_NOERROR);
        EXPECT_EQ(n, 2ul);
        // A record of this kind carries the timestamp ahead of the data: 77 is 0x4D, hence 00 00
        // 00 4D. The explicit length keeps the leading zeros in the string.
        for (unsigned long i = 0; i < n; ++i) EXPECT_EQ(data_of(got[i]), std::string("\0\0\0\x4D\x48\x6B\x10\x41", 8));
        n = 1;
        EXPECT_EQ(lib->ReadMsgs(ISO14230, got, &n, 0), ERR_BUFFER_EMPTY) << "a frame queued twice";
    }
}

TEST_F(FastInit, WithoutPump) {
    // Scripted ahead of open_and_connect so that it is in place for both calls, which must still
    // succeed.
    model->script("ata", Answer::error(7));
    open_and_connect(ISO14230);
    PASSTHRU_MSG output{};
    EXPECT_EQ(fast_init(ISO14230, &input, &output), STATUS_NOERROR);
    EXPECT_EQ(data_of(output), POSITIVE_RESPONSE);
}

// A pump that ended by itself reads nothing any more: the initialisation
// goes ahead at once, reading the adapter itself.
// Once reception has ended for good, a fast initialisation waits for no
// pause and no answer: it says so at once, as a read does.
TEST_F(FastInit, PumpThatEndedIsNotWaitedFor) {
    STANDIN_ONLY();
    open_and_connect(ISO14230);
    for (int i = 0; i < 400; ++i) backend().inject_in(LIBUSB_ERROR_IO);
    // The call must not start before the pump has given up, or it would meet a pump that is still
    // running.
    await_in_log("\tReceive pump ended: LIBUSB_ERROR_IO\n");
    PASSTHRU_MSG output{};
    const auto start = steady_clock::now();
    EXPECT_EQ(fast_init(ISO14230, &input, &output), ERR_DEVICE_NOT_CONNECTED);
    // The bound lies below the pause wait, which the stalls of the next test put near 1000 ms, so
    // a call that waited for a pause would fail here.
    EXPECT_LT(steady_clock::now() - start, milliseconds(700));
    EXPECT_EQ(lib->last_error(), "Error: reception from the device ended: LIBUSB_ERROR_IO");
}

TEST_F(FastInit, WithdrawnRequestLeavesThePumpRunning) {
    STANDIN_ONLY();
    open_and_connect(ISO14230);
    // The pump's read stalls about as long as the pause wait, so that it
    // notices the request near the moment the request is withdrawn.
    for (int stall : {950, 1000, 1050}) {
        SCOPED_TRACE(stall);
        backend().set_in_stall(stall);
        // Gives the pump time to enter a stalled read; the stall is then lifted so that later
        // reads are not held up.
        std::this_thread::sleep_for(milliseconds(60));
        backend().set_in_stall(0);
        PASSTHRU_MSG output{};
        const long status = fast_init(ISO14230, &input, &output);
        // Timing decides whether the pause is granted or the request withdrawn, so both results
        // pass; what counts is that the pump delivers afterwards.
        EXPECT_TRUE(status == ERR_FAILED || status == STATUS_NOERROR) << status;
        std::this_thread::sleep_for(milliseconds(200));
        expect_pump_delivers(ISO14230);
    }
}

// Four threads make five calls each on one channel. If two exchanges mixed, a call would get a
// wrong status or another's bytes, and the total would miss 20.
TEST_F(FastInit, ConcurrentCallsAreSerialised) {
    open_and_connect(ISO14230);
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                // Each call has records of its own; only the library and the channel are shared.
                PASSTHRU_MSG in = message(ISO14230, START_COMMUNICATION), out{};
                const long status = lib->Ioctl(ISO14230, FAST_INIT, &in, &out);
                if (status == STATUS_NOERROR && data_of(out) == POSITIVE_RESPONSE)
                    ++good;
                else
                    ADD_FAILURE() << status << " " << lib->last_error() << " " << data_of(out).size();
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(good.load(), 20);
    expect_pump_delivers(ISO14230);
}

}  // namespace
