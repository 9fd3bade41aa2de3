// j2534: a command-line tool for any J2534 04.04 pass-through library, in
// the spirit of can-utils. It loads the library at run time and calls only
// its fourteen exported functions.
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "candump_log.h"
#include "commands.h"
#include "devices.h"
#include "notation.h"
#include "output.h"
#include "passthru.h"
#include "signals.h"
#ifndef _WIN32
#include "serve.h"
#endif
#include "spy_view.h"
#ifndef _WIN32
#include "wine_register.h"
#endif

#ifndef _WIN32
#include <dirent.h>
#endif

using namespace tool;

namespace {

// Joins the names in the order protocols() holds them, for the help and for the message about an
// unknown name.
std::string protocol_list() {
    std::string names;
    for (const auto &p : protocols()) names += (names.empty() ? "" : ", ") + p.first;
    return names;
}

// PROTOCOL by name, in any case; the option then holds its ID.
CLI::Validator protocol_name_check() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            // The table is searched in upper case, so "can" finds CAN.
            const auto found = protocols().find(upper(text));
            if (found == protocols().end()) return "unknown protocol \"" + text + "\" (one of " + protocol_list() + ")";
            // The text is replaced by the number because the option's variable is an unsigned
            // long: for CAN, J2534's ID 5 is what gets converted. This needs transform(), as
            // check() would drop the change.
            text = std::to_string(found->second);
            return "";
        },
        "");
}

// Turns a parser into a check: whatever parse returns is used as true or false. The parsed value
// is thrown away, and main parses the text again when it builds the command's options. Since both
// use the same parsers, main can take those results without testing them. The pointer in form is
// kept, not its text, so it must outlive the validator, as a string literal does.
template <typename Parse>
CLI::Validator syntax_check(const char *form, Parse parse) {
    return CLI::Validator(
        [form, parse](std::string &text) -> std::string {
            return parse(text) ? "" : "\"" + text + "\" is not " + form;
        },
        "");
}

std::string range_text(unsigned long long low, unsigned long long high) {
    return std::to_string(low) + " to " + std::to_string(high);
}

// A whole number from low to high, in decimal or 0x hex; the option then
// holds it in decimal, which is all its conversion has to read.
CLI::Validator number_in(unsigned long long low, unsigned long long high) {
    return CLI::Validator(
        [low, high](std::string &text) -> std::string {
            const auto n = parse_unsigned(text, high);
            // The parser is given the upper limit, and the lower one is compared here.
            if (!n || *n < low) return "\"" + text + "\" is not a number from " + range_text(low, high);
            text = std::to_string(*n);
            return "";
        },
        range_text(low, high));
}

// A decimal number from low to high (fractions allowed).
CLI::Validator decimal_in(double low, double high) {
    const auto shown = [](double v) {
        // to_string writes six decimals. 0.001 comes out as "0.001000" and is cut to "0.001"; 1000
        // comes out as "1000.000000", is cut to "1000." and then loses the point. The point stops
        // the cutting, so the zeros of 1000 itself remain.
        std::string t = std::to_string(v);
        t.erase(t.find_last_not_of('0') + 1);
        if (t.back() == '.') t.pop_back();
        return t;
    };
    const std::string range = shown(low) + " to " + shown(high);
    return CLI::Validator(
        [low, high, range](std::string &text) -> std::string {
            char *end = nullptr;
            // An empty text or one with a sign becomes NAN without strtod being called; end then
            // stays null.
            const double v = text.empty() || text[0] == '-' || text[0] == '+' ? NAN : std::strtod(text.c_str(), &end);
            // Written as a negated range test because each comparison with NAN is false, so NAN is
            // refused as well. A character left at end refuses a text such as "5s".
            if (!(v >= low && v <= high) || !end || *end) return "\"" + text + "\" is not a number from " + range;
            return "";
        },
        range);
}

constexpr unsigned long long max_ms = 3600000;  // an hour
// The largest value of a 32-bit unsigned long, which is what the type holds on Windows.
constexpr unsigned long long max_count = 0xFFFFFFFFull;

// Levenshtein distance, for suggesting the subcommand meant.
size_t distance(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    // Making the first j letters of b out of nothing takes j insertions.
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Saved before the cell is overwritten: it is the diagonal of the next column.
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The first word that is no option nor an option's value: the subcommand.
// An unknown one close to a known one is named with it.
std::string misspelt_subcommand(const CLI::App &app, int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // These two options take their value from the next word, which must not be mistaken for
        // the subcommand. In the form --library=PATH the value is part of the word, and the test
        // for a leading '-' passes over it.
        if (word == "--library" || word == "--device") {
            ++i;
            continue;
        }
        if (word.empty() || word[0] == '-') continue;
        std::string nearest;
        size_t best = 3;  // at most two edits away
        // The filter that accepts everything is needed: without one, get_subcommands returns those
        // found on the command line, not those declared.
        for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; })) {
            // The subcommand is right, so the mistake lies elsewhere and the parser's own message
            // is the one to show.
            if (sub->get_name() == word) return "";
            const size_t d = distance(word, sub->get_name());
            // Strictly less, so of two equally near names the one declared first is suggested.
            if (d < best) best = d, nearest = sub->get_name();
        }
        // The first word decides; what follows it belongs to the subcommand and is not looked at.
        return nearest.empty() ? "" : "unknown subcommand \"" + word + "\"; did you mean \"" + nearest + "\"?";
    }
    return "";
}

std::string pid_text(const std::string &text) {
    const std::string name = upper(text);
    if (name == "VIN") return "vin";
    if (name == "RPM") return "0C";
    if (name == "SPEED") return "0D";
    if (name == "COOLANT") return "05";
    // In hex with or without 0x, as every number the tool takes.
    const std::string digits = name.rfind("0X", 0) == 0 ? text.substr(2) : text;
    const auto bytes = parse_hex(digits.size() == 1 ? "0" + digits : digits);
    return bytes && bytes->size() == 1 ? hex(*bytes) : "";
}

#ifndef _WIN32
// True when a device with the adapter's vendor and product IDs is on the bus.
bool adapter_attached() {
    const auto read = [](const std::string &path) {
        std::ifstream in(path);
        std::string word;
        in >> word;
        return word;
    };
    DIR *dir = opendir("/sys/bus/usb/devices");
    if (!dir) return false;
    bool found = false;
    while (dirent *entry = readdir(dir)) {
        const std::string base = std::string("/sys/bus/usb/devices/") + entry->d_name;
        if (read(base + "/idVendor") == "0403" && read(base + "/idProduct") == "cc4d") found = true;
    }
    closedir(dir);
    return found;
}
#endif

// True under umockdev, as scripts/demo runs the demo when no adapter is attached.
bool emulated() {
    const char *preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "umockdev");
}

const char *const exit_help =
    "Numbers are decimal, or hex after 0x. Exit status: 0 success; 1 a J2534 call\n"
    "failed (its status name and the library's last-error text go to standard\n"
    "error), or the tool failed unexpectedly; 2 bad arguments or no usable library\n"
    "(no device was touched); 3 the vehicle did not answer or answered with a\n"
    "negative response (uds, obd); 4 output could not be written (a full disk, a\n"
    "closed pipe), after the channel was disconnected and the device closed;\n"
    "128 + N after signal N (SIGINT, SIGTERM, SIGHUP), once the command has\n"
    "disconnected, closed and ended its outputs at one message.";

}  // namespace

int main(int argc, char **argv) {
#ifndef _WIN32
    // A closed pipe is a failed write, reported and ended like any other,
    // after the channel is disconnected and the device closed.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    set_invoked_as(argc > 0 ? argv[0] : nullptr);
    CLI::App app{"Talks to a vehicle through any J2534 04.04 pass-through library.", "j2534"};
    app.footer(std::string("The library: --library PATH, or --device NAME among the registered devices\n"
                           "(see list); else the one registered device (with several, --device chooses);\n"
                           "else this project's library beside the tool.\n\n") +
               exit_help);
    app.require_subcommand(1);
    app.fallthrough();
    app.set_version_flag("--version", "j2534 " J2534_VERSION);

    std::string library, device_name;
    bool simulator = false;
    CLI::Option *library_option = app.add_option("--library", library, "Path of the J2534 library to load")->type_name("PATH");
    app.add_option("--device", device_name, "Name of a registered device whose library to load")
        ->type_name("NAME")
        ->excludes(library_option);
    app.add_flag("--simulator", simulator,
                 "Talk to the adapter simulator of this build instead of an adapter (for trying the tool)");

    bool json = false;
    const auto json_flag = [&json](CLI::App *sub) { sub->add_flag("--json", json, "Write JSON for scripts"); };

    CLI::App *list = app.add_subcommand("list", "List the registered J2534 devices with their libraries and protocols");
    json_flag(list);

    CLI::App *info = app.add_subcommand("info", "Show the firmware, library and API versions and the battery voltage");
    json_flag(info);

    unsigned long protocol = 0, baud = 0;
    const unsigned long long max_baud = 1000000;
    const auto protocol_argument = [&](CLI::App *sub) {
        sub->add_option("PROTOCOL", protocol, "One of " + protocol_list())
            ->required()
            ->transform(protocol_name_check())
            ->type_name("NAME");
        sub->add_option("--baud", baud, "Bit rate (default: 500000 for CAN and ISO15765, 10400 for K-line)")
            ->type_name("N")
            ->check(number_in(1, max_baud));
    };

    std::vector<std::string> filters;
    MonitorOptions monitor_options;
    CLI::App *monitor = app.add_subcommand("monitor", "Print the messages on the bus, as candump does");
    protocol_argument(monitor);
    monitor
        ->add_option("--filter", filters,
                     "Pass only this CAN ID (3 hex digits, or 8 for a 29-bit ID), compared under MASK (hex; "
                     "default: all bits of the ID); repeatable. Without it every message passes")
        ->type_name("ID[/MASK]")
        ->allow_extra_args(false)
        ->check(syntax_check("ID or ID/MASK", [](const std::string &t) { return parse_filter(t).has_value(); }));
    monitor->add_option("--count", monitor_options.count, "Stop after N messages")
        ->type_name("N")
        ->check(number_in(1, max_count));
    monitor->add_option("--seconds", monitor_options.seconds, "Stop after S seconds")
        ->type_name("S")
        ->check(decimal_in(0.001, 1e7));
    std::string time_mode;
    monitor
        ->add_option("-t", time_mode,
                     "Time of each line, as candump: a absolute (seconds since 1970), d delta to the line before, "
                     "z from the first line, A date and time of day (default: the adapter's time-stamp)")
        ->type_name("MODE")
        ->check(CLI::IsMember({"a", "d", "z", "A"}));
    CLI::Option *log_option = monitor->add_option("--log", monitor_options.log,
                                                  "Also write the frames to FILE in candump's log format, for "
                                                  "canplayer, log2asc, python-can and j2534 replay")
                                  ->type_name("FILE");
    monitor->add_option("--interface", monitor_options.interface,
                        "The interface name that log lines give (default can0, which log2asc and python-can's "
                        "converters take as channel 1)")
        ->type_name("NAME")
        ->check(syntax_check("a name without blanks", [](const std::string &t) {
            return !t.empty() && t.find_first_of(" \t\r\n()#") == std::string::npos;
        }));
    bool log_to_stdout = false;
    monitor->add_flag("-L", log_to_stdout, "Write the candump log to standard output, in place of the text")
        ->excludes(log_option);
    monitor->add_option("--pcap", monitor_options.pcap,
                        "Also write the frames to FILE as a Wireshark capture (LINKTYPE_CAN_SOCKETCAN); - for "
                        "standard output, in place of the text (wireshark -k -i -)")
        ->type_name("FILE|-");
    monitor->add_flag("--json", json, "Write JSON Lines: one JSON object a line, for each message");
    monitor->footer(
        "Each line: (seconds.microseconds) ID [length] data bytes, from the adapter's time stamp;\n"
        "(echo) marks a copy of a message this channel sent, (tx indication) the end of a\n"
        "transmission, (start of message) the first frame of a message still arriving.\n"
        "Logs and captures hold the frames on the bus with the wall-clock time (the adapter's\n"
        "time-stamps, put on the wall clock so that none is later than its message arrived);\n"
        "on ISO15765 each message as the ISO 15765-2 frames that carried it (a single frame, or a\n"
        "first frame and consecutive frames, without padding or flow control); indications are left\n"
        "out.\n"
        "Messages lost to a full receive queue are said on standard error, counted, and the monitor\n"
        "goes on. Output to a pipe or file is written in blocks, at least every 50 ms; to a terminal\n"
        "at once.\n"
        "Ctrl-C disconnects, closes and prints a summary (messages, rate, errors, losses) on standard\n"
        "error (with --json as one JSON object); SIGTERM and SIGHUP do the same.");

    std::vector<std::string> frames;
    unsigned long replies_ms = 100;
    CLI::App *send = app.add_subcommand("send", "Send messages given in cansend notation");
    protocol_argument(send);
    send->add_option("FRAME", frames,
                     "ID#DATA: ID 3 hex digits, or 8 for a 29-bit ID; DATA hex bytes, '.' between them allowed "
                     "(7DF#02010C, 18DB33F1#02.01.0C). ISO9141 and ISO14230 take the message bytes alone")
        ->required()
        ->type_name("ID#DATA")
        ->check(syntax_check("ID#DATA", [](const std::string &t) {
            return parse_frame(t).has_value() || (t.find('#') == std::string::npos && parse_hex(t) && !parse_hex(t)->empty());
        }));
    send->add_option("--replies", replies_ms,
                     "Then print what arrives for MS milliseconds (default 100: the echoes and the answers; 0: "
                     "print nothing)")
        ->type_name("MS")
        ->check(number_in(0, max_ms));
    unsigned long every_ms = 0, send_count = 0;
    CLI::Option *every_option = send->add_option("--every", every_ms,
                                                 "Send the messages again every MS milliseconds, timed by this "
                                                 "computer (not the adapter), until Ctrl-C or --count")
                                    ->type_name("MS")
                                    ->check(number_in(1, max_ms));
    send->add_option("--count", send_count, "With --every: send N times")
        ->type_name("N")
        ->check(number_in(1, max_count))
        ->needs(every_option);
    send->add_flag("--json", json, "Write what arrives as JSON Lines (see monitor --json)");

    UdsOptions uds_options;
    std::string tx_text, rx_text;
    std::vector<std::string> service_text;
    CLI::App *uds = app.add_subcommand("uds", "Send one UDS request over ISO 15765 and print the response");
    const auto id_check = syntax_check("a CAN ID", [](const std::string &t) { return parse_can_id(t).has_value(); });
    uds->add_option("--tx", tx_text, "CAN ID of the request (the ECU's physical address, such as 7E0)")
        ->required()
        ->type_name("ID")
        ->check(id_check);
    uds->add_option("--rx", rx_text, "CAN ID of the response (such as 7E8)")
        ->required()
        ->type_name("ID")
        ->check(id_check);
    uds->add_option("SERVICE_BYTES", service_text, "The request in hex, service first: 22F190 or 22 F1 90")
        ->required()
        ->type_name("HEX")
        ->check(syntax_check("hex bytes", [](const std::string &t) { return parse_hex(t).has_value(); }));
    uds->add_option("--baud", uds_options.baud, "Bit rate")->capture_default_str()->type_name("N")->check(number_in(1, max_baud));
    uds->add_option("--timeout", uds_options.timeout_ms, "Wait this long for the response, in ms")
        ->capture_default_str()
        ->type_name("MS")
        ->check(number_in(1, max_ms));
    uds->add_option("--pending-timeout", uds_options.pending_ms,
                    "Wait this long after each \"response pending\" (0x78), in ms")
        ->capture_default_str()
        ->type_name("MS")
        ->check(number_in(1, max_ms));
    // A flag, its interval only after '=': "--tester-present 22 F1 90" leaves 22 to the request.
    uds->add_flag("--tester-present{2000}", uds_options.tester_present_ms,
                  "Keep the diagnostic session alive while waiting: TesterPresent (3E 80) every 2000 ms, or every "
                  "MS ms as --tester-present=MS; timed by this computer")
        ->type_name("[=MS]")
        ->check(number_in(100, max_ms));    json_flag(uds);

    std::vector<std::string> pids;
    ObdOptions obd_options;
    CLI::App *obd = app.add_subcommand(
        "obd", "Ask the engine ECUs for OBD-II values (service 01; the VIN by service 09) over ISO 15765");
    obd->add_option("PID", pids,
                    "PID in hex, 0x allowed (0C engine speed, 0D vehicle speed, 05 coolant temperature; others are shown raw), "
                    "rpm, speed, coolant, or vin")
        ->required()
        ->type_name("PID")
        ->check(syntax_check("a PID", [](const std::string &t) { return !pid_text(t).empty(); }));
    obd->add_option("--baud", obd_options.baud, "Bit rate")->capture_default_str()->type_name("N")->check(number_in(1, max_baud));
    obd->add_option("--timeout", obd_options.timeout_ms, "Wait this long for the first answer, in ms")
        ->capture_default_str()
        ->type_name("MS")
        ->check(number_in(1, max_ms));
    obd->add_flag("--json", obd_options.json, "Write JSON Lines: one object for each answer");

    std::string config_action;
    std::vector<std::string> config_items;
    CLI::App *config = app.add_subcommand("config", "Read or change a channel's configuration parameters");
    config->add_option("ACTION", config_action, "get or set")->required()->check(CLI::IsMember({"get", "set"}));
    protocol_argument(config);
    config->add_option("PARAM", config_items,
                       "A parameter by name (DATA_RATE, LOOPBACK, P1_MAX, ISO15765_BS, ...) or number; for set, "
                       "PARAM=VALUE. get without PARAM reads every parameter of the protocol")
        ->type_name("PARAM[=VALUE]")
        ->check(CLI::Validator(
            [](std::string &t) -> std::string {
                if (parse_config_item(t)) return "";
                const std::string name = upper(t.substr(0, t.find('=')));
                if (!parameters().count(name) && !parse_unsigned(name)) {
                    std::string names;
                    for (const auto &p : parameters()) names += (names.empty() ? "" : ", ") + p.first;
                    return "unknown parameter \"" + t.substr(0, t.find('=')) + "\" (one of " + names + ", or a number)";
                }
                return "\"" + t + "\" is not PARAM or PARAM=VALUE (VALUE 0 to 4294967295, decimal or 0x hex)";
            },
            ""));
    json_flag(config);
    config->footer("A setting lasts only as long as the command's own channel: each command connects anew, with\n"
                   "the library's defaults. set reads the values back and prints what the library holds.");

    std::vector<std::string> init_text;
    CLI::App *fastinit = app.add_subcommand("fastinit", "Wake an ISO 14230 ECU with a fast initialisation");
    fastinit->add_option("DATA", init_text, "The start message in hex, such as C133F18166")
        ->required()
        ->type_name("HEX")
        ->check(syntax_check("hex bytes", [](const std::string &t) { return parse_hex(t).has_value(); }));
    fastinit->add_option("--baud", baud, "Bit rate (default 10400)")->type_name("N")->check(number_in(1, max_baud));
    json_flag(fastinit);

    std::string replay_file;
    ReplayOptions replay_options;
    CLI::App *replay = app.add_subcommand("replay", "Send the frames of a candump log on CAN with their original spacing, as canplayer does");
    replay->add_option("FILE", replay_file, "The log (candump -l, j2534 monitor --log, python-can's .log); - for standard input")
        ->required()
        ->type_name("FILE");
    replay->add_option("--loop", replay_options.loops, "Play the log N times")
        ->capture_default_str()
        ->type_name("N")
        ->check(number_in(1, max_count));
    replay->add_option("--speed", replay_options.speed, "Play X times as fast (0.5: half as fast)")
        ->capture_default_str()
        ->type_name("X")
        ->check(decimal_in(0.001, 1000));
    replay->add_option("--baud", replay_options.baud, "Bit rate")->capture_default_str()->type_name("N")->check(number_in(1, max_baud));
    replay->footer("Every frame goes out on one CAN channel, whatever interface the log names; 11- and 29-bit\n"
                   "IDs are kept. The timing is this computer's. Remote, error and CAN FD frames are left out and\n"
                   "counted: J2534 04.04 cannot send them. The log is read as it is played, a line at a time.");

    std::string register_name = J2534_DEVICE_NAME, register_vendor = J2534_DEVICE_VENDOR, register_library;
    std::vector<std::string> register_protocols = {"CAN", "ISO15765", "ISO9141", "ISO14230"};
    CLI::App *reg = app.add_subcommand("register", "Register a library as a J2534 device: writes ~/.passthru/NAME.json (Linux)");
    reg->add_option("LIBRARY", register_library, "The library (default: this project's, beside the tool)")->type_name("PATH");
    reg->add_option("--name", register_name, "Device name (with --remote: \"" J2534_REMOTE_NAME "\")")->capture_default_str();
    RemoteEntry remote;
    reg->add_option("--remote", remote.address,
                    "Register the remote client library (libj2534-remote) reaching j2534d at ADDR: unix:PATH or "
                    "tcp:HOST:PORT")
        ->type_name("ADDR")
        ->check(CLI::Validator(
            [](std::string &text) -> std::string {
                return text.rfind("unix:", 0) == 0 || text.rfind("tcp:", 0) == 0 ? "" : "ADDR is unix:PATH or tcp:HOST:PORT";
            },
            ""));
    reg->add_option("--token-file", remote.token_file, "With --remote: the token file for TCP")->type_name("FILE");
    reg->add_flag("--listen", remote.listen, "With --remote: the client only listens (gets copies, cannot write)");
    reg->add_option("--vendor", register_vendor, "Vendor")->capture_default_str();
    reg->add_option("--protocols", register_protocols, "Supported protocols, separated by commas")
        ->capture_default_str()
        ->type_name("LIST")
        ->allow_extra_args(false)
        ->delimiter(',')
        ->transform(CLI::Validator(
            [](std::string &text) -> std::string {
                text = upper(text);
                return protocols().count(text) ? "" : "unknown protocol \"" + text + "\"";
            },
            ""));

    bool usb = false;
    CLI::App *demo = app.add_subcommand("demo", "Run the demo session: versions, an OBD-II request, a fast initialisation");
    demo->add_flag("--usb", usb, "Talk to the adapter on the USB bus (default: the simulator when none is attached)");

    SpyView spy_view;
    add_spy_view(app, spy_view);
#ifndef _WIN32
    WineRegister wine_register;
    add_wine_register(app, wine_register);
    ServeOptions serve;
    add_serve(app, serve);
#endif

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const std::string suggestion = misspelt_subcommand(app, argc, argv);
        if (!suggestion.empty() && e.get_exit_code() != 0) {
            fprintf(stderr, "j2534: %s\n", suggestion.c_str());
            return exit_usage;
        }
        const int status = app.exit(e) == 0 ? exit_ok : exit_usage;
        // --help and --version are output as any other.
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            fprintf(stderr, "j2534: cannot write standard output: %s\n", std::strerror(errno));
            return exit_output;
        }
        return status;
    }

    // Every failure ends here, with its status; the command's channel and
    // device were closed on the way.
    const auto command = [&]() -> int {
        if (spy_view.command->parsed()) return run_spy_view(spy_view);
#ifndef _WIN32
        if (wine_register.command->parsed()) return run_wine_register(wine_register);
#endif
        if (list->parsed()) return run_list(json);
        if (reg->parsed()) {
            if (remote.address.empty() && (!remote.token_file.empty() || remote.listen))
                throw UsageError("--token-file and --listen go with --remote");
            if (!remote.address.empty() && reg->count("--name") == 0) register_name = J2534_REMOTE_NAME;
            if (!remote.token_file.empty()) remote.token_file = std::filesystem::absolute(remote.token_file).string();
            std::string path = !register_library.empty() ? register_library
                               : remote.address.empty() ? own_library()
                                                        : remote_library();
            // Absolute and without "..", so that it names the file from anywhere; a
            // symbolic link is kept, as the SONAME's link outlives an upgrade.
            std::error_code ec;
            const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
            if (!ec) path = absolute.lexically_normal().string();
            load_library(path);  // refuses a file that is no J2534 library
            printf("%s\n", register_device(register_name, register_vendor, path, register_protocols, remote).c_str());
            return exit_ok;
        }

        // Everything the command needs is checked before the device is touched.
        if (!baud) baud = default_baud(fastinit->parsed() ? ISO14230 : protocol);
        if (monitor->parsed()) {
            if (!filters.empty() && !is_can(protocol)) throw UsageError("--filter is for CAN and ISO15765");
            monitor_options.protocol = protocol;
            monitor_options.baud = baud;
            monitor_options.json = json;
            if (log_to_stdout) monitor_options.log = "-";
            if (monitor_options.log == "-" && monitor_options.pcap == "-")
                throw UsageError("-L and --pcap - both want standard output");
            if (json && (monitor_options.log == "-" || monitor_options.pcap == "-"))
                throw UsageError("--json writes standard output, which -L or --pcap - takes");
            if ((!monitor_options.log.empty() || !monitor_options.pcap.empty()) && !is_can(protocol))
                throw UsageError("logs and captures are of CAN frames: for CAN and ISO15765");
            const std::string t = time_mode;
            monitor_options.time = t == "a" ? TimeShown::absolute : t == "d" ? TimeShown::delta
                                 : t == "z" ? TimeShown::zero : t == "A" ? TimeShown::date : TimeShown::adapter;
            for (const std::string &f : filters) monitor_options.filters.push_back(*parse_filter(f));
        }
        SendOptions send_options;
        if (send->parsed()) {
            send_options = {protocol, baud, {}, replies_ms, every_ms, send_count, json};
            for (const std::string &f : frames) {
                if (!is_can(protocol)) {
                    if (f.find('#') != std::string::npos) throw UsageError(f + ": " + protocol_name(protocol) + " messages have no ID; give the bytes alone");
                    const Bytes bytes = *parse_hex(f);
                    if (bytes.size() > PASSTHRU_MSG_DATA_SIZE)
                        throw UsageError(protocol_name(protocol) + ": a message holds at most " +
                                         std::to_string(PASSTHRU_MSG_DATA_SIZE) + " bytes, not " + std::to_string(bytes.size()));
                    send_options.messages.push_back(make_msg(protocol, bytes));
                    continue;
                }
                const auto frame = parse_frame(f);
                if (!frame) throw UsageError("\"" + f + "\" is not ID#DATA");
                if (protocol == CAN && frame->data.size() > 8) throw UsageError(f + ": a CAN frame holds at most 8 data bytes");
                if (frame->data.size() > 4095) throw UsageError(f + ": an ISO 15765 message holds at most 4095 bytes");
                send_options.messages.push_back(make_can_msg(protocol, frame->id, frame->data));
            }
        }
        if (uds->parsed()) {
            uds_options.tx = *parse_can_id(tx_text);
            uds_options.rx = *parse_can_id(rx_text);
            for (const std::string &s : service_text) {
                const Bytes bytes = *parse_hex(s);
                uds_options.request.insert(uds_options.request.end(), bytes.begin(), bytes.end());
            }
            if (uds_options.request.empty()) throw UsageError("the request needs at least its service byte");
            if (uds_options.request.size() > 4095) throw UsageError("a request holds at most 4095 bytes");
            uds_options.json = json;
        }
        for (const std::string &p : pids) obd_options.pids.push_back(pid_text(p));
        ConfigOptions config_options{config_action == "set", protocol, baud, {}, json};
        if (config->parsed() && config_items.empty() && config_options.set) throw UsageError("set needs PARAM=VALUE");
        if (config->parsed() && config_items.empty()) {
            config_options.every = true;
            for (const unsigned long p : protocol_parameters(protocol)) config_options.items.push_back({p, std::nullopt});
        }
        for (const std::string &item : config_items) {
            config_options.items.push_back(*parse_config_item(item));
            if (config_options.set != config_options.items.back().value.has_value())
                throw UsageError(config_options.set ? "set needs PARAM=VALUE: " + item : "get takes PARAM alone: " + item);
        }
        Bytes init;
        for (const std::string &s : init_text) {
            const Bytes bytes = *parse_hex(s);
            init.insert(init.end(), bytes.begin(), bytes.end());
        }
        if (fastinit->parsed() && (init.empty() || init.size() > PASSTHRU_MSG_DATA_SIZE))
            throw UsageError("the start message needs 1 to 4128 bytes");
        if (replay->parsed()) {
            replay_options.file = replay_file;
            if (replay_file == "-" && replay_options.loops > 1) throw UsageError("--loop needs a file: standard input is read once");
            // Standard input is read as it is played: its IDs are not known before.
            replay_options.flags = replay_file == "-" ? CAN_ID_BOTH : scan_log(replay_file);
        }

        if (demo->parsed() && simulator && usb) throw UsageError("--simulator and --usb exclude each other");
#ifndef _WIN32
        if (demo->parsed() && !simulator && !usb) simulator = !adapter_attached();
#endif
        // --simulator alone means this build's library over the simulator, whatever devices are registered.
        std::string path = simulator && library.empty() && device_name.empty() ? "" : choose_library(library, device_name);
        if (simulator) {
            const std::string sim = load_simulator();
            if (path.empty()) path = sim;
        }
        if (demo->parsed())
            printf(simulator    ? "No adapter attached: using the adapter simulator.\n"
                   : emulated() ? "Using the emulated adapter on the USB bus (umockdev).\n"
                                : "Using the adapter on the USB bus.\n");
        const PassThru api = load_library(path);

        if (info->parsed()) return run_info(api, json);
        if (monitor->parsed()) return run_monitor(api, monitor_options);
        if (send->parsed()) return run_send(api, send_options);
        if (uds->parsed()) return run_uds(api, uds_options);
        if (obd->parsed()) return run_obd(api, obd_options);
        if (config->parsed()) return run_config(api, config_options);
        if (fastinit->parsed()) return run_fastinit(api, init, baud, json);
        if (replay->parsed()) return run_replay(api, replay_options);
#ifndef _WIN32
        if (serve_parsed(serve)) return run_serve(api, serve);
#endif
        return run_demo(api);
    };
    catch_stop_signals();
    try {
        const int status = command();
        fflush(stdout);  // what went past the buffer (register, demo)
        out().flush();
        if (ferror(stdout)) throw OutputError("cannot write standard output");
        return stopped() ? 128 + stop_signal() : status;
    } catch (const UsageError &e) {
        fprintf(stderr, "j2534: %s\n", e.what());
        return exit_usage;
    } catch (const CallError &e) {
        fprintf(stderr, "j2534: %s\n", e.what());
        return exit_failed;
    } catch (const OutputError &e) {
        fprintf(stderr, "j2534: %s\n", e.what());
        return exit_output;
    } catch (const std::exception &e) {
        fprintf(stderr, "j2534: unexpected failure: %s\n", e.what());
        return exit_failed;
    } catch (...) {
        fprintf(stderr, "j2534: unexpected failure\n");
        return exit_failed;
    }
}
