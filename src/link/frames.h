// Message frames from the adapter, and the receive queue they go to.
#ifndef J2534_FRAMES_H
#define J2534_FRAMES_H

#include <cstdint>

#include "j2534.h"

// A new zero-filled full-size record, or null when out of memory.
PASSTHRU_MSG *new_msg();
// Gives a record back; it may be handed out again by new_msg.
void release_msg(PASSTHRU_MSG *msg);

// Decodes one complete frame (all its 4 + L bytes present) into a new record
// owned by the caller, or returns null when the frame is dropped.
PASSTHRU_MSG *decode_frame(const uint8_t *frame);

// Appends a record; 1 when the queue took it, 0 when no node could be made
// (the record stays the caller's). The caller holds rx_lock.
int queue_message(PASSTHRU_MSG *msg);
// Removes the oldest record and hands it over, or returns null. The caller
// holds rx_lock.
PASSTHRU_MSG *take_message();
// Releases every queued record; takes rx_lock itself.
void flush_rx_queue();

void log_msg(const PASSTHRU_MSG *msg);

#endif
