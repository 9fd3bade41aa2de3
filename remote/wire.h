// The remote pass-through wire format (docs/remote-protocol.md): frames of
// a 32-bit little-endian length and a body of fixed-width little-endian
// fields. Writer appends; Reader takes, and fails once anything is short or
// out of bounds, so a decoder checks ok() once at the end.
#ifndef J2534_REMOTE_WIRE_H
#define J2534_REMOTE_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "j2534.h"

namespace wire {

constexpr uint32_t MAGIC = 0x5032414A;  // "J2AP" on the wire, little-endian
constexpr uint16_t VERSION = 1;

// Bounds, checked before anything is used or allocated.
constexpr uint32_t MAX_FRAME = 4u << 20;       // a frame's body
constexpr uint32_t MAX_BATCH = 512;            // messages in one request or answer
constexpr uint32_t MAX_DATA = PASSTHRU_MSG_DATA_SIZE;
constexpr uint32_t MAX_TEXT = 80;              // version and error texts, terminator included
constexpr uint32_t MAX_NAME = 256;             // PassThruOpen's name
constexpr uint32_t MAX_TOKEN = 256;
constexpr uint32_t MAX_PARAMS = 256;           // SCONFIG items of one GET_CONFIG or SET_CONFIG
constexpr uint32_t MAX_BYTES = PASSTHRU_MSG_DATA_SIZE;  // an SBYTE_ARRAY
constexpr size_t SESSION_KEY = 16;

// The first byte of a body.
enum Kind : uint8_t {
    OPEN = 1, CLOSE, CONNECT, DISCONNECT, READ_MSGS, WRITE_MSGS, START_PERIODIC, STOP_PERIODIC,
    START_FILTER, STOP_FILTER, SET_PROGRAMMING_VOLTAGE, READ_VERSION, GET_LAST_ERROR, IOCTL,
    HELLO = 0x40,      // client: magic, version, role, token, session key
    WELCOME = 0x41,    // daemon: version, session key
    REFUSED = 0x42,    // daemon: a text, then it closes
    KEEPALIVE = 0x7F,  // daemon, while a call runs
    ANSWER = 0x80,     // answer to call K is ANSWER|K
};

enum Role : uint8_t { OWNER = 0, LISTENER = 1 };

// The answer's flag byte after the status: the text that follows is the
// daemon's own, not the library's; no fields follow (the daemon refused the
// call without making it).
constexpr uint8_t OWN_TEXT = 1;
constexpr uint8_t NO_FIELDS = 2;

class Writer {
public:
    Writer() { buf_.resize(4); }
    explicit Writer(uint8_t kind) : Writer() { u8(kind); }
    void u8(uint8_t v) { buf_.push_back(v); }
    void u16(uint16_t v) { put(v, 2); }
    void u32(uint32_t v) { put(v, 4); }
    void u64(uint64_t v) { put(v, 8); }
    void num(unsigned long v) { u64(v); }  // every J2534 number
    void flag(bool v) { u8(v ? 1 : 0); }
    void bytes(const void *data, size_t size);
    // u16 length and the bytes up to the first zero, at most limit - 1 of them.
    void text(const char *s, size_t limit);
    void msg(const PASSTHRU_MSG &m);
    // The frame: the length prefix filled in.
    const std::vector<uint8_t> &frame();
    size_t body_size() const { return buf_.size() - 4; }

private:
    void put(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    std::vector<uint8_t> buf_;
};

class Reader {
public:
    Reader(const uint8_t *data, size_t size) : p_(data), left_(size) {}
    uint8_t u8() { return static_cast<uint8_t>(take(1)); }
    uint16_t u16() { return static_cast<uint16_t>(take(2)); }
    uint32_t u32() { return static_cast<uint32_t>(take(4)); }
    uint64_t u64() { return take(8); }
    // A J2534 number; one that does not fit this side's unsigned long fails.
    unsigned long num();
    bool flag();
    // A count no larger than limit.
    uint32_t count(uint32_t limit);
    bool bytes(void *out, size_t size);
    // A text of at most limit - 1 bytes, written whole with zeros behind it into
    // out[limit].
    bool text(char *out, size_t limit);
    std::string text(size_t limit);
    // A message into a zeroed record; DataSize as sent, bytes up to MAX_DATA.
    bool msg(PASSTHRU_MSG *m);
    void fail() { ok_ = false; left_ = 0; }
    bool ok() const { return ok_; }
    bool done() const { return ok_ && left_ == 0; }

private:
    uint64_t take(int n);
    const uint8_t *p_;
    size_t left_;
    bool ok_ = true;
};

// Reads a frame's length prefix: 0 when it is out of bounds.
uint32_t body_length(const uint8_t prefix[4]);

}  // namespace wire

#endif
