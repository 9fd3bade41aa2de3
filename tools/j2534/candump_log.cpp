/*
 * Writes CAN frames as candump log lines and reads such lines back. Writing appends to a caller's
 * string through the small append functions, so one buffer can collect many lines. Reading splits
 * a line into time, interface and ID#DATA, checks each part, and tells by its result which kind of
 * line it was; a malformed line that begins with a parenthesis throws std::runtime_error.
 */
#include "candump_log.h"

#include <sstream>
#include <stdexcept>

namespace tool {

const char *const log_interface = "can0";

namespace {

struct HexTable {
    char pairs[256][2];
    HexTable() {
        const char *digits = "0123456789ABCDEF";
        for (int i = 0; i < 256; ++i) {
            pairs[i][0] = digits[i >> 4];
            pairs[i][1] = digits[i & 15];
        }
    }
};
const HexTable hex_table;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Digits are produced from the lowest up and then copied in reverse, with zeros added up to width:
// 42 at width 6 becomes 000042. The loop runs at least once, so 0 still gives a digit. The buffer
// holds the 20 digits of the largest value, and width must not exceed its 24.
void append_decimal(std::string &out, uint64_t value, int width) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (n < width) digits[n++] = '0';
    while (n) out += digits[--n];
}

bool parse_hex_number(const std::string &text, uint32_t &value) {
    // Eight digits fill the 32 bits exactly, so the shift below loses nothing. On a bad digit
    // value is left partly built.
    if (text.empty() || text.size() > 8) return false;
    value = 0;
    for (char c : text) {
        const int d = hex_value(c);
        if (d < 0) return false;
        value = value << 4 | static_cast<uint32_t>(d);
    }
    return true;
}

bool parse_time(const std::string &text, uint64_t &time_us) {
    // "(seconds.microseconds)"
    if (text.size() < 4 || text.front() != '(' || text.back() != ')') return false;
    const size_t dot = text.find('.');
    if (dot == std::string::npos) return false;
    uint64_t seconds = 0, fraction = 0;
    int fraction_digits = 0;
    for (size_t i = 1; i < dot; ++i) {
        // The bound is tested before each digit is added, which keeps seconds near 10^13 at most,
        // so the microseconds still fit in 64 bits.
        if (text[i] < '0' || text[i] > '9' || seconds > 1000000000000ull) return false;
        seconds = seconds * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    for (size_t i = dot + 1; i + 1 < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        // Digits after the sixth are checked but cut off, not rounded. Fewer are scaled up below:
        // "(12.5)" gives 12500000.
        if (fraction_digits < 6) fraction = fraction * 10 + static_cast<uint64_t>(text[i] - '0'), ++fraction_digits;
    }
    // Both sides of the dot need a digit: "(.5)" and "(1.)" are refused.
    if (dot == 1 || fraction_digits == 0) return false;
    while (fraction_digits++ < 6) fraction *= 10;
    time_us = seconds * 1000000 + fraction;
    return true;
}

}  // namespace

void append_hex(std::string &out, const uint8_t *data, size_t size, char separator) {
    for (size_t i = 0; i < size; ++i) {
        if (i && separator) out += separator;
        out.append(hex_table.pairs[data[i]], 2);
    }
}

void append_can_id(std::string &out, uint32_t id, bool extended) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                              static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
    if (extended) {
        append_hex(out, bytes, 4, 0);
    } else {
        // An 11-bit ID takes three digits: 0x7E8 gives the low digit of its third byte, 7, and
        // then E8.
        out += hex_table.pairs[bytes[2] & 0x0F][1];
        append_hex(out, bytes + 3, 1, 0);
    }
}

void append_log_line(std::string &out, const CanFrame &frame, const char *interface) {
    out += '(';
    append_decimal(out, frame.time_us / 1000000, 1);
    out += '.';
    append_decimal(out, frame.time_us % 1000000, 6);
    out += ") ";
    out += interface;
    out += ' ';
    // The mask drops stray high bits, so the ID written is one that read_log_line() accepts.
    append_can_id(out, frame.id & (frame.extended ? 0x1FFFFFFFu : 0x7FFu), frame.extended);
    out += '#';
    if (frame.remote)
        out += 'R';
    else
        append_hex(out, frame.data.data(), frame.data.size() < 8 ? frame.data.size() : 8, 0);
    out += '\n';
}

LogLine read_log_line(const std::string &text, CanFrame &frame) {
    if (text.empty() || text[0] != '(') return LogLine::other;
    std::istringstream words(text);
    std::string time, interface, body;
    // Missing words stay empty and are refused below; words after the third are ignored.
    words >> time >> interface >> body;
    const auto refuse = [](const std::string &why) { return std::runtime_error(why); };
    frame = CanFrame{};
    if (!parse_time(time, frame.time_us)) throw refuse("not a time-stamp in parentheses");
    const size_t hash = body.find('#');
    if (hash == std::string::npos || interface.empty()) throw refuse("not ID#DATA");
    const std::string id = body.substr(0, hash), data = body.substr(hash + 1);
    // The number of digits, not the value, decides the ID's kind: 123 is an 11-bit ID and 00000123
    // a 29-bit one.
    if (!parse_hex_number(id, frame.id) || (id.size() != 3 && id.size() != 8)) throw refuse("not a CAN ID");
    frame.extended = id.size() == 8;
    // For an FD line, frame holds only the time and ID; its data is not parsed.
    if (body.compare(hash, 2, "##") == 0) return LogLine::fd;
    // candump writes an error frame with CAN_ERR_FLAG in its 8-digit ID.
    if (frame.extended && (frame.id & 0x20000000u)) return LogLine::error;
    // Has to follow the error test, since an ID with that flag is above the 29-bit range and would
    // be refused here.
    if (frame.id > (frame.extended ? 0x1FFFFFFFu : 0x7FFu)) throw refuse("not a CAN ID");
    if (!data.empty() && (data[0] == 'R' || data[0] == 'r')) {
        frame.remote = true;
        return LogLine::remote;
    }
    if (data.size() % 2 || data.size() > 16) throw refuse("not up to 8 data bytes in hex");
    for (size_t i = 0; i < data.size(); i += 2) {
        const int high = hex_value(data[i]), low = hex_value(data[i + 1]);
        if (high < 0 || low < 0) throw refuse("not up to 8 data bytes in hex");
        frame.data.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return LogLine::frame;
}

}  // namespace tool
