// Message-transfer benchmarks on the in-process adapter simulator:
// - the wake latency from the moment the simulated adapter hands a frame to
//   the IN side until PassThruReadMsgs returns it, beside a bare two-thread
//   event handoff on the platform layer;
// - the cost of PassThruWriteMsgs per message beyond the USB transfer.
#include <benchmark/benchmark.h>
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/core.h"
#include "j2534.h"
#include "platform/platform.h"
#include "standin/usb_standin.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int SAMPLES = 2000;

// The measuring thread polls with short sleeps, so that on a machine with
// few cores it leaves them to the threads being measured.
void wait_for(const std::atomic<int64_t> &stamp) {
    while (stamp.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
}

// Times SAMPLES handoffs: each starts with trigger() and ends when the
// measured thread writes its clock into stamp; p50 and p99 become counters.
template <typename Trigger>
void sample_latencies(benchmark::State &state, std::atomic<int64_t> &stamp, Trigger trigger) {
    std::vector<double> samples;
    for (auto _ : state) {
        for (int i = 0; i < SAMPLES; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));  // the measured threads wait again
            stamp = 0;
            const auto start = Clock::now();
            trigger();
            wait_for(stamp);
            samples.push_back(static_cast<double>(stamp.load() - start.time_since_epoch().count()));
        }
    }
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = samples[samples.size() / 2] / 1000.0;
    state.counters["p99_us"] = samples[samples.size() * 99 / 100] / 1000.0;
}

void BM_BareEventHandoff(benchmark::State &state) {
    EventHandle event = event_create();
    std::atomic<int64_t> woke{0};
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
        while (!stop) {
            if (event_wait(event, 100) == WaitResult::signalled) woke = Clock::now().time_since_epoch().count();
        }
    });
    sample_latencies(state, woke, [&] { event_set(event); });
    stop = true;
    waiter.join();
    event_close(event);
}
BENCHMARK(BM_BareEventHandoff)->Iterations(1)->Unit(benchmark::kMillisecond);

// The floor of a design with a thread between the adapter and the reader:
// two handoffs in a row, A wakes B, B wakes C.
void BM_BareTwoStageHandoff(benchmark::State &state) {
    EventHandle first = event_create(), second = event_create();
    std::atomic<int64_t> woke{0};
    std::atomic<bool> stop{false};
    std::thread middle([&] {
        while (!stop)
            if (event_wait(first, 100) == WaitResult::signalled) event_set(second);
    });
    std::thread last([&] {
        while (!stop)
            if (event_wait(second, 100) == WaitResult::signalled) woke = Clock::now().time_since_epoch().count();
    });
    sample_latencies(state, woke, [&] { event_set(first); });
    stop = true;
    middle.join();
    last.join();
    event_close(first);
    event_close(second);
}
BENCHMARK(BM_BareTwoStageHandoff)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ReadMsgsWakeLatency(benchmark::State &state) {
    standin::reset();
    unsigned long id = 0, channel = 0;
    PassThruOpen(nullptr, &id);
    PassThruConnect(id, CAN, 0, 500000, &channel);
    auto model = standin::model();
    std::atomic<int64_t> returned{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            PASSTHRU_MSG msg;
            unsigned long n = 1;
            if (PassThruReadMsgs(channel, &msg, &n, 100) == STATUS_NOERROR && n == 1)
                returned = Clock::now().time_since_epoch().count();
        }
    });
    const std::string frame = sim::frame('5', 0x00, 1, std::string("\x00\x00\x07\xE8\x03\x41\x0D\x32", 8));
    sample_latencies(state, returned, [&] { model->send_in(frame); });
    stop = true;
    reader.join();
    PassThruClose(id);
}
BENCHMARK(BM_ReadMsgsWakeLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

// Only the measured transfers bypass the adapter: open and close get its
// answers, so that they do not wait out their time-outs.
struct DiscardedOut {
    DiscardedOut() { standin::bus().fail.discard_out = true; }
    ~DiscardedOut() { standin::bus().fail.discard_out = false; }
};

// The USB transfer alone, as the stand-in makes it.
void BM_BareOutTransfer(benchmark::State &state) {
    standin::reset();
    unsigned long id = 0;
    PassThruOpen(nullptr, &id);
    uint8_t command[24] = "att6 8 0\r\n";
    int written = 0;
    {
        DiscardedOut discarded;
        for (auto _ : state)
            libusb_bulk_transfer(g_state.device_handle, g_state.out_endpoint, command, 18, &written, 0);
    }
    PassThruClose(id);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareOutTransfer);

// PassThruWriteMsgs of one 8-byte message on an ISO15765 channel (no
// loop-back record), logging off.
void BM_WriteMsgsOneMessage(benchmark::State &state) {
    standin::reset();
    unsigned long id = 0, channel = 0;
    PassThruOpen(nullptr, &id);
    PassThruConnect(id, ISO15765, 0, 500000, &channel);
    PASSTHRU_MSG msg{};
    msg.ProtocolID = ISO15765;
    msg.DataSize = 8;
    {
        DiscardedOut discarded;
        for (auto _ : state) {
            unsigned long n = 1;
            PassThruWriteMsgs(channel, &msg, &n, 0);
        }
    }
    PassThruClose(id);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteMsgsOneMessage);

}  // namespace

BENCHMARK_MAIN();
