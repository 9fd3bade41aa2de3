#include "link/frames.h"

#include <cstdlib>
#include <cstring>

#include "core/core.h"

namespace {

enum class DataFrom { none, byte5, byte9 };

// One row of the decoding table: a protocol digit and a whole type-byte value.
struct FrameKind {
    char digit;
    uint8_t type;
    uint32_t rx_status;
    DataFrom data;
    bool extra_is_size;  // ExtraDataIndex = DataSize, else 0
};

const FrameKind frame_kinds[] = {
    {'3', 0x00, 0, DataFrom::byte5, true},
    {'3', 0x20, TX_MSG_TYPE, DataFrom::byte5, true},
    {'3', 0x40, 0, DataFrom::byte5, true},
    {'3', 0x60, 0, DataFrom::byte5, true},
    {'3', 0x80, START_OF_MESSAGE, DataFrom::none, false},
    {'3', 0xA0, START_OF_MESSAGE, DataFrom::none, false},
    {'4', 0x00, 0, DataFrom::byte5, true},
    {'4', 0x20, TX_MSG_TYPE, DataFrom::byte5, true},
    {'4', 0x40, 0, DataFrom::byte5, true},
    {'4', 0x60, 0, DataFrom::byte5, true},
    {'4', 0x80, START_OF_MESSAGE, DataFrom::none, false},
    {'4', 0xA0, START_OF_MESSAGE, DataFrom::none, false},
    {'5', 0x00, 0, DataFrom::byte9, true},
    {'6', 0x00, 0, DataFrom::byte9, true},
    {'6', 0x20, TX_MSG_TYPE, DataFrom::byte9, true},
    {'6', 0x10, TX_INDICATION, DataFrom::byte9, false},
    {'6', 0x40, 0, DataFrom::byte9, true},
    {'6', 0x44, 0, DataFrom::byte9, true},
    {'6', 0x60, 0, DataFrom::byte9, true},
    {'6', 0x80, START_OF_MESSAGE, DataFrom::byte9, false},
    {'6', 0xA0, START_OF_MESSAGE, DataFrom::byte9, false},
};

constexpr uint32_t MOST_11BIT_ID = 0x7FF;

uint32_t big_endian32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

const FrameKind *find_frame_kind(uint8_t digit, uint8_t type) {
    for (const FrameKind &kind : frame_kinds)
        if (kind.digit == digit && kind.type == type) return &kind;
    return nullptr;
}

constexpr uint32_t BLOCK_BYTES = sizeof(RxBlock::bytes);
static_assert(sizeof(QueuedMsg) + PASSTHRU_MSG_DATA_SIZE <= BLOCK_BYTES,
              "a message runs on into one further block at most");

// Makes sure `count` more bytes fit behind the tail: at most one new block,
// linked behind the tail but not yet entered. False when out of memory.
bool reserve(uint32_t count) {
    DriverState &s = g_state;
    if (s.rx_tail && BLOCK_BYTES - s.rx_tail_at >= count) return true;
    auto *block = static_cast<RxBlock *>(malloc(sizeof(RxBlock)));
    if (!block) return false;
    block->next = nullptr;
    if (!s.rx_tail) {
        s.rx_head = s.rx_tail = block;
        s.rx_head_at = s.rx_tail_at = 0;
    } else {
        s.rx_tail->next = block;
    }
    return true;
}

// Copies bytes in behind the tail, moving on into the reserved block when
// the tail block is full.
void put_bytes(const void *from, uint32_t count) {
    DriverState &s = g_state;
    const auto *p = static_cast<const uint8_t *>(from);
    while (count > 0) {
        if (s.rx_tail_at == BLOCK_BYTES) {
            s.rx_tail = s.rx_tail->next;
            s.rx_tail_at = 0;
        }
        const uint32_t room = BLOCK_BYTES - s.rx_tail_at;
        const uint32_t k = count < room ? count : room;
        memcpy(s.rx_tail->bytes + s.rx_tail_at, p, k);
        s.rx_tail_at += k;
        p += k;
        count -= k;
    }
}

// Copies the oldest queued bytes out, freeing each block read to its end.
void get_bytes(void *to, uint32_t count) {
    DriverState &s = g_state;
    auto *p = static_cast<uint8_t *>(to);
    while (count > 0) {
        if (s.rx_head_at == BLOCK_BYTES) {
            RxBlock *done = s.rx_head;
            s.rx_head = done->next;
            s.rx_head_at = 0;
            free(done);
        }
        const uint32_t left = BLOCK_BYTES - s.rx_head_at;
        const uint32_t k = count < left ? count : left;
        memcpy(p, s.rx_head->bytes + s.rx_head_at, k);
        s.rx_head_at += k;
        p += k;
        count -= k;
    }
}

}  // namespace

bool decode_frame(const uint8_t *frame, QueuedMsg *msg, const uint8_t **data) {
    const uint32_t length = frame[3];
    // The type byte and timestamp sit at fixed positions; in a frame shorter
    // than nine bytes those beyond its end read as zero, so nothing past the
    // frame is looked at.
    uint8_t head[9] = {};
    memcpy(head, frame, 4 + length < sizeof head ? 4 + length : sizeof head);

    const FrameKind *kind = find_frame_kind(head[2], head[4]);
    if (!kind) return false;

    msg->ProtocolID = current_protocol_id();
    msg->TxFlags = 0;
    if (g_state.swap_timestamps) {
        msg->Timestamp = big_endian32(head + 5);
    } else {
        uint32_t host;
        memcpy(&host, head + 5, sizeof host);
        msg->Timestamp = host;
    }
    msg->RxStatus = kind->rx_status;

    uint32_t size = 0;
    *data = frame;  // with no data, a pointer nothing is read through
    if (kind->data == DataFrom::byte5) {
        size = length >= 1 ? length - 1 : 0;
        *data = frame + 5;
    } else if (kind->data == DataFrom::byte9) {
        size = length >= 5 ? length - 5 : 0;
        *data = frame + 9;
        // A CAN or ISO 15765 message opens with its 4-byte ID. The adapter's
        // frame does not say which length the ID had, but one above 0x7FF
        // cannot be an 11-bit one.
        if (size >= 4 && big_endian32(*data) > MOST_11BIT_ID) msg->RxStatus |= CAN_29BIT_ID;
    }
    msg->DataSize = size;
    msg->ExtraDataIndex = kind->extra_is_size ? size : 0;
    // An echo of a transmission, which the application turned off.
    if ((msg->RxStatus & TX_MSG_TYPE) && g_state.loopback_off) return false;
    return true;
}

namespace {
// Wakes the readers when the queue can meet one of them. rx_lock is held.
void wake_readers_met() {
    DriverState &s = g_state;
    for (const RxWaiter *waiter = s.rx_waiters; waiter; waiter = waiter->next) {
        if (s.rx_count >= waiter->wanted) {
            condition_wake_all(&s.rx_ready);
            return;
        }
    }
}
}  // namespace

void wait_for_queued(size_t wanted, uint32_t ms, bool (*goes_on)()) {
    DriverState &s = g_state;
    LockHold hold(&s.rx_lock);
    if (s.rx_count >= wanted || s.rx_dropped != 0 || !goes_on()) return;
    RxWaiter waiter{wanted, s.rx_waiters};
    s.rx_waiters = &waiter;
    condition_wait(&s.rx_ready, &s.rx_lock, ms);
    RxWaiter **link = &s.rx_waiters;
    while (*link != &waiter) link = &(*link)->next;
    *link = waiter.next;
}

void wake_all_readers() {
    DriverState &s = g_state;
    LockHold hold(&s.rx_lock);
    if (s.rx_waiters) condition_wake_all(&s.rx_ready);
}

int queue_message(const QueuedMsg &msg, const uint8_t *data) {
    DriverState &s = g_state;
    if (msg.DataSize > PASSTHRU_MSG_DATA_SIZE) return 0;
    const uint32_t bytes = static_cast<uint32_t>(sizeof msg) + msg.DataSize;
    const bool full = s.rx_count >= s.rx_limit.messages || s.rx_bytes + bytes > s.rx_limit.bytes;
    if (full || !reserve(bytes)) {
        // The oldest stay: what the application has not read yet is not
        // overwritten. The next read reports the loss.
        ++s.rx_dropped;
        if (!s.rx_dropping) {
            log_text("\tReceive queue full, new messages are dropped\n");
            // A loss is reported at once, with what is queued ahead of it.
            if (s.rx_waiters) condition_wake_all(&s.rx_ready);
        }
        s.rx_dropping = true;
        return 0;
    }
    put_bytes(&msg, sizeof msg);
    put_bytes(data, msg.DataSize);
    ++s.rx_count;
    s.rx_bytes += bytes;
    s.rx_dropping = false;
    log_text("\tNew message queued\n");
    if (s.rx_waiters) wake_readers_met();
    return 1;
}

uint64_t take_dropped_count() {
    DriverState &s = g_state;
    LockHold hold(&s.rx_lock);
    const uint64_t dropped = s.rx_dropped;
    s.rx_dropped = 0;
    return dropped;
}

bool messages_dropped() {
    LockHold hold(&g_state.rx_lock);
    return g_state.rx_dropped != 0;
}

bool take_message(PASSTHRU_MSG *out) {
    DriverState &s = g_state;
    if (s.rx_count == 0) return false;
    QueuedMsg msg;
    get_bytes(&msg, sizeof msg);
    out->ProtocolID = msg.ProtocolID;
    out->RxStatus = msg.RxStatus;
    out->TxFlags = msg.TxFlags;
    out->Timestamp = msg.Timestamp;
    out->DataSize = msg.DataSize;
    out->ExtraDataIndex = msg.ExtraDataIndex;
    get_bytes(out->Data, msg.DataSize);
    memset(out->Data + msg.DataSize, 0, PASSTHRU_MSG_DATA_SIZE - msg.DataSize);
    s.rx_bytes -= sizeof msg + msg.DataSize;
    // An emptied queue starts again at the front of the block it ended in.
    if (--s.rx_count == 0) s.rx_head_at = s.rx_tail_at = 0;
    return true;
}

void flush_rx_queue() {
    {
        DriverState &s = g_state;
        LockHold hold(&s.rx_lock);
        release_rx_queue();
        // What was lost would have been flushed with the rest: the next
        // read starts afresh.
        s.rx_bytes = 0;
        s.rx_dropped = 0;
        s.rx_dropping = false;
    }
    log_text("\tReceive FIFO queue flushed\n");
}

void log_msg(const PASSTHRU_MSG *msg) {
    DriverState &s = g_state;
    if (!logging_on()) return;
    LockHold hold(log_lock());
    if (!s.log_file) return;
    fprintf(s.log_file,
            "\tMSG: %p\n\t\tProtocolID:\t%lu\n\t\tRxStatus:\t%08lX\n\t\tTxFlags:\t%08lX\n"
            "\t\tTimeStamp:\t0x%08lX (%lu \xC2\xB5sec)\n\t\tDataSize:\t%lu\n\t\tExtraData:\t%lu\n"
            "\t\tData:\n\t\t\t",
            static_cast<const void *>(msg), msg->ProtocolID, msg->RxStatus, msg->TxFlags,
            msg->Timestamp, msg->Timestamp, msg->DataSize, msg->ExtraDataIndex);
    const unsigned long count =
        msg->DataSize < PASSTHRU_MSG_DATA_SIZE ? msg->DataSize : PASSTHRU_MSG_DATA_SIZE;
    for (unsigned long i = 0; i < count; ++i) fprintf(s.log_file, "%02X ", msg->Data[i]);
    fprintf(s.log_file, "\n");
    fflush(s.log_file);
}
