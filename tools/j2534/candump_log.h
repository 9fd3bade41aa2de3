// candump's log format, which can-utils (canplayer, log2asc) and python-can
// read and write: one frame a line,
//   (1703412345.123456) j2534 7E8#0441...
// the time in seconds with six decimals, an interface name, the ID in 3 hex
// digits (8 for a 29-bit ID), '#', the data in hex; "#R" for a remote frame.
#ifndef J2534_TOOL_CANDUMP_LOG_H
#define J2534_TOOL_CANDUMP_LOG_H

#include <istream>
#include <string>
#include <vector>

#include "can_frame.h"

namespace tool {

// The interface name the tool writes.
extern const char *const log_interface;

// Appends one line, with its newline.
void append_log_line(std::string &out, const CanFrame &frame, const char *interface = log_interface);

// The frames of a log; lines that do not start with '(' are skipped, as
// canplayer does. Throws std::runtime_error naming the line of anything
// else it cannot read (CAN FD frames included).
std::vector<CanFrame> read_log(std::istream &in);

// A CAN ID in 3 hex digits, or 8 for a 29-bit one.
void append_can_id(std::string &out, uint32_t id, bool extended);

// Two hex digits a byte, from a table.
void append_hex(std::string &out, const uint8_t *data, size_t size, char separator);

}  // namespace tool

#endif
