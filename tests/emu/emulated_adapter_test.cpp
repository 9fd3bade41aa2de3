// The emulated adapter as the real libusb sees it: the bus rules the
// end-to-end tests over it rely on.
#include <gtest/gtest.h>
#include <libusb.h>

#include <chrono>
#include <thread>

#include "emu/emulated_adapter.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The test bed lives for the whole suite, while the context and the handle are made anew for each
// test, so a test may unplug the device or bind a driver without touching the next one.
class EmulatedAdapter : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        ASSERT_TRUE(emu::attach(&error)) << error;
    }
    static void TearDownTestSuite() { emu::detach(); }

    void SetUp() override {
        // Comes before libusb_init so that the device is back on the bus when libusb looks for it,
        // even after a test that left it unplugged.
        emu::reset();
        ASSERT_EQ(libusb_init(&context), LIBUSB_SUCCESS);
        handle = libusb_open_device_with_vid_pid(context, 0x0403, 0xCC4D);
        ASSERT_NE(handle, nullptr);
    }
    void TearDown() override {
        // TearDown runs even when SetUp stopped at a failed assertion, so the handle may still be
        // null here. The handle has to go before its context.
        if (handle) libusb_close(handle);
        libusb_exit(context);
    }

    // One bulk IN transfer: its status and the bytes it brought.
    std::pair<int, std::string> read(int length, unsigned int timeout_ms) {
        std::string data(static_cast<size_t>(length), '\0');
        int received = 0;
        const int status = libusb_bulk_transfer(handle, 0x81, reinterpret_cast<unsigned char *>(&data[0]), length,
                                                &received, timeout_ms);
        // Cut to the received count whatever the status, because a read that ends by time-out or
        // overflow can still have brought bytes.
        data.resize(static_cast<size_t>(received));
        return {status, data};
    }

    libusb_context *context = nullptr;
    libusb_device_handle *handle = nullptr;
};

TEST_F(EmulatedAdapter, InPacketRules) {
    // In the last case the 100 bytes travel as packets of 64 and 36. After the first, the 80-byte
    // read has room for 16, so the 36 bytes are dropped and the read reports 64.
    const struct {
        std::vector<size_t> chunks;  // transfers of the adapter's, in bytes
        int length;                  // of the read
        int status;
        size_t bytes;
        const char *rule;
    } cases[] = {
        {{45}, 4128, LIBUSB_SUCCESS, 45, "a short packet ends the read"},
        {{30, 30}, 4128, LIBUSB_SUCCESS, 30, "each transfer ends with its own short packet"},
        {{64}, 4128, LIBUSB_ERROR_TIMEOUT, 64, "a full packet does not: the time-out returns the bytes"},
        {{128}, 128, LIBUSB_SUCCESS, 128, "a read whose buffer is full ends"},
        {{100}, 80, LIBUSB_ERROR_OVERFLOW, 64, "a packet larger than the room left ends it and is lost"},
    };
    ASSERT_EQ(libusb_claim_interface(handle, 0), LIBUSB_SUCCESS);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rule);
        for (size_t size : c.chunks) emu::model()->send_in(std::string(size, 'x'));
        const auto got = read(c.length, 50);
        EXPECT_EQ(got.first, c.status) << libusb_error_name(got.first);
        EXPECT_EQ(got.second.size(), c.bytes);
        // With two chunks of 30 this takes the second one, which would otherwise show up in the
        // next case. In the other cases nothing is left and the read waits out its 50 ms.
        read(4128, 50);  // whatever is left
    }
    // The count runs from the reset in SetUp over all the cases, and just the 80-byte read
    // overflows.
    EXPECT_EQ(emu::counts().overflows, 1);
    EXPECT_EQ(emu::model()->pending_in(), 0u);  // the lost packet is gone for good
}

TEST_F(EmulatedAdapter, KernelDriverKeepsTheInterfaceUntilDetached) {
    emu::bind_kernel_driver(0, "ftdi_sio");
    EXPECT_EQ(libusb_kernel_driver_active(handle, 0), 1);
    EXPECT_EQ(libusb_claim_interface(handle, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_detach_kernel_driver(handle, 0), LIBUSB_SUCCESS);
    EXPECT_EQ(libusb_kernel_driver_active(handle, 0), 0);
    EXPECT_EQ(libusb_claim_interface(handle, 0), LIBUSB_SUCCESS);
    // A successful claim shows up as a driver named usbfs, and the release below clears it again.
    EXPECT_EQ(emu::kernel_driver(0), "usbfs");
    EXPECT_EQ(libusb_release_interface(handle, 0), LIBUSB_SUCCESS);
    EXPECT_EQ(emu::kernel_driver(0), "");
}

TEST_F(EmulatedAdapter, UnplugEndsAPendingReadAndEveryLaterCall) {
    ASSERT_EQ(libusb_claim_interface(handle, 0), LIBUSB_SUCCESS);
    std::thread puller([] {
        std::this_thread::sleep_for(milliseconds(100));
        emu::unplug();
    });
    const auto start = steady_clock::now();
    // The unplug comes after about 100 ms and the read's own time-out is 5000 ms, so an end within
    // 2000 ms can't be the time-out.
    EXPECT_EQ(read(4128, 5000).first, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_LT(steady_clock::now() - start, milliseconds(2000));
    puller.join();
    unsigned char command[] = "ati\r\n";
    int sent = 0;
    // The length 5 leaves out the string's terminating NUL.
    EXPECT_EQ(libusb_bulk_transfer(handle, 0x02, command, 5, &sent, 100), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_release_interface(handle, 0), LIBUSB_ERROR_NO_DEVICE);
    // The old handle doesn't recover when the device returns. It is closed here, before the
    // variable takes the new one, which TearDown then closes.
    libusb_close(handle);

    emu::replug();
    handle = libusb_open_device_with_vid_pid(context, 0x0403, 0xCC4D);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(libusb_claim_interface(handle, 0), LIBUSB_SUCCESS);
    EXPECT_EQ(libusb_bulk_transfer(handle, 0x02, command, 5, &sent, 100), LIBUSB_SUCCESS);
    EXPECT_EQ(sent, 5);
    // The reply is 44 bytes, less than a packet, so it ends the read at once instead of after 500
    // ms.
    EXPECT_EQ(read(4128, 500), std::make_pair(int(LIBUSB_SUCCESS), std::string("ari J2534 adapter simulator firmware:2.4.1\r\n")));
}

}  // namespace
