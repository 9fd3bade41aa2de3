// The subcommands. Each takes its checked arguments, works through the
// loaded library and returns the process's exit status; J2534 failures are
// thrown as CallError and reported by main.
#ifndef J2534_TOOL_COMMANDS_H
#define J2534_TOOL_COMMANDS_H

#include <string>
#include <vector>

#include "notation.h"
#include "passthru.h"

namespace tool {

// Exit statuses.
enum : int {
    exit_ok = 0,
    exit_failed = 1,       // a J2534 call failed, or the library could not be used
    exit_usage = 2,        // bad arguments: no device was touched
    exit_no_answer = 3,    // the vehicle did not answer, or answered negatively
};

struct MonitorOptions {
    unsigned long protocol = 0;
    unsigned long baud = 0;
    std::vector<FilterSpec> filters;
    unsigned long count = 0;  // 0: no limit
    double seconds = 0;       // 0: no limit
    bool json = false;
};

struct SendOptions {
    unsigned long protocol = 0;
    unsigned long baud = 0;
    std::vector<PASSTHRU_MSG> messages;
    unsigned long replies_ms = 0;
};

struct UdsOptions {
    CanId tx, rx;
    Bytes request;
    unsigned long baud = 500000;
    unsigned long timeout_ms = 1000;
    unsigned long pending_ms = 5000;
    bool json = false;
};

struct ObdOptions {
    std::vector<std::string> pids;  // two hex digits each, or "vin"
    unsigned long baud = 500000;
    unsigned long timeout_ms = 500;
};

struct ConfigOptions {
    bool set = false;
    unsigned long protocol = 0;
    unsigned long baud = 0;
    std::vector<ConfigItem> items;
};

int run_list(bool json);
int run_info(const PassThru &api, bool json);
int run_monitor(const PassThru &api, const MonitorOptions &options);
int run_send(const PassThru &api, const SendOptions &options);
int run_uds(const PassThru &api, const UdsOptions &options);
int run_obd(const PassThru &api, const ObdOptions &options);
int run_config(const PassThru &api, const ConfigOptions &options);
int run_fastinit(const PassThru &api, const Bytes &data, unsigned long baud);
int run_demo(const PassThru &api);

// The negative response code's name (ISO 14229), or an empty text.
std::string nrc_name(uint8_t code);

}  // namespace tool

#endif
