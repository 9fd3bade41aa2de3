// DriverState: the one process-wide record that holds everything the library
// knows between calls. It has static storage and is zero at load except where
// a field says otherwise.
#ifndef J2534_DRIVER_STATE_H
#define J2534_DRIVER_STATE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "j2534.h"
#include "platform/platform.h"

struct libusb_context;
struct libusb_device_handle;

constexpr uint32_t TEXT_SIZE = 80;            // last_error, adapter_info, texts for the application
constexpr uint32_t LOG_LINE_SIZE = 256;       // formatted log lines and trace lines
constexpr uint32_t STREAM_BUFFER_SIZE = 32768;
constexpr uint32_t REPLY_LINE_SIZE = 512;
constexpr uint32_t REPLY_SLOT_LINES = 8;
constexpr uint32_t RX_BLOCK_SIZE = 65536;     // one block of the receive queue, its link included

// Where PassThruOpen and PassThruClose stand. Each moves it on with a
// compare-exchange, so that of two racing opens, or two racing closes,
// exactly one goes on and the other is refused without touching anything.
enum OpenState : int32_t { OPEN_STATE_CLOSED, OPEN_STATE_OPENING, OPEN_STATE_OPEN, OPEN_STATE_CLOSING };

// A queued message's fields. In the queue each is followed at once by its
// DataSize data bytes; the rest of a record's Data is not kept.
struct QueuedMsg {
    unsigned long TxFlags;  // the application's own value (loop-back records), kept at its full width
    uint32_t ProtocolID;
    uint32_t RxStatus;
    uint32_t Timestamp;
    uint32_t DataSize;
    uint32_t ExtraDataIndex;
};

// The receive queue's storage: queued messages lie back to back in a chain
// of blocks, a message running on from the end of one block into the next.
struct RxBlock {
    RxBlock *next;
    uint8_t bytes[RX_BLOCK_SIZE - sizeof(RxBlock *)];
};

// A reader waiting for `wanted` messages to be queued.
struct RxWaiter {
    size_t wanted;
    RxWaiter *next;
};

// Where the receive thread stands.
enum PumpState : int32_t {
    PUMP_STOPPED,  // no receive thread: callers read the IN endpoint themselves
    PUMP_RUNNING,  // the thread reads every byte the adapter sends
    PUMP_PAUSING,  // asked to stand still for FAST_INIT, still reading
    PUMP_PAUSED,   // stands still: FAST_INIT reads
    PUMP_CLOSING,  // a close has begun: the thread ends after the read it is in
    PUMP_ENDED,    // the thread has left its loop, for a close or for good (reception_failure)
};

// How much the receive queue holds at most.
struct RxQueueLimit {
    size_t messages;
    size_t bytes;  // a message takes its fields and its data bytes
};

constexpr size_t RX_QUEUE_DEFAULT_MESSAGES = 1000000;
constexpr size_t RX_QUEUE_MOST_BYTES = size_t{256} << 20;

struct DriverState {
    // Log.
    std::atomic<bool> log_enabled;       // 1 only while log_file is open; changed under log_lock
    std::atomic<bool> trace_enabled;     // set by configure_log, never cleared
    FILE *log_file;             // used and changed under log_lock
    PlatformLock log_lock;      // one log write, and the last_error text
    int32_t log_lock_ready;     // log_lock exists: from library load to unload
    char log_line[LOG_LINE_SIZE];

    char last_error[TEXT_SIZE];

    // The open adapter.
    char adapter_info[TEXT_SIZE];   // the identification reply, at most 79 characters; under reply_lock
    uint8_t interface_number;
    uint8_t in_endpoint;
    uint8_t out_endpoint;
    std::atomic<uint8_t> device_id; // USB device address, handed out as the DeviceID
    uint16_t in_packet_size;        // wMaxPacketSize of in_endpoint; every IN read is whole packets
    std::atomic<uint32_t> protocol_id;     // ProtocolID, which is also the ChannelID (current_protocol_id)
    libusb_context *usb_context;
    libusb_device_handle *device_handle;
    std::atomic<bool> swap_timestamps;  // the frame timestamp is big-endian, the host is not

    std::atomic<int32_t> open_state;  // an OpenState

    // Set while device_handle and usb_context are usable: from a successful
    // claim in PassThruOpen to PassThruClose. Calls that reach the adapter
    // while it is clear are refused instead of touching a released handle.
    std::atomic<bool> adapter_open;
    // Calls inside a transfer on device_handle; the adapter is released only
    // once none is left (an att command takes no exchange_lock). The last
    // one to leave while the adapter is being released sets adapter_idle.
    std::atomic<int32_t> adapter_users;
    EventHandle adapter_idle;
    // Set when a transfer found the adapter gone (LIBUSB_ERROR_NO_DEVICE),
    // cleared by the next successful claim.
    std::atomic<bool> adapter_gone;

    // Serialises command exchanges that await a reply, so that two
    // application threads never take each other's replies. Exists while the
    // library is loaded; never held across a wait of PassThruReadMsgs.
    PlatformLock exchange_lock;

    // Receive queue and pump. The locks and events here exist from library
    // load to unload, whether or not the pump runs, so that every use of the
    // queue takes rx_lock and no caller has to know whether they exist.
    RxBlock *rx_head;               // block holding the oldest queued byte; null: no block
    uint32_t rx_head_at;            // offset of that byte in rx_head
    RxBlock *rx_tail;               // block the next message is appended to
    uint32_t rx_tail_at;            // offset behind the newest queued byte in rx_tail
    size_t rx_count;                // messages queued
    PlatformLock rx_lock;
    // Readers waiting in PassThruReadMsgs, each for its own number of
    // messages, under rx_lock: the queue wakes them only when what it holds
    // can meet one of them, or a read must end for another reason.
    PlatformCondition rx_ready;
    RxWaiter *rx_waiters;
    uint8_t stream_buffer[STREAM_BUFFER_SIZE];
    uint32_t stream_fill;
    ThreadHandle pump_thread;
    // The receive thread's state (PumpState); link/pump.cpp alone changes it.
    std::atomic<int32_t> pump_state;
    // The libusb status that ended reception for good, 0 while it has not.
    std::atomic<int32_t> reception_failure;
    EventHandle pump_paused_event;
    EventHandle pump_resume_event;

    // Reply slot: the reply lines the stream parse cut since the last
    // exchange emptied it, oldest first, for send_command to judge in turn.
    // A line beyond REPLY_SLOT_LINES pushes out the oldest. Used under
    // reply_lock.
    PlatformLock reply_lock;
    char reply_lines[REPLY_SLOT_LINES][REPLY_LINE_SIZE];
    uint32_t reply_lengths[REPLY_SLOT_LINES];
    uint32_t reply_first;
    uint32_t reply_count;           // 0: the slot is empty
    EventHandle reply_event;
    // FAST_INIT's response: the raw bytes the stream parse takes behind an
    // "ary" count line, up to the count, rather than reading them as frames
    // or lines. Used under rx_lock.
    uint8_t raw_response[PASSTHRU_MSG_DATA_SIZE];
    uint32_t raw_length;  // collected
    uint32_t raw_owed;    // still to come
    // Exported calls under way: unload destroys nothing while one is, and a
    // close waits for the others to leave.
    std::atomic<int32_t> calls_in_flight;
    std::atomic<int32_t> late_calls;  // begun while a close was under way
    EventHandle call_left_event;  // set as a call leaves while a close waits
    std::atomic<bool> close_waits_for_calls;
    // Set in a forked child while the parent's session was open: the child
    // touches nothing of that session.
    std::atomic<bool> foreign_session;
    // Releases an open adapter that has no receive thread, for an unload
    // without PassThruClose; set by the layer that claims the adapter.
    void (*release_unattended_adapter)();

    // What the receive queue takes in. The fields but loopback_off are used
    // under rx_lock.
    RxQueueLimit rx_limit;          // set at library load
    size_t rx_bytes;                // the queued messages' share of that limit
    uint64_t rx_dropped;            // messages lost since a read last reported a loss
    bool rx_dropping;               // the latest message was lost: the log has said so
    // While set, no loop-back records are queued. An acknowledged SET_CONFIG
    // LOOPBACK on the current channel sets it (0) or clears it (any other
    // value); each PassThruConnect clears it.
    std::atomic<bool> loopback_off;
};

extern DriverState g_state;

// Drops every queued message and frees the receive queue's blocks. The caller
// holds rx_lock, or no other thread can reach the queue.
void release_rx_queue();

// The receive queue's bound for a J2534_RX_QUEUE_LIMIT setting (null when
// it is not set).
RxQueueLimit rx_queue_limit(const char *setting);

// The ProtocolID of the current channel.
inline uint32_t current_protocol_id() { return g_state.protocol_id.load(); }

#endif
