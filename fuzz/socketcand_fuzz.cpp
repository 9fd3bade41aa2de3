// The socketcand reader: a byte stream in pieces of any size is cut into
// elements and each parsed. No element kept is longer than the bound and
// nothing is read past an overlong one; every command parsed is
// well-formed (an ID in its range, at most 8 bytes, an interval from 1 ms
// to an hour); a frame written as the server writes them is one element,
// and an error text stays one too, whatever it quotes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "socketcand.h"

namespace {

bool one_element(const std::string &text) {
    return text.size() >= 4 && text.front() == '<' && text.back() == '>' &&
           text.find('<', 1) == std::string::npos && text.find('>') == text.size() - 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace tool;
    if (size < 1) return 0;
    const size_t piece = 1 + data[0] % 64;
    socketcand::ElementSplitter splitter;
    bool ended = false;
    const auto check = [&](socketcand::ElementSplitter::Event event, const std::string &element) {
        if (ended) abort();  // nothing after an overlong element
        if (element.size() > socketcand::max_element) abort();
        if (event == socketcand::ElementSplitter::Event::overlong) {
            ended = true;
            return;
        }
        if (event != socketcand::ElementSplitter::Event::element) return;
        if (!one_element(socketcand::error("cannot read \"" + element + "\""))) abort();
        const std::optional<socketcand::Command> c = socketcand::parse(element);
        if (!c) return;
        const CanFrame &f = c->frame;
        if (f.id > (f.extended ? 0x1FFFFFFFu : 0x7FFu) || f.data.size() > 8) abort();
        if (c->kind == socketcand::Kind::add && (c->interval_us < 1000 || c->interval_us > 3600000000ull)) abort();
        std::string out;
        socketcand::append_frame(out, f);
        if (!one_element(out)) abort();
    };
    for (size_t at = 1; at < size; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        splitter.feed(reinterpret_cast<const char *>(data + at), n, check);
    }
    return 0;
}
