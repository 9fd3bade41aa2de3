// The socketcand protocol, its ASCII elements over TCP: "< hi >" from the
// server on connect, "< open can0 >", "< rawmode >", "< send ID LEN DATA.. >",
// "< frame ID SECONDS.MICROS DATA >" from the server, and in the default bcm
// mode the cyclic sends "< add SECS USECS ID LEN DATA.. >", "< update .. >",
// "< delete ID >". Pure functions over buffers: the I/O is
// serve_socketcand.cpp's.
#ifndef J2534_TOOL_SOCKETCAND_H
#define J2534_TOOL_SOCKETCAND_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "can_frame.h"

namespace tool::socketcand {

// The longest element a client sends is an add with eight bytes, under 80
// characters; one beyond this bound is refused and the connection closed.
constexpr size_t max_element = 256;

enum class Kind {
    open,      // open BUS
    rawmode,   // every frame of the bus to the client, sends with send
    bcmmode,   // back to the default mode: sends and cyclic sends
    send,      // send ID LEN DATA..
    add,       // add SECS USECS ID LEN DATA..: send every interval, from now
    update,    // update ID LEN DATA..: new data for a cyclic send
    remove,    // delete ID
    echo,      // echo: answered with echo
};

struct Command {
    Kind kind = Kind::echo;
    std::string bus;           // open
    CanFrame frame;            // send, add, update; remove: the ID
    uint64_t interval_us = 0;  // add
};

// The text between "<" and ">"; nullopt for anything malformed: an unknown
// command, a word too many or too few, an ID of 8 digits above 1FFFFFFF or
// of fewer above 7FF, a length above 8, bytes not as many as the length, a
// digit that is no hex, an add with an interval below 1 ms or above an hour.
std::optional<Command> parse(const std::string &element);

// Cuts the stream into elements. Text outside them (blanks between
// elements, or garbage) is skipped and reported once per run as garbage;
// an element longer than max_element is reported as overlong, after which
// the connection is to be closed.
class ElementSplitter {
public:
    enum class Event { element, garbage, overlong };
    template <typename OnEvent>  // void(Event, const std::string &element)
    void feed(const char *data, size_t size, OnEvent on_event) {
        for (size_t i = 0; i < size && !overlong_; ++i) {
            const char c = data[i];
            if (!inside_) {
                if (c == '<') {
                    inside_ = true;
                    in_garbage_ = false;
                    element_.clear();
                } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && !in_garbage_) {
                    in_garbage_ = true;
                    on_event(Event::garbage, element_);
                }
            } else if (c == '>') {
                inside_ = false;
                on_event(Event::element, element_);
            } else if (element_.size() < max_element) {
                element_ += c;
            } else {
                overlong_ = true;
                on_event(Event::overlong, element_);
            }
        }
    }

private:
    std::string element_;
    bool inside_ = false;
    bool in_garbage_ = false;
    bool overlong_ = false;
};

// A received frame: "< frame 7E8 1703412345.123456 0441 >", the ID in 3 hex
// digits, 8 for a 29-bit one, the data in hex without blanks.
void append_frame(std::string &out, const CanFrame &frame);

// "< error TEXT >", any < or > in the text made ?.
std::string error(std::string text);

}  // namespace tool::socketcand

#endif
