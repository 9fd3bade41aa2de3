#include "model.h"

#include <cstring>

#include "harness.h"

bool model_decode(const uint8_t *frame, bool swap_timestamps, ModelRecord *record) {
    const size_t length = frame[3];
    auto at = [&](size_t i) -> uint8_t { return i < 4 + length ? frame[i] : 0; };
    const uint8_t digit = frame[2];
    const uint8_t type = at(4);

    enum { none, from5, from9 } data = none;
    bool extra_is_size = true;
    uint32_t rx_status = 0;
    if (digit == '3' || digit == '4') {
        switch (type) {
        case 0x00: case 0x40: case 0x60: data = from5; break;
        case 0x20: data = from5; rx_status = TX_MSG_TYPE; break;
        case 0x80: case 0xA0: rx_status = START_OF_MESSAGE; extra_is_size = false; break;
        default: return false;
        }
    } else if (digit == '5') {
        if (type != 0x00) return false;
        data = from9;
    } else if (digit == '6') {
        switch (type) {
        case 0x00: case 0x40: case 0x44: case 0x60: data = from9; break;
        case 0x20: data = from9; rx_status = TX_MSG_TYPE; break;
        case 0x10: data = from9; rx_status = TX_INDICATION; extra_is_size = false; break;
        case 0x80: case 0xA0: data = from9; rx_status = START_OF_MESSAGE; extra_is_size = false; break;
        default: return false;
        }
    } else {
        return false;
    }

    record->rx_status = rx_status;
    const uint8_t t[4] = {at(5), at(6), at(7), at(8)};
    record->timestamp = swap_timestamps
                            ? static_cast<uint32_t>(t[0]) << 24 | static_cast<uint32_t>(t[1]) << 16 |
                                  static_cast<uint32_t>(t[2]) << 8 | t[3]
                            : static_cast<uint32_t>(t[3]) << 24 | static_cast<uint32_t>(t[2]) << 16 |
                                  static_cast<uint32_t>(t[1]) << 8 | t[0];
    record->data.clear();
    if (data == from5 && length > 1) record->data.assign(frame + 5, frame + 4 + length);
    if (data == from9 && length > 5) record->data.assign(frame + 9, frame + 4 + length);
    // CAN and ISO 15765 data opens with the 4-byte ID, big-endian; above
    // 0x7FF it cannot be an 11-bit one.
    const std::vector<uint8_t> &d = record->data;
    if (data == from9 && d.size() >= 4 &&
        (static_cast<uint32_t>(d[0]) << 24 | static_cast<uint32_t>(d[1]) << 16 | static_cast<uint32_t>(d[2]) << 8 | d[3]) > 0x7FF)
        record->rx_status |= CAN_29BIT_ID;
    record->extra_data_index = extra_is_size ? static_cast<uint32_t>(record->data.size()) : 0;
    return true;
}

void check_record(const PASSTHRU_MSG *msg, const ModelRecord &want, uint32_t protocol_id) {
    if (msg->ProtocolID != protocol_id) fuzz_fail("record: ProtocolID");
    if (msg->RxStatus != want.rx_status) fuzz_fail("record: RxStatus");
    if (msg->TxFlags != 0) fuzz_fail("record: TxFlags");
    if (msg->Timestamp != want.timestamp) fuzz_fail("record: Timestamp");
    if (msg->DataSize != want.data.size()) fuzz_fail("record: DataSize");
    if (msg->ExtraDataIndex != want.extra_data_index) fuzz_fail("record: ExtraDataIndex");
    if (!want.data.empty() && memcmp(msg->Data, want.data.data(), want.data.size()) != 0)
        fuzz_fail("record: Data");
    // A few bytes behind the data: nothing of another frame shows through.
    for (size_t i = want.data.size(); i < want.data.size() + 16 && i < PASSTHRU_MSG_DATA_SIZE; ++i)
        if (msg->Data[i] != 0) fuzz_fail("record: Data behind DataSize not zero");
}

void StreamModel::feed(const uint8_t *bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) push(bytes[i]);
}

// The count of a count line, read as C's strtoul reads the text from the
// sixth byte: blanks, a sign, decimal digits; a value beyond 32 bits, or a
// negative one, is as large as can be.
size_t count_of(const std::string &line) {
    size_t i = 5;
    while (i < line.size() && (line[i] == ' ' || (line[i] >= '\t' && line[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
    uint64_t value = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint64_t>(line[i] - '0');
        if (value > 0xFFFFFFFFu) value = 0xFFFFFFFFu + 1ull;
    }
    if (negative && value != 0) return SIZE_MAX;
    return value > 0xFFFFFFFFu ? SIZE_MAX : static_cast<size_t>(value);
}

void StreamModel::line_ended(const std::string &line) {
    slot_lines_.push_back(line);
    if (slot_lines_.size() > SLOT_LINES) slot_lines_.erase(slot_lines_.begin());
    if (line.size() >= 5 && line[2] == 'y') {
        const size_t count = count_of(line);
        raw_.clear();
        raw_owed_ = count < RAW_MAX ? count : RAW_MAX;
    }
}

std::vector<ModelRecord> StreamModel::take_records() {
    std::vector<ModelRecord> out;
    out.swap(records_);
    return out;
}

// waiting_ holds at most two bytes while no unit has begun, else the unit
// from its "ar" on. A unit is a frame when its third byte is a protocol
// digit ('3' to '6'), else a reply line up to its first CR LF.
void StreamModel::push(uint8_t byte) {
    if (raw_owed_ > 0) {
        raw_.push_back(static_cast<char>(byte));
        --raw_owed_;
        return;
    }
    std::vector<uint8_t> &w = waiting_;
    w.push_back(byte);
    while (w.size() >= 3 && !(w[0] == 'a' && w[1] == 'r')) w.erase(w.begin());
    if (w.size() < 3) return;
    const bool frame = w[2] >= '3' && w[2] <= '6';
    if (frame) {
        if (w.size() >= 4 && w.size() == 4u + w[3]) {
            ModelRecord record;
            if (model_decode(w.data(), swap_, &record)) records_.push_back(record);
            w.clear();
        }
        return;
    }
    const size_t n = w.size();
    if (n >= 4 && w[n - 2] == '\r' && w[n - 1] == '\n') {
        const std::string line(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(n < LINE_LIMIT ? n : LINE_LIMIT));
        w.clear();
        line_ended(line);
        return;
    }
    if (n == BUFFER_SIZE) {
        // A line that fills the whole buffer without its CR LF is given up;
        // reading resumes at the next "ar" inside it, or with its last byte.
        size_t next = n - 1;
        for (size_t j = 1; j + 1 < n; ++j)
            if (w[j] == 'a' && w[j + 1] == 'r') {
                next = j;
                break;
            }
        std::vector<uint8_t> again(w.begin() + static_cast<std::ptrdiff_t>(next), w.end());
        w.clear();
        // Behind an "ar" that opens no frame the line goes on, and it held
        // no CR LF; only a frame there can end within the kept bytes.
        if (again.size() >= 3 && !(again[2] >= '3' && again[2] <= '6')) {
            w.swap(again);
            return;
        }
        for (uint8_t b : again) push(b);
    }
}
