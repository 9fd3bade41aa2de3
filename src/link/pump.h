// The receive pump: the library's one thread, the only reader of the bulk IN
// endpoint while the adapter is open.
#ifndef J2534_PUMP_H
#define J2534_PUMP_H

#include <cstdint>

// Creates the pump's locks and events and starts its thread. On failure the
// adapter is released and ERR_FAILED returned.
uint32_t start_pump();
// Stops the thread (waiting up to 2000 ms) and releases what start_pump made.
void stop_pump();
uint32_t receive_pump();

// Brackets a short step of an application call that uses rx_lock and
// rx_event: true when they exist (the pump runs), and then they stay until
// the matching leave_pump_objects, also when PassThruClose stops the pump
// meanwhile. Every enter is paired with a leave.
bool enter_pump_objects();
void leave_pump_objects();

// Parses the bytes of one read into frames and reply lines (rx_lock held inside).
void parse_stream(const uint8_t *bytes, uint32_t count);

#endif
