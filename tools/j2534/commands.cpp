#include "commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "bus_frames.h"
#include "candump_log.h"
#include "devices.h"
#include "output.h"
#include "pcap.h"
#include "signals.h"

namespace tool {

namespace {

// A deadline ms from now, or the clock's end when that is beyond it.
Clock::time_point after_ms(double ms) {
    // The comparison is made in floating point, before the conversion, because converting a number
    // too large for the clock's integer type is undefined. Written as a negated less-than, it also
    // sends a NaN to the clock's end.
    const Clock::time_point now = Clock::now();
    const double room = std::chrono::duration<double, std::milli>(Clock::time_point::max() - now).count();
    if (!(ms < room)) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
}

// Rounds down, so the last fraction of a millisecond gives 0, as does a deadline already past.
// Loops that must not spin on that raise it to 1.
unsigned long ms_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<unsigned long>(left) : 0;
}

void print_line(const std::string &line) { out().line(line); }

std::string plural(unsigned long n, const char *word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// The message's data without the four ID bytes that CAN protocols put in front. The size is held
// to the buffer, whatever DataSize says, and a CAN message shorter than an ID gives an empty
// result.
Bytes payload(const PASSTHRU_MSG &msg) {
    const size_t size = msg.DataSize < sizeof msg.Data ? msg.DataSize : sizeof msg.Data;
    const size_t skip = is_can(msg.ProtocolID) ? (size < 4 ? size : 4) : 0;
    return Bytes(msg.Data + skip, msg.Data + size);
}

// A pass filter that lets every message of the channel through.
void pass_everything(const Channel &channel) {
    // A zero mask compares no bits, so any message matches. On CAN the four bytes cover the ID.
    const Bytes zeros(is_can(channel.protocol()) ? 4 : 1, 0);
    PASSTHRU_MSG mask = make_msg(channel.protocol(), zeros), pattern = mask;
    channel.start_filter(PASS_FILTER, mask, pattern, nullptr);
}

// The flow-control filter that ISO 15765 needs to receive from rx and to
// send its flow control to tx.
void flow_control(const Channel &channel, const CanId &tx, const CanId &rx) {
    const unsigned long flags = ISO15765_FRAME_PAD;
    // Every ID bit is compared, so only rx itself matches.
    PASSTHRU_MSG mask = make_can_msg(ISO15765, CanId{0xFFFFFFFF, rx.extended}, {}, flags);
    PASSTHRU_MSG pattern = make_can_msg(ISO15765, rx, {}, flags);
    PASSTHRU_MSG fc = make_can_msg(ISO15765, tx, {}, flags);
    channel.start_filter(FLOW_CONTROL_FILTER, mask, pattern, &fc);
}

}  // namespace

// A code that is not in the list gives an empty string, which describe_nrc takes as the sign to
// show the number alone.
std::string nrc_name(uint8_t code) {
    switch (code) {
    case 0x10: return "generalReject";
    case 0x11: return "serviceNotSupported";
    case 0x12: return "subFunctionNotSupported";
    case 0x13: return "incorrectMessageLengthOrInvalidFormat";
    case 0x14: return "responseTooLong";
    case 0x21: return "busyRepeatRequest";
    case 0x22: return "conditionsNotCorrect";
    case 0x24: return "requestSequenceError";
    case 0x25: return "noResponseFromSubnetComponent";
    case 0x26: return "failurePreventsExecutionOfRequestedAction";
    case 0x31: return "requestOutOfRange";
    case 0x33: return "securityAccessDenied";
    case 0x35: return "invalidKey";
    case 0x36: return "exceedNumberOfAttempts";
    case 0x37: return "requiredTimeDelayNotExpired";
    case 0x70: return "uploadDownloadNotAccepted";
    case 0x71: return "transferDataSuspended";
    case 0x72: return "generalProgrammingFailure";
    case 0x73: return "wrongBlockSequenceCounter";
    case 0x78: return "requestCorrectlyReceivedResponsePending";
    case 0x7E: return "subFunctionNotSupportedInActiveSession";
    case 0x7F: return "serviceNotSupportedInActiveSession";
    case 0x81: return "rpmTooHigh";
    case 0x82: return "rpmTooLow";
    case 0x83: return "engineIsRunning";
    case 0x84: return "engineIsNotRunning";
    case 0x85: return "engineRunTimeTooLow";
    case 0x86: return "temperatureTooHigh";
    case 0x87: return "temperatureTooLow";
    case 0x88: return "vehicleSpeedTooHigh";
    case 0x89: return "vehicleSpeedTooLow";
    case 0x8A: return "throttlePedalTooHigh";
    case 0x8B: return "throttlePedalTooLow";
    case 0x8C: return "transmissionRangeNotInNeutral";
    case 0x8D: return "transmissionRangeNotInGear";
    case 0x8F: return "brakeSwitchesNotClosed";
    case 0x90: return "shifterLeverNotInPark";
    case 0x91: return "torqueConverterClutchLocked";
    case 0x92: return "voltageTooHigh";
    case 0x93: return "voltageTooLow";
    default: return "";
    }
}


namespace {

// For 0x31 this is "requestOutOfRange (0x31)"; for a code without a name, just the number.
std::string describe_nrc(uint8_t code) {
    char number[8];
    snprintf(number, sizeof number, "0x%02X", code);
    const std::string name = nrc_name(code);
    return name.empty() ? number : name + " (" + number + ")";
}

void append_date(std::string &out, uint64_t wall_us) {
    const std::time_t seconds = static_cast<std::time_t>(wall_us / 1000000);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char text[48];
    // strftime knows no microseconds, so its text stops after the seconds, and the fraction and
    // closing bracket are written from n on.
    const size_t n = std::strftime(text, sizeof text, "(%Y-%m-%d %H:%M:%S", &local);
    snprintf(text + n, sizeof text - n, ".%06u)", static_cast<unsigned>(wall_us % 1000000));
    out += text;
}

// The time in front of a monitor line, as -t asked.
class TimeColumn {
public:
    explicit TimeColumn(TimeShown shown) : shown_(shown) {}
    // Call this once for each line, in order, since delta and zero depend on the earlier calls. In
    // both, a time that runs backwards shows as 0 instead of wrapping round as an unsigned number.
    void append(std::string &out, unsigned long adapter_us, uint64_t wall_us) {
        switch (shown_) {
        case TimeShown::adapter: append_seconds(out, adapter_us); break;
        case TimeShown::absolute: append_seconds(out, wall_us); break;
        case TimeShown::delta: append_seconds(out, previous_ && wall_us > previous_ ? wall_us - previous_ : 0); break;
        case TimeShown::zero:
            // Zero stands for "not set yet"; the first line shown becomes the origin and reads 0.
            if (!first_) first_ = wall_us;
            append_seconds(out, wall_us > first_ ? wall_us - first_ : 0);
            break;
        case TimeShown::date: append_date(out, wall_us); break;
        }
        previous_ = wall_us;
    }

private:
    TimeShown shown_;
    uint64_t first_ = 0, previous_ = 0;
};

}  // namespace

int run_list(bool json) {
    const std::vector<RegisteredDevice> devices = registered_devices();
    if (json) {
        nlohmann::json list = nlohmann::json::array();
        for (const RegisteredDevice &d : devices)
            list.push_back({{"name", d.name}, {"vendor", d.vendor}, {"library", d.library},
                            {"protocols", d.protocols}, {"source", d.source}});
        print_line(json_text(list));
        return exit_ok;
    }
    // An empty list is still a success. The remark goes to stderr, and only in text mode; JSON
    // readers get an empty array.
    if (devices.empty()) fprintf(stderr, "no J2534 devices are registered\n");
    for (const RegisteredDevice &d : devices) {
        std::string protocols;
        for (const std::string &p : d.protocols) protocols += (protocols.empty() ? "" : " ") + p;
        print_line(d.name + (d.vendor.empty() ? "" : " (" + d.vendor + ")"));
        print_line("  library    " + d.library);
        print_line("  protocols  " + (protocols.empty() ? std::string("none") : protocols));
    }
    return exit_ok;
}

// The versions and the battery voltage are read from the device alone, with no channel connected.
int run_info(const PassThru &api, bool json) {
    Device device(api);
    char firmware[256] = {}, dll[256] = {}, api_version[256] = {};
    api.check("PassThruReadVersion", api.ReadVersion(device.id(), firmware, dll, api_version));
    // A library that fills a text to the end leaves no terminator of its own.
    firmware[255] = dll[255] = api_version[255] = 0;
    unsigned long millivolts = 0;
    api.check("PassThruIoctl(READ_VBATT)", api.Ioctl(device.id(), READ_VBATT, nullptr, &millivolts));
    device.close();
    if (json) {
        print_line(json_text({{"library", api.path},
                              {"firmware_version", firmware},
                              {"library_version", dll},
                              {"api_version", api_version},
                              {"battery_mv", millivolts}}));
        return exit_ok;
    }
    char volts[48];
    // The last digit of the millivolts is cut, not rounded: 12345 shows as 12.34 V.
    snprintf(volts, sizeof volts, "%lu.%02lu V", millivolts / 1000, millivolts % 1000 / 10);
    print_line(std::string("library          ") + api.path);
    print_line(std::string("firmware         ") + firmware);
    print_line(std::string("library version  ") + dll);
    print_line(std::string("API version      ") + api_version);
    print_line(std::string("battery          ") + volts);
    return exit_ok;
}

namespace {

// The number a library's overflow text gives ("... 900 messages lost"), or
// none when it says no number.
std::optional<uint64_t> lost_in(const std::string &text) {
    const size_t at = text.find(" lost");
    if (at == std::string::npos) return std::nullopt;
    size_t end = text.rfind(' ', at - 1);  // before " messages"
    if (end == std::string::npos || end == 0) return std::nullopt;
    size_t begin = end;
    while (begin > 0 && text[begin - 1] >= '0' && text[begin - 1] <= '9') --begin;
    if (begin == end) return std::nullopt;
    return std::strtoull(text.c_str() + begin, nullptr, 10);
}

}  // namespace

int run_monitor(const PassThru &api, const MonitorOptions &o) {
    // The files first: one that cannot be created touches no device.
    std::unique_ptr<Output> log, capture;
    if (!o.log.empty()) log = Output::open(o.log, false);
    if (!o.pcap.empty()) capture = Output::open(o.pcap, true);
    const bool text = !(log && log->is_standard_output()) && !(capture && capture->is_standard_output());

    Device device(api);
    Channel channel(api, device, o.protocol, is_can(o.protocol) ? CAN_ID_BOTH : 0, o.baud);
    Timeline timeline;
    if (o.filters.empty()) pass_everything(channel);
    for (const FilterSpec &f : o.filters) {
        const unsigned long flags = f.id.extended ? CAN_29BIT_ID : 0;
        PASSTHRU_MSG mask = make_can_msg(o.protocol, CanId{f.mask, false}, {}, flags);
        PASSTHRU_MSG pattern = make_can_msg(o.protocol, CanId{f.id.value & f.mask, false}, {}, flags);
        channel.start_filter(PASS_FILTER, mask, pattern, nullptr);
    }
    std::optional<PcapWriter> pcap;
    if (capture) pcap.emplace(*capture);

    const Clock::time_point start = Clock::now();
    const std::optional<Clock::time_point> end =
        o.seconds > 0 ? std::optional<Clock::time_point>(after_ms(o.seconds * 1000)) : std::nullopt;
    TimeColumn time_column(o.time);
    MessageJson json_lines;
    const unsigned long batch = 64;
    unsigned long messages = 0, errors = 0, overflows = 0;
    uint64_t lost = 0;
    bool lost_uncounted = false;  // an overflow whose text gave no number
    std::optional<CallError> failure;
    // A signal is looked at between batches: every output ends at the same message.
    while (!stopped() && (!o.count || messages < o.count) && (!end || Clock::now() < *end)) {
        const unsigned long wait = end ? std::min(100ul, ms_until(*end)) : 100ul;
        std::vector<PASSTHRU_MSG> msgs;
        std::string overflow;
        try {
            msgs = channel.read(batch, wait, &overflow);
        } catch (const CallError &e) {
            ++errors;
            failure = e;
            break;
        }
        const uint64_t handed_over = wall_clock_us();
        for (const PASSTHRU_MSG &m : msgs) {
            if (m.RxStatus & (RX_BREAK | ISO15765_PADDING_ERROR)) ++errors;
            const uint64_t wall = timeline.wall_us(m.Timestamp, handed_over);
            if (text && o.json) {
                json_lines.append(out().buffer(), m);
                out().line_done();
            } else if (text) {
                std::string &line = out().buffer();
                time_column.append(line, m.Timestamp, wall);
                line += "  ";
                append_msg(line, m);
                line += '\n';
                out().line_done();
            }
            if (log || pcap)
                for (const CanFrame &f : bus_frames(m, wall)) {
                    if (log) append_log_line(log->buffer(), f, o.interface.c_str());
                    if (pcap) pcap->write(f);
                }
            if (++messages == o.count) break;
        }
        const bool overflowed = !overflow.empty();
        if (overflowed) {
            // As candump's drop count: said, counted, and the monitor goes on.
            ++overflows;
            const std::optional<uint64_t> n = lost_in(overflow);
            lost += n.value_or(0);
            lost_uncounted = lost_uncounted || !n;
            fprintf(stderr, "j2534: messages lost: %s\n", overflow.c_str());
        }
        const bool drained = msgs.size() < batch && !overflowed;
        out().batch_done(drained);
        if (log) log->batch_done(drained);
        if (capture) capture->batch_done(drained);
        if (drained) {
            if (text) out().check_reader();
            if (log) log->check_reader();
            if (capture) capture->check_reader();
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    out().flush();
    if (log) log->flush();
    if (capture) capture->flush();
    if (!failure) {
        channel.disconnect();
        device.close();
    }
    const double rate = seconds > 0 ? messages / seconds : 0.0;
    if (o.json) {
        nlohmann::json summary = {{"messages", messages}, {"seconds", seconds}, {"rate", rate},
                                  {"errors", errors},     {"overflows", overflows}, {"lost", lost}};
        if (lost_uncounted) summary["lost_at_least"] = true;
        fprintf(stderr, "%s\n", json_text(summary).c_str());
    } else {
        std::string lost_text;
        if (overflows)
            lost_text = std::string(", ") + (lost_uncounted ? "at least " : "") + std::to_string(lost) + " lost in " +
                        plural(overflows, "overflow");
        fprintf(stderr, "%s in %.2f s (%.1f/s), %s%s\n", plural(messages, "message").c_str(), seconds, rate,
                plural(errors, "error").c_str(), lost_text.c_str());
    }
    if (failure) throw *failure;
    return exit_ok;
}

namespace {

// Prints what arrives until the deadline (or a signal). Reads wait in whole
// milliseconds: the last fraction of one is slept on the steady clock, so
// that a periodic send keeps its schedule.
void print_replies(const Channel &channel, Clock::time_point deadline, bool json) {
    while (!stopped() && Clock::now() < deadline) {
        const unsigned long ms = ms_until(deadline);
        if (ms == 0) {
            wait_until(deadline);
            break;
        }
        for (const PASSTHRU_MSG &m : channel.read(16, std::min(100ul, ms)))
            print_line(json ? json_text(msg_json(m)) : format_msg(m));
    }
}

}  // namespace

int run_send(const PassThru &api, const SendOptions &o) {
    bool standard = false, extended = false;
    for (const PASSTHRU_MSG &m : o.messages) (m.TxFlags & CAN_29BIT_ID ? extended : standard) = true;
    const unsigned long flags = !is_can(o.protocol) ? 0 : extended && standard ? CAN_ID_BOTH : extended ? CAN_29BIT_ID : 0;
    Device device(api);
    Channel channel(api, device, o.protocol, flags, o.baud);
    if (o.replies_ms) pass_everything(channel);
    // Periodic sends keep to the schedule of the first one, however long
    // a write takes.
    Clock::time_point next = Clock::now();
    for (unsigned long round = 1; !stopped(); ++round) {
        for (PASSTHRU_MSG m : o.messages) channel.write(m);
        if (!o.every_ms || round == o.count) break;
        next += std::chrono::milliseconds(o.every_ms);
        if (o.replies_ms)
            print_replies(channel, next, o.json);
        else
            wait_until(next);
    }
    if (o.replies_ms) print_replies(channel, after_ms(o.replies_ms), o.json);
    channel.disconnect();
    device.close();
    return exit_ok;
}

int run_uds(const PassThru &api, const UdsOptions &o) {
    Device device(api);
    Channel channel(api, device, ISO15765, o.tx.extended || o.rx.extended ? CAN_29BIT_ID : 0, o.baud);
    flow_control(channel, o.tx, o.rx);
    PASSTHRU_MSG request = make_can_msg(ISO15765, o.tx, o.request, ISO15765_FRAME_PAD);
    channel.write(request);

    const std::string rx = format_can_id(o.rx.value, o.rx.extended);
    const uint8_t service = o.request.front();
    Clock::time_point deadline = after_ms(o.timeout_ms);
    Clock::time_point tester_present = o.tester_present_ms ? after_ms(o.tester_present_ms) : Clock::time_point::max();
    std::optional<Bytes> response;
    unsigned long pending = 0;
    while (!response && !stopped() && Clock::now() < deadline) {
        if (Clock::now() >= tester_present) {
            // TesterPresent without a response, so that the session lasts.
            PASSTHRU_MSG keep_alive = make_can_msg(ISO15765, o.tx, {0x3E, 0x80}, ISO15765_FRAME_PAD);
            channel.write(keep_alive);
            tester_present = after_ms(o.tester_present_ms);
        }
        const unsigned long wait = std::min(100ul, std::max(1ul, ms_until(std::min(deadline, tester_present))));
        for (const PASSTHRU_MSG &m : channel.read(8, wait)) {
            if (!msg_kind(m).empty() || msg_can_id(m) != o.rx.value) continue;
            const Bytes data = payload(m);
            const bool negative = data.size() >= 3 && data[0] == 0x7F && data[1] == service;
            if (!negative && (data.empty() || data[0] != static_cast<uint8_t>(service + 0x40)))
                continue;  // an answer to something else, such as a TesterPresent
            if (negative && data[2] == 0x78) {
                ++pending;  // the ECU asks for more time
                if (!o.json) print_line(rx + "  " + hex(data) + "  response pending");
                deadline = after_ms(o.pending_ms);
                continue;
            }
            response = data;
            break;
        }
    }
    channel.disconnect();
    device.close();

    const bool negative = response && response->size() >= 3 && (*response)[0] == 0x7F;
    nlohmann::json j = {{"tx", format_can_id(o.tx.value, o.tx.extended)},
                        {"rx", rx},
                        {"request", hex(o.request, "")},
                        {"pending", pending}};
    j["response"] = response ? nlohmann::json(hex(*response, "")) : nlohmann::json(nullptr);
    if (response) j["positive"] = !negative;
    if (negative) {
        j["nrc"] = (*response)[2];
        j["nrc_name"] = nrc_name((*response)[2]);
    }
    if (o.json) print_line(json_text(j));
    if (!response && stopped()) {
        fprintf(stderr, "no response from %s before the signal\n", rx.c_str());
        return exit_no_answer;
    }
    if (!response) {
        fprintf(stderr, "no response from %s within %lu ms\n", rx.c_str(), pending ? o.pending_ms : o.timeout_ms);
        return exit_no_answer;
    }
    if (!o.json) {
        std::string line = rx + "  " + hex(*response);
        if (negative) line += "  negative response: " + describe_nrc((*response)[2]);
        print_line(line);
    }
    return negative ? exit_no_answer : exit_ok;
}

namespace {

// What one OBD-II answer says, for the PIDs the tool knows.
struct ObdValue {
    const char *name;
    long value;
    const char *unit;
};

std::optional<ObdValue> decode_obd(uint8_t pid, const Bytes &value) {
    // The value is in quarters of a revolution: 0x1A 0xF8 is 6904, which gives 1726 rpm. The
    // division drops the remainder.
    if (pid == 0x0C && value.size() >= 2) return ObdValue{"engine speed", (value[0] << 8 | value[1]) / 4, "rpm"};
    if (pid == 0x0D && value.size() >= 1) return ObdValue{"vehicle speed", value[0], "km/h"};
    // The byte is offset by 40, so that 0 means -40 and 123 means 83.
    if (pid == 0x05 && value.size() >= 1) return ObdValue{"coolant temperature", value[0] - 40, "deg C"};
    return std::nullopt;
}

// A PID that is unknown, or has too few bytes for its formula, is shown as raw hex; a long one is
// cut to fit the buffer.
std::string obd_text(uint8_t pid, const Bytes &value) {
    char text[96];
    if (const auto known = decode_obd(pid, value))
        snprintf(text, sizeof text, "%-20s %ld %s", known->name, known->value, known->unit);
    else
        snprintf(text, sizeof text, "PID %02X               %s", pid, hex(value).c_str());
    return text;
}

}  // namespace

int run_obd(const PassThru &api, const ObdOptions &o) {
    Device device(api);
    Channel channel(api, device, ISO15765, 0, o.baud);
    // The eight engine-related ECUs answer from 0x7E8-0x7EF and take flow
    // control at 0x7E0-0x7E7.
    for (uint32_t ecu = 0; ecu < 8; ++ecu) flow_control(channel, CanId{0x7E0 + ecu, false}, CanId{0x7E8 + ecu, false});

    int status = exit_ok;
    for (const std::string &name : o.pids) {
        const bool vin = name == "vin";
        const uint8_t mode = vin ? 0x09 : 0x01;
        const uint8_t pid = vin ? 0x02 : static_cast<uint8_t>(std::stoul(name, nullptr, 16));
        PASSTHRU_MSG request = make_can_msg(ISO15765, CanId{0x7DF, false}, {mode, pid}, ISO15765_FRAME_PAD);
        channel.write(request);
        Clock::time_point deadline = after_ms(o.timeout_ms);
        bool answered = false;
        while (!stopped() && Clock::now() < deadline) {
            for (const PASSTHRU_MSG &m : channel.read(8, std::min(100ul, std::max(1ul, ms_until(deadline))))) {
                const uint32_t id = msg_can_id(m);
                const Bytes data = payload(m);
                if (!msg_kind(m).empty() || id < 0x7E8 || id > 0x7EF || data.size() < 2) continue;
                const std::string ecu = format_can_id(id, false);
                nlohmann::json j = {{"ecu", ecu}, {"service", mode}, {"pid", vin ? "vin" : hex(&pid, 1)}};
                if (data[0] == 0x7F && data[1] == mode && data.size() >= 3) {
                    j["nrc"] = data[2];
                    j["nrc_name"] = nrc_name(data[2]);
                    if (!o.json)
                        print_line(ecu + "  " + (vin ? std::string("VIN") : "PID " + hex(&pid, 1)) +
                                   "  negative response: " + describe_nrc(data[2]));
                } else if (data[0] == mode + 0x40 && data[1] == pid) {
                    const Bytes value(data.begin() + 2, data.end());
                    j["data"] = hex(value, "");
                    if (vin) {
                        // The first value byte counts the data items; the VIN follows.
                        const std::string text(value.begin() + (value.empty() ? 0 : 1), value.end());
                        j["vin"] = text;
                        if (!o.json) print_line(ecu + "  VIN                  " + text);
                    } else {
                        if (const auto known = decode_obd(pid, value)) {
                            j["name"] = known->name;
                            j["value"] = known->value;
                            j["unit"] = known->unit;
                        }
                        if (!o.json) print_line(ecu + "  " + obd_text(pid, value));
                    }
                } else {
                    continue;
                }
                if (o.json) print_line(json_text(j));
                // Other ECUs answer a functional request within 50 ms.
                if (!answered) deadline = std::min(deadline, after_ms(50));
                answered = true;
            }
        }
        if (stopped()) break;
        if (!answered) {
            fprintf(stderr, "no answer to %s within %lu ms\n",
                    vin ? "the VIN request" : ("PID " + hex(&pid, 1)).c_str(), o.timeout_ms);
            status = exit_no_answer;
        }
    }
    channel.disconnect();
    device.close();
    return status;
}

std::vector<unsigned long> protocol_parameters(unsigned long protocol) {
    std::vector<unsigned long> list = {DATA_RATE, LOOPBACK};
    if (is_can(protocol)) list.insert(list.end(), {BIT_SAMPLE_POINT, SYNC_JUMP_WIDTH});
    if (protocol == ISO15765)
        list.insert(list.end(), {ISO15765_BS, ISO15765_STMIN, BS_TX, STMIN_TX, ISO15765_WFT_MAX});
    if (protocol == ISO9141 || protocol == ISO14230)
        list.insert(list.end(), {P1_MIN, P1_MAX, P2_MIN, P2_MAX, P3_MIN, P3_MAX, P4_MIN, P4_MAX, W0, W1, W2, W3, W4,
                                 W5, TIDLE, TINIL, TWUP, PARITY, DATA_BITS, FIVE_BAUD_MOD});
    if (protocol == J1850VPW || protocol == J1850PWM) list.insert(list.end(), {NODE_ADDRESS, NETWORK_LINE});
    return list;
}

int run_config(const PassThru &api, const ConfigOptions &o) {
    Device device(api);
    Channel channel(api, device, o.protocol, 0, o.baud);
    std::vector<SCONFIG> items;
    for (const ConfigItem &i : o.items) items.push_back({i.parameter, i.value.value_or(0)});
    SCONFIG_LIST list{static_cast<unsigned long>(items.size()), items.data()};
    if (o.set) {
        channel.ioctl("PassThruIoctl(SET_CONFIG)", SET_CONFIG, &list, nullptr);
        for (SCONFIG &i : items) i.Value = 0;  // what the library reads back is shown
    }
    if (o.every) {
        std::vector<SCONFIG> read;
        for (SCONFIG item : items) {
            SCONFIG_LIST one{1, &item};
            try {
                channel.ioctl("PassThruIoctl(GET_CONFIG)", GET_CONFIG, &one, nullptr);
                read.push_back(item);
            } catch (const CallError &e) {
                fprintf(stderr, "j2534: %s left out: %s\n", parameter_name(item.Parameter).c_str(), e.what());
            }
        }
        items = read;
    } else {
        channel.ioctl("PassThruIoctl(GET_CONFIG)", GET_CONFIG, &list, nullptr);
    }
    channel.disconnect();
    device.close();
    if (o.set)
        fprintf(stderr, "j2534: read back; a setting lasts only as long as this command's channel: the next "
                        "command connects with the library's defaults\n");
    if (o.json) {
        nlohmann::json j = nlohmann::json::object();
        for (const SCONFIG &i : items) j[parameter_name(i.Parameter)] = i.Value;
        print_line(json_text(j));
        return exit_ok;
    }
    for (const SCONFIG &i : items) print_line(parameter_name(i.Parameter) + "=" + std::to_string(i.Value));
    return exit_ok;
}

// Does one fast initialisation on a K-line channel. The request is given with its header, and the
// library's answer is compared with it to tell a positive response from a negative one.
int run_fastinit(const PassThru &api, const Bytes &data, unsigned long baud, bool json) {
    Device device(api);
    Channel channel(api, device, ISO14230, 0, baud);
    // The response starts zeroed, so if nothing is filled in, its size is 0 and the answer is
    // empty.
    PASSTHRU_MSG request = make_msg(ISO14230, data), response{};
    channel.ioctl("PassThruIoctl(FAST_INIT)", FAST_INIT, &request, &response);
    channel.disconnect();
    device.close();
    const Bytes answer = payload(response);
    // The service byte follows the header: format byte, the two address
    // bytes when the format says so, and a length byte when the format's
    // own length field is 0.
    const auto header = [](const Bytes &m) -> size_t {
        // C1 33 F1 81 has address bytes and its length in the format byte, so the header is 3
        // bytes and the service is 81. With 80 as the format byte there is a length byte too, and
        // the header is 4.
        return m.empty() ? 0 : 1 + ((m[0] & 0xC0) ? 2 : 0) + ((m[0] & 0x3F) == 0 ? 1 : 0);
    };
    std::string line = "response  " + hex(answer);
    nlohmann::json j = {{"request", hex(data, "")}, {"response", hex(answer, "")}};
    const size_t at = header(answer), asked = header(data);
    // If either message ends within its header there is no service to compare, and the answer is
    // shown without a verdict.
    if (at < answer.size() && asked < data.size()) {
        const bool positive = answer[at] == static_cast<uint8_t>(data[asked] + 0x40);
        j["positive"] = positive;
        if (positive) line += "  positive response";
        // The code stands two bytes after the 0x7F, behind the repeated service, so both must be
        // within the answer.
        if (answer[at] == 0x7F && at + 2 < answer.size()) {
            line += "  negative response: " + describe_nrc(answer[at + 2]);
            j["nrc"] = answer[at + 2];
            j["nrc_name"] = nrc_name(answer[at + 2]);
        }
    }
    print_line(json ? json_text(j) : line);
    // A negative response still ends in success here, unlike in run_uds.
    return exit_ok;
}

bool next_log_frame(LineReader &in, const std::string &name, CanFrame &frame, LogLine &kind) {
    std::string line;
    while (in.next(line)) {
        const auto refuse = [&](const std::string &why) {
            return UsageError(name + ": not a candump log: line " + std::to_string(in.number()) + ": " + why + ": " +
                              shown_line(line));
        };
        if (in.too_long()) throw refuse("longer than " + std::to_string(max_log_line) + " bytes");
        for (char c : line)
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t') throw refuse("not text");
        try {
            kind = read_log_line(line, frame);
        } catch (const std::runtime_error &e) {
            throw refuse(e.what());
        }
        if (kind != LogLine::other) return true;
    }
    return false;
}

unsigned long scan_log(const std::string &path) {
    LineReader in(path, max_log_line);
    CanFrame frame;
    LogLine kind;
    bool standard = false, extended = false, any = false;
    while (next_log_frame(in, path, frame, kind)) {
        any = true;
        if (kind == LogLine::frame) (frame.extended ? extended : standard) = true;
    }
    if (!any) throw UsageError(path + " holds no frames");
    return extended && standard ? CAN_ID_BOTH : extended ? CAN_29BIT_ID : 0;
}

int run_replay(const PassThru &api, const ReplayOptions &o) {
    LineReader in(o.file, max_log_line);
    const std::string name = in.is_standard_input() ? "standard input" : o.file;
    Device device(api);
    Channel channel(api, device, CAN, o.flags, o.baud);
    const Clock::time_point start = Clock::now();
    unsigned long sent = 0, remote = 0, error = 0, fd = 0;
    for (unsigned long loop = 0; loop < o.loops && !stopped(); ++loop) {
        if (loop) in.rewind();
        // Each pass keeps the log's spacing from its first frame.
        const Clock::time_point pass = Clock::now();
        std::optional<uint64_t> first;
        CanFrame f;
        LogLine kind;
        while (!stopped() && next_log_frame(in, name, f, kind)) {
            if (!first) first = f.time_us;
            const uint64_t since = f.time_us > *first ? f.time_us - *first : 0;
            const Clock::time_point due =
                pass + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::micro>(since / o.speed));
            wait_until(due);
            if (stopped()) break;
            // J2534 04.04 sends no remote, error nor CAN FD frames: they are counted.
            if (kind != LogLine::frame) {
                ++(kind == LogLine::remote ? remote : kind == LogLine::error ? error : fd);
                continue;
            }
            PASSTHRU_MSG m = make_can_msg(CAN, CanId{f.id, f.extended}, f.data);
            channel.write(m);
            ++sent;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    channel.disconnect();
    device.close();
    std::vector<std::string> left_out;
    if (remote) left_out.push_back(plural(remote, "remote frame"));
    if (error) left_out.push_back(plural(error, "error frame"));
    if (fd) left_out.push_back(plural(fd, "CAN FD frame"));
    std::string skipped;
    for (size_t i = 0; i < left_out.size(); ++i)
        skipped += (i == 0 ? ", " : i + 1 == left_out.size() ? " and " : ", ") + left_out[i];
    if (!skipped.empty()) skipped += " left out: J2534 cannot send them";
    fprintf(stderr, "%s sent in %.2f s%s\n", plural(sent, "frame").c_str(), seconds, skipped.c_str());
    return exit_ok;
}

}  // namespace tool
