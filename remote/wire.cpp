#include "wire.h"

#include <cstring>

namespace wire {

void Writer::bytes(const void *data, size_t size) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    buf_.insert(buf_.end(), p, p + size);
}

void Writer::text(const char *s, size_t limit) {
    const size_t n = s ? strnlen(s, limit - 1) : 0;
    u16(static_cast<uint16_t>(n));
    bytes(s, n);
}

void Writer::msg(const PASSTHRU_MSG &m) {
    num(m.ProtocolID);
    num(m.RxStatus);
    num(m.TxFlags);
    num(m.Timestamp);
    num(m.DataSize);
    num(m.ExtraDataIndex);
    const size_t n = m.DataSize < MAX_DATA ? m.DataSize : MAX_DATA;
    bytes(m.Data, n);
}

const std::vector<uint8_t> &Writer::frame() {
    const uint32_t n = static_cast<uint32_t>(body_size());
    for (int i = 0; i < 4; ++i) buf_[i] = static_cast<uint8_t>(n >> (8 * i));
    return buf_;
}

uint64_t Reader::take(int n) {
    if (!ok_ || left_ < static_cast<size_t>(n)) {
        fail();
        return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p_[i]) << (8 * i);
    p_ += n;
    left_ -= n;
    return v;
}

unsigned long Reader::num() {
    const uint64_t v = u64();
    if (v > static_cast<uint64_t>(static_cast<unsigned long>(-1))) {
        fail();
        return 0;
    }
    return static_cast<unsigned long>(v);
}

bool Reader::flag() {
    const uint8_t v = u8();
    if (v > 1) fail();
    return v == 1;
}

uint32_t Reader::count(uint32_t limit) {
    const uint64_t v = u64();
    if (v > limit) {
        fail();
        return 0;
    }
    return static_cast<uint32_t>(v);
}

bool Reader::bytes(void *out, size_t size) {
    if (!ok_ || left_ < size) {
        fail();
        return false;
    }
    if (size) memcpy(out, p_, size);
    p_ += size;
    left_ -= size;
    return true;
}

bool Reader::text(char *out, size_t limit) {
    const uint16_t n = u16();
    if (!ok_ || n >= limit) {
        fail();
        return false;
    }
    memset(out, 0, limit);
    return bytes(out, n);
}

std::string Reader::text(size_t limit) {
    const uint16_t n = u16();
    if (!ok_ || n >= limit || left_ < n) {
        fail();
        return "";
    }
    std::string s(reinterpret_cast<const char *>(p_), n);
    p_ += n;
    left_ -= n;
    return s;
}

bool Reader::msg(PASSTHRU_MSG *m) {
    memset(m, 0, sizeof *m);
    m->ProtocolID = num();
    m->RxStatus = num();
    m->TxFlags = num();
    m->Timestamp = num();
    m->DataSize = num();
    m->ExtraDataIndex = num();
    if (!ok_) return false;
    return bytes(m->Data, m->DataSize < MAX_DATA ? m->DataSize : MAX_DATA);
}

uint32_t body_length(const uint8_t prefix[4]) {
    const uint32_t n = prefix[0] | prefix[1] << 8 | prefix[2] << 16 | static_cast<uint32_t>(prefix[3]) << 24;
    return n == 0 || n > MAX_FRAME ? 0 : n;
}

}  // namespace wire
