#include "sim/adapter_model.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace sim {

Bytes frame(char digit, uint8_t type, uint32_t timestamp, const Bytes &data) {
    Bytes f = "ar";
    f += digit;
    f += static_cast<char>(static_cast<uint8_t>(5 + data.size()));
    f += static_cast<char>(type);
    for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((timestamp >> shift) & 0xFF);
    f += data;
    return f;
}

ReceivedCommand parse_command(const uint8_t *data, size_t length) {
    ReceivedCommand command;
    command.raw.assign(reinterpret_cast<const char *>(data), length);
    size_t i = 0;
    while (i < length && (data[i] == '\r' || data[i] == '\n')) ++i;  // ati's leading empty lines
    const size_t start = i;
    while (i + 1 < length && !(data[i] == '\r' && data[i + 1] == '\n')) ++i;
    const std::string text(reinterpret_cast<const char *>(data) + start, i - start);
    if (i + 1 < length) command.payload = command.raw.substr(i + 2);
    command.name = text.substr(0, 3);
    std::string rest = text.size() > 3 ? text.substr(3) : std::string();
    size_t p = 0;
    while (p < rest.size()) {
        while (p < rest.size() && rest[p] == ' ') ++p;
        const size_t q = std::min(rest.find(' ', p), rest.size());
        if (q > p) command.fields.push_back(rest.substr(p, q - p));
        p = q;
    }
    return command;
}

namespace {

std::string env_text(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

Bytes from_hex(const std::string &hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace

AdapterModel::AdapterModel()
    : identification_("ari J2534 adapter simulator firmware:2.4.1\r\n"),
      record_path_(env_text("J2534_SIM_RECORD")) {}

void AdapterModel::script(const std::string &name, Answer answer) {
    std::lock_guard<std::mutex> hold(mutex_);
    scripts_.push_back({name, std::move(answer), false});
}

void AdapterModel::script_always(const std::string &name, Answer answer) {
    std::lock_guard<std::mutex> hold(mutex_);
    scripts_.push_back({name, std::move(answer), true});
}

void AdapterModel::clear_scripts() {
    std::lock_guard<std::mutex> hold(mutex_);
    scripts_.clear();
}

void AdapterModel::set_identification(const Bytes &line) {
    std::lock_guard<std::mutex> hold(mutex_);
    identification_ = line;
}

void AdapterModel::send_in(const Bytes &bytes, std::vector<size_t> split, int delay_ms) {
    std::lock_guard<std::mutex> hold(mutex_);
    push_locked(bytes, split, delay_ms);
    changed_.notify_all();
}

void AdapterModel::send_in_paced(const std::vector<Bytes> &chunks, Clock::time_point first,
                                 Clock::duration interval) {
    std::lock_guard<std::mutex> hold(mutex_);
    Clock::time_point ready = first;
    for (const Bytes &chunk : chunks) {
        in_.push_back({chunk, ready});
        ready += interval;
    }
    changed_.notify_all();
}

std::vector<ReceivedCommand> AdapterModel::commands() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return received_;
}

std::vector<std::string> AdapterModel::command_names() const {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<std::string> names;
    for (const ReceivedCommand &c : received_) names.push_back(c.name);
    return names;
}

size_t AdapterModel::pending_in() const {
    std::lock_guard<std::mutex> hold(mutex_);
    size_t n = 0;
    for (const Chunk &c : in_) n += c.bytes.size();
    return n;
}

bool AdapterModel::wait_pending_in(size_t limit, Clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_until(hold, deadline, [&] {
        size_t n = 0;
        for (const Chunk &c : in_) n += c.bytes.size();
        return n <= limit;
    });
}

uint32_t AdapterModel::timestamp_us() const {
    return clock_start_ + static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_).count());
}

// What the firmware answers when no script says otherwise.
Answer AdapterModel::firmware_answer(const ReceivedCommand &command) {
    const std::string &n = command.name;
    if (n == "ati") return Answer::text(identification_);
    if (n == "ato") {
        channel_ = command.fields.empty() ? 0 : std::stoul(command.fields[0]);
        return Answer::ack();
    }
    if (n == "atc") {
        channel_ = 0;
        return Answer::ack();
    }
    if (n == "ats" && command.fields.size() >= 3) {
        const unsigned long parameter = std::stoul(command.fields[1]), value = std::stoul(command.fields[2]);
        for (auto &item : config_)
            if (item.first == parameter) {
                item.second = value;
                return Answer::ack();
            }
        config_.emplace_back(parameter, value);
        return Answer::ack();
    }
    if (n == "atg" && command.fields.size() >= 2) {
        const unsigned long parameter = std::stoul(command.fields[1]);
        unsigned long value = parameter == 1 ? 500000 : 0;  // DATA_RATE, else 0
        for (const auto &item : config_)
            if (item.first == parameter) value = item.second;
        return Answer::text("arg " + std::to_string(parameter) + " " + std::to_string(value) + "\r\n");
    }
    if (n == "aty") {
        // StartCommunication's positive response, after the count line.
        Bytes response = "\x83\xF1\x10\xC1\xEF\x8F";
        uint8_t sum = 0;
        for (unsigned char c : response) sum = static_cast<uint8_t>(sum + c);
        response += static_cast<char>(sum);
        push_locked("ary: " + std::to_string(response.size()) + "\r\n", {}, 0);
        return Answer::text(response).after(5);
    }
    if (n == "ata" || n == "atz" || n == "ats") return Answer::ack();
    if (n == "atf") {
        if (filter_limit_ && filters_started_ >= filter_limit_) return Answer::error(0x0C);  // ERR_EXCEEDED_LIMIT
        ++filters_started_;
        return Answer::text("arf " + std::to_string(next_filter_++) + "\r\n");
    }
    if (n == "atk") {
        const bool all = command.fields.size() >= 2 && command.fields[1] == "-1";
        filters_started_ = all || filters_started_ == 0 ? 0 : filters_started_ - 1;
        return Answer::ack();
    }
    if (n == "atr") return Answer::text("arr 16 12600\r\n");
    if (n == "att") return vehicle_answer(command);  // no reply line: att awaits none
    return Answer::error(1);                          // ERR_NOT_SUPPORTED
}

Answer AdapterModel::vehicle_answer(const ReceivedCommand &command) {
    const Bytes &d = command.payload;
    if (d.size() < 6 || (channel_ != 5 && channel_ != 6)) return Answer::silence();
    const uint32_t id = static_cast<uint8_t>(d[0]) << 24 | static_cast<uint8_t>(d[1]) << 16 |
                        static_cast<uint8_t>(d[2]) << 8 | static_cast<uint8_t>(d[3]);
    if (id != 0x7DF && id != 0x7E0) return Answer::silence();
    // CAN frames carry the ISO-TP length byte themselves; ISO15765 messages do not.
    const size_t at = channel_ == 5 ? 5 : 4;
    if (d.size() < at + 2) return Answer::silence();
    const bool iso15765 = channel_ == 6;
    const Bytes request = d.substr(at);
    const uint8_t service = static_cast<uint8_t>(request[0]);
    const uint8_t pid = static_cast<uint8_t>(request[1]);
    const Bytes vin = "J2534SIMVIN000001";
    Bytes answer;
    int delay_ms = 2;
    if (service == 0x01) {
        answer = {'\x41', static_cast<char>(pid)};
        if (pid == 0x0C) answer += "\x1A\xF8";  // engine speed: 1726 rpm
        else if (pid == 0x0D) answer += "\x32";  // vehicle speed: 50 km/h
        else if (pid == 0x05) answer += "\x5A";  // coolant: 50 degrees C
        else answer += std::string(4, '\0');
    } else if (iso15765 && service == 0x09 && pid == 0x02) {
        answer = "\x49\x02\x01" + vin;
    } else if (iso15765 && id == 0x7E0 && service == 0x10) {
        answer = Bytes("\x50", 1) + static_cast<char>(pid) + Bytes("\x00\x32\x01\xF4", 4);
    } else if (iso15765 && id == 0x7E0 && service == 0x22) {
        answer = request.substr(1, 2) == "\xF1\x90" ? "\x62\xF1\x90" + vin : "\x7F\x22\x31";
    } else if (iso15765 && id == 0x7E0 && service == 0x31) {
        push_locked(frame('6', 0x00, timestamp_us(), Bytes("\x00\x00\x07\xE8\x7F\x31\x78", 7)), {}, 2);
        answer = "\x71" + request.substr(1);
        delay_ms = 60;
    } else {
        answer = {'\x7F', static_cast<char>(service), '\x11'};  // service not supported
    }
    Bytes data("\x00\x00\x07\xE8", 4);
    if (!iso15765) {
        answer.insert(answer.begin(), static_cast<char>(answer.size()));
        answer.resize(8, '\0');
    }
    data += answer;
    return Answer::text(frame(iso15765 ? '6' : '5', 0x00, timestamp_us(), data)).after(delay_ms);
}

void AdapterModel::record(const ReceivedCommand &command) const {
    if (record_path_.empty()) return;
    const Bytes &raw = command.raw;
    const size_t start = raw.find_first_not_of("\r\n");
    if (start == Bytes::npos) return;
    std::string line = raw.substr(start, raw.find("\r\n", start) - start);
    if (!command.payload.empty()) {
        line += " #";
        char hex[3];
        for (unsigned char c : command.payload) {
            snprintf(hex, sizeof hex, "%02X", c);
            line += hex;
        }
    }
    if (FILE *f = fopen(record_path_.c_str(), "a")) {
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }
}

// What the environment asks of each new channel: a counter start, a limit
// on its filters, frames on the bus a few milliseconds apart, and a flood of
// frames at once. Read at every connect, so that one process can change
// them between channels.
void AdapterModel::connected() {
    const std::string limit = env_text("J2534_SIM_FILTER_LIMIT");
    filter_limit_ = limit.empty() ? 0 : std::stoul(limit);
    filters_started_ = 0;
    const std::string start = env_text("J2534_SIM_CLOCK_START");
    if (!start.empty()) {
        clock_start_ = static_cast<uint32_t>(std::stoull(start));
        started_ = Clock::now();
    }
    std::istringstream items(env_text("J2534_SIM_TRAFFIC"));
    std::string item;
    for (int delay_ms = 20; items >> item; delay_ms += 2) {
        const size_t colon = item.find(':'), second = item.find(':', colon + 1);
        if (colon != 1 || second != 4) continue;
        const uint8_t type = static_cast<uint8_t>(std::stoul(item.substr(2, 2), nullptr, 16));
        push_locked(frame(item[0], type, timestamp_us(), from_hex(item.substr(5))), {}, delay_ms);
    }
    const std::string flood = env_text("J2534_SIM_FLOOD");
    const uint32_t count = flood.empty() ? 0 : static_cast<uint32_t>(std::stoul(flood));
    if (count == 0) return;
    Bytes stream;
    for (uint32_t seq = 0; seq < count; ++seq) {
        Bytes data("\x00\x00\x07\xE8", 4);
        for (int shift = 24; shift >= 0; shift -= 8) data += static_cast<char>((seq >> shift) & 0xFF);
        data += Bytes(4, '\0');
        stream += frame('5', 0x00, timestamp_us(), data);
    }
    // In 4 KB reads, as the adapter hands out a long stream.
    push_locked(stream, std::vector<size_t>(stream.size() / 4096 + 1, 4096), 0);
}

void AdapterModel::receive_out(const uint8_t *data, size_t length) {
    ReceivedCommand command = parse_command(data, length);
    std::lock_guard<std::mutex> hold(mutex_);
    Answer answer;
    bool scripted = false;
    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
        if (it->name != command.name) continue;
        answer = it->answer;
        if (!it->always) scripts_.erase(it);
        scripted = true;
        break;
    }
    if (!scripted) answer = firmware_answer(command);
    record(command);
    if (!answer.bytes.empty()) push_locked(answer.bytes, answer.split, answer.delay_ms);
    if (command.name == "ato") connected();
    received_.push_back(std::move(command));
    changed_.notify_all();
}

void AdapterModel::push_locked(const Bytes &bytes, const std::vector<size_t> &split, int delay_ms) {
    const Clock::time_point ready = Clock::now() + std::chrono::milliseconds(delay_ms);
    size_t offset = 0;
    for (size_t size : split) {
        if (offset >= bytes.size()) break;
        in_.push_back({bytes.substr(offset, size), ready});
        offset += size;
    }
    if (offset < bytes.size()) in_.push_back({bytes.substr(offset), ready});
}

size_t AdapterModel::take_locked(uint8_t *out, size_t max_length) {
    Chunk &chunk = in_.front();
    const size_t n = std::min(max_length, chunk.bytes.size());
    memcpy(out, chunk.bytes.data(), n);
    if (n == chunk.bytes.size())
        in_.pop_front();
    else
        chunk.bytes.erase(0, n);  // a short read leaves the rest for the next one
    changed_.notify_all();     // for wait_pending_in
    return n;
}

size_t AdapterModel::read_in(uint8_t *out, size_t max_length, Clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(mutex_);
    const uint64_t interrupts = interrupts_;
    for (;;) {
        if (interrupts_ != interrupts) return 0;
        const Clock::time_point now = Clock::now();
        if (!in_.empty() && in_.front().ready <= now) return take_locked(out, max_length);
        if (now >= deadline) return 0;
        Clock::time_point wake = deadline;
        if (!in_.empty()) wake = std::min(wake, in_.front().ready);
        changed_.wait_until(hold, wake);
    }
}

size_t AdapterModel::try_read_in(uint8_t *out, size_t max_length) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (in_.empty() || in_.front().ready > Clock::now()) return 0;
    return take_locked(out, max_length);
}

void AdapterModel::interrupt() {
    std::lock_guard<std::mutex> hold(mutex_);
    ++interrupts_;
    changed_.notify_all();
}

}  // namespace sim
