#include "socketcand.h"

#include <vector>

#include "candump_log.h"

namespace tool::socketcand {

namespace {

std::vector<std::string> words(const std::string &text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        const size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

// A hex number of 1 to digits digits.
bool hex(const std::string &word, size_t digits, uint32_t &value) {
    if (word.empty() || word.size() > digits) return false;
    value = 0;
    for (char c : word) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else return false;
        value = value << 4 | static_cast<uint32_t>(d);
    }
    return true;
}

bool decimal(const std::string &word, uint64_t most, uint64_t &value) {
    if (word.empty() || word.size() > 10) return false;
    value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value <= most;
}

// As socketcand reads an ID: 8 digits are a 29-bit ID, fewer an 11-bit one.
bool can_id(const std::string &word, CanFrame &frame) {
    if (!hex(word, 8, frame.id)) return false;
    frame.extended = word.size() == 8;
    return frame.id <= (frame.extended ? 0x1FFFFFFFu : 0x7FFu);
}

// ID LEN DATA.. from words[at].
bool frame_words(const std::vector<std::string> &w, size_t at, CanFrame &frame) {
    uint32_t length = 0;
    if (w.size() < at + 2 || !can_id(w[at], frame) || !hex(w[at + 1], 1, length) || length > 8 ||
        w.size() != at + 2 + length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        uint32_t byte = 0;
        if (!hex(w[at + 2 + i], 2, byte)) return false;
        frame.data.push_back(static_cast<uint8_t>(byte));
    }
    return true;
}

}  // namespace

std::optional<Command> parse(const std::string &element) {
    const std::vector<std::string> w = words(element);
    if (w.empty()) return std::nullopt;
    Command c;
    const std::string &name = w[0];
    if (name == "open" && w.size() == 2) {
        c.kind = Kind::open;
        c.bus = w[1];
        return c;
    }
    if (name == "rawmode" && w.size() == 1) return c.kind = Kind::rawmode, c;
    if (name == "bcmmode" && w.size() == 1) return c.kind = Kind::bcmmode, c;
    if (name == "echo" && w.size() == 1) return c.kind = Kind::echo, c;
    if (name == "send" && frame_words(w, 1, c.frame)) return c.kind = Kind::send, c;
    if (name == "update" && frame_words(w, 1, c.frame)) return c.kind = Kind::update, c;
    if (name == "delete" && w.size() == 2 && can_id(w[1], c.frame)) return c.kind = Kind::remove, c;
    uint64_t seconds = 0, micros = 0;
    if (name == "add" && w.size() >= 3 && decimal(w[1], 3600, seconds) && decimal(w[2], 999999, micros) &&
        frame_words(w, 3, c.frame)) {
        c.kind = Kind::add;
        c.interval_us = seconds * 1000000 + micros;
        // Faster than every millisecond would flood the vehicle's bus.
        if (c.interval_us < 1000 || c.interval_us > 3600000000ull) return std::nullopt;
        return c;
    }
    return std::nullopt;
}

void append_frame(std::string &out, const CanFrame &frame) {
    out += "< frame ";
    append_can_id(out, frame.id, frame.extended);
    const std::string seconds = std::to_string(frame.time_us / 1000000);
    const std::string micros = std::to_string(frame.time_us % 1000000);
    out += ' ';
    out += seconds;
    out += '.';
    out.append(6 - micros.size(), '0');
    out += micros;
    out += ' ';
    append_hex(out, frame.data.data(), frame.data.size() < 8 ? frame.data.size() : 8, 0);
    out += " >";
}

std::string error(std::string text) {
    for (char &c : text)
        if (c == '<' || c == '>') c = '?';  // would end or start an element
    return "< error " + text + " >";
}

}  // namespace tool::socketcand
