/*
 * Checks how the driver core translates adapter status codes, validates numbers and IDs, keeps the
 * last error and writes its log. The status tests are plain value checks, while the others run on
 * the fixture, which puts g_state and the environment back after each test. Log tests set an
 * environment variable, let configure_log apply it, write through the log functions and compare
 * the file byte for byte. The order matters: a variable set after configure_log waits for the next
 * call.
 */
#include <cerrno>

#include "driver_fixture.h"

namespace {

using CoreTest = DriverTest;

TEST(MapUsbStatus, TranslatesLibusbCodesAndPassesEverythingElse) {
    const struct {
        int32_t internal;
        uint32_t j2534;
    } cases[] = {
        {0, STATUS_NOERROR},          {-1, ERR_DEVICE_NOT_CONNECTED}, {-2, ERR_FAILED},
        {-3, ERR_DEVICE_IN_USE},      {-4, ERR_DEVICE_NOT_CONNECTED}, {-5, ERR_DEVICE_NOT_CONNECTED},
        {-6, ERR_DEVICE_IN_USE},      {-7, ERR_TIMEOUT},              {-8, ERR_BUFFER_OVERFLOW},
        {-9, ERR_FAILED},             {-10, ERR_FAILED},              {-11, ERR_EXCEEDED_LIMIT},
        {-12, ERR_NOT_SUPPORTED},     {-99, ERR_FAILED},
        // Adapter codes and unknown negative values pass unchanged.
        {5, 5},                       {0x1A, 0x1A},                   {-13, 0xFFFFFFF3u},
        {-100, 0xFFFFFF9Cu},
    };
    // The streamed code names the failing row, since one assertion serves the whole table.
    for (const auto &c : cases) EXPECT_EQ(map_usb_status(c.internal), c.j2534) << c.internal;
}

TEST(MapUsbStatus, UnknownNegativeReachesApplicationAs32BitPattern) {
    // As 32 bits, -13 is 2^32 - 13 = 4294967283. Widening the signed value to a 64-bit unsigned
    // long would instead fill the upper half with ones, and the application would see another
    // number.
    EXPECT_EQ(static_cast<unsigned long>(export_status(map_usb_status(-13))), 4294967283ul);
}

TEST_F(CoreTest, LastErrorKeepsTheFirst79Characters) {
    const std::string hundred(100, 'x');
    // Of the 100 characters 79 survive. The shorter message set next must replace the text
    // completely, with no x left behind it.
    set_last_error("%s", hundred.c_str());
    EXPECT_EQ(last_error(), std::string(79, 'x'));
    set_last_error("Cannot find device: %s", "LIBUSB_ERROR_NO_DEVICE");
    EXPECT_EQ(last_error(), "Cannot find device: LIBUSB_ERROR_NO_DEVICE");
}

// Zero is ambiguous: it may be a real reply or a failed conversion, so errno decides. Only ERANGE
// and EINVAL reject it. A rejection clears errno and replaces the last error; an accepted value
// leaves both alone.
TEST_F(CoreTest, CheckReplyNumberFollowsErrno) {
    const struct {
        uint32_t value;
        int errno_before;
        bool valid;
        int errno_after;
    } cases[] = {
        {7, EINVAL, true, EINVAL},  // a non-zero number is usable whatever errno says
        {0, 0, true, 0},
        {0, EDOM, true, EDOM},
        {0, ERANGE, false, 0},
        {0, EINVAL, false, 0},
    };
    for (const auto &c : cases) {
        set_last_error("earlier");
        // Set after set_last_error, because library calls made in there may change errno.
        errno = c.errno_before;
        EXPECT_EQ(check_reply_number(c.value), c.valid) << c.value << " errno " << c.errno_before;
        EXPECT_EQ(errno, c.errno_after);
        EXPECT_EQ(last_error(), c.valid ? "earlier" : "Error: failed to convert characters to value");
    }
}

TEST_F(CoreTest, CheckReplyNumberLogsTheConversionFailure) {
    log_to_file();
    configure_log();
    errno = ERANGE;
    EXPECT_FALSE(check_reply_number(0));
    close_log();
    // The log names the errno that caused the failure, so its text has to be fetched before the
    // check resets errno to 0.
    EXPECT_EQ(read_log(), std::string("\n! Error: failed to convert characters to value [ ") +
                              strerror(ERANGE) + " ]\n");
}

TEST_F(CoreTest, ReplyStrtoulStaysWithin32Bits) {
    errno = 0;
    EXPECT_EQ(reply_strtoul("4294967295\r\n"), 0xFFFFFFFFu);
    EXPECT_EQ(errno, 0);
    // 2^32 fits a 64-bit unsigned long, where plain strtoul would report no error. The 32-bit
    // limit therefore needs its own clamp and its own ERANGE.
    EXPECT_EQ(reply_strtoul("4294967296"), 0xFFFFFFFFu);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(reply_strtoul("12 34"), 12u);
}

TEST_F(CoreTest, DeviceIdComparesTheLow8Bits) {
    EXPECT_TRUE(check_device_id(0));  // before the first open device_id is 0
    // 256 is 0x100, whose low byte is 0, and 0x105 below matches 5 in the same way.
    EXPECT_TRUE(check_device_id(256));
    g_state.device_id = 5;
    EXPECT_TRUE(check_device_id(0x105));
    EXPECT_TRUE(check_device_id(5));
    set_last_error("earlier");
    EXPECT_FALSE(check_device_id(6));
    EXPECT_EQ(last_error(), "Error: Invalid DeviceID");
}

TEST_F(CoreTest, ChannelIdComparesTheWholeValue) {
    EXPECT_TRUE(check_channel_id(0));
    g_state.protocol_id.store(6);
    EXPECT_TRUE(check_channel_id(6));
    // 0x106 shares its low byte with 6 and is still refused, unlike a device ID.
    EXPECT_FALSE(check_channel_id(0x106));
    EXPECT_EQ(last_error(), "Error: Invalid ChannelID");
}

// ---- log ------------------------------------------------------------------

TEST_F(CoreTest, NothingIsLoggedWithoutLogEnable) {
    setenv("LOG_TRACE", "1", 1);
    configure_log();
    EXPECT_EQ(g_state.log_enabled.load(), 0);
    EXPECT_EQ(g_state.trace_enabled.load(), 1);
    // Tracing is on but no file is open, so both calls must cope with a null log_file.
    log_trace(">>> X()\n");
    log_text("text\n");
    EXPECT_EQ(g_state.log_file, nullptr);
}

TEST_F(CoreTest, LogEnableValuesStartingWithZeroOpenNothing) {
    // The second value is a relative path; its leading 0 alone switches logging off.
    for (const char *value : {"0", "0/tmp/j2534-never-created.log"}) {
        setenv("LOG_ENABLE", value, 1);
        configure_log();
        EXPECT_EQ(g_state.log_enabled.load(), 0) << value;
        EXPECT_EQ(g_state.log_file, nullptr) << value;
    }
    EXPECT_NE(access("0/tmp/j2534-never-created.log", F_OK), 0);
}

TEST_F(CoreTest, EmptyLogEnableLeavesLoggingOff) {
    setenv("LOG_ENABLE", "", 1);
    configure_log();
    EXPECT_EQ(g_state.log_enabled.load(), 0);
}

TEST_F(CoreTest, FileFromEarlierOpenGoesOnWhenLogEnableIsZero) {
    log_to_file();
    configure_log();
    setenv("LOG_ENABLE", "0", 1);
    configure_log();
    EXPECT_EQ(g_state.log_enabled.load(), 1);
    log_text("still written\n");
    // Read while the log is still open, so written text must reach the file without waiting for
    // close_log.
    EXPECT_EQ(read_log(), "still written\n");
}

TEST_F(CoreTest, ConfigureLogClosesTheEarlierFileBeforeOpeningAnother) {
    log_to_file();
    configure_log();
    log_text("first\n");
    const std::string second = dir_ + "/second.txt";
    setenv("LOG_ENABLE", second.c_str(), 1);
    // The text logged before this call must stay in the first file and later text must go only to
    // the second.
    configure_log();
    log_text("second\n");
    EXPECT_EQ(read_log(), "first\n");
    EXPECT_EQ(read_file(second), "second\n");
}

TEST_F(CoreTest, LogIsAppendedToAndOffAfterClose) {
    {
        std::ofstream existing(log_path_);
        existing << "before\n";
    }
    log_to_file();
    configure_log();
    log_text("after\n");
    close_log();
    EXPECT_EQ(g_state.log_enabled.load(), 0);
    // Writing after close_log is allowed and drops the text.
    log_text("lost\n");
    EXPECT_EQ(read_log(), "before\nafter\n");
}

TEST_F(CoreTest, TraceOnceOnStaysOn) {
    setenv("LOG_TRACE", "yes", 1);
    configure_log();
    // configure_log can turn tracing on but does not turn it off again. The next test starts from
    // 0 because the fixture clears the flag.
    for (const char *value : {"0", ""}) {
        setenv("LOG_TRACE", value, 1);
        configure_log();
        EXPECT_EQ(g_state.trace_enabled.load(), 1) << '"' << value << '"';
    }
}

TEST_F(CoreTest, TraceStaysOffForZeroOrEmpty) {
    for (const char *value : {"0", "", "0yes"}) {
        setenv("LOG_TRACE", value, 1);
        configure_log();
        EXPECT_EQ(g_state.trace_enabled.load(), 0) << '"' << value << '"';
    }
}

TEST_F(CoreTest, LogWritesAreExact) {
    log_to_file();
    configure_log();
    // The percent sign must come out as it is: log_text takes text, not a format.
    log_text("100% literal\n");
    log_format("%s=%lu\n", "n", 42ul);
    const uint8_t bytes[] = {0x00, 0x0A, 0xFF};
    // Each byte is followed by a blank, the last one too, hence the space before the line end in
    // the expected text.
    log_bytes(bytes, sizeof bytes);
    log_text("\n");
    log_trace(">>> not traced\n");
    g_state.trace_enabled.store(1);
    log_trace(">>> PassThruX(a=%lu)\n", 1ul);
    // One formatted write keeps at most 255 characters, so 45 of these 300 are lost.
    const std::string long_line(300, 'y');
    log_format("%s", long_line.c_str());
    close_log();
    EXPECT_EQ(read_log(), "100% literal\nn=42\n00 0A FF \n>>> PassThruX(a=1)\n" + std::string(255, 'y'));
}

}  // namespace
