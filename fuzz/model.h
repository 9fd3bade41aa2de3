// An independent model of the adapter's byte stream as the library must read
// it: message frames decoded into records, reply lines handed to the reply
// slot, and the bytes that wait for the rest of their unit. It is written
// from the protocol's rules, byte by byte, not from the library's code, so
// that the targets can compare the two.
#ifndef J2534_FUZZ_MODEL_H
#define J2534_FUZZ_MODEL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "j2534.h"

struct ModelRecord {
    uint32_t rx_status = 0;
    uint32_t timestamp = 0;
    uint32_t extra_data_index = 0;
    std::vector<uint8_t> data;
};

// The record a complete frame (4 + frame[3] bytes) decodes to, or false when
// the frame is dropped. Positions beyond the frame's end read as zero.
bool model_decode(const uint8_t *frame, bool swap_timestamps, ModelRecord *record);

// Fails the run when msg is not the record the model expects.
void check_record(const PASSTHRU_MSG *msg, const ModelRecord &want, uint32_t protocol_id);

class StreamModel {
public:
    static constexpr size_t LINE_TEXT_MAX = 80;  // bytes of a reply line before its CR LF
    static constexpr size_t SLOT_LINES = 8;      // the reply slot keeps the newest lines
    static constexpr size_t RAW_MAX = 80;        // a count line's raw bytes, at most a FAST_INIT response

    explicit StreamModel(bool swap_timestamps) : swap_(swap_timestamps) {}
    void feed(const uint8_t *bytes, size_t count);

    // Records decoded since the last take_records, in stream order.
    std::vector<ModelRecord> take_records();
    // The newest SLOT_LINES reply lines, oldest first.
    const std::vector<std::string> &slot_lines() const { return slot_lines_; }
    // The raw bytes behind the last count line ("ary" and, from its sixth
    // byte to its CR LF, a decimal number): collected so far, and still owed.
    const std::string &raw() const { return raw_; }
    size_t raw_owed() const { return raw_owed_; }
    // The bytes that wait for the rest of their unit.
    const std::vector<uint8_t> &waiting() const { return waiting_; }

private:
    void push(uint8_t byte);
    bool swap_;
    std::vector<uint8_t> waiting_;
    std::vector<ModelRecord> records_;
    void line_ended(const std::string &line);
    std::vector<std::string> slot_lines_;
    std::string raw_;
    size_t raw_owed_ = 0;
};

#endif
