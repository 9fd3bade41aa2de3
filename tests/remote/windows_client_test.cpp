// j2534-remote.dll as a Windows application calls it (32-bit unsigned long,
// the 4152-byte PASSTHRU_MSG), under wine, against j2534d on Linux serving
// this project's library over the simulator on TCP loopback; J2534_REMOTE
// and J2534_REMOTE_TOKEN_FILE come from windows_remote_test.sh, and
// J2534_SIM_TRAFFIC in the daemon puts two CAN frames on the bus after each
// connect. *DaemonGone runs once the script has stopped the daemon.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "e2e/library.h"

namespace {

std::string data_of(const PASSTHRU_MSG &m) { return std::string(reinterpret_cast<const char *>(m.Data), m.DataSize); }

PASSTHRU_MSG message(unsigned long protocol, const std::string &data) {
    PASSTHRU_MSG m{};
    m.ProtocolID = protocol;
    m.DataSize = data.size();
    memcpy(m.Data, data.data(), data.size());
    return m;
}

class WindowsClient : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(lib.handle, nullptr); }
    Library lib;
};

TEST_F(WindowsClient, EveryFunctionReachesTheLibrary) {
    static_assert(sizeof(PASSTHRU_MSG) == 4152 || sizeof(unsigned long) == 8, "the Windows record");
    unsigned long device = 0, channel = 0;
    ASSERT_EQ(lib.Open(nullptr, &device), STATUS_NOERROR) << lib.last_error();
    char fw[80], dll[80], api[80];
    ASSERT_EQ(lib.ReadVersion(device, fw, dll, api), STATUS_NOERROR);
    EXPECT_STREQ(fw, "2.4.1");
    EXPECT_STREQ(dll, "3.0.0");
    EXPECT_STREQ(api, "04.04");
    unsigned long mv = 0;
    EXPECT_EQ(lib.Ioctl(device, READ_VBATT, nullptr, &mv), STATUS_NOERROR);
    EXPECT_EQ(mv, 12600ul);
    EXPECT_EQ(lib.SetProgrammingVoltage(device, 15, 0), ERR_NOT_SUPPORTED);
    EXPECT_EQ(lib.last_error(), "SetProgrammingVoltage not supported");

    ASSERT_EQ(lib.Connect(device, CAN, 0, 500000, &channel), STATUS_NOERROR);
    SCONFIG items[] = {{DATA_RATE, 0}, {LOOPBACK, 0}};
    SCONFIG_LIST list = {2, items};
    EXPECT_EQ(lib.Ioctl(channel, GET_CONFIG, &list, nullptr), STATUS_NOERROR);
    EXPECT_EQ(items[0].Parameter, static_cast<unsigned long>(DATA_RATE));

    PASSTHRU_MSG mask = message(CAN, std::string("\xFF\xFF\xFF\xFF", 4));
    PASSTHRU_MSG pattern = message(CAN, std::string("\x00\x00\x07\xE8", 4));
    unsigned long filter = 0;
    EXPECT_EQ(lib.StartMsgFilter(channel, PASS_FILTER, &mask, &pattern, nullptr, &filter), STATUS_NOERROR);
    // The two frames of the bus, then the loop-back record of a write.
    std::vector<PASSTHRU_MSG> got(2);
    unsigned long n = 0;
    for (int i = 0; i < 50 && n < got.size(); ++i) {
        unsigned long more = got.size() - n;
        lib.ReadMsgs(channel, got.data() + n, &more, 100);
        n += more;
    }
    ASSERT_EQ(n, 2ul);
    EXPECT_EQ(data_of(got[0]), std::string("\x00\x00\x07\xE8\x03\x41\x0D\x32", 8));
    EXPECT_EQ(data_of(got[1]), data_of(got[0]));
    PASSTHRU_MSG out = message(CAN, std::string("\x00\x00\x07\xDF\x02\x01\x0C", 7));
    n = 1;
    EXPECT_EQ(lib.WriteMsgs(channel, &out, &n, 100), STATUS_NOERROR);
    EXPECT_EQ(n, 1ul);
    PASSTHRU_MSG echo{};
    n = 1;
    EXPECT_EQ(lib.ReadMsgs(channel, &echo, &n, 1000), STATUS_NOERROR);
    EXPECT_EQ(data_of(echo), data_of(out));
    EXPECT_EQ(echo.RxStatus & TX_MSG_TYPE, static_cast<unsigned long>(TX_MSG_TYPE));
    EXPECT_EQ(lib.StopMsgFilter(channel, filter), STATUS_NOERROR);

    n = 1;
    EXPECT_EQ(lib.ReadMsgs(channel + 7, &echo, &n, 0), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(lib.Disconnect(channel), STATUS_NOERROR);
    EXPECT_EQ(lib.Close(device), STATUS_NOERROR);
}

// More messages than one request carries go in batches, and all arrive.
TEST_F(WindowsClient, WriteOfMoreThanABatch) {
    unsigned long device = 0, channel = 0;
    ASSERT_EQ(lib.Open(nullptr, &device), STATUS_NOERROR) << lib.last_error();
    ASSERT_EQ(lib.Connect(device, CAN, 0, 500000, &channel), STATUS_NOERROR);
    std::vector<PASSTHRU_MSG> msgs(600, message(CAN, std::string("\x00\x00\x07\xDF\x02\x01\x0D", 7)));
    unsigned long n = msgs.size();
    EXPECT_EQ(lib.WriteMsgs(channel, msgs.data(), &n, 1000), STATUS_NOERROR);
    EXPECT_EQ(n, 600ul);
    EXPECT_EQ(lib.Close(device), STATUS_NOERROR);
}

// A second client's open finds the device in use.
TEST_F(WindowsClient, OneOwner) {
    unsigned long device = 0;
    ASSERT_EQ(lib.Open(nullptr, &device), STATUS_NOERROR) << lib.last_error();
    Library other("j2534-remote-copy.dll");
    ASSERT_NE(other.handle, nullptr);
    unsigned long second = 0;
    EXPECT_EQ(other.Open(nullptr, &second), ERR_DEVICE_IN_USE);
    EXPECT_EQ(other.last_error(), "The device is open by another client");
    EXPECT_EQ(lib.Close(device), STATUS_NOERROR);
}

TEST_F(WindowsClient, DaemonGone) {
    unsigned long device = 0;
    EXPECT_EQ(lib.Open(nullptr, &device), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(lib.last_error().rfind("Cannot reach j2534d at tcp:127.0.0.1:", 0), 0u) << lib.last_error();
    char fw[80], dll[80], api[80];
    EXPECT_EQ(lib.ReadVersion(device, fw, dll, api), ERR_DEVICE_NOT_CONNECTED);
}

}  // namespace
