// Shared pieces of the fuzz targets: reading values out of the input, the
// adapter's byte stream as the input lays it out, the libusb stub that
// serves it, and an adapter session opened through the exported functions.
#ifndef J2534_FUZZ_HARNESS_H
#define J2534_FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

// Values taken from the front of the input; past its end they read as zero.
class Input {
public:
    Input(const uint8_t *data, size_t size) : data_(data), left_(size) {}
    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    uint64_t u64();
    size_t left() const { return left_; }
    // Up to n bytes, fewer at the end of the input.
    std::vector<uint8_t> bytes(size_t n);
    const uint8_t *rest() const { return data_; }

private:
    const uint8_t *data_;
    size_t left_;
};

// The adapter's bytes, cut into the reads that deliver them. The input lays
// out one chunk after another, each behind a header byte h:
//   h < 0xBF          h literal bytes (0 is an empty read);
//   0xC0 <= h < 0xE0  a 13-bit length from h and the next byte, then that
//                     many literal bytes;
//   h == 0xBF         a failed read: the next byte s chooses
//                     LIBUSB_ERROR_TIMEOUT, _PIPE, _OVERFLOW, _IO or
//                     _NO_DEVICE (s % 8 below 5) with nothing, or else a
//                     time-out that brings the next chunk's bytes, as
//                     libusb reports a transfer its time-out ended;
//   h >= 0xE0         a run: 8 times a 13-bit count from h and the next byte,
//                     a pattern length (next byte % 8 + 1) and the pattern,
//                     repeated to the count; long lines and full buffers are
//                     cheap to reach this way.
// A read asks for at most some number of bytes; what is left of a chunk it
// did not take comes first in the next read.
class ChunkStream {
public:
    // At most budget bytes are handed out in all.
    void reset(const uint8_t *data, size_t size, size_t budget = SIZE_MAX);
    // False once the input or the budget is used up; else the read's bytes
    // and its libusb status.
    bool next(size_t max, std::vector<uint8_t> *out, int *status);
    bool exhausted() const { return budget_ == 0 || (left_ == 0 && pending_at_ == pending_.size()); }

private:
    const uint8_t *data_ = nullptr;
    size_t left_ = 0;
    size_t budget_ = 0;
    std::vector<uint8_t> pending_;
    size_t pending_at_ = 0;
    int pending_status_ = 0;  // of the reads that take the pending chunk
    uint8_t byte();
};

namespace stub {
// The bytes the adapter sends. While scripted, every command written to the
// OUT endpoint is answered at once as a healthy adapter answers (ata refused
// when refuse_ata); otherwise IN reads serve the fuzz stream.
void reset(const uint8_t *stream, size_t size);
void set_scripted(bool scripted, bool refuse_ata = false);
// Serves the next IN read: the scripted answers first, then the stream.
bool next_read(size_t max, std::vector<uint8_t> *out, int *status);
bool exhausted();
// Everything written to the OUT endpoint while not scripted, one entry per
// transfer.
const std::vector<std::string> &sent();
// IN reads that brought bytes, scripted ones included.
size_t reads_with_bytes();
// Every byte of the fuzz stream that IN reads have handed out, in order.
const std::vector<uint8_t> &stream_read();
}  // namespace stub

// The wait hook of the fuzz platform backend: while a wait on one of the
// pump's events lasts, it runs passes of the real receive pump (one read and
// its parse each), until the event is set, the wait's time is up or the
// stream is used up; it also answers a pause request as the pump would.
void fuzz_wait_hook(EventHandle event, uint32_t timeout_ms);
// A reader waits for messages: true when some were queued meanwhile.
bool fuzz_condition_hook(uint32_t timeout_ms);
void advance_clock(uint64_t ms);
[[noreturn]] void fuzz_fail(const char *what);

// One adapter session: PassThruOpen with the scripted answers, the pump
// running (slot mode) or not (direct mode), then the fuzz stream (its first
// STREAM_BUDGET bytes: the parse of long streams has a target of its own). The
// destructor closes the adapter and empties the receive queue, so each input
// starts from the same state. errno is part of the state the reply checks
// read; the input sets it first.
class Session {
public:
    static constexpr size_t STREAM_BUDGET = 8192;
    Session(bool slot_mode, const uint8_t *stream, size_t size, bool log);
    ~Session();
    unsigned long device_id() const { return device_id_; }

private:
    unsigned long device_id_ = 0;
};

#endif
