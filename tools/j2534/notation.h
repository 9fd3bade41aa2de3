// Texts the tool reads from the command line and writes for people and
// scripts: protocol and parameter names, hex bytes, frames in cansend
// notation, and messages in candump's manner or as JSON.
#ifndef J2534_TOOL_NOTATION_H
#define J2534_TOOL_NOTATION_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "j2534.h"

namespace tool {

using Bytes = std::vector<uint8_t>;

std::string upper(std::string text);

// Protocol names as J2534 spells them, mapped to their IDs.
const std::map<std::string, unsigned long> &protocols();
std::string protocol_name(unsigned long id);
bool is_can(unsigned long protocol);  // CAN or ISO15765: messages start with a 4-byte ID
unsigned long default_baud(unsigned long protocol);

// Configuration parameters by name, and PARAM or PARAM=VALUE items.
const std::map<std::string, unsigned long> &parameters();
std::string parameter_name(unsigned long id);
struct ConfigItem {
    unsigned long parameter = 0;
    std::optional<unsigned long> value;
};
std::optional<ConfigItem> parse_config_item(const std::string &text);

// A number in decimal or, after 0x, in hex; no sign, no octal, nothing
// around it, and not above max.
std::optional<unsigned long long> parse_unsigned(const std::string &text,
                                                 unsigned long long max = 0xFFFFFFFFull);

// Hex bytes: "22F190", "22 F1 90" and "22.F1.90" are the same three bytes.
std::optional<Bytes> parse_hex(const std::string &text);
std::string hex(const uint8_t *data, size_t size, const char *separator = " ");
std::string hex(const Bytes &bytes, const char *separator = " ");

// A CAN identifier: up to 3 hex digits for an 11-bit ID, exactly 8 for a
// 29-bit one.
struct CanId {
    uint32_t value = 0;
    bool extended = false;
};
std::optional<CanId> parse_can_id(const std::string &text);
std::string format_can_id(uint32_t id, bool extended);

// ID#DATA in cansend notation: "7DF#02010C" or "18DB33F1#02.01.0C".
struct Frame {
    CanId id;
    Bytes data;
};
std::optional<Frame> parse_frame(const std::string &text);

// ID or ID/MASK; the mask defaults to all bits of the ID's width.
struct FilterSpec {
    CanId id;
    uint32_t mask = 0;
};
std::optional<FilterSpec> parse_filter(const std::string &text);

// A PASSTHRU_MSG from bytes; CAN protocols get the ID in front.
PASSTHRU_MSG make_msg(unsigned long protocol, const Bytes &data, unsigned long tx_flags = 0);
PASSTHRU_MSG make_can_msg(unsigned long protocol, const CanId &id, const Bytes &data, unsigned long tx_flags = 0);
uint32_t msg_can_id(const PASSTHRU_MSG &msg);  // the leading 4 bytes, big-endian

// What kind of record a received message is, in a word: "echo",
// "indication", "start" or empty for a plain received message.
std::string msg_kind(const PASSTHRU_MSG &msg);

// One line in candump's manner: (seconds) ID [length] bytes, then the kind.
std::string format_msg(const PASSTHRU_MSG &msg);
// The same without the time, appended: ID [length] bytes, then the kind.
void append_msg(std::string &out, const PASSTHRU_MSG &msg);
// "(seconds.microseconds)", at least three digits of seconds.
void append_seconds(std::string &out, uint64_t us);
nlohmann::json msg_json(const PASSTHRU_MSG &msg);

// msg_json's text for one message after the other, appended with a
// newline: one object, its values overwritten in place, written straight
// into the output.
class MessageJson {
public:
    void append(std::string &out, const PASSTHRU_MSG &msg);

private:
    struct Fields {
        nlohmann::json &timestamp, &length, &data, &rx_status, &kind;
        nlohmann::json::iterator id, extended;
    };
    nlohmann::json object_;
    unsigned long protocol_ = 0;
    std::unique_ptr<Fields> fields_;
};

// JSON text on one line; bytes that are not UTF-8 (a library's Latin-1
// version text, say) become U+FFFD.
std::string json_text(const nlohmann::json &j);

}  // namespace tool

#endif
