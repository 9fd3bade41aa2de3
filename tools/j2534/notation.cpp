/*
 * Converts between the text a user types or reads and the J2534 messages a pass-thru library works
 * with. Going in, the parse functions return an empty optional for text they reject, and make_msg
 * and make_can_msg pack parsed bytes and IDs into a PASSTHRU_MSG. Coming out, shown() splits a
 * message into ID and payload, and both the candump-style line and the JSON object build on that
 * split. The name tables serve both directions, searched by key when parsing and by value when
 * printing. MessageJson alone keeps state from one message to the next.
 */
#include "notation.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "candump_log.h"

namespace tool {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// False for empty text too, so the std::stoul calls behind this check have at least one digit to
// read and do not throw.
bool all_hex(const std::string &text) {
    for (char c : text)
        if (hex_digit(c) < 0) return false;
    return !text.empty();
}

// Searches by value, so it walks the whole map if need be. An ID without a name comes out as its
// decimal number.
template <typename Map>
std::string name_of(const Map &names, unsigned long id) {
    for (const auto &entry : names)
        if (entry.second == id) return entry.first;
    return std::to_string(id);
}

}  // namespace

std::optional<unsigned long long> parse_unsigned(const std::string &text, unsigned long long max) {
    // A bare "0x" is too short to count as hex; it is read as decimal and fails at the 'x'.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const size_t start = hex ? 2 : 0;
    if (text.size() == start) return std::nullopt;
    unsigned long long n = 0;
    for (size_t i = start; i < text.size(); ++i) {
        const int d = hex ? hex_digit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
        const unsigned base = hex ? 16 : 10;
        // Tested before the multiplication. With the default max of 4294967295, "4294967296" stops
        // at its last digit: n is 429496729, but (4294967295 - 6) / 10 is 429496728. A last digit
        // of 5 gives 429496729 and passes.
        if (d < 0 || n > (max - static_cast<unsigned>(d)) / base) return std::nullopt;
        n = n * base + static_cast<unsigned>(d);
    }
    return n;
}

std::string upper(std::string text) {
    // std::toupper is undefined for negative values other than EOF, which a plain char above 0x7F
    // can be, hence the cast to unsigned char.
    for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

const std::map<std::string, unsigned long> &protocols() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // returned reference.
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
    // Takes CAN and ISO15765, but also any ID that has no case above.
    default: return 500000;
    }
}

// Keys must be upper case, because parse_config_item converts the typed name before it looks it
// up.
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

// The table is tried first, then a plain number, so "0x8000=1" gives parameter 32768 with value 1.
// The value stays unset only when there is no '='; "LOOPBACK=" is rejected because parse_unsigned
// refuses empty text.
std::optional<ConfigItem> parse_config_item(const std::string &text) {
    const size_t equals = text.find('=');
    // Without '=' the position is npos and substr takes the whole text. Upper-casing also turns
    // "0x" into "0X", which parse_unsigned accepts as well.
    const std::string name = upper(text.substr(0, equals));
    ConfigItem item;
    const auto known = parameters().find(name);
    if (known != parameters().end()) {
        item.parameter = known->second;
    } else if (auto number = parse_unsigned(name)) {
        item.parameter = *number;
    } else {
        return std::nullopt;
    }
    if (equals != std::string::npos) {
        item.value = parse_unsigned(text.substr(equals + 1));
        if (!item.value) return std::nullopt;
    }
    return item;
}

// Empty text is valid and gives an empty vector, which is different from the empty optional for
// bad text.
std::optional<Bytes> parse_hex(const std::string &text) {
    Bytes bytes;
    size_t digits = 0;  // in the current group between separators
    // The first digit of a byte while it waits for its second, or -1 when none is pending.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '.') {
            // A separator may stand only between whole bytes: "2 2F" fails here with one digit
            // counted. This also guarantees that no half byte is carried into the next group.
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
    for (size_t i = 0; i < size; ++i) {
        if (i) out += separator;
        append_hex(out, data + i, 1, 0);
    }
    return out;
}

std::string hex(const Bytes &bytes, const char *separator) { return hex(bytes.data(), bytes.size(), separator); }

std::optional<CanId> parse_can_id(const std::string &text) {
    // The number of digits decides the kind of ID, so 4 to 7 digits are refused. "123" is an
    // 11-bit ID and "00000123" a 29-bit one of the same value.
    if (!all_hex(text) || (text.size() > 3 && text.size() != 8)) return std::nullopt;
    CanId id;
    id.value = static_cast<uint32_t>(std::stoul(text, nullptr, 16));
    id.extended = text.size() == 8;
    // Three hex digits can hold 12 bits and eight can hold 32, so "800" and "20000000" get this
    // far and are refused here.
    if (id.value > (id.extended ? 0x1FFFFFFFu : 0x7FFu)) return std::nullopt;
    return id;
}

std::string format_can_id(uint32_t id, bool extended) {
    char b[12];
    // The widths mirror parse_can_id: a 29-bit ID keeps its leading zeros, or it would read back
    // as an 11-bit one.
    snprintf(b, sizeof b, extended ? "%08X" : "%03X", id);
    return b;
}

std::optional<Frame> parse_frame(const std::string &text) {
    const size_t hash = text.find('#');
    if (hash == std::string::npos) return std::nullopt;
    Frame frame;
    const auto id = parse_can_id(text.substr(0, hash));
    const auto data = parse_hex(text.substr(hash + 1));
    // parse_hex takes spaces as separators, so they are refused here and only dots may split the
    // data. "7DF#" is a valid frame with no data.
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
        // The mask may have one to eight digits whatever the width of the ID; "7E8/" is refused
        // because all_hex fails on empty text.
        if (!all_hex(mask) || mask.size() > 8) return std::nullopt;
        filter.mask = static_cast<uint32_t>(std::stoul(mask, nullptr, 16));
    }
    return filter;
}

PASSTHRU_MSG make_msg(unsigned long protocol, const Bytes &data, unsigned long tx_flags) {
    PASSTHRU_MSG msg{};
    msg.ProtocolID = protocol;
    msg.TxFlags = tx_flags;
    // Bytes beyond the capacity of Data are dropped, and DataSize tells how many were kept.
    msg.DataSize = data.size() < sizeof msg.Data ? data.size() : sizeof msg.Data;
    if (msg.DataSize) memcpy(msg.Data, data.data(), msg.DataSize);
    return msg;
}

// The ID goes in front big-endian, as msg_can_id reads it: 0x7DF becomes 00 00 07 DF, so two data
// bytes give a DataSize of 6. The 29-bit flag comes from the ID and is added to the caller's
// flags.
PASSTHRU_MSG make_can_msg(unsigned long protocol, const CanId &id, const Bytes &data, unsigned long tx_flags) {
    Bytes bytes = {static_cast<uint8_t>(id.value >> 24), static_cast<uint8_t>(id.value >> 16),
                   static_cast<uint8_t>(id.value >> 8), static_cast<uint8_t>(id.value)};
    bytes.insert(bytes.end(), data.begin(), data.end());
    return make_msg(protocol, bytes, tx_flags | (id.extended ? CAN_29BIT_ID : 0));
}

uint32_t msg_can_id(const PASSTHRU_MSG &msg) {
    // Too short to hold an ID; the result cannot be told from a real ID of 0.
    if (msg.DataSize < 4) return 0;
    return static_cast<uint32_t>(msg.Data[0]) << 24 | msg.Data[1] << 16 | msg.Data[2] << 8 | msg.Data[3];
}

// The first flag that matches wins, so a message with both TX_MSG_TYPE and TX_INDICATION is an
// "echo". MessageJson::append repeats this order and must change along with it.
std::string msg_kind(const PASSTHRU_MSG &msg) {
    if (msg.RxStatus & TX_MSG_TYPE) return "echo";
    if (msg.RxStatus & TX_INDICATION) return "indication";
    if (msg.RxStatus & START_OF_MESSAGE) return "start";
    return "";
}

namespace {

// The message's data as shown: CAN protocols without the 4-byte ID.
struct Shown {
    bool has_id = false;  // protocols without an ID have none
    uint32_t id = 0;
    bool extended = false;
    // Points into the message's own Data, so a Shown must not outlive the message it was made
    // from.
    const uint8_t *data;
    size_t size;
};

Shown shown(const PASSTHRU_MSG &msg) {
    // DataSize may come from a library, so it is capped to keep later reads inside Data.
    const size_t size = msg.DataSize < sizeof msg.Data ? msg.DataSize : sizeof msg.Data;
    if (!is_can(msg.ProtocolID)) return {false, 0, false, msg.Data, size};
    const uint32_t id = msg_can_id(msg);
    // Some libraries leave CAN_29BIT_ID out of RxStatus; no 11-bit ID is
    // above 0x7FF.
    const bool extended = (msg.RxStatus & CAN_29BIT_ID) || id > 0x7FF;
    // A CAN message shorter than its ID shows no data instead of letting size - skip wrap around.
    const size_t skip = size < 4 ? size : 4;
    return {true, id, extended, msg.Data + skip, size - skip};
}

}  // namespace

// Digits are collected from the last to the first and then written backwards. For 1234567 the
// buffer gets 765432, the point, then 1 and two padding zeros, which comes out as "(001.234567)".
void append_seconds(std::string &out, uint64_t us) {
    char digits[32];
    int n = 0;
    uint64_t left = us;
    for (int i = 0; i < 6; ++i, left /= 10) digits[n++] = static_cast<char>('0' + left % 10);
    digits[n++] = '.';
    for (int i = 0; i < 3 || left; ++i, left /= 10) digits[n++] = static_cast<char>('0' + left % 10);
    out += '(';
    while (n) out += digits[--n];
    out += ')';
}

void append_msg(std::string &out, const PASSTHRU_MSG &msg) {
    const Shown s = shown(msg);
    // The ID column is padded from here, since the line may already hold the time.
    const size_t id_at = out.size();
    if (s.has_id)
        append_can_id(out, s.id, s.extended);
    else
        out += '-';
    while (out.size() < id_at + 8) out += ' ';
    out += " [";
    char length[24];
    int n = 0;
    // The n == 0 test makes a length of zero print as "0".
    for (size_t left = s.size; n == 0 || left; left /= 10) length[n++] = static_cast<char>('0' + left % 10);
    while (n) out += length[--n];
    out += ']';
    if (s.size) {
        out += "  ";
        append_hex(out, s.data, s.size, ' ');
    }
    const std::string kind = msg_kind(msg);
    if (kind == "echo") out += "  (echo)";
    if (kind == "indication") out += "  (tx indication)";
    if (kind == "start") out += "  (start of message)";
}

std::string format_msg(const PASSTHRU_MSG &msg) {
    std::string line;
    append_seconds(line, msg.Timestamp);
    line += "  ";
    append_msg(line, msg);
    return line;
}

namespace {

std::string kind_word(const PASSTHRU_MSG &msg) {
    const std::string kind = msg_kind(msg);
    return kind.empty() ? "received" : kind;
}

}  // namespace

// The "id" and "extended" keys exist only for CAN protocols, so the set of keys depends on
// ProtocolID alone. MessageJson relies on this.
nlohmann::json msg_json(const PASSTHRU_MSG &msg) {
    const Shown s = shown(msg);
    nlohmann::json j;
    j["timestamp_us"] = msg.Timestamp;
    j["protocol"] = protocol_name(msg.ProtocolID);
    if (s.has_id) {
        j["id"] = format_can_id(s.id, s.extended);
        j["extended"] = s.extended;
    }
    j["length"] = s.size;
    j["data"] = hex(s.data, s.size, "");
    j["rx_status"] = msg.RxStatus;
    j["kind"] = kind_word(msg);
    return j;
}

// An indent of -1 keeps the text on one line, and the replace handler keeps dump from throwing on
// invalid UTF-8.
std::string json_text(const nlohmann::json &j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// A new protocol rebuilds the object through msg_json; later messages of the same protocol only
// change values. A key added to msg_json whose value varies between messages must also be updated
// here, or it keeps the first message's value.
void MessageJson::append(std::string &out, const PASSTHRU_MSG &msg) {
    const Shown s = shown(msg);
    if (!fields_ || msg.ProtocolID != protocol_) {
        // The object of the first message of a protocol, whose values the
        // next ones overwrite in place.
        protocol_ = msg.ProtocolID;
        object_ = msg_json(msg);
        // Taken anew after each assignment to object_, which invalidates the old references and
        // iterators. They stay good afterwards because no key is added or removed until the next
        // rebuild.
        fields_ = std::make_unique<Fields>(Fields{object_["timestamp_us"], object_["length"], object_["data"],
                                                  object_["rx_status"], object_["kind"], object_.find("id"),
                                                  object_.find("extended")});
    } else {
        fields_->timestamp = msg.Timestamp;
        fields_->length = s.size;
        // Editing the stored string in place lets it reuse its memory from message to message.
        std::string &data = fields_->data.get_ref<std::string &>();
        data.clear();
        append_hex(data, s.data, s.size, 0);
        fields_->rx_status = msg.RxStatus;
        // find returned end() for protocols without an ID, and then there is nothing to update.
        if (fields_->id != object_.end()) {
            std::string &id = fields_->id->get_ref<std::string &>();
            id.clear();
            append_can_id(id, s.id, s.extended);
            *fields_->extended = s.extended;
        }
        const char *kind = msg.RxStatus & TX_MSG_TYPE        ? "echo"
                           : msg.RxStatus & TX_INDICATION    ? "indication"
                           : msg.RxStatus & START_OF_MESSAGE ? "start"
                                                             : "received";
        std::string &kind_text = fields_->kind.get_ref<std::string &>();
        if (kind_text != kind) kind_text = kind;
    }
    // Uses the library's internal serializer to write into out without a temporary string, so a
    // library update may require changes here. The settings match json_text.
    nlohmann::detail::serializer<nlohmann::json> serializer(nlohmann::detail::output_adapter<char>(out), ' ',
                                                             nlohmann::json::error_handler_t::replace);
    serializer.dump(object_, false, false, 0);
    out += '\n';
}

}  // namespace tool
