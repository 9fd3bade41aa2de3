// Receive-path benchmarks: parse -> decode -> queue -> take for CAN frames
// delivered in 4128-byte reads, and the cost of an append at two queue depths.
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
        atomic_exchange32(&g_state.protocol_id, CAN);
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
    for (auto _ : state) {
        for (const std::string &read : reads) {
            parse_stream(reinterpret_cast<const uint8_t *>(read.data()), static_cast<uint32_t>(read.size()));
            lock_enter(&g_state.rx_lock);
            while (PASSTHRU_MSG *msg = take_message()) {
                ++taken;
                release_msg(msg);
            }
            lock_leave(&g_state.rx_lock);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(taken));
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(taken), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FramesParseDecodeQueueTake)->Unit(benchmark::kMillisecond);

// One append at a given depth: a timed batch of 1000 appends behind a queue
// of that depth, then (untimed) 1000 takes from the head bring the depth back.
// An append never touches the record it queues, so every node holds the same
// one: what is measured is the queue, not how 400 MB of records lie in memory.
void BM_QueueAppendAtDepth(benchmark::State &state) {
    constexpr int BATCH = 1000;
    const auto depth = static_cast<size_t>(state.range(0));
    PASSTHRU_MSG *record = new_msg();
    for (size_t i = 0; i < depth; ++i) queue_message(record);
    for (auto _ : state) {
        for (int i = 0; i < BATCH; ++i) queue_message(record);
        state.PauseTiming();
        for (int i = 0; i < BATCH; ++i) take_message();
        state.ResumeTiming();
    }
    while (take_message()) {
    }
    release_msg(record);
    state.SetItemsProcessed(state.iterations() * BATCH);
    state.counters["ns_per_append"] =
        benchmark::Counter(static_cast<double>(state.iterations() * BATCH), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_QueueAppendAtDepth)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
