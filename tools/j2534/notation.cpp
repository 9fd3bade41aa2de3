#include "notation.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace tool {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool all_hex(const std::string &text) {
    for (char c : text)
        if (hex_digit(c) < 0) return false;
    return !text.empty();
}

// A number in decimal or, with 0x, hexadecimal; nothing else around it.
std::optional<unsigned long> parse_number(const std::string &text) {
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
    errno = 0;
    char *end = nullptr;
    const unsigned long long n = std::strtoull(text.c_str(), &end, 0);
    if (errno || *end || n > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<unsigned long>(n);
}

template <typename Map>
std::string name_of(const Map &names, unsigned long id) {
    for (const auto &entry : names)
        if (entry.second == id) return entry.first;
    return std::to_string(id);
}

}  // namespace

std::string upper(std::string text) {
    for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

const std::map<std::string, unsigned long> &protocols() {
    static const std::map<std::string, unsigned long> names = {
        {"J1850VPW", J1850VPW}, {"J1850PWM", J1850PWM}, {"ISO9141", ISO9141},
        {"ISO14230", ISO14230}, {"CAN", CAN},           {"ISO15765", ISO15765},
    };
    return names;
}

std::string protocol_name(unsigned long id) { return name_of(protocols(), id); }

bool is_can(unsigned long protocol) { return protocol == CAN || protocol == ISO15765; }

unsigned long default_baud(unsigned long protocol) {
    switch (protocol) {
    case J1850VPW: return 10400;
    case J1850PWM: return 41600;
    case ISO9141:
    case ISO14230: return 10400;
    default: return 500000;
    }
}

const std::map<std::string, unsigned long> &parameters() {
    static const std::map<std::string, unsigned long> names = {
        {"DATA_RATE", DATA_RATE},
        {"LOOPBACK", LOOPBACK},
        {"NODE_ADDRESS", NODE_ADDRESS},
        {"NETWORK_LINE", NETWORK_LINE},
        {"P1_MIN", P1_MIN},
        {"P1_MAX", P1_MAX},
        {"P2_MIN", P2_MIN},
        {"P2_MAX", P2_MAX},
        {"P3_MIN", P3_MIN},
        {"P3_MAX", P3_MAX},
        {"P4_MIN", P4_MIN},
        {"P4_MAX", P4_MAX},
        {"W0", W0},
        {"W1", W1},
        {"W2", W2},
        {"W3", W3},
        {"W4", W4},
        {"W5", W5},
        {"TIDLE", TIDLE},
        {"TINIL", TINIL},
        {"TWUP", TWUP},
        {"PARITY", PARITY},
        {"BIT_SAMPLE_POINT", BIT_SAMPLE_POINT},
        {"SYNC_JUMP_WIDTH", SYNC_JUMP_WIDTH},
        {"T1_MAX", T1_MAX},
        {"T2_MAX", T2_MAX},
        {"T3_MAX", T3_MAX},
        {"T4_MAX", T4_MAX},
        {"T5_MAX", T5_MAX},
        {"ISO15765_BS", ISO15765_BS},
        {"ISO15765_STMIN", ISO15765_STMIN},
        {"ISO15765_WFT_MAX", ISO15765_WFT_MAX},
        {"DATA_BITS", DATA_BITS},
        {"FIVE_BAUD_MOD", FIVE_BAUD_MOD},
        {"BS_TX", BS_TX},
        {"STMIN_TX", STMIN_TX},
    };
    return names;
}

std::string parameter_name(unsigned long id) { return name_of(parameters(), id); }

std::optional<ConfigItem> parse_config_item(const std::string &text) {
    const size_t equals = text.find('=');
    const std::string name = upper(text.substr(0, equals));
    ConfigItem item;
    const auto known = parameters().find(name);
    if (known != parameters().end()) {
        item.parameter = known->second;
    } else if (auto number = parse_number(name)) {
        item.parameter = *number;
    } else {
        return std::nullopt;
    }
    if (equals != std::string::npos) {
        item.value = parse_number(text.substr(equals + 1));
        if (!item.value) return std::nullopt;
    }
    return item;
}

std::optional<Bytes> parse_hex(const std::string &text) {
    Bytes bytes;
    size_t digits = 0;  // in the current group between separators
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '.') {
            if (digits % 2) return std::nullopt;
            digits = 0;
            continue;
        }
        const int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        ++digits;
        if (high < 0) {
            high = d;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    if (digits % 2) return std::nullopt;
    return bytes;
}

std::string hex(const uint8_t *data, size_t size, const char *separator) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < size; ++i) {
        if (i) out += separator;
        snprintf(b, sizeof b, "%02X", data[i]);
        out += b;
    }
    return out;
}

std::string hex(const Bytes &bytes, const char *separator) { return hex(bytes.data(), bytes.size(), separator); }

std::optional<CanId> parse_can_id(const std::string &text) {
    if (!all_hex(text) || (text.size() > 3 && text.size() != 8)) return std::nullopt;
    CanId id;
    id.value = static_cast<uint32_t>(std::stoul(text, nullptr, 16));
    id.extended = text.size() == 8;
    if (id.value > (id.extended ? 0x1FFFFFFFu : 0x7FFu)) return std::nullopt;
    return id;
}

std::string format_can_id(uint32_t id, bool extended) {
    char b[12];
    snprintf(b, sizeof b, extended ? "%08X" : "%03X", id);
    return b;
}

std::optional<Frame> parse_frame(const std::string &text) {
    const size_t hash = text.find('#');
    if (hash == std::string::npos) return std::nullopt;
    Frame frame;
    const auto id = parse_can_id(text.substr(0, hash));
    const auto data = parse_hex(text.substr(hash + 1));
    if (!id || !data || text.find(' ') != std::string::npos) return std::nullopt;
    frame.id = *id;
    frame.data = *data;
    return frame;
}

std::optional<FilterSpec> parse_filter(const std::string &text) {
    const size_t slash = text.find('/');
    const auto id = parse_can_id(text.substr(0, slash));
    if (!id) return std::nullopt;
    FilterSpec filter;
    filter.id = *id;
    filter.mask = id->extended ? 0x1FFFFFFFu : 0x7FFu;
    if (slash != std::string::npos) {
        const std::string mask = text.substr(slash + 1);
        if (!all_hex(mask) || mask.size() > 8) return std::nullopt;
        filter.mask = static_cast<uint32_t>(std::stoul(mask, nullptr, 16));
    }
    return filter;
}

PASSTHRU_MSG make_msg(unsigned long protocol, const Bytes &data, unsigned long tx_flags) {
    PASSTHRU_MSG msg{};
    msg.ProtocolID = protocol;
    msg.TxFlags = tx_flags;
    msg.DataSize = data.size() < sizeof msg.Data ? data.size() : sizeof msg.Data;
    if (msg.DataSize) memcpy(msg.Data, data.data(), msg.DataSize);
    return msg;
}

PASSTHRU_MSG make_can_msg(unsigned long protocol, const CanId &id, const Bytes &data, unsigned long tx_flags) {
    Bytes bytes = {static_cast<uint8_t>(id.value >> 24), static_cast<uint8_t>(id.value >> 16),
                   static_cast<uint8_t>(id.value >> 8), static_cast<uint8_t>(id.value)};
    bytes.insert(bytes.end(), data.begin(), data.end());
    return make_msg(protocol, bytes, tx_flags | (id.extended ? CAN_29BIT_ID : 0));
}

uint32_t msg_can_id(const PASSTHRU_MSG &msg) {
    if (msg.DataSize < 4) return 0;
    return static_cast<uint32_t>(msg.Data[0]) << 24 | msg.Data[1] << 16 | msg.Data[2] << 8 | msg.Data[3];
}

std::string msg_kind(const PASSTHRU_MSG &msg) {
    if (msg.RxStatus & TX_MSG_TYPE) return "echo";
    if (msg.RxStatus & TX_INDICATION) return "indication";
    if (msg.RxStatus & START_OF_MESSAGE) return "start";
    return "";
}

namespace {

// The message's data as shown: CAN protocols without the 4-byte ID.
struct Shown {
    std::string id;  // empty for protocols without an ID
    bool extended = false;
    const uint8_t *data;
    size_t size;
};

Shown shown(const PASSTHRU_MSG &msg) {
    const size_t size = msg.DataSize < sizeof msg.Data ? msg.DataSize : sizeof msg.Data;
    if (!is_can(msg.ProtocolID)) return {"", false, msg.Data, size};
    const uint32_t id = msg_can_id(msg);
    const bool extended = (msg.RxStatus & CAN_29BIT_ID) || id > 0x7FF;
    const size_t skip = size < 4 ? size : 4;
    return {format_can_id(id, extended), extended, msg.Data + skip, size - skip};
}

}  // namespace

std::string format_msg(const PASSTHRU_MSG &msg) {
    const Shown s = shown(msg);
    char head[96];
    snprintf(head, sizeof head, "(%03lu.%06lu)  %-8s [%zu]", msg.Timestamp / 1000000, msg.Timestamp % 1000000,
             s.id.empty() ? "-" : s.id.c_str(), s.size);
    std::string line = head;
    if (s.size) line += "  " + hex(s.data, s.size);
    const std::string kind = msg_kind(msg);
    if (kind == "echo") line += "  (echo)";
    if (kind == "indication") line += "  (tx indication)";
    if (kind == "start") line += "  (start of message)";
    return line;
}

nlohmann::json msg_json(const PASSTHRU_MSG &msg) {
    const Shown s = shown(msg);
    nlohmann::json j;
    j["timestamp_us"] = msg.Timestamp;
    j["protocol"] = protocol_name(msg.ProtocolID);
    if (!s.id.empty()) {
        j["id"] = s.id;
        j["extended"] = s.extended;
    }
    j["length"] = s.size;
    j["data"] = hex(s.data, s.size, "");
    j["rx_status"] = msg.RxStatus;
    const std::string kind = msg_kind(msg);
    j["kind"] = kind.empty() ? "received" : kind;
    return j;
}

}  // namespace tool
