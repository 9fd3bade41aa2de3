// candump's log format, which can-utils (canplayer, log2asc) and python-can
// read and write: one frame a line,
//   (1703412345.123456) can0 7E8#0441...
// the time in seconds with six decimals, an interface name, the ID in 3 hex
// digits (8 for a 29-bit ID), '#', the data in hex; "#R" for a remote frame.
#ifndef J2534_TOOL_CANDUMP_LOG_H
#define J2534_TOOL_CANDUMP_LOG_H

#include <string>
#include <vector>

#include "can_frame.h"

namespace tool {

// The interface name the tool writes by default: one that log2asc and
// python-can's converters turn into channel 1, and canplayer maps.
extern const char *const log_interface;

// Appends one line, with its newline.
void append_log_line(std::string &out, const CanFrame &frame, const char *interface = log_interface);

// What one line of a log holds. Lines that do not start with '(' are
// other lines, skipped as canplayer skips them; remote, error and CAN FD
// frames are told apart, for J2534 04.04 sends none of them.
enum class LogLine { other, frame, remote, error, fd };
// Throws std::runtime_error saying why for a line that starts as a frame's
// but is none.
LogLine read_log_line(const std::string &text, CanFrame &frame);

// A CAN ID in 3 hex digits, or 8 for a 29-bit one.
void append_can_id(std::string &out, uint32_t id, bool extended);

// Two hex digits a byte, from a table.
void append_hex(std::string &out, const uint8_t *data, size_t size, char separator);

}  // namespace tool

#endif
