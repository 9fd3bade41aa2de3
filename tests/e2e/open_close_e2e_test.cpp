#include <libusb.h>

#include <cstdio>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "e2e/e2e_fixture.h"

namespace {

using OpenClose = Session;

std::string hex(const std::string &bytes) {
    std::string out;
    char b[4];
    // Unsigned, because a negative char would be widened to int and 0xE8 would print as FFFFFFE8,
    // cut short by the four-byte buffer.
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    return out;
}

TEST_F(OpenClose, OpenAndCloseWriteTheLogAsAUserReadsIt) {
    IN_PROCESS_ONLY();
    library_env("LOG_TRACE", "1");
    lib = std::make_unique<Library>();  // the trace is read at open, but start from a fresh load anyway
    const std::string ident = "ari J2534 adapter simulator firmware:2.4.1\r\n";
    char name[] = "J2534-2:";
    unsigned long id = 0;
    ASSERT_EQ(lib->Open(name, &id), STATUS_NOERROR);
    EXPECT_EQ(id, 5ul);
    EXPECT_EQ(lib->Close(id), STATUS_NOERROR);

    char trace[256];
    // The addresses change from run to run, so the first log line is built from this call's own
    // pointers.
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
#ifdef J2534_E2E_BRIDGED
    // Through the bridge the library traces the pointers the bridge gave it.
    const std::string text = log();
    // rfind from position 0 can match only at the start, so this tests for a prefix without
    // searching the whole log.
    EXPECT_EQ(text.rfind(">>> PassThruOpen(pName=", 0), 0u) << text;
    // Both texts are cut at their first newline, which leaves out the pointers; the rest must
    // match exactly.
    EXPECT_EQ(text.substr(text.find('\n')), expected.substr(expected.find('\n')));
#else
    EXPECT_EQ(log(), expected);
#endif
    EXPECT_EQ(backend().open_handles(), 0);
    if (backend().is_standin()) {
        EXPECT_EQ(backend().open_contexts(), 0);
    }
}

TEST_F(OpenClose, NoAdapterOnTheBus) {
    STANDIN_ONLY();
    backend().remove_adapter();
    unsigned long id = 0;
    EXPECT_EQ(lib->Open(nullptr, &id), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(lib->last_error(), "Cannot find device: LIBUSB_ERROR_NO_DEVICE");
    EXPECT_NE(log().find("Device Name: NULL\n\tCannot find device, error: LIBUSB_ERROR_NO_DEVICE\n"), std::string::npos)
        << log();
    // A failed open must give back its libusb context too, not just leave no handle.
    EXPECT_EQ(backend().open_contexts(), 0);
}

TEST_F(OpenClose, EveryLoadStartsClosed) {
    IN_PROCESS_ONLY();
    // The fixture's copy goes first: while it stayed loaded, loading the same path again could
    // share its state.
    lib.reset();
    for (int round = 0; round < 2; ++round) {
        Library fresh;
        EXPECT_EQ(fresh.Close(0), ERR_DEVICE_NOT_CONNECTED);
        unsigned long id = 0;
        ASSERT_EQ(fresh.Open(nullptr, &id), STATUS_NOERROR);
        // The refused open is given the same id variable and must leave it usable, since the close
        // below still needs it.
        EXPECT_EQ(fresh.Open(nullptr, &id), ERR_DEVICE_IN_USE);
        EXPECT_EQ(fresh.Close(id), STATUS_NOERROR);
    }
}

TEST_F(OpenClose, AdapterGoneWhileOpen) {
    open();
    backend().unplug();
    EXPECT_EQ(lib->Close(device_id), STATUS_NOERROR);  // atz fails; the close goes on
    // The device is closed already, so the fixture's flag has to agree.
    opened = false;
    EXPECT_EQ(backend().open_handles(), 0);
}

TEST_F(OpenClose, ExportsOnlyThePassThruFunctions) {
    // The last name is send_command again in its mangled C++ form, so it must be hidden under
    // either linkage.
    for (const char *hidden : {"send_command", "g_state", "find_adapter", "map_usb_status", "_Z12send_commandPhjjjPKc"})
        EXPECT_EQ(lib->symbol(hidden), nullptr) << hidden;
    for (void *exported : {reinterpret_cast<void *>(lib->Open), reinterpret_cast<void *>(lib->Ioctl),
                           reinterpret_cast<void *>(lib->GetLastError), reinterpret_cast<void *>(lib->StopMsgFilter)})
        EXPECT_NE(exported, nullptr);
}

#ifndef _WIN32
using std::chrono::milliseconds;
using std::chrono::steady_clock;
// The length is explicit because the data starts with a zero byte, which would otherwise end the
// string at once.
const std::string CAN_DATA("\x00\x00\x07\xE8\x03\x41\x0D\x32", 8);

// A process forked with the adapter open (a tool that spawns a helper, a
// multiprocessing pool) inherits the handle but not the receive thread: it
// must not touch its parent's session. Its calls are refused at once, its
// close ends at once without a command, and the parent goes on.
TEST_F(OpenClose, ForkedChildLeavesTheParentsSessionAlone) {
    STANDIN_ONLY();
    IN_PROCESS_ONLY();  // the library under test is in this process
    open_and_connect(CAN);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child's copy of the adapter records what would reach it.
        const size_t sent = model->commands().size();
        // Each check owns one bit, so an exit status of 10 means the write (2) and the error text
        // (8) failed. All six together give 63, which fits the eight bits an exit status keeps.
        int faults = 0;
        PASSTHRU_MSG msg = message(CAN, CAN_DATA);
        unsigned long n = 1;
        if (lib->ReadMsgs(CAN, &msg, &n, 5000) != ERR_DEVICE_NOT_CONNECTED) faults |= 1;
        n = 1;
        if (lib->WriteMsgs(CAN, &msg, &n, 0) != ERR_DEVICE_NOT_CONNECTED || n != 0) faults |= 2;
        unsigned long millivolts = 0;
        if (lib->Ioctl(CAN, READ_VBATT, nullptr, &millivolts) != ERR_DEVICE_NOT_CONNECTED) faults |= 4;
        if (lib->last_error() != "Error: device opened by another process") faults |= 8;
        if (lib->Close(device_id) != STATUS_NOERROR) faults |= 16;
        // Counted after the close, so a command sent by any of the calls above shows up here.
        if (model->commands().size() != sent) faults |= 32;
        // _exit skips exit handlers and static destructors, and keeps the child from running on
        // into the parent's part of the test.
        _exit(faults);
    }
    int status = 0;
    const auto give_up = steady_clock::now() + std::chrono::seconds(20);
    pid_t ended = 0;
    // WNOHANG returns 0 while the child runs; a blocking wait would hang the whole test along with
    // a stuck child.
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && steady_clock::now() < give_up)
        std::this_thread::sleep_for(milliseconds(5));
    if (ended == 0) {
        kill(child, SIGKILL);
        // Reaps the killed child so that no zombie outlives the test.
        waitpid(child, &status, 0);
        FAIL() << "the child hung in the library";
    }
    // The exit status means something only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "faults (bits): " << WEXITSTATUS(status);
    // The parent's session: commands, frames and the close as before.
    unsigned long millivolts = 0;
    EXPECT_EQ(lib->Ioctl(CAN, READ_VBATT, nullptr, &millivolts), STATUS_NOERROR);
    model->send_in(sim::frame('5', 0, 1, CAN_DATA));
    PASSTHRU_MSG got;
    unsigned long n = 1;
    EXPECT_EQ(lib->ReadMsgs(CAN, &got, &n, 2000), STATUS_NOERROR);
    EXPECT_EQ(n, 1ul);
}
#endif

}  // namespace
