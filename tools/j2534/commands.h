// The subcommands. Each takes its checked arguments, works through the
// loaded library and returns the process's exit status; J2534 failures are
// thrown as CallError and reported by main.
#ifndef J2534_TOOL_COMMANDS_H
#define J2534_TOOL_COMMANDS_H

#include <string>
#include <vector>

#include "can_frame.h"
#include "candump_log.h"
#include "lines.h"
#include "notation.h"
#include "passthru.h"

namespace tool {

// Exit statuses.
enum : int {
    exit_ok = 0,
    exit_failed = 1,       // a J2534 call failed, or the tool failed unexpectedly
    exit_usage = 2,        // bad arguments or no usable library: no device was touched
    exit_no_answer = 3,    // the vehicle did not answer, or answered negatively
    exit_output = 4,       // output could not be written (a full disk, a closed pipe)
};

// How monitor shows each message's time, as candump's -t does.
enum class TimeShown {
    adapter,   // the adapter's own time-stamp (the default)
    absolute,  // a: seconds since 1970 on the wall clock
    delta,     // d: since the message before
    zero,      // z: since the first message
    date,      // A: date and time of day, local time
};

struct MonitorOptions {
    unsigned long protocol = 0;
    unsigned long baud = 0;
    std::vector<FilterSpec> filters;
    unsigned long count = 0;  // 0: no limit
    double seconds = 0;       // 0: no limit
    bool json = false;
    TimeShown time = TimeShown::adapter;
    std::string log;   // candump log file; "-": standard output in place of the text
    std::string pcap;  // capture file; "-": standard output
    std::string interface = log_interface;  // the interface the log names
};

struct SendOptions {
    unsigned long protocol = 0;
    unsigned long baud = 0;
    std::vector<PASSTHRU_MSG> messages;
    unsigned long replies_ms = 0;
    unsigned long every_ms = 0;  // 0: once
    unsigned long count = 0;     // with every_ms; 0: until interrupted
    bool json = false;
};

struct UdsOptions {
    CanId tx, rx;
    Bytes request;
    unsigned long baud = 500000;
    unsigned long timeout_ms = 1000;
    unsigned long pending_ms = 5000;
    unsigned long tester_present_ms = 0;  // 0: none
    bool json = false;
};

struct ObdOptions {
    std::vector<std::string> pids;  // two hex digits each, or "vin"
    unsigned long baud = 500000;
    unsigned long timeout_ms = 500;
    bool json = false;
};

struct ConfigOptions {
    bool set = false;
    unsigned long protocol = 0;
    unsigned long baud = 0;
    std::vector<ConfigItem> items;
    bool json = false;
    bool every = false;  // get of all the protocol's parameters: those the library refuses are left out
};

struct ReplayOptions {
    std::string file;  // "-": standard input
    unsigned long flags = 0;  // the channel's: the IDs the log holds
    unsigned long baud = 500000;
    unsigned long loops = 1;
    double speed = 1;
};

int run_list(bool json);
int run_info(const PassThru &api, bool json);
int run_monitor(const PassThru &api, const MonitorOptions &options);
int run_send(const PassThru &api, const SendOptions &options);
int run_uds(const PassThru &api, const UdsOptions &options);
int run_obd(const PassThru &api, const ObdOptions &options);
int run_config(const PassThru &api, const ConfigOptions &options);
int run_fastinit(const PassThru &api, const Bytes &data, unsigned long baud, bool json);
int run_replay(const PassThru &api, const ReplayOptions &options);

// The longest line a candump log may have: a CAN FD frame's is under 200 bytes.
constexpr size_t max_log_line = 4096;
// The next line of a log that holds a frame of any kind; false at the end.
// Throws UsageError "NAME: not a candump log: line N: ..." for a line that
// no log has (binary, too long, or a frame's start but none).
bool next_log_frame(LineReader &in, const std::string &name, CanFrame &frame, LogLine &kind);
// Reads a whole log before any device is touched: the channel flags for the
// IDs it holds; refuses a log without frames.
unsigned long scan_log(const std::string &path);
int run_demo(const PassThru &api);

// The configuration parameters a channel of the protocol has, for config get without names.
std::vector<unsigned long> protocol_parameters(unsigned long protocol);

// The negative response code's name (ISO 14229), or an empty text.
std::string nrc_name(uint8_t code);

}  // namespace tool

#endif
