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

const FrameKind *find_frame_kind(uint8_t digit, uint8_t type) {
    for (const FrameKind &kind : frame_kinds)
        if (kind.digit == digit && kind.type == type) return &kind;
    return nullptr;
}

}  // namespace

PASSTHRU_MSG *new_msg() {
    DriverState &s = g_state;
    PASSTHRU_MSG *msg = nullptr;
    lock_enter(&s.record_cache_lock);
    if (s.record_cache_count > 0) msg = s.record_cache[--s.record_cache_count];
    lock_leave(&s.record_cache_lock);
    if (!msg) return static_cast<PASSTHRU_MSG *>(calloc(1, sizeof(PASSTHRU_MSG)));
    memset(msg, 0, sizeof *msg);
    return msg;
}

void release_msg(PASSTHRU_MSG *msg) {
    if (!msg) return;
    DriverState &s = g_state;
    lock_enter(&s.record_cache_lock);
    if (s.record_cache_count < RECORD_CACHE_SIZE) {
        s.record_cache[s.record_cache_count++] = msg;
        msg = nullptr;
    }
    lock_leave(&s.record_cache_lock);
    free(msg);
}

PASSTHRU_MSG *decode_frame(const uint8_t *frame) {
    const uint32_t length = frame[3];
    // The type byte and timestamp sit at fixed positions; in a frame shorter
    // than nine bytes those beyond its end read as zero, so nothing past the
    // frame is looked at.
    uint8_t head[9] = {};
    memcpy(head, frame, 4 + length < sizeof head ? 4 + length : sizeof head);

    const FrameKind *kind = find_frame_kind(head[2], head[4]);
    if (!kind) return nullptr;

    PASSTHRU_MSG *msg = new_msg();
    if (!msg) return nullptr;
    msg->ProtocolID = current_protocol_id();
    const uint32_t wire = static_cast<uint32_t>(head[5]) << 24 | static_cast<uint32_t>(head[6]) << 16 |
                          static_cast<uint32_t>(head[7]) << 8 | head[8];
    if (g_state.swap_timestamps) {
        msg->Timestamp = wire;
    } else {
        uint32_t host;
        memcpy(&host, head + 5, sizeof host);
        msg->Timestamp = host;
    }
    msg->RxStatus = kind->rx_status;

    uint32_t size = 0;
    if (kind->data == DataFrom::byte5) {
        size = length >= 1 ? length - 1 : 0;
        memcpy(msg->Data, frame + 5, size);
    } else if (kind->data == DataFrom::byte9) {
        size = length >= 5 ? length - 5 : 0;
        memcpy(msg->Data, frame + 9, size);
    }
    msg->DataSize = size;
    msg->ExtraDataIndex = kind->extra_is_size ? size : 0;
    return msg;
}

int queue_message(PASSTHRU_MSG *msg) {
    DriverState &s = g_state;
    auto *node = static_cast<RxNode *>(malloc(sizeof(RxNode)));
    if (!node) return 0;
    node->msg = msg;
    node->next = nullptr;
    if (s.rx_queue_tail)
        s.rx_queue_tail->next = node;
    else
        s.rx_queue = node;
    s.rx_queue_tail = node;
    log_text("\tNew message queued\n");
    return 1;
}

PASSTHRU_MSG *take_message() {
    DriverState &s = g_state;
    RxNode *head = s.rx_queue;
    if (!head) return nullptr;
    s.rx_queue = head->next;
    if (!s.rx_queue) s.rx_queue_tail = nullptr;
    PASSTHRU_MSG *msg = head->msg;
    free(head);
    return msg;
}

void flush_rx_queue() {
    {
        LockHold hold(&g_state.rx_lock);
        while (PASSTHRU_MSG *msg = take_message()) release_msg(msg);
    }
    log_text("\tReceive FIFO queue flushed\n");
}

void log_msg(const PASSTHRU_MSG *msg) {
    DriverState &s = g_state;
    if (!logging_on()) return;
    const bool locked = s.log_lock_ready != 0;
    if (locked) lock_enter(&s.log_lock);
    if (!s.log_file) {
        if (locked) lock_leave(&s.log_lock);
        return;
    }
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
    if (locked) lock_leave(&s.log_lock);
}
