// The slcan (Lawicel CAN232/CANUSB) serial protocol, as a CAN adapter speaks
// it: one command a line, ended by CR; an answer is CR for done, BEL for
// refused, some with text before the CR. Pure functions over buffers: the
// I/O is serve_slcan.cpp's.
#ifndef J2534_TOOL_SLCAN_H
#define J2534_TOOL_SLCAN_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "can_frame.h"

namespace tool::slcan {

constexpr char done = '\r';
constexpr char refused = '\a';

// The longest command is a 29-bit frame with 8 bytes: "T" 8 digits, the
// length, 16 digits. A line longer than this is refused whole.
constexpr size_t max_line = 32;

enum class Kind {
    open,        // O
    listen,      // L: open without sending
    close,       // C
    rate,        // Sn, s: bit rate
    send,        // t, T
    remote,      // r, R: a remote frame, which J2534 cannot send
    version,     // V
    detail,      // v
    serial,      // N
    status,      // F
    timestamps,  // Zn
    code,        // M: acceptance code
    mask,        // m: acceptance mask
};

struct Command {
    Kind kind = Kind::close;
    unsigned long rate = 0;  // rate
    uint32_t value = 0;      // code, mask; timestamps: 0 or 1
    CanFrame frame;          // send
};

// One line without its CR; nullopt for anything that is not a well-formed
// command (the answer to that is BEL): an unknown letter, a wrong length, a
// digit that is no hex, an 11-bit ID above 7FF, a length above 8, a rate
// code beyond S8 or a BTR pair that gives no whole bit rate or one above
// 1 Mbit/s.
std::optional<Command> parse(const char *line, size_t size);

// The bit rate of an SJA1000's bus timing registers at its 16 MHz clock, as
// the "s" command gives them; 0 when they give no whole rate.
unsigned long btr_rate(uint8_t btr0, uint8_t btr1);

// Cuts a byte stream into lines at CR or LF. Empty lines are skipped; a
// line longer than max_line is reported as overlong once, at its end, and
// none of it is kept.
class LineSplitter {
public:
    template <typename OnLine>  // void(const char *line, size_t size, bool overlong)
    void feed(const char *data, size_t size, OnLine on_line) {
        for (size_t i = 0; i < size; ++i) {
            const char c = data[i];
            if (c == '\r' || c == '\n') {
                if (overlong_) on_line(line_, 0, true);
                else if (length_) on_line(line_, length_, false);
                length_ = 0;
                overlong_ = false;
            } else if (length_ < max_line && !overlong_) {
                line_[length_++] = c;
            } else {
                overlong_ = true;
                length_ = 0;
            }
        }
    }

private:
    char line_[max_line];
    size_t length_ = 0;
    bool overlong_ = false;
};

// A received frame as the adapter sends it: tIIILDD.. or TIIIIIIIILDD..,
// with the time in milliseconds within the minute (4 hex digits, 0000 to
// EA5F) when timestamps are on, and the CR.
void append_frame(std::string &out, const CanFrame &frame, bool timestamp);

// The status flags of the F command: bit 3, data overrun, for frames lost.
constexpr uint8_t status_overrun = 0x08;

}  // namespace tool::slcan

#endif
