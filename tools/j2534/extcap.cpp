// j2534-extcap: the J2534 devices as Wireshark capture interfaces (man 4
// extcap). Wireshark asks for the interfaces, their link type and their
// options, then starts a capture into a fifo; the capture is the j2534
// tool's monitor writing its pcap there, which Wireshark ends with SIGTERM
// (or by closing the fifo): the tool then disconnects and closes the device.
#include <cctype>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "devices.h"
#include "passthru.h"
#include "pcap.h"

using namespace tool;

namespace {

struct Interface {
    std::string value;
    std::string display;
    std::vector<std::string> tool_args;  // how the tool reaches it
};

std::string slug(const std::string &name) {
    std::string out;
    for (char c : name) {
        const bool plain = std::isalnum(static_cast<unsigned char>(c)) != 0;
        if (plain) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        else if (!out.empty() && out.back() != '-') out += '-';
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

// An interface name that says J2534 once: "j2534-usb-adapter".
std::string interface_name(const std::string &device) {
    const std::string s = slug(device);
    return s.rfind("j2534", 0) == 0 ? s : "j2534-" + s;
}

// One interface per registered device (or, with none, this project's
// library as the tool finds it), and the adapter simulator.
std::vector<Interface> interfaces() {
    std::vector<Interface> list;
    for (const RegisteredDevice &d : registered_devices())
        list.push_back({interface_name(d.name), d.name, {"--device", d.name}});
    if (list.empty()) list.push_back({interface_name(J2534_DEVICE_NAME), J2534_DEVICE_NAME, {}});
    list.push_back({"j2534-simulator", "J2534 adapter simulator", {"--simulator"}});
    return list;
}

// The tool beside this program (a build folder), else where it is installed.
std::string tool_path() {
    const std::string beside = tool_directory() + "/j2534";
    return access(beside.c_str(), X_OK) == 0 ? beside : J2534_INSTALL_FULL_BINDIR "/j2534";
}

volatile sig_atomic_t child_pid = 0;

extern "C" void forward(int signal) {
    if (child_pid > 0) kill(child_pid, signal == SIGINT ? SIGINT : SIGTERM);
}

// Runs the tool's monitor into the fifo until Wireshark stops it. A reader
// that went away (exit status 4) is how a capture ends too.
int capture(const Interface &i, const std::string &fifo, const std::string &protocol, unsigned long baud,
            const std::string &filter) {
    std::vector<std::string> args = {"j2534"};
    args.insert(args.end(), i.tool_args.begin(), i.tool_args.end());
    args.insert(args.end(), {"monitor", protocol, "--baud", std::to_string(baud), "--pcap", fifo});
    if (!filter.empty()) args.insert(args.end(), {"--filter", filter});
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string tool = tool_path();

    std::signal(SIGTERM, forward);
    std::signal(SIGINT, forward);
    std::signal(SIGPIPE, SIG_IGN);
    const pid_t pid = fork();
    if (pid < 0) {
        perror("j2534-extcap: fork");
        return 1;
    }
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);  // the monitor's text: nobody reads it
        if (null >= 0) dup2(null, 1);
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        execv(tool.c_str(), argv.data());
        fprintf(stderr, "j2534-extcap: cannot run %s\n", tool.c_str());
        _exit(127);
    }
    child_pid = pid;
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0) {
    }
    const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 1;
    // Wireshark stops a capture with a signal, which the monitor ends on
    // with 128 + the signal once it has closed the adapter; its reader gone
    // is status 4. Both are the capture's normal end.
    if (status == 4 || status == 128 + SIGTERM || status == 128 + SIGINT) return 0;
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"Wireshark capture interfaces for J2534 devices (extcap).", "j2534-extcap"};
    app.allow_extras();  // Wireshark passes options of its own (--extcap-version, --log-level, ...)
    bool list = false, dlts = false, config = false, run = false;
    std::string interface, fifo, protocol = "CAN", filter, capture_filter;
    unsigned long baud = 500000;
    app.add_flag("--extcap-interfaces", list, "List the interfaces");
    app.add_option("--extcap-interface", interface, "The interface to work on")->type_name("NAME");
    app.add_flag("--extcap-dlts", dlts, "List the interface's link types");
    app.add_flag("--extcap-config", config, "List the interface's options");
    app.add_flag("--capture", run, "Capture into --fifo");
    app.add_option("--fifo", fifo, "Where the capture goes")->type_name("FILE");
    app.add_option("--extcap-capture-filter", capture_filter, "Not used: the filter is --filter")->type_name("FILTER");
    app.add_option("--protocol", protocol, "CAN or ISO15765")->check(CLI::IsMember({"CAN", "ISO15765"}));
    app.add_option("--baud", baud, "Bit rate")->check(CLI::Range(1ul, 1000000ul));
    app.add_option("--filter", filter, "Pass only this CAN ID (3 hex digits, 8 for 29-bit) under MASK")->type_name("ID[/MASK]");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e);
    }
    try {
        const std::vector<Interface> all = interfaces();
        if (list) {
            printf("extcap {version=%s}{help=https://www.wireshark.org/docs/man-pages/extcap.html}\n", J2534_VERSION);
            for (const Interface &i : all) printf("interface {value=%s}{display=%s}\n", i.value.c_str(), i.display.c_str());
            return 0;
        }
        const Interface *chosen = nullptr;
        for (const Interface &i : all)
            if (i.value == interface) chosen = &i;
        if (!chosen) {
            fprintf(stderr, "j2534-extcap: no interface \"%s\" (see --extcap-interfaces)\n", interface.c_str());
            return 2;
        }
        if (dlts) {
            printf("dlt {number=%u}{name=LINKTYPE_CAN_SOCKETCAN}{display=SocketCAN frames}\n", linktype_can_socketcan);
            return 0;
        }
        if (config) {
            printf("arg {number=0}{call=--protocol}{display=Protocol}{type=selector}"
                   "{tooltip=CAN: every frame; ISO15765: the frames of ISO 15765-2 messages}\n"
                   "value {arg=0}{value=CAN}{display=CAN}{default=true}\n"
                   "value {arg=0}{value=ISO15765}{display=ISO 15765}\n"
                   "arg {number=1}{call=--baud}{display=Bit rate}{type=unsigned}{range=1,1000000}{default=500000}"
                   "{tooltip=Bit rate of the CAN bus in bit/s}\n"
                   "arg {number=2}{call=--filter}{display=Filter}{type=string}"
                   "{tooltip=Pass only this CAN ID: 3 hex digits, or 8 for a 29-bit ID, then /MASK if wanted (7E8, 18DAF110/1FFFFF00)}"
                   "{validation=^([0-9A-Fa-f]{1,3}|[0-9A-Fa-f]{8})(/[0-9A-Fa-f]{1,8})?$}\n");
            return 0;
        }
        if (run) {
            if (fifo.empty()) {
                fprintf(stderr, "j2534-extcap: --capture needs --fifo\n");
                return 2;
            }
            return capture(*chosen, fifo, protocol, baud, filter);
        }
        fprintf(stderr, "j2534-extcap: nothing to do (see --help)\n");
        return 2;
    } catch (const std::exception &e) {
        fprintf(stderr, "j2534-extcap: %s\n", e.what());
        return 1;
    }
}
