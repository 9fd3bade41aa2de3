// The demo session: what a diagnostic application does first with an
// adapter, each call shown with its status, and then the log the library
// wrote meanwhile.
#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "commands.h"

namespace tool {

namespace {

// The trailing blank sets off a note printed right after the bytes; an empty message gives an
// empty text, without a stray blank.
std::string hex_line(const unsigned char *data, unsigned long size) { return size ? hex(data, size) + " " : ""; }

void show_status(const PassThru &api, const char *call, long status) {
    const std::string text = status != STATUS_NOERROR ? api.last_error() : "";
    fflush(stdout);  // a failure on stderr comes after the lines before it
    fprintf(status != STATUS_NOERROR ? stderr : stdout, "%-22s -> %s%s%s\n", call, status_name(status),
            text.empty() ? "" : ": ", text.c_str());
}

// Identify, open a CAN channel, ask the engine control unit for the engine
// speed, read the echo of the request and the answer; then start an ISO
// 14230 session with a fast initialisation.
int session(const PassThru &api) {
    unsigned long device_id = 0;
    long status = api.Open(nullptr, &device_id);
    show_status(api, "PassThruOpen", status);
    // Without a device there is no ID for the calls below, so the session ends here.
    if (status != STATUS_NOERROR) return exit_failed;
    printf("  DeviceID %lu\n", device_id);

    // Zero-filled, so that the line below prints empty texts if the call writes nothing.
    char firmware[256] = {}, dll[256] = {}, api_version[256] = {};
    status = api.ReadVersion(device_id, firmware, dll, api_version);
    show_status(api, "PassThruReadVersion", status);
    printf("  firmware %s, library %s, J2534 API %s\n", firmware, dll, api_version);

    unsigned long millivolts = 0;
    status = api.Ioctl(device_id, READ_VBATT, nullptr, &millivolts);
    show_status(api, "Ioctl READ_VBATT", status);
    // 12050 mV is shown as 12.050 V: %03lu keeps the leading zero of the remainder 050.
    printf("  battery %lu.%03lu V\n", millivolts / 1000, millivolts % 1000);

    unsigned long channel = 0;
    status = api.Connect(device_id, CAN, 0, 500000, &channel);
    show_status(api, "PassThruConnect", status);
    printf("  CAN at 500 kbit/s, ChannelID %lu\n", channel);

    // The first data byte counts the two that matter, service 0x01 and PID 0x0C; the zeros fill
    // the frame to eight bytes.
    PASSTHRU_MSG request = make_can_msg(CAN, CanId{0x7DF, false}, {0x02, 0x01, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00});
    unsigned long count = 1;
    status = api.WriteMsgs(channel, &request, &count, 100);
    show_status(api, "PassThruWriteMsgs", status);
    printf("  sent     %s(OBD-II: engine speed?)\n", hex_line(request.Data, request.DataSize).c_str());

    // The echo counts towards the two messages as an answer does. The limit of five reads ends the
    // loop when the vehicle stays silent.
    for (int reads = 0, got = 0; got < 2 && reads < 5; ++reads) {
        PASSTHRU_MSG received[4];
        // The call replaces the count with the number of messages read, so it is set again before
        // each read.
        count = 4;
        status = api.ReadMsgs(channel, received, &count, 500);
        show_status(api, "PassThruReadMsgs", status);
        for (unsigned long i = 0; i < count && i < 4; ++i, ++got) {
            const PASSTHRU_MSG &m = received[i];
            printf("  %s %s", m.RxStatus & TX_MSG_TYPE ? "loopback" : "received", hex_line(m.Data, m.DataSize).c_str());
            // Data starts with four ID bytes and the length byte, so the service plus 0x40 is at
            // 5, the PID at 6 and the value at 7 and 8. The value is in quarter turns: 0x1A 0xF8
            // is 6904, shown as 1726 rpm.
            if (!(m.RxStatus & TX_MSG_TYPE) && m.DataSize >= 9 && m.Data[5] == 0x41 && m.Data[6] == 0x0C)
                printf("(engine speed %u rpm)", (m.Data[7] << 8 | m.Data[8]) / 4);
            printf("\n");
        }
    }
    show_status(api, "PassThruDisconnect", api.Disconnect(channel));

    status = api.Connect(device_id, ISO14230, 0, 10400, &channel);
    show_status(api, "PassThruConnect", status);
    printf("  ISO 14230 at 10400 baud, ChannelID %lu\n", channel);
    // The last byte is the checksum, the sum of the others modulo 256: 0xC1 + 0x33 + 0xF1 + 0x81 =
    // 0x266, hence 0x66.
    PASSTHRU_MSG start = make_msg(ISO14230, {0xC1, 0x33, 0xF1, 0x81, 0x66}), response{};
    status = api.Ioctl(channel, FAST_INIT, &start, &response);
    show_status(api, "Ioctl FAST_INIT", status);
    printf("  sent     %s(StartCommunication)\n", hex_line(start.Data, start.DataSize).c_str());
    printf("  response %s%s\n", hex_line(response.Data, response.DataSize).c_str(),
           response.DataSize > 3 && response.Data[3] == 0xC1 ? "(positive response)" : "");
    show_status(api, "PassThruDisconnect", api.Disconnect(channel));

    show_status(api, "PassThruClose", api.Close(device_id));
    return exit_ok;
}

void set_environment(const char *name, const std::string &value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

}  // namespace

// Points the library's log at a temporary file, runs the session and prints that file after it,
// also when the session failed.
int run_demo(const PassThru &api) {
    // The library reads its log settings at every PassThruOpen.
    namespace fs = std::filesystem;
    std::error_code ec;
    // The process ID keeps two demos running at once from sharing a log.
    const fs::path log = fs::temp_directory_path(ec) / ("j2534-demo-" + std::to_string(getpid()) + ".log");
    fs::remove(log, ec);
    set_environment("LOG_ENABLE", log.string());
    set_environment("LOG_TRACE", "1");

    printf("Library: %s\n\n", api.path.c_str());
    fflush(stdout);
    const int status = session(api);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    printf("\n---- log written by the library (%s) ----\n%s\n", log.string().c_str(), text.str().c_str());
    // Closed before the removal, because Windows does not delete a file that is still open in this
    // way.
    in.close();
    fs::remove(log, ec);
    return status;
}

}  // namespace tool
