// The receive pump: the library's one thread, the only reader of the bulk IN
// endpoint while the adapter is open.
#ifndef J2534_PUMP_H
#define J2534_PUMP_H

#include <cstdint>

#include "core/driver_state.h"

// The receive thread's state moves only through the calls below; the
// thread itself moves it from pausing to paused and from closing (or, when
// reception fails for good, any state) to ended.
//
// Starts the thread over an empty reply slot: stopped -> running. On
// failure the adapter is released and ERR_FAILED returned.
uint32_t start_pump();
// A close has begun: the thread ends after the read it is in (-> closing),
// and every waiter for it, readers included, is woken.
void begin_pump_close();
// Ends the thread and waits until it has (-> stopped).
void stop_pump();
// FAST_INIT: running -> pausing, then waits (1 s at most) until the thread
// stands still. True when it stands still or reads nothing anyway.
bool pause_pump();
// paused -> running.
void resume_pump();
uint32_t receive_pump();

PumpState pump_state();
// The thread reads the IN endpoint, and so the replies: running, pausing,
// and closing until it has ended.
bool pump_reads_replies();
// The libusb status that ended reception for good (the thread's failure, or
// a transfer that found the adapter gone), or 0.
int32_t reception_failure();
// Sets the last-error text naming that failure; returns ERR_DEVICE_NOT_CONNECTED.
int32_t refuse_after_reception_end();

// Parses the bytes of one read into frames, reply lines and raw response
// bytes (rx_lock held inside). Every byte read from the IN endpoint, by the
// pump or by a direct read, goes through it once.
void parse_stream(const uint8_t *bytes, uint32_t count);
// Empties the stream buffer and ends a raw run: a new session's stream.
void reset_stream();

// Direct mode: while the pump does not read (before it starts, while it
// stands still for FAST_INIT, after it ended), the caller reads the IN
// endpoint itself and plays the pump's part for that read: the bytes are
// logged and parsed. Each read asks for one packet, so that it ends as soon
// as one arrives, also a full packet that ends a reply. Returns the libusb
// status of the read.
int read_directly(unsigned int timeout_ms);

// The "USB stream Rcvd" block of the log, for count bytes.
void log_received(const uint8_t *bytes, uint32_t count);

// A count line: "ary", two bytes (": " from the adapter), then at its sixth
// byte the number of raw response bytes that follow its CR LF, a plain
// decimal number. Signs, blanks, other characters and numbers beyond 32 bits
// make it malformed; nothing there, or a number of zeros, counts zero.
constexpr uint32_t COUNT_AT = 5;
enum class CountLine { counted, zero, malformed };
CountLine read_count_line(const uint8_t *line, uint32_t length, uint32_t *count);

// The most raw bytes a count line's run takes: what FAST_INIT's start
// message may hold, and what an answer to it is expected to hold at most.
constexpr uint32_t RAW_RESPONSE_MAX = 80;

// FAST_INIT's response: the raw bytes collected behind the last count line.
// take_raw_response hands over at most capacity of them and ends the run;
// raw_response_owed tells whether the run still waits for bytes.
uint32_t take_raw_response(uint8_t *out, uint32_t capacity);
bool raw_response_owed();

#endif
