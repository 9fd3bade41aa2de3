#include "slcan.h"

#include "candump_log.h"

namespace tool::slcan {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// count hex digits at text as a number; false when one is no hex digit.
bool hex_number(const char *text, size_t count, uint32_t &value) {
    value = 0;
    for (size_t i = 0; i < count; ++i) {
        const int d = hex_digit(text[i]);
        if (d < 0) return false;
        value = value << 4 | static_cast<uint32_t>(d);
    }
    return true;
}

// The S codes' rates, S0 to S8.
constexpr unsigned long rates[] = {10000, 20000, 50000, 100000, 125000, 250000, 500000, 750000, 1000000};

std::optional<Command> frame_command(const char *line, size_t size, bool extended, bool remote) {
    const size_t id_digits = extended ? 8 : 3;
    if (size < 1 + id_digits + 1) return std::nullopt;
    Command c;
    c.kind = remote ? Kind::remote : Kind::send;
    uint32_t id = 0;
    if (!hex_number(line + 1, id_digits, id) || id > (extended ? 0x1FFFFFFFu : 0x7FFu)) return std::nullopt;
    const char length_digit = line[1 + id_digits];
    if (length_digit < '0' || length_digit > '8') return std::nullopt;
    const size_t length = static_cast<size_t>(length_digit - '0');
    const size_t data_at = 2 + id_digits;
    if (size != data_at + (remote ? 0 : 2 * length)) return std::nullopt;
    c.frame.id = id;
    c.frame.extended = extended;
    c.frame.remote = remote;
    for (size_t i = 0; !remote && i < length; ++i) {
        uint32_t byte = 0;
        if (!hex_number(line + data_at + 2 * i, 2, byte)) return std::nullopt;
        c.frame.data.push_back(static_cast<uint8_t>(byte));
    }
    return c;
}

}  // namespace

unsigned long btr_rate(uint8_t btr0, uint8_t btr1) {
    // The SJA1000 counts time quanta of 2 (BRP + 1) clock periods; a bit is a
    // sync quantum, TSEG1 + 1 and TSEG2 + 1 quanta.
    const unsigned long prescaler = 2ul * ((btr0 & 0x3Fu) + 1);
    const unsigned long quanta = 1 + ((btr1 & 0x0Fu) + 1) + (((btr1 >> 4) & 0x07u) + 1);
    const unsigned long clock = 16000000;
    return clock % (prescaler * quanta) == 0 ? clock / (prescaler * quanta) : 0;
}

std::optional<Command> parse(const char *line, size_t size) {
    if (size == 0) return std::nullopt;
    Command c;
    const auto alone = [&](Kind kind) -> std::optional<Command> {
        if (size != 1) return std::nullopt;
        c.kind = kind;
        return c;
    };
    switch (line[0]) {
    case 'O': return alone(Kind::open);
    case 'L': return alone(Kind::listen);
    case 'C': return alone(Kind::close);
    case 'V': return alone(Kind::version);
    case 'v': return alone(Kind::detail);
    case 'N': return alone(Kind::serial);
    case 'F': return alone(Kind::status);
    case 'S':
        if (size != 2 || line[1] < '0' || line[1] > '8') return std::nullopt;
        c.kind = Kind::rate;
        c.rate = rates[line[1] - '0'];
        return c;
    case 's': {
        uint32_t btr = 0;
        if (size != 5 || !hex_number(line + 1, 4, btr)) return std::nullopt;
        c.kind = Kind::rate;
        c.rate = btr_rate(static_cast<uint8_t>(btr >> 8), static_cast<uint8_t>(btr));
        if (!c.rate || c.rate > 1000000) return std::nullopt;  // CAN goes up to 1 Mbit/s
        return c;
    }
    case 'Z':
        if (size != 2 || (line[1] != '0' && line[1] != '1')) return std::nullopt;
        c.kind = Kind::timestamps;
        c.value = line[1] == '1';
        return c;
    case 'M':
    case 'm':
        if (size != 9 || !hex_number(line + 1, 8, c.value)) return std::nullopt;
        c.kind = line[0] == 'M' ? Kind::code : Kind::mask;
        return c;
    case 't': return frame_command(line, size, false, false);
    case 'T': return frame_command(line, size, true, false);
    case 'r': return frame_command(line, size, false, true);
    case 'R': return frame_command(line, size, true, true);
    default: return std::nullopt;
    }
}

void append_frame(std::string &out, const CanFrame &frame, bool timestamp) {
    static const char digits[] = "0123456789ABCDEF";
    const size_t length = frame.data.size() < 8 ? frame.data.size() : 8;
    out += frame.remote ? (frame.extended ? 'R' : 'r') : (frame.extended ? 'T' : 't');
    append_can_id(out, frame.id, frame.extended);
    out += static_cast<char>('0' + length);
    if (!frame.remote) append_hex(out, frame.data.data(), length, 0);
    if (timestamp) {
        const unsigned ms = static_cast<unsigned>(frame.time_us / 1000 % 60000);
        for (int shift = 12; shift >= 0; shift -= 4) out += digits[ms >> shift & 0xF];
    }
    out += done;
}

}  // namespace tool::slcan
