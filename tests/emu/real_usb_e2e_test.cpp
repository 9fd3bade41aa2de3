// What only the real libusb on a USB bus shows: data in packets, time-outs
// that hand back bytes, two threads transferring on one handle, a kernel
// driver bound to the interface, and the adapter pulled off the bus.
#include <libusb.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "e2e/e2e_fixture.h"
#include "emu/emulated_adapter.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using RealUsb = Session;

constexpr size_t PUMP_READ_SIZE = 4128;

// The data of an ISO 15765 message from ID 0x7E8 that carries a sequence
// number, padded to size bytes.
std::string numbered(uint32_t number, size_t size = 12) {
    std::string data("\x00\x00\x07\xE8", 4);
    for (int shift = 24; shift >= 0; shift -= 8) data += static_cast<char>((number >> shift) & 0xFF);
    data.resize(size, '\x55');
    return data;
}

uint32_t number_of(const PASSTHRU_MSG &m) {
    return static_cast<uint32_t>(m.Data[4]) << 24 | m.Data[5] << 16 | m.Data[6] << 8 | m.Data[7];
}

// Frames 0 .. count-1, each size bytes long on the wire.
std::string numbered_frames(uint32_t count, size_t frame_size) {
    std::string bytes;
    for (uint32_t i = 0; i < count; ++i) bytes += sim::frame('6', 0x00, i, numbered(i, frame_size - 9));
    return bytes;
}

// Reads until count messages have arrived or the limit has passed.
std::vector<PASSTHRU_MSG> read_messages(Library &lib, unsigned long channel, size_t count, milliseconds limit) {
    std::vector<PASSTHRU_MSG> got;
    std::vector<PASSTHRU_MSG> out(64);
    const auto give_up = steady_clock::now() + limit;
    while (got.size() < count && steady_clock::now() < give_up) {
        unsigned long n = out.size();
        const long status = lib.ReadMsgs(channel, out.data(), &n, 100);
        if (status != STATUS_NOERROR && status != ERR_BUFFER_EMPTY) {
            ADD_FAILURE() << "ReadMsgs: " << status;
            break;
        }
        got.insert(got.end(), out.begin(), out.begin() + static_cast<long>(n));
    }
    return got;
}

void expect_numbered(const std::vector<PASSTHRU_MSG> &got, uint32_t count) {
    ASSERT_EQ(got.size(), count);
    for (uint32_t i = 0; i < count; ++i)
        ASSERT_EQ(number_of(got[i]), i) << "message " << i << " of " << count;
}

// Frames sent by the adapter in one go, packets back to back, many times the
// pump's read size: each read fills up and the next one takes over.
TEST_F(RealUsb, BurstOfSeveralPumpReadsLosesNoFrame) {
    open_and_connect(ISO15765);
    constexpr uint32_t FRAMES = 800;
    const std::string burst = numbered_frames(FRAMES, 21);
    ASSERT_GT(burst.size(), 4 * PUMP_READ_SIZE);
    ASSERT_NE(burst.size() % emu::PACKET_SIZE, 0u);  // ends with a short packet
    model->send_in(burst);
    expect_numbered(read_messages(*lib, ISO15765, FRAMES, seconds(10)), FRAMES);
    EXPECT_EQ(emu::counts().overflows, 0);
}

// Data that end with a full packet do not end the read: it runs into its
// time-out, and libusb hands the bytes back with LIBUSB_ERROR_TIMEOUT.
TEST_F(RealUsb, DataEndingOnAPacketBoundaryAreDelivered) {
    open_and_connect(ISO15765);
    for (uint32_t frames : {1u, 2u, 64u}) {  // 64, 128 and 4096 bytes of 64-byte frames
        SCOPED_TRACE(frames);
        model->send_in(numbered_frames(frames, emu::PACKET_SIZE));
        expect_numbered(read_messages(*lib, ISO15765, frames, seconds(2)), frames);
    }
    // A reply line of the adapter's ending on a packet boundary, read before
    // the pump runs.
    const std::string identification = "ari J2534 adapter firmware:2.4.1" + std::string(30, ' ') + "\r\n";
    ASSERT_EQ(identification.size(), static_cast<size_t>(emu::PACKET_SIZE));
    EXPECT_EQ(lib->Close(device_id), STATUS_NOERROR);
    opened = false;
    model->set_identification(identification);
    open();
    char firmware[80] = "", dll[80] = "", api[80] = "";
    ASSERT_EQ(lib->ReadVersion(device_id, firmware, dll, api), STATUS_NOERROR);
    EXPECT_STREQ(firmware, "2.4.1");
}

// The pump's IN transfers and WriteMsgs' OUT transfers run on two threads on
// one device handle, each in its own libusb event handling.
TEST_F(RealUsb, PumpReadsWhileAWriterSendsForTenSeconds) {
    open_and_connect(CAN);
    std::atomic<uint32_t> sent{0};
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        const auto end = steady_clock::now() + seconds(10);
        for (uint32_t i = 0; steady_clock::now() < end; ++i) {
            // An OBD-II request (vehicle speed) with the sequence number in its unused bytes.
            std::string data("\x00\x00\x07\xDF\x02\x01\x0D", 7);
            for (int shift = 24; shift >= 0; shift -= 8) data += static_cast<char>((i >> shift) & 0xFF);
            data += '\0';
            PASSTHRU_MSG request = message(CAN, data);
            unsigned long n = 1;
            if (lib->WriteMsgs(CAN, &request, &n, 0) != STATUS_NOERROR) {
                ADD_FAILURE() << "WriteMsgs " << i << ": " << lib->last_error();
                break;
            }
            sent = i + 1;
        }
        writing = false;
    });
    uint32_t loopbacks = 0, answers = 0;
    const auto give_up = steady_clock::now() + seconds(30);
    while ((writing || loopbacks < sent || answers < sent) && steady_clock::now() < give_up) {
        PASSTHRU_MSG out[16];
        unsigned long n = 16;
        const long status = lib->ReadMsgs(CAN, out, &n, 100);
        ASSERT_TRUE(status == STATUS_NOERROR || status == ERR_BUFFER_EMPTY) << status;
        for (unsigned long i = 0; i < n; ++i) {
            if (out[i].RxStatus & TX_MSG_TYPE) {
                const uint32_t number = static_cast<uint32_t>(out[i].Data[7]) << 24 | out[i].Data[8] << 16 |
                                        out[i].Data[9] << 8 | out[i].Data[10];
                ASSERT_EQ(number, loopbacks) << "loop-back records out of order";
                ++loopbacks;
            } else {
                ASSERT_EQ(data_of(out[i]), std::string("\x00\x00\x07\xE8\x03\x41\x0D\x32\x00\x00\x00\x00", 12));
                ++answers;
            }
        }
    }
    writer.join();
    EXPECT_GT(sent.load(), 1000u);
    EXPECT_EQ(loopbacks, sent.load());
    EXPECT_EQ(answers, sent.load());
    size_t att = 0;
    for (const std::string &name : model->command_names()) att += name == "att";
    EXPECT_EQ(att, sent.load());
}

// Linux binds a driver of its own to the interface when the adapter is
// plugged in; the open detaches it before the claim, and the close leaves
// the interface free.
TEST_F(RealUsb, KernelDriverIsDetachedAtOpen) {
    emu::bind_kernel_driver(0, "ftdi_sio");
    open();
    EXPECT_EQ(emu::kernel_driver(0), "usbfs");
    EXPECT_NE(log().find("\tKernel Driver Active\n\tKernel Driver Detached\n\tClaimed Interface 0\n"),
              std::string::npos)
        << log();
    EXPECT_EQ(lib->Close(device_id), STATUS_NOERROR);
    opened = false;
    EXPECT_EQ(emu::kernel_driver(0), "");
    EXPECT_EQ(emu::open_nodes(), 0);
}

// While idle, the pump's reads end by their time-outs and libusb sleeps in
// between; it does not spin on a node that has nothing to hand back.
TEST_F(RealUsb, IdleAdapterKeepsLibusbAsleep) {
    open_and_connect(CAN);
    const long before = emu::counts().empty_reaps;
    std::this_thread::sleep_for(seconds(1));
    EXPECT_LT(emu::counts().empty_reaps - before, 200);  // about 20: one per pump read
}

class Unplug : public Session {
protected:
    // After the unplug the close works, an open fails until the adapter is
    // back, and then a new session works.
    void expect_close_and_reopen() {
        const auto start = steady_clock::now();
        EXPECT_EQ(lib->Close(device_id), STATUS_NOERROR);
        opened = false;
        EXPECT_LT(steady_clock::now() - start, seconds(3));
        EXPECT_EQ(backend().open_handles(), 0);
        unsigned long id = 0;
        EXPECT_EQ(lib->Open(nullptr, &id), ERR_DEVICE_NOT_CONNECTED);
        backend().replug();
        open_and_connect(CAN);
        PASSTHRU_MSG request = message(CAN, std::string("\x00\x00\x07\xDF\x02\x01\x0C\x00\x00\x00\x00\x00", 12));
        unsigned long n = 1;
        ASSERT_EQ(lib->WriteMsgs(CAN, &request, &n, 100), STATUS_NOERROR);
        const auto got = read_messages(*lib, CAN, 2, seconds(2));  // loop-back and answer
        EXPECT_EQ(got.size(), 2u);
    }
};

TEST_F(Unplug, WhileReadMsgsWaits) {
    open_and_connect(CAN);
    long status = STATUS_NOERROR;
    steady_clock::duration took{};
    std::thread reader([&] {
        PASSTHRU_MSG out;
        unsigned long n = 1;
        const auto start = steady_clock::now();
        status = lib->ReadMsgs(CAN, &out, &n, 2000);
        took = steady_clock::now() - start;
    });
    std::this_thread::sleep_for(milliseconds(200));
    backend().unplug();
    reader.join();
    EXPECT_EQ(status, ERR_DEVICE_NOT_CONNECTED);
    EXPECT_LT(took, milliseconds(2000 + 500));
    expect_close_and_reopen();
}

TEST_F(Unplug, WhileWriteMsgsSends) {
    open_and_connect(CAN);
    emu::hold_out(true);  // the adapter stops taking OUT data: the message waits on the bus
    long status = STATUS_NOERROR;
    steady_clock::duration took{};
    std::thread writer([&] {
        PASSTHRU_MSG m = message(CAN, std::string("\x00\x00\x01\x23\xAA\xBB", 6));
        unsigned long n = 1;
        const auto start = steady_clock::now();
        status = lib->WriteMsgs(CAN, &m, &n, 1000);
        took = steady_clock::now() - start;
    });
    for (int i = 0; i < 200 && emu::counts().out_waiting == 0; ++i) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_EQ(emu::counts().out_waiting, 1);
    backend().unplug();
    writer.join();
    EXPECT_EQ(status, ERR_DEVICE_NOT_CONNECTED);
    EXPECT_LT(took, milliseconds(1000 + 500));
    expect_close_and_reopen();
}

}  // namespace
