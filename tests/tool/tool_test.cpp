// The j2534 tool as a user runs it: a separate process, here over the
// adapter simulator, which records every command it receives to a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <windows.h>
#include <process.h>
// The CRT spells the call with an underscore; this lets the process ID be read by one name on both
// platforms.
#define getpid _getpid
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// Binary mode plus dropping each carriage return gives the same text on Windows and elsewhere, so
// a pattern with \n matches on both. A file that cannot be opened reads as an empty string. The
// tests rely on that: an adapter record that was never created counts as no commands received.
std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string text;
    // The loop runs over a copy of the whole text, and a carriage return is dropped wherever it
    // stands, not just before a line feed.
    for (char c : s.str())
        if (c != '\r') text += c;
    return text;
}

// Changes this process's own environment, which the children started by std::system and fork
// inherit. A value stays until it is set again, so a caller has to overwrite what an earlier call
// left. With an empty value, Windows removes the variable, while setenv leaves it defined but
// empty.
void set_env(const char *name, const std::string &value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

// A path as the platform's shell takes it (wine shows the Linux root as Z:).
std::string native(const std::string &path) {
#ifdef _WIN32
    // Under wine /tmp/x becomes Z:\tmp\x; a path that does not begin with a slash keeps its start
    // and has just its slashes turned.
    std::string p = path[0] == '/' ? "Z:" + path : path;
    for (char &c : p)
        if (c == '/') c = '\\';
    // The quotes keep a path with spaces in one argument. A caller that needs the bare path, such
    // as the registry test, has to strip them again.
    return "\"" + p + "\"";
#else
    // Within single quotes the shell expands nothing, so spaces and dollar signs stay as they are.
    // The path itself must hold no single quote, which would end the quoting early.
    return "'" + path + "'";
#endif
}

// What one run of the tool left behind: its exit status and the three files that run() and shell()
// read once the process has ended.
struct Result {
    // Stays -1 where there is no exit code to report, for example after death by a signal. No
    // expected status is negative, so such a run fails its check.
    int status = -1;
    std::string out, err;
    std::string adapter;  // the commands the adapter received, one a line
};

class ToolTest : public ::testing::Test {
protected:
    // Sets the defaults that a test starts from. The variables are set anew for each test because
    // the environment outlives the fixture object.
    void SetUp() override {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process ID keeps apart test processes that run at the same time. A parameterized
        // test has slashes in both names, so Table/Commands and OutputStatusAndAdapter/info give
        // Table-Commands-OutputStatusAndAdapter-info- and the ID, which is one folder and not a
        // nested path.
        std::string name = std::string(info->test_suite_name()) + "-" + info->name() + "-" + std::to_string(getpid());
        for (char &c : name)
            if (c == '/') c = '-';
        dir_ = fs::temp_directory_path() / ("j2534-tool-" + name);
        // A process ID can come round again, so a folder left by an earlier run that died before
        // TearDown is emptied first.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        set_env("HOME", dir_.string());  // no registered devices but the test's own
        // Names the file in which the simulator records the commands; run() and shell() delete it
        // before they start the tool and read it afterwards.
        set_env("J2534_SIM_RECORD", (dir_ / "adapter").string());
        set_env("J2534_SIM_TRAFFIC", "");
    }
    void TearDown() override {
        // With an error code remove_all does not throw, so a folder that cannot be deleted does
        // not fail a test that has already passed.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    Result run(const std::string &args, const std::string &traffic = "") {
        set_env("J2534_SIM_TRAFFIC", traffic);
        fs::remove(dir_ / "adapter");
        const std::string command = native(J2534_TOOL_PATH) + " " + args + " >" + native((dir_ / "out").string()) +
                                    " 2>" + native((dir_ / "err").string());
        Result r;
#ifdef _WIN32
        r.status = std::system(("\"" + command + "\"").c_str());  // cmd drops the outer quotes
        // 9009: cmd could not start the tool at all, which wine's cmd now and
        // then reports on a loaded machine; the tool has not run, so run it again.
        if (r.status == 9009) r.status = std::system(("\"" + command + "\"").c_str());
#else
        const int raw = std::system(command.c_str());
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
#endif
        r.out = read_file(dir_ / "out");
        r.err = read_file(dir_ / "err");
        r.adapter = read_file(dir_ / "adapter");
        return r;
    }

#ifndef _WIN32
    // A shell command line, in the test's folder, with the tool as $J2534.
    Result shell(const std::string &line, const std::string &traffic = "") {
        set_env("J2534_SIM_TRAFFIC", traffic);
        set_env("J2534", J2534_TOOL_PATH);
        fs::remove(dir_ / "adapter");
        const std::string command = "cd " + native(dir_.string()) + " && { " + line + "; } >out 2>err";
        const int raw = std::system(command.c_str());
        Result r;
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = read_file(dir_ / "out");
        r.err = read_file(dir_ / "err");
        r.adapter = read_file(dir_ / "adapter");
        return r;
    }
#endif

    // Set by SetUp and removed by TearDown, so a path built from it is valid only within the test.
    fs::path dir_;
};

// Searches anywhere in the text unless the pattern anchors itself. An empty pattern matches any
// text, which is how a table row says that a stream does not matter. In this ECMAScript syntax a
// dot does not match a line feed, so .* stays within one line, and patterns that have to cross
// lines use [\s\S]* instead.
bool contains(const std::string &text, const std::string &pattern) {
    return std::regex_search(text, std::regex(pattern));
}

struct Case {
    const char *name;
    const char *args;
    int status;
    const char *out;      // a pattern that standard output contains
    const char *err;      // the same for standard error
    const char *adapter;  // the same for the adapter's commands; "" for none at all
    const char *traffic;  // frames the bus carries once a channel is connected
    const char *env = "";  // NAME=VALUE settings, blank-separated, for this run only
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in its
// reports; without it the struct would appear as raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// A K-line message one byte longer than a PASSTHRU_MSG holds: 4 x 1024 +
// 32 + 1 bytes.
#define HEX_32_BYTES "0000000000000000000000000000000000000000000000000000000000000000"
// Neighbouring string literals are joined at compile time, here eight pieces of 64 digits into
// 512. These have to be macros, since a const char * could not be joined to the arguments in a
// table row.
#define HEX_256_BYTES HEX_32_BYTES HEX_32_BYTES HEX_32_BYTES HEX_32_BYTES HEX_32_BYTES HEX_32_BYTES HEX_32_BYTES HEX_32_BYTES
#define HEX_1024_BYTES HEX_256_BYTES HEX_256_BYTES HEX_256_BYTES HEX_256_BYTES
// Two digits a byte make 8258 characters, which by themselves exceed the limit of a Windows
// command line; the row that uses them is therefore left out there.
#define KLINE_4129_BYTES HEX_1024_BYTES HEX_1024_BYTES HEX_1024_BYTES HEX_1024_BYTES HEX_32_BYTES "00"

// Frames on the bus: a CAN answer from 0x7E8, and on ISO 15765 the start of
// a message, a transmit indication, an echo and a 29-bit message.
const char *const bus = "5:00:000007E80341 6:80:000007E8 6:10:000007E0 6:20:000007E03E00 5:00:18DAF110AABB";

const Case cases[] = {
    {"info", "--simulator info", 0,
     "firmware +2\\.4\\.1\nlibrary version +3\\.0\\.0\nAPI version +04\\.04\nbattery +12\\.60 V", "^$",
     "^ati\nata\natr 16\natz\n$", ""},
    {"info_json", "--simulator info --json", 0,
     "\"api_version\":\"04.04\",\"battery_mv\":12600,\"firmware_version\":\"2.4.1\"", "^$", "atr 16", ""},
    {"monitor_can", "--simulator monitor CAN --count 5", 0,
     "^\\(\\d{3}\\.\\d{6}\\)  7E8      \\[2\\]  03 41\n.*7E8      \\[0\\]  \\(start of message\\)\n"
     ".*7E0      \\[0\\]  \\(tx indication\\)\n.*7E0      \\[2\\]  3E 00  \\(echo\\)\n.*18DAF110 \\[2\\]  AA BB\n$",
     "^5 messages in [0-9.]+ s \\([0-9.]+/s\\), 0 errors\n$",
     "^ati\nata\nato5 2048 500000 0\natf5 1 0 4 #0000000000000000\natc5\natz\n$", bus},
    {"monitor_json", "--simulator monitor ISO15765 --baud 250000 --count 5 --json", 0,
     "\\{\"data\":\"\",\"extended\":false,\"id\":\"7E8\",\"kind\":\"start\",\"length\":0,\"protocol\":\"ISO15765\","
     "\"rx_status\":2,\"timestamp_us\":\\d+\\}\n.*\"kind\":\"indication\".*\n.*\"data\":\"3E00\".*\"kind\":\"echo\"",
     "\"messages\":5", "ato6 2048 250000 0", bus},
    {"monitor_filters", "--simulator monitor CAN --filter 7E8 --filter 18DAF100/1FFFFF00 --seconds 0.2", 0, "",
     "^0 messages in", "atf5 1 0 4 #000007FF000007E8\natf5 1 256 4 #1FFFFF0018DAF100\natc5\natz\n$", ""},
    {"send", "--simulator send CAN 7DF#02010C 18DB33F1#02.01.0D --replies 0", 0, "^$", "^$",
     "ato5 2048 500000 0\natt5 7 0 #000007DF02010C\natt5 7 256 #18DB33F102010D\natc5\natz\n$", ""},
    {"send_replies", "--simulator send CAN 7DF#02010C0000000000 --replies 300", 0,
     // The echo and the reply in either order: the adapter may queue its reply before the library
     // appends the echo.
     "^(?=[\\s\\S]*7DF      \\[8\\]  02 01 0C 00 00 00 00 00  \\(echo\\)\n)(?=[\\s\\S]*7E8      \\[8\\]  04 41 0C 1A F8 00 00 00\n)", "^$",
     "atf5 1 0 4 #0000000000000000\natt5 12 0 #000007DF02010C0000000000\n", ""},
    {"send_kline", "--simulator send ISO14230 C133F13E --replies 0", 0, "^$", "^$", "ato4 0 10400 0\natt4 4 0 #C133F13E\n", ""},
    // By default send shows what the bus answered for 100 ms.
    {"send_shows_answers", "--simulator send CAN 7DF#02010C0000000000", 0,
     "^(?=[\\s\\S]*7DF      \\[8\\]  02 01 0C 00 00 00 00 00  \\(echo\\)\n)(?=[\\s\\S]*7E8      \\[8\\]  04 41 0C 1A F8 00 00 00\n)", "^$",
     "atf5 1 0 4 #0000000000000000\natt5 12 0 #000007DF02010C0000000000\n", ""},
    {"uds", "--simulator uds --tx 7E0 --rx 7E8 22F190", 0,
     "^7E8  62 F1 90 4A 32 35 33 34 53 49 4D 56 49 4E 30 30 30 30 30 31\n$", "^$",
     "ato6 0 500000 0\natf6 3 64 4 #FFFFFFFF000007E8000007E0\natt6 7 64 #000007E022F190\natc6\natz\n$", ""},
    {"uds_negative", "--simulator uds --tx 7E0 --rx 7E8 22 F1 91", 3,
     "^7E8  7F 22 31  negative response: requestOutOfRange \\(0x31\\)\n$", "^$", "att6 7 64 #000007E022F191", ""},
    {"uds_pending", "--simulator uds --tx 7E0 --rx 7E8 31010203", 0,
     "^7E8  7F 31 78  response pending\n7E8  71 01 02 03\n$", "^$", "att6 8 64 #000007E031010203", ""},
    {"uds_json", "--simulator uds --tx 7E0 --rx 7E8 22F191 --json", 3,
     "^\\{\"nrc\":49,\"nrc_name\":\"requestOutOfRange\",\"pending\":0,\"positive\":false,\"request\":\"22F191\","
     "\"response\":\"7F2231\",\"rx\":\"7E8\",\"tx\":\"7E0\"\\}\n$",
     "^$", "att6", ""},
    {"uds_silence", "--simulator uds --tx 7E1 --rx 7E9 3E00 --timeout 200", 3, "^$",
     "^no response from 7E9 within 200 ms\n$", "atc6\natz\n$", ""},
    {"obd", "--simulator obd rpm 0D 05 vin", 0,
     "^7E8  engine speed +1726 rpm\n7E8  vehicle speed +50 km/h\n7E8  coolant temperature +50 deg C\n"
     "7E8  VIN +J2534SIMVIN000001\n$",
     "^$",
     "atf6 3 64 4 #FFFFFFFF000007E8000007E0\n(atf6 3 64 4 #FFFFFFFF000007E.000007E.\n){7}"
     "att6 6 64 #000007DF010C\natt6 6 64 #000007DF010D\natt6 6 64 #000007DF0105\natt6 6 64 #000007DF0902\n",
     ""},
    // LOOPBACK is the library's own setting (on for a new channel): it asks the adapter nothing.
    {"config_get", "--simulator config get CAN DATA_RATE LOOPBACK", 0, "^DATA_RATE=500000\nLOOPBACK=1\n$", "^$",
     "ato5 0 500000 0\natg5 1\natc5\n", ""},
    {"config_set", "--simulator config set ISO15765 loopback=0 0x1E=8", 0, "^LOOPBACK=0\nISO15765_BS=8\n$",
     "lasts only as long as this command's channel", "ats6 3 0\nats6 30 8\natg6 30\n", ""},
    {"fastinit", "--simulator fastinit C133F18166", 0, "^response  83 F1 10 C1 EF 8F C3  positive response\n$", "^$",
     "ato4 0 10400 0\naty4 5 0 #C133F18166\natc4\natz\n$", ""},
#ifndef _WIN32  // the Windows registry is shared by everything that runs under wine at once
    {"list_empty", "list", 0, "^$", "^no J2534 devices are registered\n$", "", ""},
    {"list_json_empty", "list --json", 0, "^\\[\\]\n$", "^$", "", ""},
#endif

    // Failures of the library: its status name and its last-error text, and
    // the device closed again.
    {"library_refuses", "--simulator fastinit 00000000000000000000000000000000000000000000000000000000000000000000000000000000"
                        "0000000000000000000000000000000000000000000000000000000000000000000000000000000000",
     1, "^$", "^j2534: ERR_INVALID_MSG from PassThruIoctl\\(FAST_INIT\\): Invalid message size: 81\n$",
     "ato4 0 10400 0\natc4\natz\n$", ""},
    {"protocol_refused", "--simulator monitor J1850VPW", 1, "^$", "^j2534: ERR_INVALID_PROTOCOL_ID from PassThruConnect\n$",
     "^ati\nata\natz\n$", ""},

    // Bad arguments: a message, status 2, and the adapter untouched.
    {"unknown_protocol", "--simulator monitor FOO", 2, "^$", "unknown protocol \"FOO\"", "", ""},
    {"frame_without_data", "--simulator send CAN 7DF", 2, "^$", "\"7DF\" is not ID#DATA", "", ""},
    {"frame_bad_hex", "--simulator send CAN 7DF#0G", 2, "^$", "\"7DF#0G\" is not ID#DATA", "", ""},
    {"frame_odd_digits", "--simulator send CAN 7DF#123", 2, "^$", "is not ID#DATA", "", ""},
    {"frame_id_too_big", "--simulator send CAN 800#00", 2, "^$", "\"800#00\" is not ID#DATA", "", ""},
    {"frame_id_five_digits", "--simulator send CAN 12345#00", 2, "^$", "is not ID#DATA", "", ""},
    {"frame_too_long", "--simulator send CAN 7DF#001122334455667788", 2, "^$", "at most 8 data bytes", "", ""},
    {"kline_frame_with_id", "--simulator send ISO9141 7DF#00", 2, "^$", "have no ID", "", ""},
    {"missing_value", "--simulator monitor CAN --count", 2, "^$", "--count", "", ""},
    {"missing_option", "--simulator uds --tx 7E0 22F190", 2, "^$", "--rx is required", "", ""},
    {"missing_request", "--simulator uds --tx 7E0 --rx 7E8", 2, "^$", "SERVICE_BYTES is required", "", ""},
    {"bad_filter", "--simulator monitor CAN --filter 7E8/XYZ", 2, "^$", "is not ID or ID/MASK", "", ""},
    {"filter_on_kline", "--simulator monitor ISO9141 --filter 7E8", 2, "^$", "--filter is for CAN and ISO15765", "", ""},
    {"get_with_value", "--simulator config get CAN DATA_RATE=5", 2, "^$", "get takes PARAM alone", "", ""},
    {"set_without_value", "--simulator config set CAN LOOPBACK", 2, "^$", "set needs PARAM=VALUE", "", ""},
    {"unknown_parameter", "--simulator config get CAN NO_SUCH", 2, "^$",
     "unknown parameter \"NO_SUCH\" \\(one of BIT_SAMPLE_POINT, .*DATA_RATE, .*, or a number\\)", "", ""},
    {"bad_pid", "--simulator obd 123", 2, "^$", "\"123\" is not a PID", "", ""},
    {"unknown_device", "--device nope info", 2, "^$", "no registered device named \"nope\"", "", ""},
    {"library_missing", "--library no-such-library info", 2, "^$", "cannot load no-such-library", "", ""},
    {"no_subcommand", "--simulator", 2, "^$", "subcommand is required", "", ""},
#ifndef _WIN32  // beyond the 8191 characters of a Windows command line
    {"kline_too_long", "--simulator send ISO14230 " KLINE_4129_BYTES, 2, "^$",
     "^j2534: ISO14230: a message holds at most 4128 bytes, not 4129\n$", "", ""},
#endif
    {"misspelt_subcommand", "--simulator moniter CAN", 2, "^$", "^j2534: unknown subcommand \"moniter\"; did you mean \"monitor\"\\?\n$", "", ""},
    {"replay_missing_file", "--simulator replay no-such.log", 2, "^$", "cannot read no-such.log", "", ""},

    // Numbers: decimal or 0x hex, in their range, or refused naming the
    // option and the range.
    {"baud_negative", "--simulator monitor CAN --baud -5", 2, "^$", "--baud: \"-5\" is not a number from 1 to 1000000", "", ""},
    {"baud_beyond_64_bits", "--simulator send CAN 7DF#00 --baud 99999999999999999999999", 2, "^$",
     "--baud: \"99999999999999999999999\" is not a number from 1 to 1000000", "", ""},
    {"timeout_negative", "--simulator uds --tx 7E0 --rx 7E8 3E00 --timeout -1", 2, "^$", "--timeout: \"-1\" is not a number from 1 to 3600000", "", ""},
    {"timeout_beyond_the_clock", "--simulator obd rpm --timeout 9300000000000", 2, "^$", "--timeout: .* from 1 to 3600000", "", ""},
    {"replies_negative", "--simulator send CAN 7DF#00 --replies -1", 2, "^$", "--replies: \"-1\" is not a number from 0", "", ""},
    {"count_negative", "--simulator monitor CAN --count -1", 2, "^$", "--count: \"-1\" is not a number from 1", "", ""},
    {"seconds_text", "--simulator monitor CAN --seconds abc", 2, "^$", "--seconds: \"abc\" is not a number from 0.001", "", ""},
    {"every_without_send_count", "--simulator send CAN 7DF#00 --count 3", 2, "^$", "--count requires --every", "", ""},
    {"config_value_too_big", "--simulator config set CAN P1_MAX=4294967296", 2, "^$", "is not PARAM or PARAM=VALUE", "", ""},
    {"config_leading_zero_is_decimal", "--simulator config set CAN P1_MAX=010 0x1E=0x10", 0, "^P1_MAX=10\nISO15765_BS=16\n$", "",
     "ats5 7 10\nats5 30 16\n", ""},
    {"hex_baud", "--simulator config get CAN DATA_RATE --baud 0x3D090", 0, "^DATA_RATE=", "^$", "ato5 0 250000 0", ""},

    // candump's -t, logs and captures, JSON of the other commands.
    {"time_zero_based", "--simulator monitor CAN --count 2 -t z", 0, "^\\(000\\.000000\\)  7E8 .*\n\\(\\d{3}\\.\\d{6}\\)  7E8", "^2 messages", "atz", bus},
    {"time_delta", "--simulator monitor CAN --count 2 -t d", 0, "^\\(000\\.000000\\)  7E8 .*\n\\(000\\.\\d{6}\\)  7E8", "", "atz", bus},
    {"time_absolute", "--simulator monitor CAN --count 1 -t a", 0, "^\\(1\\d{9}\\.\\d{6}\\)  7E8      \\[2\\]  03 41\n$", "^1 message in", "atz", bus},
    {"time_with_date", "--simulator monitor CAN --count 1 -t A", 0, "^\\(20\\d\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6}\\)  7E8", "", "atz", bus},
    {"log_to_stdout", "--simulator monitor CAN --count 5 -L", 0,
     "^\\(1\\d{9}\\.\\d{6}\\) can0 7E8#0341\n\\(\\d+\\.\\d{6}\\) can0 7E0#3E00\n\\(\\d+\\.\\d{6}\\) can0 18DAF110#AABB\n$",
     "^5 messages", "atc5\natz\n$", bus},
    {"log_interface", "--simulator monitor CAN --count 1 -L --interface vcan1", 0, "^\\(\\d+\\.\\d{6}\\) vcan1 7E8#0341\n$", "^1 message", "atz", bus},
    {"log_interface_not_a_name", "--simulator monitor CAN -L --interface can#1", 2, "^$", "not a name without blanks", "", ""},
    {"log_and_pcap_on_stdout", "--simulator monitor CAN -L --pcap -", 2, "^$", "both want standard output", "", ""},
    {"log_of_kline", "--simulator monitor ISO9141 --log x.log", 2, "^$", "for CAN and ISO15765", "", ""},
    {"obd_json", "--simulator obd rpm vin --json", 0,
     "^\\{\"data\":\"1AF8\",\"ecu\":\"7E8\",\"name\":\"engine speed\",\"pid\":\"0C\",\"service\":1,\"unit\":\"rpm\",\"value\":1726\\}\n"
     "\\{.*\"pid\":\"vin\",\"service\":9,\"vin\":\"J2534SIMVIN000001\"\\}\n$", "^$", "att6 6 64 #000007DF0902", ""},
    {"config_json", "--simulator config get CAN DATA_RATE LOOPBACK --json", 0, "^\\{\"DATA_RATE\":500000,\"LOOPBACK\":1\\}\n$", "^$", "atg5 1", ""},
    {"fastinit_json", "--simulator fastinit C133F18166 --json", 0,
     "^\\{\"positive\":true,\"request\":\"C133F18166\",\"response\":\"83F110C1EF8FC3\"\\}\n$", "^$", "aty4", ""},
    {"send_json", "--simulator send CAN 7DF#02010C0000000000 --replies 300 --json", 0,
     "(^|\n)\\{\"data\":\"04410C1AF8000000\",\"extended\":false,\"id\":\"7E8\",\"kind\":\"received\"", "^$", "att5", ""},

    // Periodic sends, timed by the host.
    {"send_every", "--simulator send CAN 7DF#01 18DB33F1#02 --every 20 --count 3 --replies 0", 0, "^$", "^$",
     "ato5 2048 500000 0\n(att5 5 0 #000007DF01\natt5 5 256 #18DB33F102\n){3}atc5\natz\n$", ""},
    {"uds_tester_present", "--simulator uds --tx 7E1 --rx 7E9 3E00 --timeout 700 --tester-present=200", 3, "^$",
     "no response from 7E9 within 700 ms", "att6 6 64 #000007E13E00\n(att6 6 64 #000007E13E80\n){1,4}atc6", ""},

    // A full receive queue: what was delivered is printed, the loss said and counted, and the monitor goes on.
    {"monitor_overflow", "--simulator monitor CAN --seconds 0.5", 0, "^\\(\\d{3}\\.\\d{6}\\)  7E8      \\[8\\]  00 00 00 00 00 00 00 00\n",
     "^j2534: messages lost: Receive queue overflowed: \\d+ messages lost\n[\\s\\S]*\\d+ messages in [0-9.]+ s \\([0-9.]+/s\\), 0 errors, \\d+ lost in \\d+ overflows?\n$",
     "atc5\natz\n$", "", "J2534_RX_QUEUE_LIMIT=10 J2534_SIM_FLOOD=2000"},
    {"monitor_overflow_json", "--simulator monitor CAN --seconds 0.5 --json", 0, "^\\{\"data\":\"0000000000000000\"",
     "\n\\{\"errors\":0,\"lost\":[1-9]\\d*,\"messages\":\\d+,\"overflows\":[1-9]\\d*,\"rate\":[0-9.e+-]+,\"seconds\":[0-9.e+-]+\\}\n$",
     "atc5\natz\n$", "", "J2534_RX_QUEUE_LIMIT=10 J2534_SIM_FLOOD=2000"},
    // The interval only after '=': the words after --tester-present are the request.
    {"uds_tester_present_then_request", "--simulator uds --tx 7E0 --rx 7E8 --tester-present 22 F1 90", 0,
     "^7E8  62 F1 90 4A 32", "^$", "att6 7 64 #000007E022F190\n", ""},
    {"uds_tester_present_too_often", "--simulator uds --tx 7E0 --rx 7E8 --tester-present=50 22F190", 2, "^$",
     "--tester-present: \"50\" is not a number from 100", "", ""},
    {"obd_hex_pid", "--simulator obd 0x0D", 0, "^7E8  vehicle speed +50 km/h\n$", "^$", "att6 6 64 #000007DF010D", ""},
    {"config_get_all", "--simulator config get CAN", 0, "^DATA_RATE=500000\nLOOPBACK=1\nBIT_SAMPLE_POINT=\\d+\nSYNC_JUMP_WIDTH=\\d+\n$", "",
     "ato5 0 500000 0\natg5 1\natg5 23\n", ""},
    {"config_set_nothing", "--simulator config set CAN", 2, "^$", "set needs PARAM=VALUE", "", ""},
#ifdef _WIN32
    // What LoadLibrary's errors mean, in words.
    {"library_not_found", "--library no-such-library.dll info", 2, "^$", "cannot load no-such-library.dll: not found", "", ""},
#endif
};

// Joins the fixture with the table, so each row is a test with a fresh folder and can be run by
// itself.
class Commands : public ToolTest, public ::testing::WithParamInterface<Case> {};

TEST_P(Commands, OutputStatusAndAdapter) {
    const Case &c = GetParam();
    std::vector<std::string> names;
    std::istringstream settings(c.env);
    for (std::string item; settings >> item;) {
        const size_t equals = item.find('=');
        names.push_back(item.substr(0, equals));
        set_env(names.back().c_str(), item.substr(equals + 1));
    }
    const Result r = run(c.args, c.traffic);
    for (const std::string &name : names) set_env(name.c_str(), "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(contains(r.out, c.out)) << "standard output:\n" << r.out;
    EXPECT_TRUE(contains(r.err, c.err)) << "standard error:\n" << r.err;
    if (*c.adapter)
        EXPECT_TRUE(contains(r.adapter, c.adapter)) << "the adapter received:\n" << r.adapter;
    else
        EXPECT_EQ(r.adapter, "") << "a bad argument must not reach the adapter";
}

// Builds the test names from the rows, such as Table/Commands.OutputStatusAndAdapter/uds_silence,
// so a filter can pick a row by name and inserting a row does not rename the others.
INSTANTIATE_TEST_SUITE_P(Table, Commands, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// Without the simulator the tool reaches for a real adapter; with none
// attached the library's own failure is what the user sees.
TEST_F(ToolTest, NoAdapterGivesTheLibrarysStatusAndText) {
    // There is no --simulator here, so the outcome depends on the machine: the test needs one with
    // no adapter attached.
    const Result r = run("--library " + native(J2534_LIBRARY_FILE) + " info");
    EXPECT_EQ(r.status, 1);
    // The .+ after the colon demands some text from the library besides the name of the status.
    EXPECT_TRUE(contains(r.err, "^j2534: ERR_[A-Z_]+ from PassThruOpen: .+\n$")) << r.err;
}

// The demo's failure, as every failure, goes to standard error.
TEST_F(ToolTest, DemoWithoutAdapterFailsOnStandardError) {
    const Result r = run("--library " + native(J2534_LIBRARY_FILE) + " demo --usb");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "^PassThruOpen +-> ERR_[A-Z_]+: .+\n$")) << r.err;
    EXPECT_FALSE(contains(r.out, "PassThruOpen +->")) << r.out;
}

// Looks for fixed pieces of the help, not the whole text, so wording elsewhere can change freely.
TEST_F(ToolTest, HelpDescribesEverySubcommand) {
    const Result r = run("--help");
    EXPECT_EQ(r.status, 0);
    // A subcommand counts as described if it starts a line indented by two spaces and a capital
    // letter follows after the gap; a mention in running text does not match.
    for (const char *sub : {"list", "info", "monitor", "send", "uds", "obd", "config", "fastinit", "register", "demo"})
        EXPECT_TRUE(contains(r.out, std::string("\n  ") + sub + " +[A-Z]")) << sub;
    // A subcommand's own help has to work without a device or a protocol and still end with status
    // 0.
    const Result monitor = run("monitor --help");
    EXPECT_EQ(monitor.status, 0);
    EXPECT_TRUE(contains(monitor.out, "--filter ID\\[/MASK\\]")) << monitor.out;
    EXPECT_TRUE(contains(monitor.out, "Ctrl-C disconnects")) << monitor.out;
    EXPECT_TRUE(contains(monitor.out, "--json +Write JSON Lines")) << monitor.out;
    EXPECT_TRUE(contains(monitor.out, "on ISO15765 each message as the ISO 15765-2")) << monitor.out;
    const Result version = run("--version");
    EXPECT_EQ(version.status, 0);
    // Both anchors are there so that nothing but the name and a three-part version number is
    // printed.
    EXPECT_TRUE(contains(version.out, "^j2534 \\d+\\.\\d+\\.\\d+\n$")) << version.out;
}

#ifdef _WIN32
// Devices registered as Windows applications find them: a key under
// PassThruSupport.04.04 in this process's view of the registry.
TEST_F(ToolTest, RegisteredDeviceIsFoundInTheRegistry) {
    // The registry is shared by all processes, so the process ID keeps this entry apart from that
    // of another run.
    const std::string name = "j2534 tool test " + std::to_string(getpid());
    const std::string key = "SOFTWARE\\PassThruSupport.04.04\\" + name;
    // native() is called for its translation of the path under wine; the registry value must be
    // the plain path, hence the next line.
    std::string library = native(J2534_SIM_LIBRARY);
    library = library.substr(1, library.size() - 2);  // without the quotes
    HKEY device;
    // Writing below HKEY_LOCAL_MACHINE normally takes administrator rights. If it is refused the
    // test ends here, before there is a key to clean up.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &device, nullptr),
              ERROR_SUCCESS);
    // The size of a REG_SZ value includes its terminating zero, hence the + 1.
    const auto text = [&](const char *value, const std::string &content) {
        RegSetValueExA(device, value, 0, REG_SZ, reinterpret_cast<const BYTE *>(content.c_str()),
                       static_cast<DWORD>(content.size() + 1));
    };
    // A REG_DWORD is four bytes, so the flag is a DWORD variable whose address and size can be
    // passed on.
    const DWORD one = 1;
    text("Name", name);
    text("Vendor", "Bench");
    text("FunctionLibrary", library);
    RegSetValueExA(device, "CAN", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&one), sizeof one);
    RegSetValueExA(device, "ISO15765", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&one), sizeof one);
    RegCloseKey(device);

    // Both runs come before the key is deleted and all checks after it. An ASSERT returns from the
    // test at once, and one placed earlier would leave the key behind in the registry.
    Result listed = run("list --json");
    const Result used = run("--device \"" + name + "\" info");
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, key.c_str());

    ASSERT_EQ(listed.status, 0) << listed.err;
    // Other devices may be registered on the machine, so the list is searched by name and its
    // length is not checked.
    bool found = false;
    for (const auto &d : nlohmann::json::parse(listed.out))
        if (d["name"] == name) {
            found = true;
            EXPECT_EQ(d["library"], library);
            EXPECT_EQ(d["vendor"], "Bench");
            // Compares as a JSON array, so the order counts as well as the names.
            EXPECT_EQ(d["protocols"], nlohmann::json({"CAN", "ISO15765"}));
        }
    EXPECT_TRUE(found) << listed.out;
    EXPECT_EQ(used.status, 0) << used.err;
    // The registered library is the simulator's, which reports firmware 2.4.1; seeing that shows
    // that --device loaded the library named in the registry.
    EXPECT_TRUE(contains(used.out, "firmware +2\\.4\\.1")) << used.out;
}

// LoadLibrary's error 193, told by the file's PE header: a file that is no
// DLL at all, and a DLL of the other bitness, named in words that point to
// the other architecture's tool.
TEST_F(ToolTest, DllOfTheWrongKindIsExplained) {
    std::ofstream(dir_ / "text.dll") << "not a DLL for this process\n";
    const bool wide = sizeof(void *) == 8;
    {
        // A DOS stub pointing at a PE signature for the other machine, and nothing else.
        std::string header(0x40, '\0');
        header[0] = 'M', header[1] = 'Z', header[0x3C] = 0x40;
        header += std::string("PE\0\0", 4);
        header += wide ? std::string("\x4C\x01", 2) : std::string("\x64\x86", 2);
        header += std::string(256, '\0');
        std::ofstream(dir_ / "other.dll", std::ios::binary) << header;
    }
    Result r = run("--library " + native((dir_ / "text.dll").string()) + " info");
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "text\\.dll: not a DLL: the file has no Windows executable header\n$")) << r.err;
    r = run("--library " + native((dir_ / "other.dll").string()) + " info");
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, wide ? "a 32-bit DLL, which cannot load into this 64-bit tool; use the 32-bit j2534\\.exe"
                                     : "a 64-bit DLL, which cannot load into this 32-bit tool; use the 64-bit j2534\\.exe"))
        << r.err;
    EXPECT_FALSE(contains(r.err, "Windows error")) << r.err;
}

// The simulator DLL by its full path from a tool in another folder: the
// DLLs it needs, beside it, are found.
TEST_F(ToolTest, DllByFullPathFindsItsNeighbours) {
    const fs::path tool = dir_ / "j2534.exe";
    fs::copy_file(J2534_TOOL_PATH, tool);
    // From the tool's folder: the current folder, also searched for DLLs, is not the simulator's.
    const std::string command = "cd /d " + native(dir_.string()) + " && " + native(tool.string()) + " --library " +
                                native(J2534_SIM_LIBRARY) + " info >" + native((dir_ / "out").string()) + " 2>" +
                                native((dir_ / "err").string());
    const int status = std::system(("\"" + command + "\"").c_str());
    EXPECT_EQ(status, 0) << read_file(dir_ / "err");
    EXPECT_TRUE(contains(read_file(dir_ / "out"), "firmware +2\\.4\\.1")) << read_file(dir_ / "out");
}
#else
TEST_F(ToolTest, RegisteredDeviceIsListedAndChosen) {
    // A copy of the library, so that the choice shows in the path.
    const fs::path copy = dir_ / "copy.so";
    fs::copy_file(J2534_LIBRARY_FILE, copy);
    Result r = run("register --name bench-adapter --vendor Bench --protocols CAN,iso15765 " + copy.string());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.adapter, "");

    const nlohmann::json file = nlohmann::json::parse(read_file(dir_ / ".passthru" / "bench-adapter.json"));
    EXPECT_EQ(file["NAME"], "bench-adapter");
    EXPECT_EQ(file["VENDOR"], "Bench");
    EXPECT_EQ(file["FUNCTION_LIB"], copy.string());
    EXPECT_EQ(file["CAN"], true);
    EXPECT_EQ(file["ISO15765"], true);
    EXPECT_EQ(file["ISO9141"], false);

    r = run("list --json");
    ASSERT_EQ(r.status, 0);
    const nlohmann::json list = nlohmann::json::parse(r.out);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["name"], "bench-adapter");
    EXPECT_EQ(list[0]["library"], copy.string());
    EXPECT_EQ(list[0]["protocols"], nlohmann::json({"CAN", "ISO15765"}));

    // --device names it; --simulator alone means this build's library over
    // the simulator, whatever is registered.
    r = run("--simulator --device bench-adapter info");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "^library +" + copy.string() + "\n")) << r.out;
    r = run("--simulator info");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string own = (fs::path(J2534_LIBRARY_FILE).parent_path() / "libj2534.so.3").string();
    EXPECT_TRUE(contains(r.out, "^library +" + own + "\n")) << r.out;
}

// register writes a path that names the library from anywhere: absolute, without "..".
TEST_F(ToolTest, RegisterWritesAnAbsoluteNormalPath) {
    fs::create_directories(dir_ / "lib");
    fs::copy_file(J2534_LIBRARY_FILE, dir_ / "lib" / "copy.so");
    ASSERT_EQ(shell("mkdir -p sub && cd sub && $J2534 register --name rel ../lib/./copy.so").status, 0);
    const nlohmann::json file = nlohmann::json::parse(read_file(dir_ / ".passthru" / "rel.json"));
    EXPECT_EQ(file["FUNCTION_LIB"], (dir_ / "lib" / "copy.so").string());
}

// Both calls must fail with status 2 and leave nothing on disk.
TEST_F(ToolTest, RegisterRefusesWhatIsNoLibrary) {
    const fs::path text = dir_ / "notes.txt";
    std::ofstream(text) << "not a library\n";
    // The file exists, so it is the attempt to load it that has to fail.
    Result r = run("register --name notes " + text.string());
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "cannot load")) << r.err;
    r = run("register --name ../escape");
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(fs::exists(dir_ / ".passthru" / "notes.json"));
    // Taken literally, the name ../escape would lead from .passthru up one level to this very
    // path.
    EXPECT_FALSE(fs::exists(dir_ / "escape.json"));
}

// The 8 data bytes of the last frame in a capture, in hex.
std::string last_captured(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    const std::string pcap((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string last;
    for (size_t at = 24; at + 16 <= pcap.size();) {
        uint32_t size;
        std::memcpy(&size, pcap.data() + at + 8, 4);
        if (at + 16 + size > pcap.size() || size < 8) break;
        last.clear();
        char byte[3];
        for (unsigned i = 0; i < static_cast<unsigned char>(pcap[at + 16 + 4]) && i < 8; ++i) {
            snprintf(byte, sizeof byte, "%02X", static_cast<unsigned char>(pcap[at + 16 + 8 + i]));
            last += byte;
        }
        at += 16 + size;
    }
    return last;
}

std::string last_match(const std::string &text, const char *pattern) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) return "no match";
    std::string found = m[1].str();
    found.erase(std::remove(found.begin(), found.end(), ' '), found.end());
    return found;
}

// SIGINT, SIGTERM and SIGHUP alike: the command ends its loop, disconnects,
// closes, ends the text, the log and the capture at the same message,
// prints its summary and exits with 128 + the signal.
TEST_F(ToolTest, SignalsEndEveryCommandCleanly) {
    std::ofstream(dir_ / "slow.log") << "(100.000000) can0 7DF#01\n(200.000000) can0 7DF#02\n";
    const struct {
        int signal;
        std::vector<std::string> args;
        const char *ready;   // the adapter's commands to wait for before the signal
        const char *closed;  // its last commands after it
        const char *summary;
    } cases[] = {
        {SIGINT, {"monitor", "CAN", "--log", "bus.log", "--pcap", "bus.pcap"}, "atf5", "\natc5\natz\n$",
         "^\\d+ messages in [0-9.]+ s \\([0-9.]+/s\\), 0 errors\n$"},
        {SIGTERM, {"monitor", "CAN", "--log", "bus.log", "--pcap", "bus.pcap"}, "atf5", "\natc5\natz\n$",
         "^\\d+ messages in "},
        {SIGHUP, {"monitor", "CAN", "--log", "bus.log", "--pcap", "bus.pcap"}, "atf5", "\natc5\natz\n$",
         "^\\d+ messages in "},
        {SIGINT, {"uds", "--tx", "7E1", "--rx", "7E9", "3E00", "--timeout", "600000"}, "att6", "\natc6\natz\n$",
         "^no response from 7E9 before the signal\n$"},
        {SIGTERM, {"send", "CAN", "7DF#01", "--every", "10"}, "att5", "\natc5\natz\n$", "^$"},
        {SIGHUP, {"replay", "slow.log"}, "att5", "\natc5\natz\n$", "^1 frame sent in [0-9.]+ s\n$"},
    };
    set_env("J2534_SIM_FLOOD", "100000");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + std::to_string(c.signal));
        for (const char *file : {"out", "err", "adapter", "bus.log", "bus.pcap"}) fs::remove(dir_ / file);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (chdir(dir_.c_str()) != 0 || !freopen("out", "w", stdout) || !freopen("err", "w", stderr)) _exit(126);
            std::vector<char *> argv = {const_cast<char *>("j2534"), const_cast<char *>("--simulator")};
            for (const std::string &a : c.args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(J2534_TOOL_PATH, argv.data());
            _exit(127);
        }
        // Until the command is under way (generous: a sanitizer build is slow).
        for (int i = 0; i < 400 && !contains(read_file(dir_ / "adapter"), c.ready); ++i) usleep(25000);
        // A monitor until its first lines are out, so that the ends compared are messages.
        for (int i = 0; i < 400 && c.args[0] == "monitor" && read_file(dir_ / "out").size() < 100; ++i) usleep(25000);
        usleep(50000);
        kill(child, c.signal);
        int raw = 0;
        ASSERT_EQ(waitpid(child, &raw, 0), child);
        ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
        EXPECT_EQ(WEXITSTATUS(raw), 128 + c.signal);
        EXPECT_TRUE(contains(read_file(dir_ / "adapter"), c.closed)) << read_file(dir_ / "adapter");
        EXPECT_TRUE(contains(read_file(dir_ / "err"), c.summary)) << read_file(dir_ / "err");
        if (c.args[0] != "monitor") continue;
        const std::string text = last_match(read_file(dir_ / "out"), "\\[8\\]  ([0-9A-F ]{23})\n$");
        EXPECT_NE(text, "no match") << read_file(dir_ / "out").substr(0, 200);
        EXPECT_EQ(last_match(read_file(dir_ / "bus.log"), "#([0-9A-F]{16})\n$"), text);
        EXPECT_EQ(last_captured(dir_ / "bus.pcap"), text);
    }
    set_env("J2534_SIM_FLOOD", "");
}

// An adapter counter that starts far from 0: the wall-clock times are those
// of the messages' arrival, not thousands of seconds ahead.
TEST_F(ToolTest, AbsoluteTimeIsNoLaterThanArrival) {
    set_env("J2534_SIM_CLOCK_START", "4000000000");
    const double before = static_cast<double>(std::time(nullptr));
    const Result r = shell("$J2534 --simulator monitor CAN --count 5 -t a --log bus.log", bus);
    const double after = static_cast<double>(std::time(nullptr)) + 1;
    set_env("J2534_SIM_CLOCK_START", "");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto &[text, lines_expected] : {std::pair(r.out, 5), std::pair(read_file(dir_ / "bus.log"), 3)}) {
        std::istringstream lines(text);
        int n = 0;
        for (std::string line; std::getline(lines, line); ++n) {
            const double t = std::stod(line.substr(1));
            EXPECT_GE(t, before) << line;
            EXPECT_LE(t, after) << line;
        }
        EXPECT_EQ(n, lines_expected) << text;
    }
}

// A failed write ends the tool with a message and status 4, after the
// channel was disconnected and the device closed: a full disk, and a pipe
// closed by its reader while SIGPIPE is ignored, as launchers often leave it.
TEST_F(ToolTest, FailedWritesEndTheTool) {
    const struct {
        const char *line;
        const char *closed;  // the adapter's last commands
    } cases[] = {
        {"$J2534 --simulator info >/dev/full", "atr 16\natz\n$"},
        {"$J2534 --simulator monitor CAN --count 5 >/dev/full", "atc5\natz\n$"},
        {"$J2534 --simulator monitor CAN --count 5 -L >/dev/full", "atc5\natz\n$"},
        {"$J2534 --simulator monitor CAN --count 5 --log /dev/full", "atc5\natz\n$"},
        {"$J2534 --simulator monitor CAN --count 5 --pcap - >/dev/full", "atc5\natz\n$"},
        {"$J2534 --simulator obd vin >/dev/full", "atc6\natz\n$"},
        {"$J2534 --help >/dev/full", "^$"},
        {"$J2534 --version >/dev/full", "^$"},
    };
    for (const auto &c : cases) {
        const Result r = shell(c.line, bus);
        EXPECT_EQ(r.status, 4) << c.line;
        EXPECT_TRUE(contains(r.err, "j2534: cannot write .*(/dev/full|standard output): No space left on device\n")) << c.line << "\n" << r.err;
        EXPECT_TRUE(contains(r.adapter, c.closed)) << c.line << "\n" << r.adapter;
    }
}

// The reader leaves after the first line, the bus falls quiet.
TEST_F(ToolTest, ClosedPipeEndsTheMonitor) {
    // None of these has --count or --seconds, so the broken pipe is what must end the tool; if it
    // goes unnoticed the test hangs instead of failing.
    for (const char *args : {"monitor CAN", "monitor CAN -L", "monitor CAN --pcap -"}) {
        // trap '' PIPE makes the tool inherit an ignored SIGPIPE, so its write returns an error
        // instead of killing it. The pipeline's own status is that of head, so the tool's is saved
        // to a file by the inner braces. head leaves after a single byte.
        const Result r = shell(std::string("trap '' PIPE; { $J2534 --simulator ") + args +
                                   " 2>err.tool; echo $? >status; } | head -c 1",
                               bus);
        EXPECT_EQ(read_file(dir_ / "status"), "4\n") << args;
        EXPECT_TRUE(contains(read_file(dir_ / "err.tool"), "^j2534: cannot write standard output: Broken pipe\n$"))
            << args << "\n" << read_file(dir_ / "err.tool");
        EXPECT_TRUE(contains(r.adapter, "atc5\natz\n$")) << args << "\n" << r.adapter;
    }
}

// Another vendor's file in ~/.passthru that the tool cannot read is left
// out with a warning naming it; the rest goes on.
TEST_F(ToolTest, BadDeviceFileIsSkipped) {
    fs::create_directories(dir_ / ".passthru");
    std::ofstream(dir_ / ".passthru" / "other.json") << "{\"NAME\": 7, \"FUNCTION_LIB\": \"/x.so\"}\n";
    std::ofstream(dir_ / ".passthru" / "broken.json") << "{\"NAME\": \n";
    for (const char *args : {"list", "list --json"}) {
        const Result r = run(args);
        EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, "j2534: skipping .*/\\.passthru/other\\.json: NAME is number, not a string\n")) << args << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, "j2534: skipping .*/\\.passthru/broken\\.json: not a JSON object\n")) << r.err;
    }
}

// Text that is not UTF-8 (here a Latin-1 file name) becomes U+FFFD in JSON.
TEST_F(ToolTest, JsonReplacesInvalidUtf8) {
    // The single byte E9 is no valid UTF-8 by itself. POSIX file names are plain bytes, so such a
    // file can exist.
    const fs::path latin1 = dir_ / "caf\xE9.so";
    fs::copy_file(J2534_LIBRARY_FILE, latin1);
    const Result r = run("--simulator --library " + native(latin1.string()) + " info --json");
    EXPECT_EQ(r.status, 0) << r.err;
    // The parser rejects text that is not valid UTF-8 by throwing, so reaching the next line
    // already shows that the output was repaired.
    const nlohmann::json j = nlohmann::json::parse(r.out);
    // EF BF BD is U+FFFD in UTF-8; the one bad byte becomes one such character and the rest of the
    // name stays.
    EXPECT_TRUE(contains(j["library"].get<std::string>(), "caf\xEF\xBF\xBD\\.so$")) << r.out;
}

TEST_F(ToolTest, TwoRegisteredDevicesNeedAChoice) {
    for (const char *name : {"first", "second"})
        ASSERT_EQ(run(std::string("register --name ") + name + " " + native(J2534_LIBRARY_FILE)).status, 0);
    Result r = run("info");
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "choose one with --device NAME:\n  first .*first\\.json\\)\n  second ")) << r.err;
    EXPECT_EQ(r.adapter, "");
    r = run("--simulator --device second info");
    EXPECT_EQ(r.status, 0) << r.err;
    // --simulator alone wins over the choice.
    r = run("--simulator info");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.adapter, "^ati\n")) << r.adapter;
}

// command -v is built into the shell and succeeds if the program is found on the PATH, without
// running it.
bool installed(const char *program) { return std::system(("command -v " + std::string(program) + " >/dev/null").c_str()) == 0; }

// Tries the import with the same /usr/bin/python3 that the tests call, so a module installed for
// some other interpreter does not count.
bool python_can() { return std::system("/usr/bin/python3 -c 'import can' 2>/dev/null") == 0; }

// The frames on the bus of `bus`, less the indications, as candump logs them.
const char *const logged = "^\\((\\d{10}\\.\\d{6})\\) can0 7E8#0341\n\\(\\d{10}\\.\\d{6}\\) can0 7E0#3E00\n"
                           "\\(\\d{10}\\.\\d{6}\\) can0 18DAF110#AABB\n$";

TEST_F(ToolTest, LogIsReadByPythonCan) {
    if (!python_can()) GTEST_SKIP() << "python3-can is not installed";
    ASSERT_EQ(shell("$J2534 --simulator monitor CAN --count 5 --log bus.log", bus).status, 0);
    ASSERT_TRUE(contains(read_file(dir_ / "bus.log"), logged)) << read_file(dir_ / "bus.log");
    Result r = shell("/usr/bin/python3 -c 'import can\nfor m in can.LogReader(\"bus.log\"): "
                     "print(\"%X %d %s %s %.6f\" % (m.arbitration_id, m.is_extended_id, m.data.hex(), m.channel, m.timestamp))'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "^7E8 0 0341 can0 1\\d{9}\\.\\d{6}\n7E0 0 3e00 can0 .*\n18DAF110 1 aabb can0 .*\n$")) << r.out;
    // The same time-stamps, to the microsecond.
    std::smatch first;
    const std::string log = read_file(dir_ / "bus.log");
    ASSERT_TRUE(std::regex_search(log, first, std::regex("^\\((\\d+)\\.(\\d+)\\)")));
    EXPECT_TRUE(contains(r.out, "^7E8 0 0341 can0 " + first[1].str() + "\\." + first[2].str() + "\n")) << r.out;
    r = shell("/usr/bin/python3 -m can.logconvert bus.log bus.asc && cat bus.asc");
    ASSERT_EQ(r.status, 0) << r.err;
    // The interface name converts to channel 1, python-can's first, in ASC and in BLF (0 read back).
    EXPECT_TRUE(contains(r.out, "\\d 1 +7E8 +Rx +d 2 03 41\n.*\\d 1 +7E0 +Rx +d 2 3E 00\n.*\\d 1 +18DAF110x +Rx +d 2 AA BB\n")) << r.out;
    r = shell("/usr/bin/python3 -m can.logconvert bus.log bus.blf && /usr/bin/python3 -c 'import can\n"
              "print(sorted(set(m.channel for m in can.BLFReader(\"bus.blf\"))))'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[0]\n");
    r = shell("/usr/bin/python3 -m can.player -i virtual -v bus.log");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "ID: +07e8 .*03 41[\\s\\S]*ID: +07e0 .*3e 00[\\s\\S]*ID: 18daf110 +X .*aa bb")) << r.out;
}

TEST_F(ToolTest, LogIsReadByCanUtils) {
    if (!installed("log2asc") || !installed("canplayer")) GTEST_SKIP() << "can-utils is not installed";
    ASSERT_EQ(shell("$J2534 --simulator monitor CAN --count 5 --log bus.log", bus).status, 0);
    Result r = shell("log2asc -I bus.log can0");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "\n +0\\.000000 1 +7E8 +Rx +d 2 03 41\n +\\d+\\.\\d{6} 1 +7E0 +Rx +d 2 3E 00\n +\\d+\\.\\d{6} 1 +18DAF110x +Rx +d 2 AA BB"))
        << r.out;
    // canplayer opens a CAN socket even to print; kernels without CAN
    // sockets (many containers) cannot run it.
    r = shell("canplayer -t -I bus.log stdout=can0");
    if (contains(r.err, "socket: Address family not supported")) GTEST_SKIP() << "no CAN sockets in this kernel for canplayer";
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, read_file(dir_ / "bus.log"));
}

TEST_F(ToolTest, CaptureIsReadByTshark) {
    if (!installed("tshark")) GTEST_SKIP() << "tshark is not installed";
    // Every frame read back, 11- and 29-bit, from a capture on standard output.
    ASSERT_EQ(shell("$J2534 --simulator monitor CAN --count 5 --pcap - >bus.pcap", bus).status, 0);
    // tshark prints one line a frame with the fields separated by tabs, and IDs in decimal.
    Result r = shell("tshark -r bus.pcap -T fields -e can.id -e can.flags.xtd -e can.len -e data.data");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "2024\t0\t2\t0341\n2016\t0\t2\t3e00\n417001744\t1\t2\taabb\n");  // 7E8, 7E0, 18DAF110

    // A ReadDataByIdentifier F190 exchange on ISO 15765: the request's echo
    // and the 20-byte answer, which the capture holds as a first and two
    // consecutive frames; tshark reassembles the VIN.
    const std::string exchange = "6:20:000007E022F190 6:00:000007E862F1904A3235333453494D56494E303030303031";
    // Two messages end the monitor: the echo of the request and the answer.
    ASSERT_EQ(shell("$J2534 --simulator monitor ISO15765 --count 2 --pcap vin.pcap", exchange).status, 0);
    // The range 2016-2031 is 7E0 to 7EF, which covers the request and the response ID; the payload
    // is then handed to the UDS dissector.
    r = shell("tshark -r vin.pcap -o iso15765.can.ids:2016-2031 -d iso15765.subdissector,uds -T fields "
              "-e can.id -e uds.sid -e uds.rdbi.data_identifier -e uds.rdbi.data_record");
    ASSERT_EQ(r.status, 0) << r.err;
    // The answer is 3 bytes of header and 17 of VIN, split as 6 + 7 + 7 over three frames. tshark
    // shows the decoded fields at the frame that completes the message, so the two before it have
    // the ID alone.
    EXPECT_EQ(r.out, "2016\t0x22\t0xf190\t\n2024\t\t\t\n2024\t\t\t\n"
                     "2024\t0x22\t0xf190\t4a3235333453494d56494e303030303031\n");  // J2534SIMVIN000001
}

// A log that python-can wrote goes out with its IDs, 11- and 29-bit, and
// its spacing.
TEST_F(ToolTest, ReplaySendsALogWithItsSpacing) {
    if (!python_can()) GTEST_SKIP() << "python3-can is not installed";
    const Result written = shell(
        "/usr/bin/python3 -c 'import can\nw = can.CanutilsLogWriter(\"in.log\", channel=\"can0\")\n"
        "w(can.Message(timestamp=100.0, arbitration_id=0x7DF, is_extended_id=False, data=[2, 1, 0x0C]))\n"
        "w(can.Message(timestamp=100.1, arbitration_id=0x18DB33F1, data=[2, 1, 0x0D]))\n"
        "w(can.Message(timestamp=100.3, arbitration_id=0x123, is_extended_id=False, is_remote_frame=True))\n"
        "w.stop()'");
    ASSERT_EQ(written.status, 0) << written.err;
    for (const char *speed : {"", "--speed 2 --loop 2"}) {
        const Result r = shell(std::string("$J2534 --simulator replay in.log ") + speed);
        EXPECT_EQ(r.status, 0) << r.err;
        const bool twice = *speed != 0;
        EXPECT_TRUE(contains(r.adapter, std::string("ato5 2048 500000 0\n(att5 7 0 #000007DF02010C\natt5 7 256 #18DB33F102010D\n)") +
                                            (twice ? "{2}" : "") + "atc5\n"))
            << r.adapter;
        // At least the log's spacing; the upper bound is only a hang's.
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.err, m, std::regex("^(\\d+) frames sent in ([0-9.]+) s, \\d remote frames? left out")))
            << r.err;
        EXPECT_EQ(m[1].str(), twice ? "4" : "2");
        EXPECT_GE(std::stod(m[2].str()), 0.29) << r.err;  // 0.3 s, or twice 0.15 s
    }
}

// A log is read as it is played, from a file or standard input; what is no
// log is refused before any device is touched, and frames J2534 cannot send
// are counted.
TEST_F(ToolTest, ReplayStreamsLogsAndRefusesWhatIsNone) {
    std::ofstream(dir_ / "mixed.log") << "(1.000000) can0 7DF#01\n(1.000100) can0 20000080#0000000000000000\n"
                                         "(1.000200) can0 123##1AABB\n(1.000300) can0 123#R\n(1.000400) can0 7DF#02\n";
    std::ofstream(dir_ / "binary.log") << "(1.000000) can0 7DF#01\n\x89PNG\r\n\x1A\n";
    std::ofstream(dir_ / "empty.log") << "# nothing\n";
    fs::create_directories(dir_ / "folder");
    const struct {
        const char *line;
        int status;
        const char *err;
        const char *adapter;
    } cases[] = {
        {"$J2534 --simulator replay mixed.log", 0,
         "^2 frames sent in [0-9.]+ s, 1 remote frame, 1 error frame and 1 CAN FD frame left out: J2534 cannot send them\n$",
         "ato5 0 500000 0\natt5 5 0 #000007DF01\natt5 5 0 #000007DF02\natc5\n"},
        {"$J2534 --simulator replay - <mixed.log", 0, "^2 frames sent", "ato5 2048 500000 0\natt5 5 0 #000007DF01\n"},
        {"$J2534 --simulator replay /dev/zero", 2, "^j2534: /dev/zero: not a candump log: line 1: longer than 4096 bytes: (\\\\x00){20}\\.\\.\\.\n$", ""},
        {"$J2534 --simulator replay binary.log", 2, "^j2534: binary\\.log: not a candump log: line 3: not text: \\\\x1A\n$", ""},
        {"$J2534 --simulator replay folder", 2, "^j2534: folder is a directory, not a file\n$", ""},
        {"$J2534 --simulator replay empty.log", 2, "^j2534: empty\\.log holds no frames\n$", ""},
        {"$J2534 --simulator replay - --loop 2 <mixed.log", 2, "--loop needs a file", ""},
    };
    for (const auto &c : cases) {
        const Result r = shell(c.line);
        EXPECT_EQ(r.status, c.status) << c.line << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.err)) << c.line << "\n" << r.err;
        if (*c.adapter)
            EXPECT_TRUE(contains(r.adapter, c.adapter)) << c.line << "\n" << r.adapter;
        else
            EXPECT_EQ(r.adapter, "") << c.line;
    }
}
#endif

}  // namespace
