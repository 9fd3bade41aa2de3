// j2534-demo: loads the pass-through library by path, as a diagnostic
// application does, and runs a short session against the adapter. With no
// adapter on the bus it runs against the adapter simulator, loaded ahead of
// libusb so that the library talks to it instead.
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "j2534.h"

namespace {

// Chooses between the USB adapter and the simulator, loads the pass-through library at run time
// and drives one session through function pointers. The order in main matters: the simulator goes
// into the global symbol scope before the library that is to bind to it, and the log variables are
// set before that library is loaded. The exports are then gathered in an Api, which run_session
// uses for a CAN exchange and a K-line initialisation. Finally the log is printed, the library
// unloaded and the log file removed.
std::string exe_dir() {
    char path[4096];
    // readlink does not terminate the string, so one byte is held back for the zero added below.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = 0;
    std::string p(path);
    return p.substr(0, p.rfind('/'));
}

// Trailing line ends are stripped so that a sysfs value such as "0403\n" compares equal to "0403".
// A file that cannot be opened reads as an empty string.
std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// True when a device with the adapter's vendor and product IDs is on the bus.
bool adapter_attached() {
    DIR *dir = opendir("/sys/bus/usb/devices");
    if (!dir) return false;
    bool found = false;
    while (dirent *entry = readdir(dir)) {
        const std::string base = std::string("/sys/bus/usb/devices/") + entry->d_name;
        // Entries without these files read as empty and do not match. The loop runs on after a
        // match, so closedir is reached either way.
        if (read_text(base + "/idVendor") == "0403" && read_text(base + "/idProduct") == "cc4d") found = true;
    }
    closedir(dir);
    return found;
}

// The pointers are valid only while the library stays loaded, and run_session calls them without
// null checks, so main resolves them all first.
struct Api {
    PTOPEN open;
    PTCLOSE close;
    PTCONNECT connect;
    PTDISCONNECT disconnect;
    PTREADMSGS read;
    PTWRITEMSGS write;
    PTREADVERSION version;
    PTGETLASTERROR last_error;
    PTIOCTL ioctl;
};

// T is deduced from the Api field, so the cast follows the field's type. Callers chain the calls
// with ||, so the first missing export is the only one reported.
template <typename T>
bool resolve(void *lib, const char *name, T &out) {
    out = reinterpret_cast<T>(dlsym(lib, name));
    if (!out) fprintf(stderr, "missing export %s\n", name);
    return out != nullptr;
}

// Each byte takes three characters and a terminator, which fills b exactly. The result ends in a
// space, which callers allow for in their formats.
std::string hex(const unsigned char *data, unsigned long size) {
    std::string out;
    char b[4];
    for (unsigned long i = 0; i < size; ++i) {
        snprintf(b, sizeof b, "%02X ", data[i]);
        out += b;
    }
    return out;
}

// Call this directly after the call it reports, before another one reaches the library. The error
// text is fetched only on failure, so a success prints no colon.
void show_status(const Api &api, const char *call, long status) {
    char text[80] = "";
    if (status != STATUS_NOERROR) api.last_error(text);
    printf("%-22s -> %ld%s%s\n", call, status, text[0] ? ": " : "", text);
}

// One session as a diagnostic application runs it: identify, open a CAN
// channel, ask the engine control unit for the engine speed, read the echo of
// the request and the answer.
int run_session(const Api &api) {
    unsigned long device_id = 0;
    long status = api.open(nullptr, &device_id);
    show_status(api, "PassThruOpen", status);
    // Only a failed open ends the session; later failures are printed and the session goes on.
    if (status != STATUS_NOERROR) return 1;
    printf("  DeviceID %lu\n", device_id);

    char firmware[80], dll[80], api_version[80];
    status = api.version(device_id, firmware, dll, api_version);
    show_status(api, "PassThruReadVersion", status);
    printf("  firmware %s, library %s, J2534 API %s\n", firmware, dll, api_version);

    unsigned long millivolts = 0;
    status = api.ioctl(0, READ_VBATT, nullptr, &millivolts);
    show_status(api, "Ioctl READ_VBATT", status);
    // The three-digit padding keeps leading zeros: 12050 prints as 12.050 V.
    printf("  battery %lu.%03lu V\n", millivolts / 1000, millivolts % 1000);

    unsigned long channel = 0;
    status = api.connect(device_id, CAN, 0, 500000, &channel);
    show_status(api, "PassThruConnect", status);
    printf("  CAN at 500 kbit/s, ChannelID %lu\n", channel);

    PASSTHRU_MSG request{};
    request.ProtocolID = CAN;
    // The first four bytes are the CAN ID, most significant first (0x7DF), followed by eight data
    // bytes, so DataSize is 12.
    const unsigned char obd_request[] = {0x00, 0x00, 0x07, 0xDF, 0x02, 0x01, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00};
    memcpy(request.Data, obd_request, sizeof obd_request);
    request.DataSize = sizeof obd_request;
    unsigned long count = 1;
    status = api.write(channel, &request, &count, 100);
    show_status(api, "PassThruWriteMsgs", status);
    printf("  sent     %s (OBD-II: engine speed?)\n", hex(request.Data, request.DataSize).c_str());

    // Stops after two messages, the echo and the answer, or after five reads, so a silent vehicle
    // cannot keep the loop going. One read may deliver both, which is why messages and reads are
    // counted apart.
    for (int reads = 0, got = 0; got < 2 && reads < 5; ++reads) {
        PASSTHRU_MSG received[4];
        // count is the capacity going in and the number received coming out, so it is set again
        // for each read.
        count = 4;
        status = api.read(channel, received, &count, 500);
        show_status(api, "PassThruReadMsgs", status);
        for (unsigned long i = 0; i < count; ++i, ++got) {
            const PASSTHRU_MSG &m = received[i];
            printf("  %s %s", m.RxStatus & TX_MSG_TYPE ? "loopback" : "received", hex(m.Data, m.DataSize).c_str());
            // The size test covers Data[8], the last byte used. The speed is a big-endian value in
            // quarter turns: 0x1A 0xF8 is 6904, and 6904 / 4 gives 1726 rpm.
            if (!(m.RxStatus & TX_MSG_TYPE) && m.DataSize >= 9 && m.Data[5] == 0x41 && m.Data[6] == 0x0C)
                printf("(engine speed %u rpm)", (m.Data[7] << 8 | m.Data[8]) / 4);
            printf("\n");
        }
    }

    show_status(api, "PassThruDisconnect", api.disconnect(channel));

    // K-line: an ISO 14230 channel and the fast initialisation of the ECU.
    status = api.connect(device_id, ISO14230, 0, 10400, &channel);
    show_status(api, "PassThruConnect", status);
    printf("  ISO 14230 at 10400 baud, ChannelID %lu\n", channel);
    // response starts zeroed, so if the call leaves it untouched its size is 0 and no bytes are
    // printed or tested.
    PASSTHRU_MSG start{}, response{};
    // The last byte is the checksum, the low byte of the sum of the others: 0xC1 + 0x33 + 0xF1 +
    // 0x81 = 0x266, hence 0x66. Change it along with any other byte.
    const unsigned char start_communication[] = {0xC1, 0x33, 0xF1, 0x81, 0x66};
    start.ProtocolID = ISO14230;
    memcpy(start.Data, start_communication, sizeof start_communication);
    start.DataSize = sizeof start_communication;
    status = api.ioctl(channel, FAST_INIT, &start, &response);
    show_status(api, "Ioctl FAST_INIT", status);
    printf("  sent     %s(StartCommunication)\n", hex(start.Data, start.DataSize).c_str());
    printf("  response %s%s\n", hex(response.Data, response.DataSize).c_str(),
           response.DataSize > 3 && response.Data[3] == 0xC1 ? "(positive response)" : "");
    show_status(api, "PassThruDisconnect", api.disconnect(channel));

    show_status(api, "PassThruClose", api.close(device_id));
    return 0;
}

void usage() {
    fprintf(stderr,
            "usage: j2534-demo [--library PATH] [--simulator | --usb]\n"
            "  --library PATH  the pass-through library (default: libj2534.so beside this program)\n"
            "  --simulator     talk to the built-in adapter simulator\n"
            "  --usb           talk to the adapter on the USB bus\n"
            "  without either, the simulator is used when no adapter is attached\n");
}

}  // namespace

int main(int argc, char **argv) {
    const std::string dir = exe_dir();
    std::string library = dir + "/libj2534.so";
    enum { automatic, simulator, usb } target = automatic;
    for (int i = 1; i < argc; ++i) {
        // Without a path after it, --library falls through to the usage message. Of several target
        // options the last one wins.
        if (!strcmp(argv[i], "--library") && i + 1 < argc) library = argv[++i];
        else if (!strcmp(argv[i], "--simulator")) target = simulator;
        else if (!strcmp(argv[i], "--usb")) target = usb;
        else {
            usage();
            return 2;
        }
    }
    if (target == automatic) target = adapter_attached() ? usb : simulator;

    if (target == simulator) {
        const std::string sim = dir + "/libusb_standin.so";
        // RTLD_GLOBAL lets the simulator's symbols satisfy the libusb calls of the library loaded
        // later. The handle is not kept, so the simulator stays loaded until exit.
        if (!dlopen(sim.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
            fprintf(stderr, "cannot load the adapter simulator: %s\n", dlerror());
            return 1;
        }
        printf("No adapter attached: using the adapter simulator.\n");
    } else {
        printf("Using the adapter on the USB bus.\n");
    }

    // mkstemp writes the final name over the X characters, so this must be a writable array. Only
    // the name is needed afterwards, so the descriptor is closed.
    char log_path[] = "/tmp/j2534-demo-XXXXXX";
    const int fd = mkstemp(log_path);
    if (fd >= 0) close(fd);
    setenv("LOG_ENABLE", log_path, 1);
    setenv("LOG_TRACE", "1", 1);

    void *lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "cannot load %s: %s\n", library.c_str(), dlerror());
        return 1;
    }
    Api api{};
    if (!resolve(lib, "PassThruOpen", api.open) || !resolve(lib, "PassThruClose", api.close) ||
        !resolve(lib, "PassThruConnect", api.connect) || !resolve(lib, "PassThruDisconnect", api.disconnect) ||
        !resolve(lib, "PassThruReadMsgs", api.read) || !resolve(lib, "PassThruWriteMsgs", api.write) ||
        !resolve(lib, "PassThruReadVersion", api.version) || !resolve(lib, "PassThruGetLastError", api.last_error) ||
        !resolve(lib, "PassThruIoctl", api.ioctl))
        return 1;

    printf("Library: %s\n\n", library.c_str());
    const int rc = run_session(api);
    printf("\n---- log written by the library (%s) ----\n%s\n", log_path, read_text(log_path).c_str());
    // No pointer in api may be used after this.
    dlclose(lib);
    unlink(log_path);
    return rc;
}
