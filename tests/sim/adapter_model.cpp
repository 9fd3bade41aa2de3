/*
 * Simulates a J2534 adapter and an engine control unit behind it, as bytes written to and read
 * from the adapter. receive_out() parses one command and answers it from the first script of that
 * name, or else from the firmware rules, which also keep the channel, its settings and its
 * filters. Replies go straight to the queue in_, while vehicle frames wait in bus_ in order of due
 * time; read_in() and try_read_in() move due frames through the filters into in_ and hand out one
 * chunk at a time. One mutex guards this state, and changed_ wakes readers and those waiting for
 * the queue to drain. Vehicle answers need a successful "ato" on protocol 5 or 6 first.
 */
#include "sim/adapter_model.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace sim {

// The length byte counts the type, the four timestamp bytes (high byte first) and the data: 12
// data bytes give 17, in a record of 21 bytes. One byte holds that count for up to 250 data bytes.
Bytes frame(char digit, uint8_t type, uint32_t timestamp, const Bytes &data) {
    Bytes f = "ar";
    f += digit;
    f += static_cast<char>(static_cast<uint8_t>(5 + data.size()));
    f += static_cast<char>(type);
    for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((timestamp >> shift) & 0xFF);
    f += data;
    return f;
}

// Splits one OUT transfer into a three-letter name, space-separated fields and the bytes after CR
// LF. "ato5 0 500000" gives the name "ato" and the fields "5", "0" and "500000", so the first
// field is the number joined to the name.
ReceivedCommand parse_command(const uint8_t *data, size_t length) {
    ReceivedCommand command;
    command.raw.assign(reinterpret_cast<const char *>(data), length);
    size_t i = 0;
    while (i < length && (data[i] == '\r' || data[i] == '\n')) ++i;  // ati's leading empty lines
    const size_t start = i;
    while (i + 1 < length && !(data[i] == '\r' && data[i + 1] == '\n')) ++i;
    const std::string text(reinterpret_cast<const char *>(data) + start, i - start);
    // True only if the loop above stopped on CR LF. When the line ends the transfer, i + 2 equals
    // the length and substr returns an empty payload.
    if (i + 1 < length) command.payload = command.raw.substr(i + 2);
    command.name = text.substr(0, 3);
    std::string rest = text.size() > 3 ? text.substr(3) : std::string();
    size_t p = 0;
    while (p < rest.size()) {
        while (p < rest.size() && rest[p] == ' ') ++p;
        // find gives npos for the last field; min turns that into the end of the text.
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

// Takes digits in pairs and ignores an odd last one. stoul throws on a pair that does not start
// with a hex number, so replay() checks its digits before calling this.
Bytes from_hex(const std::string &hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace

AdapterModel::AdapterModel()
    : identification_("ari J2534 adapter simulator firmware:2.4.1\r\n"),
      record_path_(env_text("J2534_SIM_RECORD")) {}

// Used up by the first command of that name. Scripts of one name are taken in the order they were
// added.
void AdapterModel::script(const std::string &name, Answer answer) {
    std::lock_guard<std::mutex> hold(mutex_);
    scripts_.push_back({name, std::move(answer), false});
}

// Stays after use, so it hides scripts of the same name added later: the search in receive_out()
// stops at the first match.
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

// Chunk k becomes readable at first + k * interval. The chunks join the end of in_, so one that is
// ready early still waits behind those queued before it.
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

std::vector<std::string> ScriptedAdapter::command_names() const {
    std::vector<std::string> names;
    for (const ReceivedCommand &c : commands()) names.push_back(c.name);
    return names;
}

// Counts bytes not yet read, including frames still waiting on the bus. Those count at their
// framed size, 9 bytes of header plus data, even if a filter will drop them when they fall due.
size_t AdapterModel::pending_in() const {
    std::lock_guard<std::mutex> hold(mutex_);
    size_t n = 0;
    for (const Chunk &c : in_) n += c.bytes.size();
    for (const BusFrame &f : bus_) n += f.stream.empty() ? 9 + f.data.size() : f.stream.size();
    return n;
}

// Looks only at in_, not at frames still on the bus. Returns false if more than limit bytes remain
// at the deadline.
bool AdapterModel::wait_pending_in(size_t limit, Clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_until(hold, deadline, [&] {
        size_t n = 0;
        for (const Chunk &c : in_) n += c.bytes.size();
        return n <= limit;
    });
}

// Unsigned 32-bit microseconds that wrap: with clock_start_ at 4294967000, a time 1000 us after
// started_ reads 704.
uint32_t AdapterModel::timestamp_at(Clock::time_point t) const {
    return clock_start_ + static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(t - started_).count());
}

uint32_t AdapterModel::timestamp_us() const { return timestamp_at(Clock::now()); }

namespace {

const unsigned long CAN_RATES[] = {10000, 20000, 50000, 83333, 100000, 125000, 250000, 500000, 800000, 1000000};

// The rate a channel runs at, 0 when the adapter cannot run it; 0 asks for the default.
unsigned long channel_rate(unsigned long protocol, unsigned long rate) {
    const bool can = protocol == 5 || protocol == 6;
    if (rate == 0) return can ? 500000 : 10400;
    // CAN rates must be in the table: 250000 comes back as it is, 300000 gives 0. Other protocols
    // take any rate from 1200 to 500000.
    if (can) return std::find(std::begin(CAN_RATES), std::end(CAN_RATES), rate) != std::end(CAN_RATES) ? rate : 0;
    return rate >= 1200 && rate <= 500000 ? rate : 0;
}

const unsigned long DATA_RATE = 1, ERR_EXCEEDED_LIMIT = 0x0C, ERR_INVALID_BAUDRATE = 0x19;
const unsigned long PASS = 1, BLOCK = 2, FLOW_CONTROL = 3;

// Reads four bytes, high byte first, so 00 00 07 E8 gives 0x7E8. The caller must have checked that
// they are there.
uint32_t id_of(const Bytes &d) {
    return static_cast<uint8_t>(d[0]) << 24 | static_cast<uint8_t>(d[1]) << 16 | static_cast<uint8_t>(d[2]) << 8 |
           static_cast<uint8_t>(d[3]);
}

Bytes id_bytes(uint32_t id) {
    Bytes b;
    for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>((id >> shift) & 0xFF);
    return b;
}

// The engine control unit's address that answers a request ID, 0 for none.
uint32_t ecu_for(uint32_t id) {
    // The functional address 0x7DF and the physical address 0x7E0 reach the same unit, as do their
    // 29-bit counterparts.
    if (id == 0x7DF || id == 0x7E0) return 0x7E8;
    if (id == 0x18DB33F1 || id == 0x18DA10F1) return 0x18DAF110;
    return 0;
}

// Tells a request sent to this unit alone from a functional one. Services 0x10, 0x22 and 0x31 are
// served only to the former; a functional request for them is answered as not supported.
bool physical(uint32_t id) { return id == 0x7E0 || id == 0x18DA10F1; }

// STmin of a flow control frame: 0-127 ms, or 100-900 us.
std::chrono::microseconds separation(uint8_t st_min) {
    if (st_min <= 0x7F) return std::chrono::milliseconds(st_min);
    // 0xF3 gives 300 us. Values outside both ranges are treated as the longest time, 127 ms.
    if (st_min >= 0xF1 && st_min <= 0xF9) return std::chrono::microseconds(100 * (st_min - 0xF0));
    return std::chrono::milliseconds(127);
}

}  // namespace

// What the firmware answers when no script says otherwise.
Answer AdapterModel::firmware_answer(const ReceivedCommand &command) {
    // Runs with mutex_ held by receive_out(), so it may change the channel state and use
    // push_locked() but must not call the methods that lock.
    const std::string &n = command.name;
    if (n == "ati") return Answer::text(identification_);
    if (n == "ato") return connect_answer(command);
    if (n == "atc") {
        // The settings in config_ outlive the channel; the next successful connect replaces only
        // the data rate.
        channel_ = 0;
        bus_.clear();
        filters_.clear();
        filtering_ = false;
        return Answer::ack();
    }
    if (n == "ats" && command.fields.size() >= 3) {
        const unsigned long parameter = std::stoul(command.fields[1]), value = std::stoul(command.fields[2]);
        // channel_rate() must return the very value asked for. A rate of 0 is therefore refused
        // here, though at connect it means the default: on CAN it comes back as 500000, which is
        // not 0.
        if (parameter == DATA_RATE && channel_rate(channel_, value) != value) return Answer::error(ERR_INVALID_BAUDRATE);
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
        // Used only when config_ has no entry: a successful connect or "ats" stores the real rate,
        // which then wins. Other settings that were not set read as 0.
        unsigned long value = parameter == DATA_RATE ? 500000 : 0;
        for (const auto &item : config_)
            if (item.first == parameter) value = item.second;
        return Answer::text("arg " + std::to_string(parameter) + " " + std::to_string(value) + "\r\n");
    }
    if (n == "aty") {
        // StartCommunication's positive response, after the count line.
        Bytes response = "\x83\xF1\x10\xC1\xEF\x8F";
        // The last byte is the sum of the others modulo 256: here 963, which leaves 0xC3. The
        // response is then 7 bytes long, so the count line says 7.
        uint8_t sum = 0;
        for (unsigned char c : response) sum = static_cast<uint8_t>(sum + c);
        response += static_cast<char>(sum);
        // Queued here, before receive_out() queues the returned answer, so that the count line
        // comes first and as a chunk of its own.
        push_locked("ary: " + std::to_string(response.size()) + "\r\n", {}, 0);
        return Answer::text(response).after(5);
    }
    // "ats" gets here only with too few fields; it is acknowledged and changes nothing.
    if (n == "ata" || n == "atz" || n == "ats") return Answer::ack();
    if (n == "atf") return filter_answer(command);
    if (n == "atk") {
        // An unknown filter ID is acknowledged too. filtering_ stays set after a removal, so once
        // the last filter is gone ordinary frames are dropped, unlike on a channel that has had no
        // filter yet.
        const bool all = command.fields.size() >= 2 && command.fields[1] == "-1";
        if (all) {
            filters_.clear();
        } else if (command.fields.size() >= 2) {
            const unsigned long id = std::stoul(command.fields[1]);
            filters_.erase(std::remove_if(filters_.begin(), filters_.end(), [&](const Filter &f) { return f.id == id; }),
                           filters_.end());
        }
        return Answer::ack();
    }
    if (n == "atr") return Answer::text("arr 16 12600\r\n");
    if (n == "att") return vehicle_answer(command);  // no reply line: att awaits none
    return Answer::error(1);                          // ERR_NOT_SUPPORTED
}

Answer AdapterModel::connect_answer(const ReceivedCommand &command) {
    const unsigned long protocol = command.fields.empty() ? 0 : std::stoul(command.fields[0]);
    // A missing rate field gives 0 and is refused, while a field of "0" asks channel_rate() for
    // the default.
    const unsigned long rate = command.fields.size() >= 3 ? channel_rate(protocol, std::stoul(command.fields[2])) : 0;
    // A refused connect leaves channel_ at 0, which receive_out() reads as "no new channel" when
    // it decides whether to call connected().
    channel_ = rate == 0 ? 0 : protocol;
    if (rate == 0) return Answer::error(ERR_INVALID_BAUDRATE);
    // Removing the old rate first keeps a single DATA_RATE entry; settings from an earlier channel
    // stay.
    config_.erase(std::remove_if(config_.begin(), config_.end(), [](const auto &item) { return item.first == DATA_RATE; }),
                  config_.end());
    config_.emplace_back(DATA_RATE, rate);
    return Answer::ack();
}

// The payload holds the mask and then the pattern, both of the size in the fourth field: size 4
// takes bytes 0-3 as mask and 4-7 as pattern, and anything after them is ignored. A malformed
// filter is reported as such even when the limit is reached.
Answer AdapterModel::filter_answer(const ReceivedCommand &command) {
    if (command.fields.size() < 4) return Answer::error(0x0A);  // ERR_INVALID_MSG
    const unsigned long type = std::stoul(command.fields[1]);
    const size_t size = std::stoul(command.fields[3]);
    if (size > 12 || command.payload.size() < 2 * size) return Answer::error(0x0A);
    if (filters_.size() >= filter_limit_) return Answer::error(ERR_EXCEEDED_LIMIT);
    const unsigned long id = next_filter_++;
    filters_.push_back({id, type, command.payload.substr(0, size), command.payload.substr(size, size)});
    filtering_ = true;
    return Answer::text("arf " + std::to_string(id) + "\r\n");
}

// Whether a frame reaches the host through the channel's filters.
bool AdapterModel::passes(char digit, uint8_t type, const Bytes &data) const {
    if (!filtering_ || type == 0x10 || type == 0x20) return true;  // indications and echoes pass
    const auto matches = [&](const Filter &f) {
        // A frame shorter than the mask does not match, which also keeps the loop below inside the
        // data.
        if (data.size() < f.mask.size()) return false;
        for (size_t i = 0; i < f.mask.size(); ++i)
            if ((data[i] & f.mask[i]) != (f.pattern[i] & f.mask[i])) return false;
        return true;
    };
    // A match that lets the frame through is only noted, since a block filter later in the list
    // still overrides it. With no match at all the frame is dropped.
    bool pass = false;
    for (const Filter &f : filters_) {
        if (!matches(f)) continue;
        if (f.type == BLOCK) return false;
        if (f.type == PASS || (f.type == FLOW_CONTROL && digit == '6')) pass = true;
    }
    return pass;
}

void AdapterModel::put_on_bus(Clock::time_point due, char digit, uint8_t type, const Bytes &data) {
    schedule(BusFrame{due, digit, type, data, {}});
}

void AdapterModel::schedule(BusFrame f) {
    // Searches from the back and stops behind frames with the same due time, so these keep the
    // order they were put on the bus. Consecutive frames sent with no gap depend on this.
    auto at = bus_.end();
    while (at != bus_.begin() && std::prev(at)->due > f.due) --at;
    bus_.insert(at, std::move(f));
}

// Moves the bus frames that are due to the IN side, each ahead of the chunks
// that are ready later (but behind one partly read), stamped and filtered now.
void AdapterModel::release_due_locked(Clock::time_point now) {
    while (!bus_.empty() && bus_.front().due <= now) {
        // Taken off the bus before the filter test, so a frame that is dropped is gone for good.
        const BusFrame f = std::move(bus_.front());
        bus_.pop_front();
        if (f.stream.empty() && !passes(f.digit, f.type, f.data)) continue;
        // Going ahead of a chunk that is partly read would put this frame in the middle of another
        // record.
        auto at = in_.begin() + (front_started_ && !in_.empty() ? 1 : 0);
        while (at != in_.end() && at->ready <= f.due) ++at;
        if (f.stream.empty()) {
            // The timestamp is the time the frame was due, so a reader that comes late still sees
            // the bus spacing.
            in_.insert(at, Chunk{frame(f.digit, f.type, timestamp_at(f.due), f.data), f.due});
            continue;
        }
        // A prebuilt stream skips the filters and is cut into reads of at most 4096 bytes: 1000
        // flood frames of 21 bytes make five full reads and one of 520.
        std::vector<Chunk> reads;
        for (size_t offset = 0; offset < f.stream.size(); offset += 4096)
            reads.push_back(Chunk{f.stream.substr(offset, 4096), f.due});
        in_.insert(at, reads.begin(), reads.end());
    }
}

// The engine control unit's answer to a request on a CAN or ISO15765 channel.
Answer AdapterModel::vehicle_answer(const ReceivedCommand &command) {
    const Bytes &d = command.payload;
    // Four ID bytes and at least one data byte, so that id_of() and request[0] below stay within
    // the payload.
    if (d.size() < 5 || (channel_ != 5 && channel_ != 6)) return Answer::silence();
    const uint32_t id = id_of(d);
    const uint32_t ecu = ecu_for(id);
    if (ecu == 0) return Answer::silence();
    const bool iso15765 = channel_ == 6;
    const Clock::time_point due = Clock::now() + std::chrono::milliseconds(2);
    Bytes request = d.substr(4);
    if (!iso15765) {
        // ISO-TP on CAN: a single frame is a request, a flow control moves a long answer on.
        const uint8_t pci = static_cast<uint8_t>(request[0]);
        if (pci >> 4 == 3) {
            flow_control(id, request, due);
            return Answer::silence();
        }
        // For 02 01 0C the length is 2 and the request becomes 01 0C. First and consecutive frames
        // from the tester, and a length longer than the data, get no answer.
        const size_t length = pci & 0x0F;
        if (pci >> 4 != 0 || length == 0 || length + 1 > request.size()) return Answer::silence();
        request = request.substr(1, length);
    }
    const uint8_t service = static_cast<uint8_t>(request[0]);
    const uint8_t sub = request.size() > 1 ? static_cast<uint8_t>(request[1]) : 0;
    const Bytes vin = "J2534SIMVIN000001";
    Bytes answer;
    Clock::time_point answer_due = due;
    if (service == 0x01 && request.size() >= 2) {
        // The reply service is the request's plus 0x40, followed by the parameter. Engine speed
        // comes in quarter turns: 0x1AF8 is 6904, and a quarter of that is 1726.
        answer = {'\x41', static_cast<char>(sub)};
        if (sub == 0x0C) answer += "\x1A\xF8";  // engine speed: 1726 rpm
        else if (sub == 0x0D) answer += "\x32";  // vehicle speed: 50 km/h
        else if (sub == 0x05) answer += "\x5A";  // coolant: 50 degrees C
        else answer += std::string(4, '\0');
    } else if (service == 0x09 && sub == 0x02) {
        // Three bytes and a VIN of 17 make 20, too long for a single frame, so on a CAN channel
        // this answer needs the tester's flow control.
        answer = "\x49\x02\x01" + vin;
    } else if (service == 0x3E) {
        if (sub & 0x80) return Answer::silence();  // suppressPosRspMsgIndicationBit
        answer = Bytes("\x7E", 1) + static_cast<char>(sub);
    } else if (physical(id) && service == 0x10 && request.size() >= 2) {
        answer = Bytes("\x50", 1) + static_cast<char>(sub) + Bytes("\x00\x32\x01\xF4", 4);
    } else if (physical(id) && service == 0x22 && request.size() >= 3) {
        // Only the first identifier is looked at. F1 90 returns the VIN; others get the negative
        // response 0x31, request out of range.
        answer = request.substr(1, 2) == "\xF1\x90" ? "\x62\xF1\x90" + vin : "\x7F\x22\x31";
    } else if (physical(id) && service == 0x31) {
        // Sends "response pending" after 2 ms and the real answer after 60 ms, so the host sees
        // two responses to one request.
        const Bytes pending("\x7F\x31\x78", 3);
        if (iso15765) put_on_bus(due, '6', 0x00, id_bytes(ecu) + pending);
        else send_can_answer(id, ecu, pending, due);
        answer = "\x71" + request.substr(1);
        answer_due = due + std::chrono::milliseconds(58);
    } else {
        answer = {'\x7F', static_cast<char>(service), '\x11'};  // service not supported
    }
    // An ISO15765 channel gets the answer whole in one record; on a CAN channel it is cut into
    // frames.
    if (iso15765) put_on_bus(answer_due, '6', 0x00, id_bytes(ecu) + answer);
    else send_can_answer(id, ecu, answer, answer_due);
    return Answer::silence();
}

// An answer on a CAN channel: a single frame, or a first frame whose rest
// waits for the tester's flow control.
void AdapterModel::send_can_answer(uint32_t tester, uint32_t ecu, const Bytes &answer, Clock::time_point due) {
    Bytes data = id_bytes(ecu);
    if (answer.size() <= 7) {
        data += static_cast<char>(answer.size()) + answer;
    } else {
        // The first frame carries a 12-bit length and six bytes: for 20 bytes it starts 10 14 and
        // leaves 14, enough for two consecutive frames.
        data += static_cast<char>(0x10 | (answer.size() >> 8)) + Bytes(1, static_cast<char>(answer.size() & 0xFF));
        data += answer.substr(0, 6);
        // Replaces any answer still in progress. After a functional request the flow control is
        // expected from the physical address, so a request on 0x7DF is moved on by a frame from
        // 0x7E0.
        segmented_ = Segmented{physical(tester) ? tester : (ecu == 0x7E8 ? 0x7E0u : 0x18DA10F1u), ecu, answer.substr(6), 1};
    }
    // Pads to the four ID bytes and a full eight-byte CAN frame.
    data.resize(12, '\0');
    put_on_bus(due, '5', 0x00, data);
}

// The tester's flow control for the long answer in progress: consecutive
// frames, a block of them at STmin apart (all of them for block size 0).
void AdapterModel::flow_control(uint32_t tester, const Bytes &frame_data, Clock::time_point due) {
    Segmented &s = segmented_;
    // Ignored when no answer is waiting, when it comes from another address, or when block size
    // and STmin are missing.
    if (s.rest.empty() || tester != s.tester || frame_data.size() < 3) return;
    const uint8_t status = static_cast<uint8_t>(frame_data[0]) & 0x0F;
    if (status == 1) return;  // wait: another flow control follows
    if (status != 0) {        // overflow or invalid: the answer is abandoned
        s.rest.clear();
        return;
    }
    const size_t block = static_cast<uint8_t>(frame_data[1]);
    const auto gap = separation(static_cast<uint8_t>(frame_data[2]));
    // With block size 2 and STmin 10 the frames go out at due and due + 10 ms; what is left in
    // rest waits for the next flow control.
    for (size_t sent = 0; !s.rest.empty() && (block == 0 || sent < block); ++sent) {
        // The sequence number starts at 1 and keeps its low four bits, so 2F is followed by 20.
        Bytes data = id_bytes(s.ecu) + static_cast<char>(0x20 | (s.sequence++ & 0x0F)) + s.rest.substr(0, 7);
        s.rest.erase(0, std::min<size_t>(7, s.rest.size()));
        data.resize(12, '\0');
        put_on_bus(due + gap * sent, '5', 0x00, data);
    }
}

// Appends the command text and, if there is a payload, " #" and its bytes in hex. receive_out()
// calls this under the mutex, so the lines follow the order of the commands.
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

// The frames of a candump log ("(SECONDS) IFACE ID#DATA" a line), on the
// bus with the log's spacing from start; remote, error and CAN FD frames
// and lines of another form are left out.
void AdapterModel::replay(const std::string &path, Clock::time_point start) {
    std::ifstream in(path);
    std::string line;
    double first = -1;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string stamp, interface, text;
        if (!(fields >> stamp >> interface >> text) || stamp.size() < 3 || stamp.front() != '(') continue;
        const size_t hash = text.find('#');
        // An ID has three or eight hex digits. The second test drops CAN FD lines, which have two
        // hash signs.
        if ((hash != 3 && hash != 8) || text.find('#', hash + 1) != std::string::npos) continue;
        const std::string hex = text.substr(hash + 1);
        // At most 16 digits, the eight bytes of a classic CAN frame. The R of a remote frame fails
        // the digit test.
        if (hex.size() % 2 || hex.size() > 16 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos ||
            text.substr(0, hash).find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            continue;
        const uint32_t id = static_cast<uint32_t>(std::stoul(text.substr(0, hash), nullptr, 16));
        if (id & 0xE0000000) continue;  // error frames carry flags in the top bits
        double seconds;
        try {
            seconds = std::stod(stamp.substr(1));
        } catch (const std::exception &) {
            continue;
        }
        // Set by the first usable line, so skipped lines before it add no delay.
        if (first < 0) first = seconds;
        // Adding 0.5 rounds to the nearest microsecond: stamps 1.000000 and 1.012500 are 12500 us
        // apart. A stamp earlier than the first is moved to start.
        const auto offset = std::chrono::microseconds(static_cast<long long>((seconds - first) * 1e6 + 0.5));
        put_on_bus(start + std::max(offset, std::chrono::microseconds(0)), '5', 0x00, id_bytes(id) + from_hex(hex));
    }
}

// What the environment asks of each new channel: a counter start, a limit
// on its filters, frames on the bus from 20 ms on (or
// J2534_SIM_TRAFFIC_START_MS), and a flood of frames at once. Read at every connect, so that one process can change them between
// channels.
void AdapterModel::connected() {
    // Drops frames, filters and any unfinished long answer of the channel before.
    bus_.clear();
    filters_.clear();
    filtering_ = false;
    segmented_ = Segmented{};
    const std::string limit = env_text("J2534_SIM_FILTER_LIMIT");
    filter_limit_ = limit.empty() ? 10 : std::stoul(limit);
    const std::string start = env_text("J2534_SIM_CLOCK_START");
    // Without this variable the timestamp counter runs on across channels.
    if (!start.empty()) {
        clock_start_ = static_cast<uint32_t>(std::stoull(start));
        started_ = Clock::now();
    }
    // J2534_SIM_TRAFFIC_START_MS moves the start, for tests that must set
    // filters before the first frame is due whatever the machine's load.
    const std::string start_ms = env_text("J2534_SIM_TRAFFIC_START_MS");
    const Clock::time_point first =
        Clock::now() + std::chrono::milliseconds(start_ms.empty() ? 20 : std::stoul(start_ms));
    std::istringstream items(env_text("J2534_SIM_TRAFFIC"));
    std::string item;
    // An item such as 5:00:000007E803410D32 gives the digit, the type and the frame's bytes in
    // hex. The step is in the loop header, so a malformed item is skipped but still takes up its 2
    // ms.
    for (Clock::time_point due = first; items >> item; due += std::chrono::milliseconds(2)) {
        const size_t colon = item.find(':'), second = item.find(':', colon + 1);
        if (colon != 1 || second != 4) continue;
        const uint8_t type = static_cast<uint8_t>(std::stoul(item.substr(2, 2), nullptr, 16));
        put_on_bus(due, item[0], type, from_hex(item.substr(5)));
    }
    const std::string replay_file = env_text("J2534_SIM_REPLAY");
    // Only for a CAN channel; the log starts at the same moment as the traffic items.
    if (!replay_file.empty() && channel_ == 5) replay(replay_file, first);
    const std::string flood = env_text("J2534_SIM_FLOOD");
    const uint32_t count = flood.empty() ? 0 : static_cast<uint32_t>(std::stoul(flood));
    if (count == 0) return;
    // The flood is one bus entry holding finished records that share one due time and timestamp.
    // Each record carries its number after the ID, high byte first (258 is 00 00 01 02), so a
    // reader can spot a lost or swapped frame.
    BusFrame flood_frames{first, '5', 0x00, {}, {}};
    for (uint32_t seq = 0; seq < count; ++seq) {
        Bytes data("\x00\x00\x07\xE8", 4);
        for (int shift = 24; shift >= 0; shift -= 8) data += static_cast<char>((seq >> shift) & 0xFF);
        data += Bytes(4, '\0');
        flood_frames.stream += frame('5', 0x00, timestamp_at(first), data);
    }
    // In 4 KB reads, as the adapter hands out a long stream.
    schedule(std::move(flood_frames));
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
    // A scripted answer skips the firmware rules, so the channel, settings and filters they would
    // have changed stay as they were.
    if (!scripted) answer = firmware_answer(command);
    record(command);
    if (!answer.bytes.empty()) push_locked(answer.bytes, answer.split, answer.delay_ms);
    // Comes after the firmware rules because replay depends on channel_. A scripted "ato" sets up
    // the traffic whatever its answer says.
    if (command.name == "ato" && (scripted || channel_ != 0)) connected();
    received_.push_back(std::move(command));
    changed_.notify_all();
}

// Cuts the bytes at the sizes in split and queues the remainder as a last chunk: 10 bytes with {2,
// 3} give chunks of 2, 3 and 5. Sizes beyond the end are ignored. The caller holds mutex_.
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

// Returns bytes from the front chunk only, even if more would fit, so the chunk borders decide
// what one read sees. in_ must not be empty.
size_t AdapterModel::take_locked(uint8_t *out, size_t max_length) {
    Chunk &chunk = in_.front();
    const size_t n = std::min(max_length, chunk.bytes.size());
    memcpy(out, chunk.bytes.data(), n);
    // Tells release_due_locked() not to put a frame ahead of the rest of this chunk.
    front_started_ = n < chunk.bytes.size();
    if (!front_started_)
        in_.pop_front();
    else
        chunk.bytes.erase(0, n);  // a short read leaves the rest for the next one
    changed_.notify_all();     // for wait_pending_in
    return n;
}

size_t AdapterModel::read_in(uint8_t *out, size_t max_length, Clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(mutex_);
    // Compared with the count at entry, so an interrupt ends reads already under way but not one
    // started later.
    const uint64_t interrupts = interrupts_;
    for (;;) {
        if (interrupts_ != interrupts) return 0;
        const Clock::time_point now = Clock::now();
        release_due_locked(now);
        // Only the front chunk is looked at: a delayed answer holds back what was queued behind
        // it. The deadline is checked afterwards, so data that is ready at the deadline is still
        // returned.
        if (!in_.empty() && in_.front().ready <= now) return take_locked(out, max_length);
        if (now >= deadline) return 0;
        // Sleeps until the deadline, the front chunk or the next bus frame, whichever comes first.
        // A notification wakes it earlier, and the loop then checks everything again.
        Clock::time_point wake = deadline;
        if (!in_.empty()) wake = std::min(wake, in_.front().ready);
        if (!bus_.empty()) wake = std::min(wake, bus_.front().due);
        changed_.wait_until(hold, wake);
    }
}

// Returns 0 at once when nothing is ready, and takes no notice of interrupts.
size_t AdapterModel::try_read_in(uint8_t *out, size_t max_length) {
    std::lock_guard<std::mutex> hold(mutex_);
    const Clock::time_point now = Clock::now();
    release_due_locked(now);
    if (in_.empty() || in_.front().ready > now) return 0;
    return take_locked(out, max_length);
}

void AdapterModel::interrupt() {
    std::lock_guard<std::mutex> hold(mutex_);
    // A counter rather than a flag: each waiting read sees the change, and none has to reset it.
    ++interrupts_;
    changed_.notify_all();
}

}  // namespace sim
