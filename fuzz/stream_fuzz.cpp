// The receive pump's stream parse, fed arbitrary bytes in reads of arbitrary
// sizes, against the stream model: after every read the queued records, the
// reply slot, the raw bytes behind a count line and the bytes left in the
// stream buffer must be what the model holds.
#include <cstring>
#include <memory>

#include "core/core.h"
#include "harness.h"
#include "j2534.h"
#include "link/frames.h"
#include "link/pump.h"
#include "model.h"

namespace {

constexpr size_t STREAM_LIMIT = STREAM_BUFFER_SIZE + 512;

void compare(StreamModel &model) {
    DriverState &s = g_state;
    // Filled with a pattern, so that a take that leaves bytes behind the
    // data as they were shows.
    std::unique_ptr<PASSTHRU_MSG> msg(new PASSTHRU_MSG);
    for (const ModelRecord &want : model.take_records()) {
        memset(msg.get(), 0xA5, sizeof *msg);
        if (!take_message(msg.get())) fuzz_fail("stream: a frame the model decodes was not queued");
        check_record(msg.get(), want, current_protocol_id());
    }
    if (take_message(msg.get())) fuzz_fail("stream: a record the model does not know was queued");
    const std::vector<std::string> &lines = model.slot_lines();
    if (s.reply_count != lines.size()) fuzz_fail("stream: lines in the reply slot");
    for (size_t k = 0; k < lines.size(); ++k) {
        const uint32_t at = (s.reply_first + static_cast<uint32_t>(k)) % REPLY_SLOT_LINES;
        if (s.reply_lengths[at] != lines[k].size() ||
            memcmp(s.reply_lines[at], lines[k].data(), lines[k].size()) != 0 || s.reply_lines[at][lines[k].size()] != 0)
            fuzz_fail("stream: reply slot content");
    }
    if (s.raw_owed != model.raw_owed() || s.raw_length != model.raw().size() ||
        memcmp(s.raw_response, model.raw().data(), model.raw().size()) != 0)
        fuzz_fail("stream: raw response bytes");
    const std::vector<uint8_t> &waiting = model.waiting();
    if (s.stream_fill != waiting.size()) fuzz_fail("stream: bytes left in the stream buffer");
    if (!waiting.empty() && memcmp(s.stream_buffer, waiting.data(), waiting.size()) != 0)
        fuzz_fail("stream: content left in the stream buffer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    const uint8_t flags = in.u8();
    const unsigned long protocol = ISO9141 + in.u8() % 4;
    Session session(true, nullptr, 0, flags & 1);
    unsigned long channel = 0;
    stub::set_scripted(true);
    PassThruConnect(session.device_id(), protocol, 0, 500000, &channel);
    stub::set_scripted(false);

    StreamModel model(g_state.swap_timestamps != 0);
    ChunkStream reads;
    reads.reset(in.rest(), in.left());
    std::vector<uint8_t> read;
    int status = 0;
    // A little more than a full stream buffer, so that a read larger than
    // the room left is appended in pieces; longer streams only slow the
    // search.
    size_t total = 0;
    while (total < STREAM_LIMIT && reads.next(STREAM_LIMIT - total, &read, &status)) {
        if (read.empty()) continue;  // the pump parses only reads that brought bytes
        total += read.size();
        parse_stream(read.data(), static_cast<uint32_t>(read.size()));
        model.feed(read.data(), read.size());
        compare(model);
    }
    return 0;
}
