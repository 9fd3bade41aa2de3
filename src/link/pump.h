// The receive pump: the library's one thread, the only reader of the bulk IN
// endpoint while the adapter is open.
#ifndef J2534_PUMP_H
#define J2534_PUMP_H

#include <cstdint>

// Starts the pump's thread over an empty stream buffer and reply slot. On
// failure the adapter is released and ERR_FAILED returned.
uint32_t start_pump();
// Stops the thread, waiting until it has ended.
void stop_pump();
uint32_t receive_pump();

// Parses the bytes of one read into frames and reply lines (rx_lock held inside).
void parse_stream(const uint8_t *bytes, uint32_t count);

#endif
