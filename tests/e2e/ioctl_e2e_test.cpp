/*
 * Sends the configuration, voltage and clear requests through Ioctl and checks the returned
 * values, the commands the adapter received, the error text and the log. Scripted answers are used
 * up in order, one for each matching command, so a test queues them before the call that needs
 * them. Comparing the number of commands before and after a call shows which requests the library
 * answers without the adapter.
 */
#include <libusb.h>

#include <algorithm>

#include "e2e/e2e_fixture.h"

namespace {

using sim::Answer;
using Ioctl = Session;

TEST_F(Ioctl, GetConfigWritesBackEachItem) {
    open_and_connect(CAN);
    // The reply repeats the parameter ahead of its value, and the two answers serve the two items
    // in list order.
    model->script("atg", Answer::text("arg 1 255\r\n"));
    model->script("atg", Answer::text("arg 4 4096\r\n"));
    SCONFIG items[2] = {{DATA_RATE, 0}, {NODE_ADDRESS, 7}};
    SCONFIG_LIST list{2, items};
    EXPECT_EQ(lib->Ioctl(CAN, GET_CONFIG, &list, nullptr), STATUS_NOERROR);
    EXPECT_EQ(items[0].Value, 255ul);
    EXPECT_EQ(items[1].Value, 4096ul);
    const auto cmds = model->commands();
    EXPECT_EQ(cmds[cmds.size() - 2].raw, "atg5 1\r\n");
    EXPECT_EQ(cmds.back().raw, "atg5 4\r\n");
    EXPECT_NE(log().find("\tioctlID:\t1 [Config GET]\n\tNumOfParams: 2\n"), std::string::npos) << log();
    EXPECT_NE(log().find("\t\tConfigItem(p,v): 01, FF\n"), std::string::npos);
    // Values are logged in hexadecimal: 4096 appears as 1000.
    EXPECT_NE(log().find("\t\tConfigItem(p,v): 04, 1000\nEndIoctl (0)\n"), std::string::npos);
}

// The library makes the loop-back records, so LOOPBACK is answered from its
// own setting, whatever the adapter would say, and without asking it.
TEST_F(Ioctl, GetConfigLoopbackIsTheLibrarysSetting) {
    open_and_connect(CAN);
    model->script("atg", Answer::text("arg 3 0\r\n"));  // what a stale adapter setting says
    // Taken before the first call, so that the final count covers both reads and the one write.
    const size_t sent = model->commands().size();
    SCONFIG item{LOOPBACK, 7};
    SCONFIG_LIST list{1, &item};
    EXPECT_EQ(lib->Ioctl(CAN, GET_CONFIG, &list, nullptr), STATUS_NOERROR);
    EXPECT_EQ(item.Value, 1ul);  // on for a new channel
    SCONFIG off{LOOPBACK, 0};
    SCONFIG_LIST set{1, &off};
    ASSERT_EQ(lib->Ioctl(CAN, SET_CONFIG, &set, nullptr), STATUS_NOERROR);
    // Puts back a value that is neither setting, so the 0 below must have been written by the
    // call.
    item.Value = 7;
    EXPECT_EQ(lib->Ioctl(CAN, GET_CONFIG, &list, nullptr), STATUS_NOERROR);
    EXPECT_EQ(item.Value, 0ul);
    const auto cmds = model->commands();
    // Only SET_CONFIG went out; had either read asked the adapter, the count would be higher.
    ASSERT_EQ(cmds.size(), sent + 1);
    EXPECT_EQ(cmds.back().raw, "ats5 3 0\r\n");
}

TEST_F(Ioctl, GetConfigReplyFaults) {
    open_and_connect(CAN);
    // The second reply lacks its value: the first item is updated, the second
    // takes the Parameter the adapter named and keeps its Value.
    model->script("atg", Answer::text("arg 1 10400\r\n"));
    model->script("atg", Answer::text("arg 9\r\n"));
    // The third item is there to show that the list is abandoned at the first bad reply.
    SCONFIG items[3] = {{DATA_RATE, 0}, {NODE_ADDRESS, 7}, {P1_MAX, 8}};
    SCONFIG_LIST list{3, items};
    EXPECT_EQ(lib->Ioctl(CAN, GET_CONFIG, &list, nullptr), ERR_FAILED);
    EXPECT_EQ(lib->last_error(), "Error: failed to parse reply");
    EXPECT_EQ(items[0].Value, 10400ul);
    // The 9 comes from the reply, not from the request, so a caller cannot rely on Parameter after
    // a failure.
    EXPECT_EQ(items[1].Parameter, 9ul);
    EXPECT_EQ(items[1].Value, 7ul);
    EXPECT_EQ(items[2].Parameter, static_cast<unsigned long>(P1_MAX));  // never asked for
    EXPECT_NE(log().find("EndIoctl (7)\n"), std::string::npos);

    // An error line is an invalid response, not the adapter's code; no end line.
    model->script("atg", Answer::error(ERR_INVALID_IOCTL_VALUE));
    // The failed call above did log an end line, so only the text added after this point is
    // searched.
    const std::string before = log();
    EXPECT_EQ(lib->Ioctl(CAN, GET_CONFIG, &list, nullptr), ERR_INVALID_MSG);
    EXPECT_EQ(lib->last_error(), "Invalid parameter response");
    EXPECT_EQ(log().substr(before.size()).find("EndIoctl"), std::string::npos);
}

TEST_F(Ioctl, EmptyListsAreNotSupported) {
    open_and_connect(CAN);
    lib->Ioctl(CAN, 0x77, nullptr, nullptr);  // leaves a text to keep
    const size_t sent = model->commands().size();
    SCONFIG_LIST list{0, nullptr};
    for (unsigned long id : {static_cast<unsigned long>(GET_CONFIG), static_cast<unsigned long>(SET_CONFIG)})
        EXPECT_EQ(lib->Ioctl(CAN, id, &list, nullptr), ERR_NOT_SUPPORTED);
    EXPECT_EQ(model->commands().size(), sent);
    EXPECT_EQ(lib->last_error(), "IOCTL not supported");
    // The status is logged as an unsigned 32-bit number: 4294967296 - 12 is 4294967284, so this is
    // -12.
    EXPECT_NE(log().find("\tNumOfParams: 0\nEndIoctl (4294967284)\n"), std::string::npos);
}

TEST_F(Ioctl, MissingPointersSendNothing) {
    open_and_connect(CAN);
    const size_t sent = model->commands().size();
    // A count of 2 with no array behind it: the pointer has to be checked before the first item is
    // read.
    SCONFIG_LIST no_items{2, nullptr};
    EXPECT_EQ(lib->Ioctl(CAN, GET_CONFIG, nullptr, nullptr), ERR_NULL_PARAMETER);
    EXPECT_EQ(lib->last_error(), "Error: pInput must not be NULL");
    EXPECT_EQ(lib->Ioctl(CAN, SET_CONFIG, &no_items, nullptr), ERR_NULL_PARAMETER);
    EXPECT_EQ(lib->last_error(), "Error: ConfigPtr must not be NULL");
    EXPECT_EQ(lib->Ioctl(CAN, READ_VBATT, nullptr, nullptr), ERR_NULL_PARAMETER);
    EXPECT_EQ(lib->last_error(), "Error: pOutput must not be NULL");
    EXPECT_EQ(model->commands().size(), sent);
}

// The status is that of the last item sent. A failure in the middle does not stop the list and
// shows only in the error text.
TEST_F(Ioctl, SetConfigReportsTheLastItem) {
    open_and_connect(CAN);
    model->script("ats", Answer::ack());
    model->script("ats", Answer::error(ERR_INVALID_IOCTL_VALUE));
    model->script("ats", Answer::ack());
    SCONFIG items[3] = {{DATA_RATE, 500000}, {LOOPBACK, 1}, {P1_MAX, 255}};
    SCONFIG_LIST list{3, items};
    EXPECT_EQ(lib->Ioctl(CAN, SET_CONFIG, &list, nullptr), STATUS_NOERROR);
    // Left by the second item; the success of the third does not clear it.
    EXPECT_EQ(lib->last_error(), "Error: J2534 device comms error: 5");
    const auto names = sent_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "ats"), 3);
    EXPECT_EQ(last_raw(), "ats5 7 255\r\n");
    EXPECT_NE(log().find("\t\tConfigItem(p,v): 07, FF\n"), std::string::npos);
    model->script("ats", Answer::error(ERR_INVALID_IOCTL_VALUE));
    // With the list cut to one item, the failing item is also the last, and its code is returned.
    list.NumOfParams = 1;
    EXPECT_EQ(lib->Ioctl(CAN, SET_CONFIG, &list, nullptr), ERR_INVALID_IOCTL_VALUE);
}

TEST_F(Ioctl, ReadVbatt) {
    open_and_connect(CAN);
    // The reply must name pin 16 and carry a value. An error line passes on the adapter's own
    // code, here 19, whereas GET_CONFIG turns one into an invalid message.
    const struct {
        Answer answer;
        long status;
        unsigned long millivolts;
        const char *text;
    } cases[] = {
        {Answer::text("arr 16 12600\r\n"), STATUS_NOERROR, 12600, ""},
        {Answer::text("arr 15 12600\r\n"), ERR_FAILED, 1, "Error: failed to parse reply"},
        {Answer::text("arr 16\r\n"), ERR_FAILED, 1, "Error: failed to parse reply"},
        {Answer::error(ERR_PIN_INVALID), ERR_PIN_INVALID, 1, "Error: J2534 device comms error: 19"},
        {Answer::silence(), ERR_TIMEOUT, 1, "Timeout waiting for device reply"},
    };
    for (const auto &c : cases) {
        model->script("atr", c.answer);
        // Stays 1 in each failing case, which shows that the output is written only on success.
        unsigned long mv = 1;
        // Channel 99 was never connected: the voltage belongs to the adapter, and the channel
        // number is not checked.
        EXPECT_EQ(lib->Ioctl(99, READ_VBATT, nullptr, &mv), c.status);
        EXPECT_EQ(mv, c.millivolts);
        if (c.status != STATUS_NOERROR) {
            EXPECT_EQ(lib->last_error(), c.text);
        }
    }
    EXPECT_EQ(model->commands().back().raw, "atr 16\r\n");
    EXPECT_NE(log().find("\t\tPin 16 Voltage:\t12600mV\nEndIoctl (0)\n"), std::string::npos) << log();
}

// A reply the adapter cut short, with frames behind it: the frames are
// delivered, and the next command's reply is read by itself.
TEST_F(Ioctl, ReadVbattAfterACutReplyWithFramesBehind) {
    open_and_connect(CAN);
    const std::string data("\x00\x00\x07\xE8\x03\x41\x0D\x32", 8);
    // The cut reply is 8 bytes with no line end, which is the number the log must report as
    // dropped. The frame right behind it must be recognised without a line break in between.
    model->send_in("arr 16 1" + sim::frame('5', 0x00, 7, data) + sim::frame('5', 0x00, 8, data));
    PASSTHRU_MSG got[2];
    unsigned long n = 2;
    EXPECT_EQ(lib->ReadMsgs(CAN, got, &n, 1000), STATUS_NOERROR);
    ASSERT_EQ(n, 2ul);
    // The second frame comes second, so the remnant cost neither a frame nor their order.
    EXPECT_EQ(got[1].Timestamp, 8ul);
    EXPECT_EQ(data_of(got[0]), data);
    unsigned long mv = 0;
    // Had the remnant been kept, it would be joined to this reply and spoil the value.
    EXPECT_EQ(lib->Ioctl(CAN, READ_VBATT, nullptr, &mv), STATUS_NOERROR) << lib->last_error();
    EXPECT_EQ(mv, 12600ul);
    EXPECT_NE(log().find("\tDropped 8 stream bytes that are no frame or reply line\n"), std::string::npos) << log();
}

TEST_F(Ioctl, ClearsAndUnsupportedIds) {
    open_and_connect(ISO15765);
    model->send_in(sim::frame('6', 0, 1, std::string("\x00\x00\x07\xE8\x41\x00", 6)));
    // Without this wait the frame could be queued after the clear, and the read below would find
    // it.
    await_queued(1);
    const size_t sent = model->commands().size();
    // 1234 is no connected channel; these three clears succeed regardless and send nothing to the
    // adapter.
    EXPECT_EQ(lib->Ioctl(1234, CLEAR_TX_BUFFER, nullptr, nullptr), STATUS_NOERROR);
    EXPECT_EQ(lib->Ioctl(1234, CLEAR_PERIODIC_MSGS, nullptr, nullptr), STATUS_NOERROR);
    EXPECT_EQ(lib->Ioctl(1234, CLEAR_RX_BUFFER, nullptr, nullptr), STATUS_NOERROR);
    EXPECT_EQ(model->commands().size(), sent);
    PASSTHRU_MSG out;
    unsigned long n = 1;
    // A time-out of 0 looks at the queue as it stands, which the clear must have emptied.
    EXPECT_EQ(lib->ReadMsgs(ISO15765, &out, &n, 0), ERR_BUFFER_EMPTY);
    EXPECT_EQ(lib->Ioctl(ISO15765, CLEAR_MSG_FILTERS, nullptr, nullptr), STATUS_NOERROR);
    // This clear does send a command, so it is given the connected channel, whose number 6 appears
    // in it.
    EXPECT_EQ(last_raw(), "atk6 -1\r\n");
    for (unsigned long id : {0ul, 4ul, 6ul, 11ul, 14ul}) {
        EXPECT_EQ(lib->Ioctl(ISO15765, id, nullptr, nullptr), ERR_NOT_SUPPORTED) << id;
        EXPECT_EQ(lib->last_error(), "IOCTL not supported");
    }
    const std::string l = log();
    EXPECT_NE(l.find("[CLEAR_TX_BUFFER]\nEndIoctl (0)\n"), std::string::npos) << l;
    EXPECT_NE(l.find("[CLEAR PERIODIC MSGS]\nEndIoctl (0)\n"), std::string::npos);
    EXPECT_NE(l.find("[CLEAR_RX_BUFFER]\n\tReceive FIFO queue flushed\nEndIoctl (0)\n"), std::string::npos);
    // The end line of an unsupported request is spelled differently and carries no status, so a
    // search for "EndIoctl" does not find it.
    EXPECT_NE(l.find("\tioctlID:\t4 [Unsupported IOCTL]\nEndIoCTL\n"), std::string::npos);
}

}  // namespace
