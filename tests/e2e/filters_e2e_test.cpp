/*
 * Exercises StartMsgFilter and StopMsgFilter: which arguments the library refuses itself, what it
 * leaves to the adapter, and how the atf and atk commands are laid out. A start command is a text
 * line with protocol, filter type, flags and length, followed directly by the mask, pattern and
 * optional flow control bytes, 80 bytes at most in all. The adapter's reply supplies the filter
 * ID. Refusals are checked by comparing the number of commands sent before and after, and by an ID
 * variable that must keep its old value.
 */
#include <libusb.h>

#include "e2e/e2e_fixture.h"

namespace {

using sim::Answer;
using Filters = Session;

// Fills the whole Data array whatever the size, so that a test can change DataSize later and still
// send defined bytes. ProtocolID stays 0, which the library accepts on any channel used here.
PASSTHRU_MSG filter_msg(unsigned long size, unsigned long tx_flags = 0, unsigned char fill = 0xFF) {
    PASSTHRU_MSG m{};
    m.DataSize = size;
    m.TxFlags = tx_flags;
    memset(m.Data, fill, sizeof m.Data);
    return m;
}

TEST_F(Filters, ArgumentChecksInOrder) {
    open_and_connect(ISO15765);
    const size_t sent = model->commands().size();
    PASSTHRU_MSG m12 = filter_msg(12), m13 = filter_msg(13), m5 = filter_msg(5), m4 = filter_msg(4),
                 m4_flags = filter_msg(4, 0x40), flow = filter_msg(4);
    // Each row breaks one rule, except 13 against 5, which breaks two: it is over the 12-byte
    // limit and the lengths differ. The expected text shows that the limit is checked first.
    const struct {
        const char *name;
        unsigned long type;
        PASSTHRU_MSG *mask, *pattern, *flow;
        long status;
        const char *text;
    } cases[] = {
        {"null mask", PASS_FILTER, nullptr, &m4, nullptr, ERR_NULL_PARAMETER, "Error: PASSTHRU_MSG* must not be NULL"},
        {"null pattern", PASS_FILTER, &m4, nullptr, nullptr, ERR_NULL_PARAMETER, "Error: PASSTHRU_MSG* must not be NULL"},
        {"13 bytes", PASS_FILTER, &m13, &m13, nullptr, ERR_INVALID_MSG, "Error: PASSTHRU_MSG invalid data length"},
        {"13 against 5: length first", PASS_FILTER, &m13, &m5, nullptr, ERR_INVALID_MSG,
         "Error: PASSTHRU_MSG invalid data length"},
        {"12 against 5", PASS_FILTER, &m12, &m5, nullptr, ERR_INVALID_MSG,
         "Error: Mask and Pattern have differnt data lenghts"},
        {"flags differ", PASS_FILTER, &m4, &m4_flags, nullptr, ERR_INVALID_MSG,
         "Error: Mask and Pattern have differnt TX flags"},
        {"pass with flow control", PASS_FILTER, &m4, &m4, &flow, ERR_INVALID_MSG,
         "Error: FilterType, FlowControlMsg mismatch"},
        {"block with flow control", BLOCK_FILTER, &m4, &m4, &flow, ERR_INVALID_MSG,
         "Error: FilterType, FlowControlMsg mismatch"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned long id = 0xAB;
        EXPECT_EQ(lib->StartMsgFilter(ISO15765, c.type, c.mask, c.pattern, c.flow, &id), c.status);
        EXPECT_EQ(lib->last_error(), c.text);
        EXPECT_EQ(id, 0xABul);
    }
    unsigned long id = 0;
    // With mask and pattern valid, only the missing place for the ID is left to refuse.
    EXPECT_EQ(lib->StartMsgFilter(ISO15765, PASS_FILTER, &m4, &m4, nullptr, nullptr), ERR_NULL_PARAMETER);
    EXPECT_EQ(lib->last_error(), "Error: pMsgID must not be NULL");
    EXPECT_EQ(model->commands().size(), sent);
    // Must come before the successful call at the end, since a filter that is accepted logs this
    // line.
    EXPECT_EQ(log().find("EndStartMsgFilter"), std::string::npos);
    EXPECT_NE(log().find("\tpMaskMsg:\n\tNULL\n\tpPatternMsg:\n\tMSG: "), std::string::npos) << log();
    // Twelve bytes is the largest mask and pattern accepted, one less than the refused 13.
    EXPECT_EQ(lib->StartMsgFilter(ISO15765, PASS_FILTER, &m12, &m12, nullptr, &id), STATUS_NOERROR);
}

TEST_F(Filters, FlowControlCommandLayout) {
    open_and_connect(ISO15765);
    // Different fills make the order of the three parts visible in the command. Only mask and
    // pattern share the flags 0x40; the flow control message has 0 and is still accepted.
    PASSTHRU_MSG mask = filter_msg(4, 0x40, 0xFF), pattern = filter_msg(4, 0x40, 0x00), flow = filter_msg(4, 0, 0x11);
    pattern.Data[3] = 0xE8;
    unsigned long id = 0;
    model->script("atf", Answer::text("arf 3\r\n"));
    EXPECT_EQ(lib->StartMsgFilter(ISO15765, FLOW_CONTROL_FILTER, &mask, &pattern, &flow, &id), STATUS_NOERROR);
    EXPECT_EQ(id, 3ul);
    const std::string raw = last_raw();
    EXPECT_EQ(raw.size(), 25u);
    // The flags 0x40 appear in decimal as 64. The line is 13 bytes long, and three parts of 4
    // bytes bring the command to 25.
    EXPECT_EQ(raw.substr(0, 13), "atf6 3 64 4\r\n");
    // The length is given because the pattern contains zero bytes, which would otherwise end the
    // string early.
    EXPECT_EQ(raw.substr(13), std::string("\xFF\xFF\xFF\xFF\x00\x00\x00\xE8\x11\x11\x11\x11", 12));
    EXPECT_NE(log().find("EndStartMsgFilter\n"), std::string::npos);
}

TEST_F(Filters, WhatTheAdapterDecides) {
    open_and_connect(CAN);
    PASSTHRU_MSG empty = filter_msg(0), m4 = filter_msg(4);
    unsigned long id = 0;
    // Length 0 is allowed: the command is then the text line alone.
    EXPECT_EQ(lib->StartMsgFilter(CAN, PASS_FILTER, &empty, &empty, nullptr, &id), STATUS_NOERROR);
    EXPECT_EQ(last_raw(), "atf5 1 0 0\r\n");
    // The channel is not compared with the connected one either: 3 goes out while CAN, 5, is
    // current. StopMsgFilter does make that comparison.
    EXPECT_EQ(lib->StartMsgFilter(ISO9141, 7, &m4, &m4, nullptr, &id), STATUS_NOERROR);  // not checked here
    EXPECT_EQ(last_raw().substr(0, 12), "atf3 7 0 4\r\n");
    // A flow control filter without its message is sent all the same: 12 bytes of text, then 4 of
    // mask and 4 of pattern.
    EXPECT_EQ(lib->StartMsgFilter(CAN, FLOW_CONTROL_FILTER, &m4, &m4, nullptr, &id), STATUS_NOERROR);
    EXPECT_EQ(last_raw().size(), 12u + 8u);
}

TEST_F(Filters, RepliesWithoutAnId) {
    open_and_connect(CAN);
    PASSTHRU_MSG m4 = filter_msg(4);
    // A reply without a number, an error line and no reply at all give three different statuses;
    // in each case the caller's ID stays 0xAB.
    const struct {
        Answer answer;
        long status;
        const char *text;
    } cases[] = {
        {Answer::text("arf\r\n"), ERR_FAILED, "Error: failed to parse reply"},
        {Answer::error(ERR_EXCEEDED_LIMIT), ERR_EXCEEDED_LIMIT, "Error: J2534 device comms error: 12"},
        {Answer::silence(), ERR_TIMEOUT, "Timeout waiting for device reply"},
    };
    for (const auto &c : cases) {
        unsigned long id = 0xAB;
        model->script("atf", c.answer);
        EXPECT_EQ(lib->StartMsgFilter(CAN, PASS_FILTER, &m4, &m4, nullptr, &id), c.status);
        EXPECT_EQ(lib->last_error(), c.text);
        EXPECT_EQ(id, 0xABul);
    }
}

TEST_F(Filters, FlowControlThatDoesNotFitIsRefused) {
    open_and_connect(ISO15765);
    PASSTHRU_MSG mask = filter_msg(12), flow = filter_msg(4128);
    const size_t sent = model->commands().size();
    unsigned long id = 0;
    EXPECT_EQ(lib->StartMsgFilter(ISO15765, FLOW_CONTROL_FILTER, &mask, &mask, &flow, &id), ERR_INVALID_MSG);
    EXPECT_EQ(lib->last_error(), "Error: FlowControlMsg does not fit the filter command");
    EXPECT_EQ(model->commands().size(), sent);
    const std::string text = "atf6 3 0 12\r\n";
    // The text takes 13 bytes, mask and pattern 24, which leaves 80 - 13 - 24 = 43 for flow
    // control. One byte more, 44, is refused below.
    flow.DataSize = 80 - text.size() - 24;  // exactly the room behind the text, mask and pattern
    EXPECT_EQ(lib->StartMsgFilter(ISO15765, FLOW_CONTROL_FILTER, &mask, &mask, &flow, &id), STATUS_NOERROR);
    EXPECT_EQ(last_raw().size(), 80u);
    flow.DataSize += 1;
    EXPECT_EQ(lib->StartMsgFilter(ISO15765, FLOW_CONTROL_FILTER, &mask, &mask, &flow, &id), ERR_INVALID_MSG);
}

TEST_F(Filters, StopMsgFilter) {
    open();
    EXPECT_EQ(lib->StopMsgFilter(0, 4), STATUS_NOERROR);  // before any connect, channel 0 passes
    EXPECT_EQ(last_raw(), "atk0 4\r\n");
    unsigned long channel = 0;
    ASSERT_EQ(lib->Connect(device_id, CAN, 0, 500000, &channel), STATUS_NOERROR);
    const size_t sent = model->commands().size();
    // The current channel is now 5, so 6 is refused without a command being sent.
    EXPECT_EQ(lib->StopMsgFilter(ISO15765, 4), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(model->commands().size(), sent);
    model->script("atk", Answer::error(ERR_INVALID_MSG_ID));
    // The library does not judge the filter ID: 99 goes to the adapter, whose error code is
    // returned.
    EXPECT_EQ(lib->StopMsgFilter(CAN, 99), ERR_INVALID_MSG_ID);
    const std::string l = log();
    // This is the entry of the call refused for its channel: unlike a refused StartMsgFilter, it
    // still logs its closing line.
    EXPECT_NE(l.find("StopMsgFilter\n\t|\n\tChannelID:\t6\n\tmsgID:\t\t4\nEndStopMsgFilter\n"), std::string::npos) << l;
}

}  // namespace
