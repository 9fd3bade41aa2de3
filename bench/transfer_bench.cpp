// Message-transfer benchmarks on the in-process adapter simulator:
// - the wake latency from the moment the simulated adapter hands a frame to
//   the IN side until PassThruReadMsgs returns it, beside two chained bare
//   event handoffs on the platform layer (and one alone);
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

// One way of passing a wake-up along: trigger() starts it, and the last
// thread on its way writes its clock into stamp.
struct Handoff {
    virtual ~Handoff() = default;
    virtual void trigger() = 0;
    std::atomic<int64_t> stamp{0};
    std::atomic<bool> stop{false};
};

int64_t now_ns() { return Clock::now().time_since_epoch().count(); }

// Times SAMPLES handoffs of each kind, taking turns so that each kind sees
// the same machine, and returns each kind's samples sorted.
std::vector<std::vector<double>> sample_latencies(benchmark::State &state, const std::vector<Handoff *> &kinds) {
    std::vector<std::vector<double>> samples(kinds.size());
    for (auto _ : state) {
        for (int i = 0; i < SAMPLES; ++i) {
            for (size_t k = 0; k < kinds.size(); ++k) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));  // the measured threads wait again
                kinds[k]->stamp = 0;
                const int64_t start = now_ns();
                kinds[k]->trigger();
                wait_for(kinds[k]->stamp);
                samples[k].push_back(static_cast<double>(kinds[k]->stamp.load() - start));
            }
        }
    }
    for (auto &kind : samples) std::sort(kind.begin(), kind.end());
    return samples;
}

double p50_us(const std::vector<double> &sorted) { return sorted[sorted.size() / 2] / 1000.0; }
double p99_us(const std::vector<double> &sorted) { return sorted[sorted.size() * 99 / 100] / 1000.0; }

// A thread woken by an event.
struct BareEvent : Handoff {
    BareEvent() : waiter([this] {
        while (!stop)
            if (event_wait(event, 100) == WaitResult::signalled) stamp = now_ns();
    }) {}
    ~BareEvent() override {
        stop = true;
        waiter.join();
        event_close(event);
    }
    void trigger() override { event_set(event); }
    EventHandle event = event_create();
    std::thread waiter;
};

// The floor of a design with a thread between the adapter and the reader:
// two handoffs in a row, A wakes B, B wakes C.
struct TwoStageHandoff : Handoff {
    TwoStageHandoff()
        : middle([this] {
              while (!stop)
                  if (event_wait(first, 100) == WaitResult::signalled) event_set(second);
          }),
          last([this] {
              while (!stop)
                  if (event_wait(second, 100) == WaitResult::signalled) stamp = now_ns();
          }) {}
    ~TwoStageHandoff() override {
        stop = true;
        middle.join();
        last.join();
        event_close(first);
        event_close(second);
    }
    void trigger() override { event_set(first); }
    EventHandle first = event_create(), second = event_create();
    std::thread middle, last;
};

// The adapter hands one CAN frame to the IN side; a reader waiting in
// PassThruReadMsgs returns it.
struct ReadMsgsWake : Handoff {
    ReadMsgsWake() {
        standin::reset();
        model = standin::model();
        PassThruOpen(nullptr, &id);
        PassThruConnect(id, CAN, 0, 500000, &channel);
        reader = std::thread([this] {
            while (!stop) {
                PASSTHRU_MSG msg;
                unsigned long n = 1;
                if (PassThruReadMsgs(channel, &msg, &n, 100) == STATUS_NOERROR && n == 1) stamp = now_ns();
            }
        });
    }
    ~ReadMsgsWake() override {
        stop = true;
        reader.join();
        PassThruClose(id);
    }
    void trigger() override { model->send_in(frame); }
    std::shared_ptr<sim::AdapterModel> model;
    unsigned long id = 0, channel = 0;
    std::thread reader;
    const std::string frame = sim::frame('5', 0x00, 1, std::string("\x00\x00\x07\xE8\x03\x41\x0D\x32", 8));
};

void BM_BareEventHandoff(benchmark::State &state) {
    BareEvent bare;
    const auto samples = sample_latencies(state, {&bare});
    state.counters["p50_us"] = p50_us(samples[0]);
    state.counters["p99_us"] = p99_us(samples[0]);
}
BENCHMARK(BM_BareEventHandoff)->Iterations(1)->Unit(benchmark::kMillisecond);

// The wake of a waiting read beside two chained bare handoffs, sampled in
// turns: p50 and p99 of each, and the ratio of the p50s.
void BM_ReadMsgsWakeVsTwoStageHandoff(benchmark::State &state) {
    TwoStageHandoff bare;
    ReadMsgsWake read;
    const auto samples = sample_latencies(state, {&read, &bare});
    state.counters["read_p50_us"] = p50_us(samples[0]);
    state.counters["read_p99_us"] = p99_us(samples[0]);
    state.counters["two_stage_p50_us"] = p50_us(samples[1]);
    state.counters["two_stage_p99_us"] = p99_us(samples[1]);
    state.counters["p50_ratio"] = p50_us(samples[0]) / p50_us(samples[1]);
}
BENCHMARK(BM_ReadMsgsWakeVsTwoStageHandoff)->Iterations(1)->Unit(benchmark::kMillisecond);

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
