/*
 * End-to-end tests of connecting and disconnecting a channel, run against an adapter model whose
 * replies a test can script. They drive the library through its exported calls, then compare
 * return codes, channel IDs and last-error texts with the commands the model received and the log.
 * A channel ID is the protocol number itself, and one current channel is kept: a later connect
 * replaces it, and a disconnect must name it. A scripted answer has to be in place before the call
 * whose command it answers.
 */
#include <libusb.h>

#include <algorithm>

#include "e2e/e2e_fixture.h"

namespace {

using sim::Answer;
using Channels = Session;

TEST_F(Channels, ConnectSendsTheFieldsUncheckedAndLogs) {
    IN_PROCESS_ONLY();
    // Set before open(), because the library reads its environment at PassThruOpen.
    library_env("LOG_TRACE", "1");
    open();
    unsigned long channel = 0;
    // Device ID 261 and baud 0 are let through. Flags 0x100 reach the adapter in decimal, hence
    // "ato5 256".
    EXPECT_EQ(lib->Connect(0x105, CAN, CAN_29BIT_ID, 0, &channel), STATUS_NOERROR);
    EXPECT_EQ(channel, static_cast<unsigned long>(CAN));
    EXPECT_EQ(last_raw(), "ato5 256 0 0\r\n");
    const std::string head = ">>> PassThruConnect(DeviceID=261, protocolID=5, flags=0x00000100, baud=0, pChannelID=";
    // The hex dumps are the ASCII of the command and of its reply "aro", each with its CR LF (0D
    // 0A).
    const std::string rest =
        ")\nConnecting...\n\t|\n\tDeviceID:\t261\n\tprotocolID:\t5\n\tflags:\t\t00000100\n\tbaud:\t\t0\n"
        "\tUSB stream Sent:\n\t\t61 74 6F 35 20 32 35 36 20 30 20 30 0D 0A \n"
        "\tUSB stream Rcvd:\n\t\t61 72 6F 0D 0A \n\t\tCommand acknowledged\nConnected\n";
    const std::string text = log();
#ifdef J2534_E2E_BRIDGED
    // Through the bridge the library traces the pointer the bridge gave it.
    const size_t at = text.find(head);
    // Without the head in the log the pointer stays empty, so the last check fails and prints the
    // log instead of cutting at a bogus offset.
    const std::string pointer = at == std::string::npos ? "" : text.substr(at + head.size(), text.find(')', at) - at - head.size());
#else
    char pointer[32];
    snprintf(pointer, sizeof pointer, "%p", static_cast<void *>(&channel));
#endif
    EXPECT_NE(text.find(head + pointer + rest), std::string::npos) << text;
}

TEST_F(Channels, RefusedConnectSendsNothing) {
    open();
    lib->StartPeriodicMsg(0, nullptr, nullptr, 0);  // leaves a text to keep
    const size_t sent = sent_names().size();
    std::vector<unsigned long> refused = {0, 1, 2, 7};
    // Cut to 32 bits this would be 5, a valid CAN; the refusal shows that the full width is
    // compared.
    if (sizeof(unsigned long) > 4) refused.push_back(static_cast<unsigned long>(0x100000005ull));  // 64-bit ABI only
    for (unsigned long protocol : refused) {
        unsigned long channel = 0xAA;
        EXPECT_EQ(lib->Connect(device_id, protocol, 0, 500000, &channel), ERR_INVALID_PROTOCOL_ID) << protocol;
        EXPECT_EQ(channel, 0xAAul);
    }
    // A refused protocol sets no text of its own, so the earlier one survives.
    EXPECT_EQ(lib->last_error(), "StartPeriodicMsg not supported");
    EXPECT_EQ(lib->Connect(device_id, CAN, 0, 500000, nullptr), ERR_NULL_PARAMETER);
    EXPECT_EQ(lib->last_error(), "Error: pChannelID must not be NULL");
    // Both arguments are bad here: the device ID is judged before the null pointer.
    EXPECT_EQ(lib->Connect(device_id + 1, CAN, 0, 500000, nullptr), ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(lib->last_error(), "Error: Invalid DeviceID");
    EXPECT_EQ(sent_names().size(), sent);
    // protocol_id is still 0: the old channel passes the check
    EXPECT_EQ(lib->Disconnect(0), STATUS_NOERROR);
}

TEST_F(Channels, RejectedConnectStillMakesTheChannelCurrent) {
    open();
    model->script("ato", Answer::error(ERR_INVALID_BAUDRATE));
    unsigned long channel = 0;
    EXPECT_EQ(lib->Connect(device_id, ISO15765, 0, 12345, &channel), ERR_INVALID_BAUDRATE);
    // The channel ID is written although the call fails.
    EXPECT_EQ(channel, static_cast<unsigned long>(ISO15765));
    EXPECT_EQ(lib->last_error(), "Error: J2534 device comms error: 25");
    EXPECT_EQ(log().find("Connected\n"), std::string::npos);
    EXPECT_EQ(lib->Disconnect(ISO15765), STATUS_NOERROR);
    EXPECT_EQ(last_raw(), "atc6\r\n");
}

// Frames may follow the acknowledgement in the read that carries it, or in
// the next one; they belong to the channel just connected.
TEST_F(Channels, FramesBehindTheAcknowledgementCarryTheNewChannel) {
    open();
    for (unsigned long protocol : {CAN, ISO15765}) {
        SCOPED_TRACE(protocol);
        const std::string frame =
            sim::frame(protocol == CAN ? '5' : '6', 0x00, 1, std::string("\x00\x00\x07\xE8\x02\x41\x00", 7));
        const std::string ack = "aro\r\n";
        // The first read carries the 5-byte acknowledgement and one frame, the second read the
        // other frame, so one reply covers both cases.
        model->script("ato", Answer::text(ack + frame + frame).in_reads({ack.size() + frame.size(), frame.size()}));
        unsigned long channel = 0;
        ASSERT_EQ(lib->Connect(device_id, protocol, 0, 500000, &channel), STATUS_NOERROR);
        PASSTHRU_MSG out[2];
        unsigned long n = 2;
        EXPECT_EQ(lib->ReadMsgs(protocol, out, &n, 2000), STATUS_NOERROR);
        ASSERT_EQ(n, 2ul);
        EXPECT_EQ(out[0].ProtocolID, protocol);
        EXPECT_EQ(out[1].ProtocolID, protocol);
    }
}

TEST_F(Channels, LatestConnectDecides) {
    open();
    unsigned long channel = 0;
    ASSERT_EQ(lib->Connect(device_id, ISO15765, 0, 500000, &channel), STATUS_NOERROR);
    ASSERT_EQ(lib->Connect(device_id, CAN, 0, 500000, &channel), STATUS_NOERROR);
    EXPECT_EQ(lib->Disconnect(ISO15765), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(lib->last_error(), "Error: Invalid ChannelID");
    // The low byte of 0x105 is 5, the current channel, so a comparison of that byte alone would
    // wrongly pass.
    EXPECT_EQ(lib->Disconnect(0x105), ERR_INVALID_CHANNEL_ID);  // the whole ChannelID counts
    EXPECT_EQ(lib->Disconnect(CAN), STATUS_NOERROR);
    EXPECT_EQ(lib->Disconnect(CAN), STATUS_NOERROR);  // passes again and sends atc again
    const auto names = sent_names();
    // Two, not four: the refused disconnects sent nothing.
    EXPECT_EQ(std::count(names.begin(), names.end(), "atc"), 2);
    EXPECT_NE(log().find("Disconnecting\n\t|\n\tChannelID: 5\n"), std::string::npos);
}

TEST_F(Channels, DisconnectFlushesEvenWhenTheAdapterRefuses) {
    open_and_connect(CAN);
    // The explicit length 5 keeps the leading zero bytes, which would otherwise end the string.
    PASSTHRU_MSG m = message(CAN, std::string("\x00\x00\x01\x23\x01", 5));
    unsigned long n = 1;
    ASSERT_EQ(lib->WriteMsgs(CAN, &m, &n, 0), STATUS_NOERROR);  // a loop-back record is queued
    model->script("atc", Answer::silence());
    EXPECT_EQ(lib->Disconnect(CAN), ERR_TIMEOUT);
    EXPECT_EQ(lib->last_error(), "Timeout waiting for device reply");
    PASSTHRU_MSG out{};
    n = 1;
    // With no wait, an empty buffer proves that the queued record went although the disconnect
    // timed out.
    EXPECT_EQ(lib->ReadMsgs(CAN, &out, &n, 0), ERR_BUFFER_EMPTY);
    EXPECT_NE(log().find("\tReceive FIFO queue flushed\n"), std::string::npos);
}

TEST_F(Channels, CallsWithoutAnOpenAdapterTouchNoHandle) {
    STANDIN_ONLY();
    unsigned long channel = 0;
    EXPECT_EQ(lib->Connect(0, CAN, 0, 500000, &channel), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(lib->Disconnect(CAN), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(backend().usb_calls().empty());
}

}  // namespace
