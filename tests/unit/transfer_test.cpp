// Message transfer with application threads that do not take turns.
#include <libusb.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "driver_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class TransferTest : public DriverTest {
protected:
    void connect(unsigned long protocol) {
        unsigned long channel = 0;
        ASSERT_EQ(PassThruConnect(g_state.device_id, protocol, 0, 500000, &channel), STATUS_NOERROR);
    }
    void open_with_pump() {
        unsigned long id = 0;
        ASSERT_EQ(PassThruOpen(nullptr, &id), STATUS_NOERROR);
        ASSERT_EQ(receive_thread_state(), 1);
    }
    // A CAN frame to ID 0x123, which the simulated vehicle does not answer,
    // carrying a sequence number.
    static PASSTHRU_MSG numbered(uint32_t seq, unsigned long tx_flags = 0) {
        PASSTHRU_MSG m{};
        m.ProtocolID = CAN;
        m.TxFlags = tx_flags;
        m.DataSize = 8;
        const uint8_t bytes[8] = {0, 0, 0x01, 0x23, static_cast<uint8_t>(seq >> 24), static_cast<uint8_t>(seq >> 16),
                                  static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
        memcpy(m.Data, bytes, sizeof bytes);
        return m;
    }
    static uint32_t seq_of(const PASSTHRU_MSG &m) {
        return static_cast<uint32_t>(m.Data[4]) << 24 | m.Data[5] << 16 | m.Data[6] << 8 | m.Data[7];
    }
};

// Without the pump (ata refused) the writers' loop-back records and a
// reader's takes meet in the queue on application threads alone: every
// record arrives once, and each writer's in its order.
TEST_F(TransferTest, LoopBackAndReaderShareTheQueueWithoutThePump) {
    constexpr uint32_t WRITERS = 2, COUNT = 20000;
    open_without_pump();
    connect(CAN);
    std::vector<std::thread> writers;
    for (uint32_t w = 0; w < WRITERS; ++w) {
        writers.emplace_back([w] {
            for (uint32_t i = 0; i < COUNT; ++i) {
                PASSTHRU_MSG m = numbered(w << 24 | i);
                unsigned long n = 1;
                PassThruWriteMsgs(CAN, &m, &n, 0);
            }
        });
    }
    uint32_t next[WRITERS] = {};
    uint32_t received = 0;
    bool in_order = true;
    std::vector<PASSTHRU_MSG> got(4);
    const auto give_up = steady_clock::now() + std::chrono::seconds(20);
    while (received < WRITERS * COUNT && steady_clock::now() < give_up) {
        unsigned long n = got.size();
        PassThruReadMsgs(CAN, got.data(), &n, 0);  // no wait: take as the writers append
        for (unsigned long k = 0; k < n; ++k, ++received) {
            const uint32_t seq = seq_of(got[k]);
            const uint32_t w = seq >> 24;
            in_order = in_order && w < WRITERS && (seq & 0xFFFFFF) == next[w]++;
        }
    }
    for (std::thread &t : writers) t.join();
    EXPECT_EQ(received, WRITERS * COUNT);
    EXPECT_TRUE(in_order);
}

// The pump stamps every frame with the current ProtocolID while another
// thread connects one channel after another: each record carries one of
// them, whole.
TEST_F(TransferTest, ConnectWhileThePumpDecodes) {
    open_with_pump();
    connect(CAN);
    auto model = standin::model();
    const std::string frame = sim::frame('6', 0x00, 1, std::string("\x00\x00\x07\xE8\x01", 5));
    std::string burst;
    for (int i = 0; i < 50; ++i) burst += frame;
    std::atomic<bool> done{false};
    std::thread connector([&] {
        for (int i = 0; !done; ++i) {
            unsigned long channel = 0;
            PassThruConnect(g_state.device_id, i % 2 ? CAN : ISO15765, 0, 500000, &channel);
        }
    });
    for (int i = 0; i < 20; ++i) {
        model->send_in(burst);
        std::this_thread::sleep_for(milliseconds(5));
    }
    for (int i = 0; i < 100 && model->pending_in() > 0; ++i) std::this_thread::sleep_for(milliseconds(10));
    done = true;
    connector.join();
    std::this_thread::sleep_for(milliseconds(20));
    unsigned long total = 0;
    for (;;) {
        std::vector<PASSTHRU_MSG> got(64);
        unsigned long n = got.size();
        PassThruReadMsgs(current_protocol_id(), got.data(), &n, 0);
        if (n == 0) break;
        for (unsigned long k = 0; k < n; ++k) {
            EXPECT_TRUE(got[k].ProtocolID == CAN || got[k].ProtocolID == ISO15765) << got[k].ProtocolID;
            ++total;
        }
    }
    EXPECT_EQ(total, 1000u);
}

TEST_F(TransferTest, LoopBackOfA29BitFrameSaysSo) {
    open_with_pump();
    connect(CAN);
    const struct {
        unsigned long tx_flags;
        unsigned long rx_status;
    } cases[] = {{0, 0x09}, {CAN_29BIT_ID, 0x109}, {CAN_29BIT_ID | 0x40, 0x109}};
    for (const auto &c : cases) {
        PASSTHRU_MSG m = numbered(1, c.tx_flags);
        unsigned long n = 1;
        ASSERT_EQ(PassThruWriteMsgs(CAN, &m, &n, 0), STATUS_NOERROR);
        PASSTHRU_MSG echo{};
        n = 1;
        ASSERT_EQ(PassThruReadMsgs(CAN, &echo, &n, 1000), STATUS_NOERROR);
        EXPECT_EQ(echo.RxStatus, c.rx_status) << c.tx_flags;
        EXPECT_EQ(echo.TxFlags, c.tx_flags);
    }
}

// An adapter that stops taking OUT data holds neither a write nor the close
// behind it: a write ends at its Timeout, or after 1000 ms without one, with
// ERR_TIMEOUT and the count of what was sent.
TEST_F(TransferTest, StalledOutEndpointBoundsWritesAndClose) {
    open_with_pump();
    connect(CAN);
    PASSTHRU_MSG msgs[3] = {numbered(1), numbered(2), numbered(3)};
    unsigned long n = 3;

    // Lifted in the end in any case, so that a write without a bound fails
    // the test instead of hanging it.
    std::promise<void> finished;
    std::thread lifter([&] {
        finished.get_future().wait_for(std::chrono::seconds(8));
        standin::set_out_stall(false);
    });
    standin::set_out_stall(true);
    const auto sent_before = standin::model()->commands().size();
    const struct {
        unsigned long timeout;
        long at_least_ms, below_ms;
    } cases[] = {{200, 190, 900}, {0, 990, 1900}};
    for (const auto &c : cases) {
        n = 2;
        const auto start = steady_clock::now();
        EXPECT_EQ(PassThruWriteMsgs(CAN, msgs, &n, c.timeout), ERR_TIMEOUT) << c.timeout;
        const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
        EXPECT_GE(took, c.at_least_ms) << c.timeout;
        EXPECT_LT(took, c.below_ms) << c.timeout;
        EXPECT_EQ(n, 0ul);
    }
    const auto start = steady_clock::now();
    EXPECT_EQ(PassThruClose(g_state.device_id), STATUS_NOERROR);  // its atz times out too
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(standin::model()->commands().size(), sent_before);
    EXPECT_EQ(standin::open_handles(), 0);
    finished.set_value();
    lifter.join();
}

// A write with a Timeout of days on an adapter that has stopped taking OUT
// data, with other threads' calls queued behind it: the close ends within a
// bound of its own, the write returns at once with the count it sent, and
// the calls behind it do not wait out anybody's time-out.
TEST_F(TransferTest, CloseEndsAWriteBlockedOnAStalledAdapter) {
    open_with_pump();
    connect(CAN);
    std::promise<void> finished;
    std::thread lifter([&] {
        finished.get_future().wait_for(std::chrono::seconds(20));
        standin::set_out_stall(false);
    });
    standin::set_out_stall(true);
    PASSTHRU_MSG msgs[3] = {numbered(1), numbered(2), numbered(3)};
    unsigned long sent = 99;
    long write_result = 0;
    std::thread writer([&] {
        sent = 3;
        write_result = PassThruWriteMsgs(CAN, msgs, &sent, 0xFFFFFFFFul);
    });
    std::atomic<long> others[2] = {{-1}, {-1}};
    std::vector<std::thread> behind;
    std::this_thread::sleep_for(milliseconds(100));
    behind.emplace_back([&] {
        unsigned long millivolts = 0;
        others[0] = PassThruIoctl(0, READ_VBATT, nullptr, &millivolts);
    });
    behind.emplace_back([&] {
        char fw[80], dll[80], api[80];
        others[1] = PassThruReadVersion(g_state.device_id, fw, dll, api);
    });
    std::this_thread::sleep_for(milliseconds(100));
    const auto start = steady_clock::now();
    EXPECT_EQ(PassThruClose(g_state.device_id), STATUS_NOERROR);
    const auto took = steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(4));
    writer.join();
    for (std::thread &t : behind) t.join();
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(write_result, ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(sent, 0ul);
    EXPECT_EQ(others[0].load(), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(others[1].load(), STATUS_NOERROR);
    EXPECT_EQ(standin::open_handles(), 0);
    EXPECT_EQ(standin::misuse_count(), 0);
    finished.set_value();
    lifter.join();
}

}  // namespace
