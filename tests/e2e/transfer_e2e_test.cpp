#include <libusb.h>

#include <chrono>
#include <thread>

#include "e2e/e2e_fixture.h"

namespace {

using sim::Answer;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using Transfer = Session;

// The length is given because the text starts with zero bytes; without it the string would be
// empty. The first four bytes are the CAN ID, here 7E8.
const std::string CAN_DATA("\x00\x00\x07\xE8\x03\x41\x0D\x32", 8);

TEST_F(Transfer, ReadCountsAndTimeouts) {
    open_and_connect(CAN);
    for (int i = 0; i < 3; ++i) model->send_in(sim::frame('5', 0, i, CAN_DATA));
    await_queued(3);

    std::vector<PASSTHRU_MSG> out(5);
    unsigned long n = 0;
    EXPECT_EQ(lib->ReadMsgs(CAN, out.data(), &n, 1000), STATUS_NOERROR);  // nothing asked for: at once
    EXPECT_EQ(n, 0ul);

    n = 5;
    auto start = steady_clock::now();
    EXPECT_EQ(lib->ReadMsgs(CAN, out.data(), &n, 0), STATUS_NOERROR);  // partial, no wait
    EXPECT_LT(steady_clock::now() - start, milliseconds(50));
    ASSERT_EQ(n, 3ul);
    for (unsigned long i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i].Timestamp, i);
        EXPECT_EQ(out[i].ProtocolID, static_cast<unsigned long>(CAN));
        EXPECT_EQ(data_of(out[i]), CAN_DATA);
    }

    n = 2;
    start = steady_clock::now();
    EXPECT_EQ(lib->ReadMsgs(CAN, out.data(), &n, 100), ERR_BUFFER_EMPTY);
    const auto took = steady_clock::now() - start;
    EXPECT_EQ(n, 0ul);
    EXPECT_GE(took, milliseconds(100 - TICK_SLACK_MS));
    EXPECT_LT(took, milliseconds(1000));
    EXPECT_EQ(lib->last_error(), "");  // an empty read sets no text
}

TEST_F(Transfer, ReadReturnsAsSoonAsTheLastWantedMessageArrives) {
    open_and_connect(CAN);
    model->send_in(sim::frame('5', 0, 1, CAN_DATA));
    await_queued(1);
    model->send_in(sim::frame('5', 0, 2, CAN_DATA), {}, 30);
    PASSTHRU_MSG out[2];
    unsigned long n = 2;
    const auto start = steady_clock::now();
    EXPECT_EQ(lib->ReadMsgs(CAN, out, &n, 1000), STATUS_NOERROR);
    EXPECT_EQ(n, 2ul);
    EXPECT_LT(steady_clock::now() - start, milliseconds(600));
    EXPECT_NE(log().find("ReadMsgs(ch=5, Timeout=1000) delivered 2 / 2:\n\tMSG: "), std::string::npos) << log();
}

TEST_F(Transfer, ReadWithoutPumpEndsAtItsTimeout) {
    // The adapter refuses ata while the library opens it, and the session goes on without the
    // pump.
    model->script("ata", Answer::error(7));
    open_and_connect(CAN);
    PASSTHRU_MSG m = message(CAN, CAN_DATA);
    unsigned long n = 1;
    ASSERT_EQ(lib->WriteMsgs(CAN, &m, &n, 0), STATUS_NOERROR);  // loop-back record, queued without the pump
    PASSTHRU_MSG out[2];
    n = 2;
    const auto start = steady_clock::now();
    // One of two messages is there, so the read waits out its 100 ms and still succeeds with the
    // one it has.
    EXPECT_EQ(lib->ReadMsgs(CAN, out, &n, 100), STATUS_NOERROR);
    EXPECT_GE(steady_clock::now() - start, milliseconds(100 - TICK_SLACK_MS));
    EXPECT_EQ(n, 1ul);
    n = 1;
    EXPECT_EQ(lib->ReadMsgs(CAN, out, &n, 50), ERR_BUFFER_EMPTY);
}

// J2534_RX_QUEUE_LIMIT, read at load, bounds the queue. What comes while it
// is full is dropped, loop-back records included, and the next read tells
// how many were lost; then reads go on as before, and a CLEAR_RX_BUFFER
// forgets a loss along with the rest.
TEST_F(Transfer, FullQueueDropsNewMessagesAndTheNextReadSaysHowMany) {
    IN_PROCESS_ONLY();
    lib.reset();
    library_env("J2534_RX_QUEUE_LIMIT", "2");
    lib = std::make_unique<Library>();
    library_env("J2534_RX_QUEUE_LIMIT", nullptr);
    open_and_connect(CAN);
    const std::string full = "\tReceive queue full";
    const auto runs_of_drops = [&] {
        const std::string text = log();
        size_t runs = 0;
        for (size_t at = text.find(full); at != std::string::npos; at = text.find(full, at + 1)) ++runs;
        return runs;
    };
    // Three frames in one packet, so one pass of the pump decodes them all:
    // once the log tells of the drop, the queue holds what it will hold.
    const auto overfill = [&](size_t runs_after) {
        std::string frames;
        for (int i = 0; i < 3; ++i) frames += sim::frame('5', 0, i, CAN_DATA);
        model->send_in(frames);
        for (int i = 0; i < 1000 && runs_of_drops() < runs_after; ++i) std::this_thread::sleep_for(milliseconds(10));
        ASSERT_EQ(runs_of_drops(), runs_after);
    };
    overfill(1);
    PASSTHRU_MSG m = message(CAN, CAN_DATA);
    unsigned long n = 1;
    ASSERT_EQ(lib->WriteMsgs(CAN, &m, &n, 0), STATUS_NOERROR);  // its loop-back record finds no room

    std::vector<PASSTHRU_MSG> out(10);
    n = out.size();
    const auto start = steady_clock::now();
    EXPECT_EQ(lib->ReadMsgs(CAN, out.data(), &n, 5000), ERR_BUFFER_OVERFLOW);
    EXPECT_LT(steady_clock::now() - start, milliseconds(4000));  // reported at once, not after the wait
    ASSERT_EQ(n, 2ul);
    for (unsigned long i = 0; i < n; ++i) EXPECT_EQ(out[i].Timestamp, i);
    EXPECT_EQ(lib->last_error(), "Receive queue overflowed: 2 messages lost");
    EXPECT_NE(log().find("\tReceive queue overflowed: 2 messages lost\n"), std::string::npos);
    n = 1;
    EXPECT_EQ(lib->ReadMsgs(CAN, out.data(), &n, 0), ERR_BUFFER_EMPTY);
    model->send_in(sim::frame('5', 0, 7, CAN_DATA));
    n = 1;
    EXPECT_EQ(lib->ReadMsgs(CAN, out.data(), &n, 2000), STATUS_NOERROR);
    EXPECT_EQ(out[0].Timestamp, 7ul);

    overfill(2);  // a new run of drops
    ASSERT_EQ(lib->Ioctl(CAN, CLEAR_RX_BUFFER, nullptr, nullptr), STATUS_NOERROR);
    n = 1;
    EXPECT_EQ(lib->ReadMsgs(CAN, out.data(), &n, 0), ERR_BUFFER_EMPTY);
}

TEST_F(Transfer, ReadArgumentChecks) {
    open_and_connect(CAN);
    PASSTHRU_MSG out;
    unsigned long n = 3;
    EXPECT_EQ(lib->ReadMsgs(CAN, nullptr, &n, 0), ERR_NULL_PARAMETER);
    EXPECT_EQ(lib->ReadMsgs(CAN, &out, nullptr, 0), ERR_NULL_PARAMETER);
    EXPECT_EQ(lib->last_error(), "Error: *pMsg must not be NULL");
    // Only CAN was connected, so the other protocol's number is no valid channel.
    EXPECT_EQ(lib->ReadMsgs(ISO15765, &out, &n, 0), ERR_INVALID_CHANNEL_ID);
    // None of the refused calls has changed the caller's count.
    EXPECT_EQ(n, 3ul);
}

TEST_F(Transfer, CanWriteSendsAttAndQueuesItsLoopback) {
    open_and_connect(CAN);
    PASSTHRU_MSG m = message(CAN, std::string("\x00\x00\x01\x23\xAA\xBB", 6), 0);
    unsigned long n = 1;
    EXPECT_EQ(lib->WriteMsgs(CAN, &m, &n, 100), STATUS_NOERROR);
    EXPECT_EQ(n, 1ul);
    // The command gives channel, size and flags, then the raw data: 10 characters of header and 6
    // data bytes make 16. The length is needed for the zero bytes.
    EXPECT_EQ(last_raw(), std::string("att5 6 0\r\n\x00\x00\x01\x23\xAA\xBB", 16));
    PASSTHRU_MSG out;
    n = 1;
    ASSERT_EQ(lib->ReadMsgs(CAN, &out, &n, 100), STATUS_NOERROR);
    ASSERT_EQ(n, 1ul);
    EXPECT_EQ(out.RxStatus, 0x09ul);
    EXPECT_EQ(out.ProtocolID, 5ul);
    EXPECT_EQ(out.DataSize, 6ul);
    EXPECT_EQ(out.ExtraDataIndex, 6ul);
    EXPECT_EQ(out.Timestamp, 0ul);
    EXPECT_EQ(data_of(out), data_of(m));
    EXPECT_NE(log().find("WriteMsgs\n\t|\n\tChannelID:\t5\n\tpNumMsgs:\t1\n\tTimeout:\t100 msec\n\tMSG: "),
              std::string::npos);
    EXPECT_NE(log().find("EndWriteMsgs\n"), std::string::npos);
}

// Loop-back records follow LOOPBACK as the adapter accepted it for the
// channel, and every new channel starts with them.
TEST_F(Transfer, LoopbackFollowsAcceptedSetConfig) {
    open_and_connect(CAN);
    // Writes one message and reads once. The read also takes the record out, so the queue is empty
    // again for the next probe.
    const auto echoed = [&] {
        PASSTHRU_MSG m = message(CAN, std::string("\x00\x00\x01\x23\xAA", 5));
        unsigned long n = 1;
        EXPECT_EQ(lib->WriteMsgs(CAN, &m, &n, 0), STATUS_NOERROR);
        PASSTHRU_MSG out;
        n = 1;
        return lib->ReadMsgs(CAN, &out, &n, 0) == STATUS_NOERROR;  // the record is queued before the write returns
    };
    const auto set_loopback = [&](unsigned long channel, unsigned long value) {
        SCONFIG item{LOOPBACK, value};
        SCONFIG_LIST list{1, &item};
        return lib->Ioctl(channel, SET_CONFIG, &list, nullptr);
    };
    EXPECT_TRUE(echoed());
    ASSERT_EQ(set_loopback(CAN, 0), STATUS_NOERROR);
    EXPECT_EQ(last_raw(), "ats5 3 0\r\n");
    EXPECT_FALSE(echoed());
    // The scripted refusal serves one command only, so the same request is accepted a few lines
    // further down.
    model->script("ats", Answer::error(ERR_INVALID_IOCTL_VALUE));
    EXPECT_EQ(set_loopback(CAN, 1), ERR_INVALID_IOCTL_VALUE);  // refused: nothing changes
    EXPECT_FALSE(echoed());
    ASSERT_EQ(set_loopback(CAN, 1), STATUS_NOERROR);
    EXPECT_TRUE(echoed());
    model->script("ats", Answer::error(ERR_INVALID_IOCTL_VALUE));
    EXPECT_EQ(set_loopback(CAN, 0), ERR_INVALID_IOCTL_VALUE);
    EXPECT_TRUE(echoed());
    ASSERT_EQ(set_loopback(ISO15765, 0), STATUS_NOERROR);  // another channel's setting
    EXPECT_TRUE(echoed());

    ASSERT_EQ(set_loopback(CAN, 0), STATUS_NOERROR);
    unsigned long channel = 0;
    // Loop-back was just turned off for this channel; connecting again turns it back on.
    ASSERT_EQ(lib->Connect(device_id, CAN, 0, 500000, &channel), STATUS_NOERROR);
    EXPECT_TRUE(echoed());
}

// Echoes the adapter sends itself (TX_MSG_TYPE) are loop-back records too;
// transmit indications and received messages are not.
TEST_F(Transfer, LoopbackOffDropsTheAdaptersEchoes) {
    open_and_connect(ISO15765);
    SCONFIG item{LOOPBACK, 0};
    SCONFIG_LIST list{1, &item};
    ASSERT_EQ(lib->Ioctl(ISO15765, SET_CONFIG, &list, nullptr), STATUS_NOERROR);
    const std::string data("\x00\x00\x07\xE0\x3E\x00", 6);
    // The second argument is the frame's status: 0x20 is the adapter's echo, 0x10 a transmit
    // indication and 0x00 a received message. The echo is sent first, so if it were kept it would
    // take out[0] and the checks below would fail.
    model->send_in(sim::frame('6', 0x20, 1, data) + sim::frame('6', 0x10, 2, data) + sim::frame('6', 0x00, 3, data));
    PASSTHRU_MSG out[2];
    unsigned long n = 2;
    EXPECT_EQ(lib->ReadMsgs(ISO15765, out, &n, 2000), STATUS_NOERROR);
    ASSERT_EQ(n, 2ul);
    EXPECT_EQ(out[0].RxStatus, static_cast<unsigned long>(TX_INDICATION));
    EXPECT_EQ(out[1].RxStatus, 0ul);
}

TEST_F(Transfer, VehicleAnswersARequest) {
    open_and_connect(ISO15765);
    PASSTHRU_MSG request = message(ISO15765, std::string("\x00\x00\x07\xDF\x01\x0C", 6), ISO15765_FRAME_PAD);
    unsigned long n = 1;
    ASSERT_EQ(lib->WriteMsgs(ISO15765, &request, &n, 100), STATUS_NOERROR);
    // The header "att6 6 64\r\n" is 11 characters long; its 64 is the decimal value of
    // ISO15765_FRAME_PAD.
    EXPECT_EQ(last_raw().substr(0, 11), "att6 6 64\r\n");
    PASSTHRU_MSG out[2];
    n = 2;
    // Two are asked for and one answer comes, so the read uses its full 500 ms. That gives an
    // unwanted loop-back record time to show up.
    ASSERT_EQ(lib->ReadMsgs(ISO15765, out, &n, 500), STATUS_NOERROR);
    ASSERT_EQ(n, 1ul);  // no loop-back record on ISO15765
    EXPECT_EQ(data_of(out[0]), std::string("\x00\x00\x07\xE8\x41\x0C\x1A\xF8", 8));
    EXPECT_EQ(out[0].ProtocolID, 6ul);
}

TEST_F(Transfer, WriteSizeLimits) {
    open_and_connect(ISO15765);
    // Sizes 1 to 4128 are accepted. In {5, 0, 5} the first message is sent, the zero stops the
    // call, and the third is not tried, so one is handled and one sent.
    const struct {
        std::vector<unsigned long> sizes;
        long status;
        unsigned long handled;
        size_t sent;
    } cases[] = {
        {{}, STATUS_NOERROR, 0, 0},
        {{1}, STATUS_NOERROR, 1, 1},
        {{4128}, STATUS_NOERROR, 1, 1},
        {{4129}, ERR_INVALID_MSG, 0, 0},
        {{5, 0, 5}, ERR_INVALID_MSG, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sizes.size());
        // The case without sizes still gets one element, because data() of an empty vector may be
        // null and a null pointer is refused.
        std::vector<PASSTHRU_MSG> msgs(std::max<size_t>(c.sizes.size(), 1));
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            msgs[i] = PASSTHRU_MSG{};
            msgs[i].DataSize = c.sizes[i];
            memset(msgs[i].Data, 0x5A, sizeof msgs[i].Data);
        }
        const size_t before = model->commands().size();
        unsigned long n = c.sizes.size();
        EXPECT_EQ(lib->WriteMsgs(ISO15765, msgs.data(), &n, 0), c.status);
        EXPECT_EQ(n, c.handled);
        const auto all = model->commands();
        EXPECT_EQ(all.size() - before, c.sent);
        if (c.sent == 1 && c.sizes[0] == 4128) {
            EXPECT_EQ(all.back().raw, "att6 4128 0\r\n" + std::string(4128, 0x5A));
        }
    }
    // The text of the last case has replaced the one for 4129, which is therefore looked up in the
    // log.
    EXPECT_EQ(lib->last_error(), "Invalid message size: 0");
    EXPECT_NE(log().find("\tInvalid message size: 4129\n"), std::string::npos);
}

// A message that did not go out ends the call: *pNumMsgs counts those sent
// ahead of it, the status is its failure's, and nothing behind it is sent.
TEST_F(Transfer, WriteStopsAtTheFirstFailedTransfer) {
    STANDIN_ONLY();
    open_and_connect(ISO15765);
    PASSTHRU_MSG msgs[3] = {message(ISO15765, "abcd"), message(ISO15765, "efgh"), message(ISO15765, "ijkl")};
    const struct {
        std::vector<int> statuses;
        long result;
        unsigned long sent;
        const char *text;
    } cases[] = {
        {{LIBUSB_ERROR_PIPE}, ERR_FAILED, 0, "USB data transfer error sending 14 bytes: LIBUSB_ERROR_PIPE"},
        {{0, LIBUSB_ERROR_IO}, ERR_DEVICE_NOT_CONNECTED, 1, "USB data transfer error sending 14 bytes: LIBUSB_ERROR_IO"},
        {{0, 0, LIBUSB_ERROR_OVERFLOW}, ERR_BUFFER_OVERFLOW, 2,
         "USB data transfer error sending 14 bytes: LIBUSB_ERROR_OVERFLOW"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const size_t before = model->commands().size();
        for (int status : c.statuses) backend().inject_out(status);
        unsigned long n = 3;
        EXPECT_EQ(lib->WriteMsgs(ISO15765, msgs, &n, 0), c.result);
        EXPECT_EQ(n, c.sent);
        EXPECT_EQ(lib->last_error(), c.text);
        EXPECT_EQ(model->commands().size() - before, c.sent);
    }
}

TEST_F(Transfer, WriteRefusesNullArguments) {
    open_and_connect(CAN);
    const size_t before = model->commands().size();
    PASSTHRU_MSG m = message(CAN, CAN_DATA);
    unsigned long n = 1;
    EXPECT_EQ(lib->WriteMsgs(CAN, nullptr, &n, 0), ERR_NULL_PARAMETER);
    EXPECT_EQ(lib->WriteMsgs(CAN, &m, nullptr, 0), ERR_NULL_PARAMETER);
    EXPECT_EQ(lib->last_error(), "Error: pMsg and pNumMsgs must not be NULL");
    EXPECT_EQ(model->commands().size(), before);
}

// A writer and a reader on two application threads, as clients run them,
// while the pump queues the vehicle's answers.
TEST_F(Transfer, WriterAndReaderThreads) {
    open_and_connect(CAN);
    constexpr int REQUESTS = 200;
    std::thread writer([&] {
        PASSTHRU_MSG request = message(CAN, std::string("\x00\x00\x07\xDF\x02\x01\x0D\x00\x00\x00\x00\x00", 12));
        for (int i = 0; i < REQUESTS; ++i) {
            unsigned long n = 1;
            EXPECT_EQ(lib->WriteMsgs(CAN, &request, &n, 0), STATUS_NOERROR);
        }
    });
    int loopbacks = 0, answers = 0;
    // A lost message ends the loop here and fails the counts below, instead of hanging the test.
    const auto give_up = steady_clock::now() + std::chrono::seconds(20);
    while ((loopbacks < REQUESTS || answers < REQUESTS) && steady_clock::now() < give_up) {
        PASSTHRU_MSG out[8];
        unsigned long n = 8;
        const long status = lib->ReadMsgs(CAN, out, &n, 100);
        ASSERT_TRUE(status == STATUS_NOERROR || status == ERR_BUFFER_EMPTY);
        // Status 0x09 marks a loop-back record; anything else counts as an answer. Each request
        // must produce one of both, hence 200 and 200.
        for (unsigned long i = 0; i < n; ++i) (out[i].RxStatus == 0x09 ? loopbacks : answers)++;
    }
    // The counters belong to this thread alone; the join lets the writer finish before its
    // captured variables go out of scope.
    writer.join();
    EXPECT_EQ(loopbacks, REQUESTS);
    EXPECT_EQ(answers, REQUESTS);
}

// An application that closes the adapter on one thread while its reader
// thread waits for messages with the largest time-out: the close wakes the
// reader, which delivers what was queued and then returns
// ERR_DEVICE_NOT_CONNECTED at once, and so does every read after it.
TEST_F(Transfer, CloseWhileAnotherThreadReads) {
    open_and_connect(CAN);
    std::atomic<long> last_status{STATUS_NOERROR};
    std::atomic<int> delivered{0};
    std::thread reader([&] {
        for (;;) {
            PASSTHRU_MSG out[4];
            unsigned long n = 4;
            const long status = lib->ReadMsgs(CAN, out, &n, ~0ul);
            delivered += static_cast<int>(n);
            last_status = status;
            if (status != STATUS_NOERROR) return;
        }
    });
    for (int i = 0; i < 20; ++i) model->send_in(sim::frame('5', 0, i, CAN_DATA), {}, i * 5);
    const auto give_up = steady_clock::now() + std::chrono::seconds(10);
    while (delivered < 20 && steady_clock::now() < give_up) std::this_thread::sleep_for(milliseconds(1));
    std::this_thread::sleep_for(milliseconds(50));  // the reader waits again
    const auto start = steady_clock::now();
    EXPECT_EQ(lib->Close(device_id), STATUS_NOERROR);
    opened = false;
    EXPECT_LT(steady_clock::now() - start, milliseconds(1500));
    reader.join();  // the largest time-out: only the close's wake-up ends it
    EXPECT_LT(steady_clock::now() - start, milliseconds(1500));
    EXPECT_EQ(delivered.load(), 20);
    EXPECT_EQ(last_status.load(), ERR_DEVICE_NOT_CONNECTED);
    PASSTHRU_MSG out;
    unsigned long n = 1;
    EXPECT_EQ(lib->ReadMsgs(CAN, &out, &n, 2000), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_LT(steady_clock::now() - start, milliseconds(1500));
    EXPECT_EQ(lib->last_error(), "Error: device closed");
}

// A writer thread sending while another thread closes: no transfer is ever
// made on a released handle.
TEST_F(Transfer, CloseWhileAnotherThreadWrites) {
    open_and_connect(ISO15765);
    std::atomic<bool> writing{true};
    std::atomic<int> refused{0};
    std::thread writer([&] {
        PASSTHRU_MSG m = message(ISO15765, CAN_DATA);
        while (writing) {
            unsigned long n = 1;
            if (lib->WriteMsgs(ISO15765, &m, &n, 0) == ERR_DEVICE_NOT_CONNECTED) ++refused;
        }
    });
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(lib->Close(device_id), STATUS_NOERROR);
    opened = false;
    // However late the writer runs again, its next write is refused.
    const auto give_up = steady_clock::now() + std::chrono::seconds(10);
    while (refused == 0 && steady_clock::now() < give_up) std::this_thread::sleep_for(milliseconds(1));
    writing = false;
    writer.join();
    EXPECT_GT(refused.load(), 0);
    EXPECT_EQ(backend().misuse_count(), 0);
}

// The time-out is an unsigned long: 64 bits on Linux. The largest value waits
// (it does not wrap to an immediate return) until a message comes.
TEST_F(Transfer, LargestTimeoutDoesNotWrap) {
    open_and_connect(CAN);
    model->send_in(sim::frame('5', 0, 1, CAN_DATA), {}, 100);
    PASSTHRU_MSG out;
    unsigned long n = 1;
    const auto start = steady_clock::now();
    // Added to the current time, the largest value would overflow and could give a deadline in the
    // past. The frame comes after 100 ms, so the lower bound below shows that the read did wait.
    EXPECT_EQ(lib->ReadMsgs(CAN, &out, &n, ~0ul), STATUS_NOERROR);
    EXPECT_EQ(n, 1ul);
    EXPECT_GE(steady_clock::now() - start, milliseconds(100 - TICK_SLACK_MS));
}

}  // namespace
