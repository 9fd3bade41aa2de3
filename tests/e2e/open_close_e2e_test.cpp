#include <gtest/gtest.h>
#include <libusb.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "e2e/library.h"
#include "standin/usb_standin.h"

namespace {

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string hex(const std::string &bytes) {
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    return out;
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        standin::reset();
        char pattern[] = "/tmp/j2534-e2e-XXXXXX";
        dir_ = mkdtemp(pattern);
        log_path_ = dir_ + "/log.txt";
        setenv("LOG_ENABLE", log_path_.c_str(), 1);
        unsetenv("LOG_TRACE");
    }
    void TearDown() override {
        unsetenv("LOG_ENABLE");
        unsetenv("LOG_TRACE");
        remove(log_path_.c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_, log_path_;
};

TEST_F(EndToEnd, OpenAndCloseWriteTheLogAsAUserReadsIt) {
    setenv("LOG_TRACE", "1", 1);
    const std::string ident = "ari J2534 adapter simulator firmware:2.4.1\r\n";
    {
        Library lib;
        ASSERT_TRUE(lib.Open && lib.Close);
        char name[] = "J2534-2:";
        unsigned long id = 0;
        ASSERT_EQ(lib.Open(name, &id), STATUS_NOERROR);
        EXPECT_EQ(id, 5ul);
        EXPECT_EQ(lib.Close(id), STATUS_NOERROR);

        char trace[256];
        snprintf(trace, sizeof trace, ">>> PassThruOpen(pName=%p, pDeviceID=%p)\n", static_cast<void *>(name),
                 static_cast<void *>(&id));
        const std::string expected = std::string(trace) +
            "CPU Endian: little\n"
            "Opening...\n\t|\n\tDevice Name: J2534-2:\n"
            "\tDeviceID 5 opened\n"
            "\tClaimed Interface 0\n"
            "\tUSB stream Sent:\n\t\t0D 0A 0D 0A 61 74 69 0D 0A \n"
            "\tUSB stream Rcvd:\n\t\t" + hex(ident) + "\n"
            "\t\tAcknowledged by expect\n"
            "\tUSB stream Sent:\n\t\t61 74 61 0D 0A \n"
            "\tUSB stream Rcvd:\n\t\t61 72 6F 0D 0A \n"
            "\t\tCommand acknowledged\n"
            "\tInit acknowledged\nInterface Opened\n"
            ">>> PassThruClose(DeviceID=5)\n"
            "Closing...\n\t|\n\tDeviceID:  5\n"
            "\tUSB stream Sent:\n\t\t61 74 7A 0D 0A \n"
            "\tUSB stream Rcvd:\n\t\t61 72 6F 0D 0A \n"
            "\t\tCommand acknowledged\n"
            "Closed\n";
        EXPECT_EQ(read_file(log_path_), expected);
    }
    EXPECT_EQ(standin::open_handles(), 0);
    EXPECT_EQ(standin::open_contexts(), 0);
    EXPECT_EQ(standin::misuse_count(), 0);
}

TEST_F(EndToEnd, NoAdapterOnTheBus) {
    standin::bus().devices.clear();
    Library lib;
    unsigned long id = 0;
    EXPECT_EQ(lib.Open(nullptr, &id), ERR_DEVICE_NOT_CONNECTED);
    const std::string log = read_file(log_path_);
    EXPECT_NE(log.find("Device Name: NULL\n\tCannot find device, error: LIBUSB_ERROR_NO_DEVICE\n"), std::string::npos)
        << log;
    EXPECT_EQ(standin::open_contexts(), 0);
}

TEST_F(EndToEnd, EveryLoadStartsClosed) {
    for (int round = 0; round < 2; ++round) {
        Library lib;
        EXPECT_EQ(lib.Close(0), ERR_DEVICE_NOT_CONNECTED);
        unsigned long id = 0;
        ASSERT_EQ(lib.Open(nullptr, &id), STATUS_NOERROR);
        EXPECT_EQ(lib.Open(nullptr, &id), ERR_DEVICE_IN_USE);
        EXPECT_EQ(lib.Close(id), STATUS_NOERROR);
    }
}

TEST_F(EndToEnd, AdapterGoneWhileOpen) {
    Library lib;
    unsigned long id = 0;
    ASSERT_EQ(lib.Open(nullptr, &id), STATUS_NOERROR);
    standin::unplug();
    EXPECT_EQ(lib.Close(id), STATUS_NOERROR);  // atz fails; the close goes on
    EXPECT_EQ(standin::open_handles(), 0);
    EXPECT_EQ(standin::misuse_count(), 0);
}

TEST_F(EndToEnd, ExportsOnlyThePassThruFunctions) {
    Library lib;
    for (const char *hidden : {"send_command", "g_state", "find_adapter", "map_usb_status", "_Z12send_commandPhjjjPKc"})
        EXPECT_EQ(lib.symbol(hidden), nullptr) << hidden;
}

}  // namespace
