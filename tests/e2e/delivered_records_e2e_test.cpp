// Every record a read delivers, compared byte for byte with the record it
// must be: each field, the data, and zeros in all of Data beyond DataSize,
// whatever the caller's array held before.
#include <chrono>
#include <cstring>
#include <thread>

#include "e2e/e2e_fixture.h"

namespace {

class DeliveredRecords : public Session {
protected:
    // Lets the pump queue what the model has sent.
    void settle() const {
        for (int i = 0; i < 200 && model->pending_in() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};

constexpr uint8_t STALE = 0xA5;  // what the caller's records hold before a read

// A row of the decoding table: the frame kind and what its record carries.
struct Row {
    char digit;
    uint8_t type;
    unsigned long rx_status;
    int data_from;  // frame byte the data start at; 0: no data
    bool extra_is_size;
};

const Row rows[] = {
    {'3', 0x00, 0, 5, true},    {'3', 0x20, TX_MSG_TYPE, 5, true},       {'3', 0x40, 0, 5, true},
    {'3', 0x60, 0, 5, true},    {'3', 0x80, START_OF_MESSAGE, 0, false}, {'3', 0xA0, START_OF_MESSAGE, 0, false},
    {'4', 0x00, 0, 5, true},    {'4', 0x20, TX_MSG_TYPE, 5, true},       {'4', 0x40, 0, 5, true},
    {'4', 0x60, 0, 5, true},    {'4', 0x80, START_OF_MESSAGE, 0, false}, {'4', 0xA0, START_OF_MESSAGE, 0, false},
    {'5', 0x00, 0, 9, true},    {'6', 0x00, 0, 9, true},                 {'6', 0x20, TX_MSG_TYPE, 9, true},
    {'6', 0x10, TX_INDICATION, 9, false}, {'6', 0x40, 0, 9, true},       {'6', 0x44, 0, 9, true},
    {'6', 0x60, 0, 9, true},    {'6', 0x80, START_OF_MESSAGE, 9, false}, {'6', 0xA0, START_OF_MESSAGE, 9, false},
};

// Data bytes that differ from message to message and from the stale fill.
std::string pattern(size_t size, unsigned seed) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + seed * 13 + 1) % 251);
    return data;
}

PASSTHRU_MSG record(unsigned long protocol, unsigned long rx_status, unsigned long tx_flags, unsigned long timestamp,
                    const std::string &data, unsigned long extra) {
    PASSTHRU_MSG m;
    memset(&m, 0, sizeof m);
    m.ProtocolID = protocol;
    m.RxStatus = rx_status;
    m.TxFlags = tx_flags;
    m.Timestamp = timestamp;
    m.DataSize = data.size();
    m.ExtraDataIndex = extra;
    memcpy(m.Data, data.data(), data.size());
    return m;
}

// Reads `count` records into an array full of stale bytes and compares each
// whole record with the expected one.
void expect_delivered(Library &lib, unsigned long channel, const std::vector<PASSTHRU_MSG> &expected) {
    std::vector<PASSTHRU_MSG> out(expected.size());
    memset(out.data(), STALE, out.size() * sizeof(PASSTHRU_MSG));
    unsigned long n = expected.size();
    ASSERT_EQ(lib.ReadMsgs(channel, out.data(), &n, 2000), STATUS_NOERROR);
    ASSERT_EQ(n, expected.size());
    for (size_t i = 0; i < n; ++i) {
        const auto *got = reinterpret_cast<const uint8_t *>(&out[i]);
        const auto *want = reinterpret_cast<const uint8_t *>(&expected[i]);
        size_t at = 0;
        while (at < sizeof(PASSTHRU_MSG) && got[at] == want[at]) ++at;
        EXPECT_EQ(at, sizeof(PASSTHRU_MSG)) << "record " << i << " differs first at byte " << at;
    }
}

TEST_F(DeliveredRecords, EveryDecodingTableRowAtTypicalAndLargestLength) {
    open_and_connect(CAN);
    std::string stream;
    std::vector<PASSTHRU_MSG> expected;
    unsigned seed = 0;
    for (const Row &row : rows) {
        // 9 bytes of data behind the timestamp, opening with an 11-bit ID,
        // and the most a frame holds, opening with a 29-bit one (which a CAN
        // or ISO 15765 record says it is).
        for (size_t tail : {9, 250}) {
            const bool long_id = tail == 250;
            const std::string data = std::string(long_id ? "\x18\xDA\xF1\x10" : "\x00\x00\x07\xE8", 4) +
                                     pattern(tail - 4, ++seed);
            const uint32_t timestamp = 0x01020304u * seed;
            stream += sim::frame(row.digit, row.type, timestamp, data);
            std::string delivered;
            unsigned long rx_status = row.rx_status;
            if (row.data_from == 9) {
                delivered = data;
                if (long_id) rx_status |= CAN_29BIT_ID;
            }
            if (row.data_from == 5) delivered = stream.substr(stream.size() - data.size() - 4);
            expected.push_back(record(CAN, rx_status, 0, timestamp, delivered, row.extra_is_size ? delivered.size() : 0));
        }
    }
    model->send_in(stream);
    expect_delivered(*lib, CAN, expected);
}

TEST_F(DeliveredRecords, LoopbackRecordsAmongReceivedOnes) {
    open_and_connect(CAN);
    // TxFlags keeps every bit of its width; the largest message is copied whole.
    const unsigned long flags[] = {0, ISO15765_FRAME_PAD, ~0ul - 0x10};
    const size_t sizes[] = {1, 12, PASSTHRU_MSG_DATA_SIZE};
    std::vector<PASSTHRU_MSG> expected;
    for (int i = 0; i < 3; ++i) {
        const std::string received = std::string("\x00\x00\x07\xE8", 4) + pattern(8, 100 + i);
        model->send_in(sim::frame('5', 0x00, 77 + i, received));
        expected.push_back(record(CAN, 0, 0, 77 + i, received, received.size()));
        settle();  // queued ahead of the loop-back record that follows
        unsigned long n = 1;
        PASSTHRU_MSG sent = message(CAN, pattern(sizes[i], 200 + i), flags[i]);
        ASSERT_EQ(lib->WriteMsgs(CAN, &sent, &n, 0), STATUS_NOERROR);
        expected.push_back(record(CAN, TX_MSG_TYPE | TX_INDICATION | (flags[i] & CAN_29BIT_ID), flags[i], 0,
                                  data_of(sent), sizes[i]));
    }
    expect_delivered(*lib, CAN, expected);
}

}  // namespace
