// Receive path on one thread: parse -> decode -> queue -> take for CAN frames
// delivered in 4128-byte reads. The path across threads, and the cost of
// queueing at depth, are measured end to end (end_to_end_bench).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/core.h"
#include "link/frames.h"
#include "link/pump.h"
#include "sim/adapter_model.h"

namespace {

// The pump's locks and events exist from library load; only the stream and
// the channel are set up here.
struct PumpObjects {
    PumpObjects() {
        g_state.stream_fill = 0;
        g_state.protocol_id.store(CAN);
    }
};

// A long stream of CAN frames with 8 data bytes, cut into 4128-byte reads.
std::vector<std::string> can_reads(size_t frames) {
    std::string stream;
    for (size_t i = 0; i < frames; ++i)
        stream += sim::frame('5', 0x00, static_cast<uint32_t>(i), std::string("\x00\x00\x07\xE8\x01\x02\x03\x04", 8));
    std::vector<std::string> reads;
    for (size_t at = 0; at < stream.size(); at += 4128) reads.push_back(stream.substr(at, 4128));
    return reads;
}

void BM_FramesParseDecodeQueueTake(benchmark::State &state) {
    PumpObjects objects;
    const size_t frames = 24280;  // 100 reads of 4128 bytes
    const std::vector<std::string> reads = can_reads(frames);
    size_t taken = 0;
    PASSTHRU_MSG msg;
    for (auto _ : state) {
        for (const std::string &read : reads) {
            parse_stream(reinterpret_cast<const uint8_t *>(read.data()), static_cast<uint32_t>(read.size()));
            lock_enter(&g_state.rx_lock);
            while (take_message(&msg)) ++taken;
            lock_leave(&g_state.rx_lock);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(taken));
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(taken), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FramesParseDecodeQueueTake)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
