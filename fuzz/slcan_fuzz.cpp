// The slcan reader: a byte stream in pieces of any size is cut into lines
// and each parsed. No line kept is longer than the bound; every command
// parsed is well-formed (an ID in its range, at most 8 bytes, a rate among
// those slcan names); a frame command written back as the adapter writes
// frames is the line it came from, but for the case of its hex digits.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "slcan.h"

namespace {

bool same_ignoring_case(const std::string &a, const char *b, size_t size) {
    if (a.size() != size) return false;
    for (size_t i = 0; i < size; ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

void check(const char *line, size_t size, bool overlong) {
    using namespace tool;
    if (overlong) {
        if (size != 0) abort();
        return;
    }
    if (size == 0 || size > slcan::max_line) abort();
    const std::optional<slcan::Command> c = slcan::parse(line, size);
    if (!c) return;
    if (c->kind == slcan::Kind::rate && (c->rate == 0 || c->rate > 1000000)) abort();
    if (c->kind != slcan::Kind::send && c->kind != slcan::Kind::remote) return;
    const CanFrame &f = c->frame;
    if (f.id > (f.extended ? 0x1FFFFFFFu : 0x7FFu) || f.data.size() > 8) abort();
    if (c->kind == slcan::Kind::send) {
        std::string out;
        slcan::append_frame(out, f, false);
        out.pop_back();  // the CR
        if (!same_ignoring_case(out, line, size)) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // The first byte sets the size of the pieces the stream arrives in.
    const size_t piece = 1 + data[0] % 64;
    tool::slcan::LineSplitter lines;
    for (size_t at = 1; at < size; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        lines.feed(reinterpret_cast<const char *>(data + at), n, check);
    }
    return 0;
}
