#include "spy_view.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "bus_frames.h"
#include "commands.h"
#include "notation.h"
#include "output.h"
#include "lines.h"
#include "pcap.h"

namespace tool {

namespace {

using Json = nlohmann::ordered_json;

// Keys whose number has a name beside it in the record.
const std::pair<const char *, const char *> named_numbers[] = {
    {"ProtocolID", "Protocol"}, {"FilterType", "Filter"}, {"IoctlID", "Ioctl"}};

// Decides between a line of its own and a plain key=value; both keys must be present.
bool is_message(const Json &v) { return v.is_object() && v.contains("Data") && v.contains("DataSize"); }

std::string hex_number(unsigned long long n) {
    char text[24];
    snprintf(text, sizeof text, "0x%llX", n);
    return text;
}

// "0A1B2C" becomes "0A 1B 2C". A last digit without a partner is left out.
std::string spaced_hex(const std::string &digits) {
    std::string out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out += (out.empty() ? "" : " ") + digits.substr(i, 2);
    return out;
}

std::string protocol_of(const Json &m) { return protocol_name(m.value("ProtocolID", 0ul)); }

// A message on a line of its own: whither, its label, protocol, flags and bytes.
std::string message_line(const char *direction, const std::string &label, const Json &m) {
    std::string line = std::string("                     ") + direction + " " + label;
    // Pads to 36 characters so that the protocols line up; a longer label still gets one space
    // after it.
    line.resize(std::max<size_t>(line.size() + 1, 36), ' ');
    line += protocol_of(m);
    if (m.value("RxStatus", 0ull)) line += " RxStatus=" + hex_number(m["RxStatus"].get<unsigned long long>());
    if (m.value("TxFlags", 0ull)) line += " TxFlags=" + hex_number(m["TxFlags"].get<unsigned long long>());
    if (m.value("Timestamp", 0ull)) line += " ts=" + std::to_string(m["Timestamp"].get<unsigned long long>());
    line += " [" + std::to_string(m.value("DataSize", 0ull)) + "]";
    const std::string data = spaced_hex(m.value("Data", ""));
    if (!data.empty()) line += "  " + data;
    return line;
}

std::string value_text(const std::string &key, const Json &v) {
    if (v.is_null()) return "NULL";
    if (v.is_string()) return "\"" + v.get<std::string>() + "\"";
    // Bit masks and the voltage read better in hex; numbers under other keys stay decimal.
    if (v.is_number_unsigned() &&
        (key == "Flags" || key == "TxFlags" || key == "RxStatus" || key == "Voltage"))
        return hex_number(v.get<unsigned long long>());
    if (v.is_array()) {
        std::string items;
        for (const Json &item : v) {
            // An object with Parameter 1 and Value 500000 shows as "1=500000", or with its Name in
            // place of the 1 if it has one. Items that are not objects are printed as JSON.
            std::string one = item.is_object() ? item.value("Name", std::to_string(item.value("Parameter", 0ull))) : item.dump();
            if (item.is_object() && item.contains("Value")) one += "=" + std::to_string(item["Value"].get<unsigned long long>());
            items += (items.empty() ? "" : ", ") + one;
        }
        return "[" + items + "]";
    }
    return v.dump();
}

// "key=value, ..." of an object's plain values; its messages go to lines.
std::string fields(const Json &object, const char *direction, std::vector<std::string> &lines) {
    std::string text;
    if (!object.is_object()) return text;
    for (const auto &item : object.items()) {
        const std::string &key = item.key();
        const Json &v = item.value();
        bool is_name = false;
        for (const auto &n : named_numbers) is_name = is_name || key == n.second;
        if (is_name) continue;
        if (is_message(v)) {
            lines.push_back(message_line(direction, key, v));
            continue;
        }
        // The first item decides for the whole array.
        if (v.is_array() && !v.empty() && is_message(v.front())) {
            for (const Json &m : v) lines.push_back(message_line(direction, "", m));
            continue;
        }
        std::string shown = key + "=" + value_text(key, v);
        for (const auto &n : named_numbers)
            if (key == n.first && object.contains(n.second)) shown = std::string(n.second) + "=" + object[n.second].get<std::string>();
        text += (text.empty() ? "" : ", ") + shown;
    }
    return text;
}

PASSTHRU_MSG passthru_msg(const Json &m) {
    PASSTHRU_MSG msg = {};
    msg.ProtocolID = m.value("ProtocolID", 0ul);
    msg.RxStatus = m.value("RxStatus", 0ul);
    msg.TxFlags = m.value("TxFlags", 0ul);
    const std::string data = m.value("Data", "");
    size_t n = 0;
    // Takes two digits per byte and stops at the end of the text or of the Data array. "0A1B"
    // gives 2 bytes: n = 2 would need a digit at index 5. DataSize is then the number of bytes
    // decoded, not the one in the record.
    for (; n < sizeof msg.Data && 2 * n + 1 < data.size(); ++n)
        msg.Data[n] = static_cast<unsigned char>(std::stoul(data.substr(2 * n, 2), nullptr, 16));
    msg.DataSize = n;
    return msg;
}

// The frames of the messages written (dated when the write began) and read
// (when the read returned); echoes of written messages are left out, the
// write itself being in the capture.
void capture_frames(const Json &r, uint64_t unix_offset_us, PcapWriter &capture) {
    const auto put = [&](const Json &msgs, uint64_t at_us, bool skip_echoes) {
        if (!msgs.is_array()) return;
        for (const Json &m : msgs) {
            if (!is_message(m)) continue;
            const PASSTHRU_MSG msg = passthru_msg(m);
            if (skip_echoes && (msg.RxStatus & TX_MSG_TYPE)) continue;
            for (const CanFrame &f : bus_frames(msg, unix_offset_us + at_us)) capture.write(f);
        }
    };
    const std::string call = r.value("call", "");
    if (call == "PassThruWriteMsgs") {
        // Only the messages the library took: a log of an older spy holds all the application passed.
        Json msgs = r["args"].value("Msgs", Json());
        const Json &taken = r["result"].value("NumMsgs", Json());
        if (msgs.is_array() && taken.is_number_unsigned() && taken.get<size_t>() < msgs.size())
            msgs.erase(msgs.begin() + static_cast<std::ptrdiff_t>(taken.get<size_t>()), msgs.end());
        put(msgs, r.value("before_us", 0ull), false);
    }
    if (call == "PassThruReadMsgs") put(r["result"].value("Msgs", Json()), r.value("after_us", 0ull), true);
}

struct Transcript {
    bool have_start = false;
    unsigned long long start = 0;
    uint64_t unix_offset_us = 0;  // from the spy's clock to the wall clock
};

// A record holds at most a call's messages in hex: 64 MB is far beyond
// any, and bounds what one line may take.
constexpr size_t max_record = size_t{64} << 20;

std::string plural_lines(size_t n) { return std::to_string(n) + (n == 1 ? " line was" : " lines were"); }

std::string seconds(double us) {
    char text[32];
    snprintf(text, sizeof text, "%12.6f", us / 1e6);
    return text;
}

// The lines of one record, or an exception for a record of the wrong shape.
void transcribe(const Json &r, Output &o, PcapWriter *capture, Transcript &t) {
    if (r.contains("spy")) {
        t.unix_offset_us = r.value("started_unix_us", 0ull) - r.value("started_us", 0ull);
        o.line("j2534-spy log of process " + std::to_string(r.value("pid", 0ull)) + " (" + r.value("library", "") + ")");
        return;
    }
    if (r.contains("dropped")) {
        o.line("             (" + r["dropped"].dump() + " calls not recorded: the spy's queue was full)");
        return;
    }
    if (r.contains("not_written")) {
        o.line("             (" + r["not_written"].dump() + " calls not written to the log: " + r.value("reason", "") + ")");
        return;
    }
    if (!r.contains("call")) throw std::runtime_error("no call");
    const auto before = r.value("before_us", 0ull), after = r.value("after_us", 0ull);
    if (!t.have_start) t.start = before, t.have_start = true;
    std::vector<std::string> lines;
    std::string line = seconds(static_cast<double>(before - t.start)) + "  [" + std::to_string(r.value("thread", 0ull)) +
                       "]  " + r.value("call", "?") + "(" + fields(r.value("args", Json::object()), ">", lines) + ")";
    const std::string result = fields(r.value("result", Json::object()), "<", lines);
    line += " -> " + r.value("status_name", "?");
    if (!result.empty()) line += "  " + result;
    if (r.contains("last_error")) line += "  \"" + r["last_error"].get<std::string>() + "\"";
    char took[32];
    snprintf(took, sizeof took, "  (%.3f ms)", static_cast<double>(after - before) / 1000.0);
    line += took;
    if (r.contains("target")) line += "\n                     target " + r["target"].get<std::string>();
    for (const std::string &l : lines) line += "\n" + l;
    // Formatted whole before anything is written: a bad record leaves no part of itself behind.
    if (capture) capture_frames(r, t.unix_offset_us, *capture);
    o.line(line);
}

}  // namespace

size_t write_transcript(LineReader &log, Output &o, PcapWriter *capture) {
    size_t bad = 0;
    Transcript t;
    for (std::string text; log.next(text);) {
        if (text.empty()) continue;
        try {
            if (log.too_long()) throw std::runtime_error("longer than " + std::to_string(max_record) + " bytes");
            const Json r = Json::parse(text, nullptr, false);
            if (!r.is_object()) throw std::runtime_error("not JSON");
            transcribe(r, o, capture, t);
        } catch (const OutputError &) {
            throw;  // the transcript's reader has gone
        } catch (const std::exception &e) {
            // Said with its number and skipped; the rest of the log still counts.
            o.line("line " + std::to_string(log.number()) + ": not a record (" + e.what() + ")");
            ++bad;
        }
        o.batch_done(false);
    }
    return bad;
}

void add_spy_view(CLI::App &app, SpyView &view) {
    view.command = app.add_subcommand("spy-view", "Print a j2534-spy log (JSON Lines) as a readable transcript");
    view.command->add_option("FILE", view.file, "The log the spy wrote; - for standard input")->required()->type_name("FILE");
    view.command->add_option("--pcap", view.pcap, "Also write the CAN and ISO 15765 frames of its messages as a capture for Wireshark")
        ->type_name("FILE");
    view.command->add_flag("--follow,-f", view.follow, "Keep reading a log that grows, as tail -f does, until Ctrl-C");
    view.command->footer("The log is read a record at a time. A line that is no record is said with its number and\n"
                         "skipped; the exit status is then 1.");
}

int run_spy_view(const SpyView &view) {
    LineReader in(view.file, max_record);
    if (view.follow) in.follow([] { out().flush(); });
    std::unique_ptr<Output> capture_file;
    std::optional<PcapWriter> capture;
    if (!view.pcap.empty()) {
        capture_file = Output::open(view.pcap, true);
        capture.emplace(*capture_file);
    }
    const size_t bad = write_transcript(in, out(), capture ? &*capture : nullptr);
    if (capture_file) capture_file->flush();
    out().flush();
    if (bad) fprintf(stderr, "j2534: %s: %s no record, skipped\n", view.file.c_str(), plural_lines(bad).c_str());
    return bad ? exit_failed : exit_ok;
}

}  // namespace tool
