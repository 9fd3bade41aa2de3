/*
 * Checks what the library reports about itself and its errors: the version strings, the text of
 * the last error and the refusal of calls it does not support. The firmware version is taken from
 * the adapter's identification line at open and kept after close, so the order of Open, Close and
 * ReadVersion matters here. Several tests also compare the log text, down to its line breaks.
 */
#include "e2e/e2e_fixture.h"

namespace {

using sim::Answer;
using Info = Session;

struct Versions {
    long status;
    std::string firmware, dll, api;
};

Versions read_versions(Library &lib) {
    // The "x" tells a buffer the call never wrote from one it set to an empty string.
    char fw[80] = "x", dll[80] = "x", api[80] = "x";
    const long status = lib.ReadVersion(0, fw, dll, api);
    return {status, fw, dll, api};
}

TEST_F(Info, VersionsBeforeAnyOpen) {
    const Versions v = read_versions(*lib);
    EXPECT_EQ(v.status, STATUS_NOERROR);
    EXPECT_EQ(v.firmware, "unavailable");
    EXPECT_EQ(v.dll, "3.0.0");
    EXPECT_EQ(v.api, "04.04");
}

TEST_F(Info, FirmwareIsTheWordAfterTheLastColon) {
    // The word starts behind the last colon, after blanks and tabs, and ends at the next blank;
    // without such a word the version is "unavailable". In the longest row, 7 characters and 73
    // digits make 80, of which 79 are kept, so 72 digits come back.
    const struct {
        std::string identification;
        std::string firmware;
    } cases[] = {
        {"ari J2534 adapter firmware:  \t1.2.3\r\n", "1.2.3"},
        {"ari a:b:c:4.5 beta\r\n", "4.5"},
        {"ari no colon here\r\n", "unavailable"},
        {"ari ends in a colon:   \r\n", "unavailable"},
        {"ari fw:" + std::string(73, '7') + "\r\n", std::string(79 - 7, '7')},  // the longest line; 79 are stored
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.identification);
        backend().reset();
        // The fixture's model was fetched before this reset, so the adapter has to be asked for
        // again.
        backend().adapter()->set_identification(c.identification);
        // A local id, because each case closes its device itself and TearDown closes only what
        // open() opened.
        unsigned long id = 0;
        ASSERT_EQ(lib->Open(nullptr, &id), STATUS_NOERROR);
        ASSERT_EQ(lib->Close(id), STATUS_NOERROR);
        EXPECT_EQ(read_versions(*lib).firmware, c.firmware);  // kept after close
    }
}

TEST_F(Info, NullVersionBufferTouchesNone) {
    char fw[80] = "keep fw", api[80] = "keep api";
    // The null is found before any buffer is written, so the two valid ones keep their text.
    EXPECT_EQ(lib->ReadVersion(0, fw, nullptr, api), ERR_NULL_PARAMETER);
    EXPECT_STREQ(fw, "keep fw");
    EXPECT_STREQ(api, "keep api");
    EXPECT_EQ(lib->last_error(), "Error: Version* must not be NULL");
}

TEST_F(Info, VersionIsLogged) {
    open();
    read_versions(*lib);
    EXPECT_NE(log().find("ReadVersion: fw=2.4.1 dll=3.0.0 api=04.04 (libusb " + backend().libusb_version() + ")\n"),
              std::string::npos)
        << log();
}

TEST_F(Info, LastErrorLivesUntilTheNextOpen) {
    open();
    EXPECT_EQ(lib->last_error(), "");
    unsigned long channel = 0;
    // Fails on the wrong device ID and leaves a text that the successful Connect after it must not
    // clear.
    lib->Connect(device_id + 1, CAN, 0, 0, &channel);
    EXPECT_EQ(lib->Connect(device_id, CAN, 0, 500000, &channel), STATUS_NOERROR);
    EXPECT_EQ(lib->last_error(), "Error: Invalid DeviceID");
    // This failure must not replace the stored text either, or the caller could no longer fetch
    // it.
    EXPECT_EQ(lib->GetLastError(nullptr), ERR_NULL_PARAMETER);
    EXPECT_EQ(lib->last_error(), "Error: Invalid DeviceID");
    char all[80];
    memset(all, 0x55, sizeof all);
    ASSERT_EQ(lib->GetLastError(all), STATUS_NOERROR);
    EXPECT_EQ(all[79], 0);  // all 80 bytes copied, the zeros behind the text too
    // The call with a null pointer logs NULL with neither a line break nor an end line, so the
    // next call's entry follows on the same line.
    EXPECT_NE(log().find("GetLastError\n\t|\n\tErrorDescription:\tNULLGetLastError\n\t|\n\tErrorDescription:\t"
                         "Error: Invalid DeviceID\nEndGetLastError\n"),
              std::string::npos)
        << log();
}

TEST_F(Info, UnsupportedCalls) {
    STANDIN_ONLY();
    // A mark that shows the refused call does not write to the message ID.
    unsigned long id = 0xAB;
    EXPECT_EQ(lib->StartPeriodicMsg(1, nullptr, &id, 100), ERR_NOT_SUPPORTED);
    EXPECT_EQ(id, 0xABul);
    EXPECT_EQ(lib->last_error(), "StartPeriodicMsg not supported");
    EXPECT_EQ(lib->StopPeriodicMsg(1, 2), ERR_NOT_SUPPORTED);
    EXPECT_EQ(lib->last_error(), "StopPeriodicMsg not supported");
    EXPECT_EQ(lib->SetProgrammingVoltage(0, 15, 0), ERR_NOT_SUPPORTED);
    EXPECT_EQ(lib->last_error(), "SetProgrammingVoltage not supported");
    // No device was opened, so the refusals must come from the library without any USB traffic.
    EXPECT_TRUE(backend().usb_calls().empty());
}

TEST_F(Info, UnsupportedCallsLogTheirText) {
    // Has to precede open(), since the library reads its environment at PassThruOpen.
    library_env("LOG_TRACE", "1");
    open();
    lib->StopPeriodicMsg(5, 7);
    lib->SetProgrammingVoltage(5, 12, 18000);
    EXPECT_NE(log().find(">>> PassThruStopPeriodicMsg(ChannelID=5, msgID=7)\nStopPeriodic, not supported\n"
                         ">>> PassThruSetProgrammingVoltage(DeviceID=5, pin=12, voltage=18000)\n"
                         "SetProgrammingVoltage, not supported\n"),
              std::string::npos)
        << log();
}

}  // namespace
