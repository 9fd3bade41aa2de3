// Message frames from the adapter, and the receive queue they go to.
#ifndef J2534_FRAMES_H
#define J2534_FRAMES_H

#include <cstdint>

#include "core/driver_state.h"
#include "j2534.h"

// Decodes one complete frame (all its 4 + L bytes present) into the fields
// of a message and points *data at its DataSize data bytes inside the frame.
// False when the frame is dropped: a kind the adapter does not send, or an
// echo (TX_MSG_TYPE) while loop-back is off.
bool decode_frame(const uint8_t *frame, QueuedMsg *msg, const uint8_t **data);

// Appends a message: its fields and a copy of its DataSize data bytes. 1 when
// the queue took it; 0 when it is full (rx_limit) or there was no memory for
// it, and the message is counted as dropped, or when DataSize is more than a
// record holds. The caller holds rx_lock.
int queue_message(const QueuedMsg &msg, const uint8_t *data);
// The messages dropped since the count was last taken; taking it starts a
// new count. Both take rx_lock themselves.
uint64_t take_dropped_count();
bool messages_dropped();
// Moves the oldest message into a caller's record: every field, the data,
// and zeros in the rest of Data. False when the queue is empty. The caller
// holds rx_lock.
bool take_message(PASSTHRU_MSG *out);
// Drops every queued message and gives the queue's memory back; takes
// rx_lock itself.
void flush_rx_queue();

// Waits at most ms until `wanted` messages are queued, a loss is to be
// reported, or goes_on() (asked under rx_lock, so that no wake-up is missed)
// says that the read must end. Readers are woken only then: a message that
// meets no reader's number wakes nobody.
void wait_for_queued(size_t wanted, uint32_t ms, bool (*goes_on)());
// Wakes every waiting reader, to look at the queue and goes_on() again.
// Takes rx_lock itself.
void wake_all_readers();

void log_msg(const PASSTHRU_MSG *msg);

#endif
