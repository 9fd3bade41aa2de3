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

// The raw bytes a count line announces: the text from its sixth byte up to
// its CR LF must be decimal digits alone, of a value from 1 to 2^32 - 1;
// anything else announces none. At most RAW_MAX of them are taken.
size_t raw_run_of(const std::string &line) {
    const std::string digits = line.size() > 7 ? line.substr(5, line.size() - 7) : std::string();
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > 0xFFFFFFFFu) return 0;
    }
    return value < StreamModel::RAW_MAX ? static_cast<size_t>(value) : StreamModel::RAW_MAX;
}

void StreamModel::line_ended(const std::string &line) {
    slot_lines_.push_back(line);
    if (slot_lines_.size() > SLOT_LINES) slot_lines_.erase(slot_lines_.begin());
    if (line[2] == 'y') {  // a new count line ends the run of the one before
        raw_.clear();
        raw_owed_ = raw_run_of(line);
    }
}

std::vector<ModelRecord> StreamModel::take_records() {
    std::vector<ModelRecord> out;
    out.swap(records_);
    return out;
}

// waiting_ holds at most two bytes while no unit has begun, else the unit
// from its "ar" on. A unit is a frame when its third byte is a protocol
// digit ('3' to '6'), else a reply line: text (blank to '~', TAB) of at most
// LINE_TEXT_MAX bytes, "ar" included, then CR LF. A byte that no such line
// can hold at its place makes the unit garbage: its first byte is dropped,
// and the bytes behind it are read again from the start.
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
    // Every byte before the newest one fits a line's beginning.
    const size_t n = w.size();
    const bool text = (byte >= 0x20 && byte <= 0x7E) || byte == '\t';
    if (w[n - 2] == '\r') {
        if (byte == '\n') {
            const std::string line(w.begin(), w.end());
            w.clear();
            line_ended(line);
            return;
        }
    } else if (byte == '\r' || (text && n <= LINE_TEXT_MAX)) {
        return;
    }
    std::vector<uint8_t> again(w.begin() + 1, w.end());
    w.clear();
    for (uint8_t b : again) push(b);
}
