// PassThruReadMsgs on a paced bus, as an application that reads in batches
// meets it: the production libj2534.so loaded by path over the stand-in,
// the simulated adapter releasing one CAN frame per IN transfer at a steady
// rate (4,400 frames/s, a busy 500 kbit/s bus; 57,900 frames/s, the most the
// adapter sends), and an application thread reading with Timeout 1000 ms.
//
// - PacedRead: 64 messages per call: how often the reading thread is woken
//   per call, and the whole process's CPU per frame delivered;
// - PacedReadOne: one message per call: the same, and the time from a
//   frame's release on the bus until the read returns it;
// - PacedTransfersAlone: the same bus read by a bare thread with
//   libusb_bulk_transfer, no library: what the simulated bus and one
//   transfer per frame cost the process by themselves.
#include <benchmark/benchmark.h>
#include <libusb.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "session.h"

namespace {

using namespace bench;
using Clock = sim::Clock;

constexpr unsigned long READ_TIMEOUT_MS = 1000;
// Time to queue the run's frames before the first is released; the
// measurement begins after the queueing.
constexpr auto LEAD = std::chrono::milliseconds(200);

// Voluntary context switches of the calling thread: the times it slept and
// was woken.
long own_wakes() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw;
}

long thread_wakes(const std::string &tid) {
    std::ifstream status("/proc/self/task/" + tid + "/status");
    std::string line;
    const std::string key = "voluntary_ctxt_switches:";
    while (std::getline(status, line))
        if (line.compare(0, key.size(), key) == 0) return std::stol(line.substr(key.size()));
    return 0;
}

// The frames of one run, released one per IN transfer from `first` on.
struct PacedBus {
    PacedBus(sim::AdapterModel &model, double rate, uint32_t frames)
        : interval(std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate))) {
        std::vector<sim::Bytes> chunks;
        chunks.reserve(frames);
        for (uint32_t seq = 0; seq < frames; ++seq) chunks.push_back(can_frame(seq));
        first = Clock::now() + LEAD;
        model.send_in_paced(chunks, first, interval);
    }
    Clock::time_point release(uint32_t seq) const { return first + interval * seq; }

    Clock::duration interval;
    Clock::time_point first;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

void report_loss(benchmark::State &state, uint32_t frames, uint32_t delivered, double rate) {
    if (delivered < frames) {
        const std::string lost = std::to_string(frames - delivered) + " of " + std::to_string(frames) + " frames lost";
        fprintf(stderr, "paced_read_bench: %s at %.0f frames/s\n", lost.c_str(), rate);
        state.SetLabel(lost);
    }
    state.counters["delivered"] = delivered;
    state.counters["lost"] = frames - delivered;
}

void report_usage(benchmark::State &state, const Usage &start, uint32_t delivered, double seconds) {
    const double cpu_s = process_usage().cpu_s - start.cpu_s;
    state.counters["cpu_us_per_frame"] = delivered ? cpu_s * 1e6 / delivered : 0;
    state.counters["cpu_percent_of_core"] = cpu_s * 100 / seconds;
    state.counters["frames_per_s"] = delivered / seconds;
}

// range(0): frames per second; range(1): frames in the run; range(2):
// messages asked per PassThruReadMsgs.
void BM_PacedRead(benchmark::State &state) {
    const double rate = static_cast<double>(state.range(0));
    const auto frames = static_cast<uint32_t>(state.range(1));
    const auto per_call = static_cast<unsigned long>(state.range(2));
    Session session;
    uint32_t delivered = 0, calls = 0;
    long reader_wakes = 0, pump_wakes = 0;
    SequenceCheck check;
    std::vector<double> latency_us;
    for (auto _ : state) {
        const PacedBus bus(*session.model, rate, frames);
        const Usage start = process_usage();
        const long pump_start = thread_wakes(session.pump_tid);
        std::thread reader([&] {
            std::vector<PASSTHRU_MSG> msgs(per_call);
            const long wakes_start = own_wakes();
            while (delivered < frames) {
                unsigned long n = per_call;
                session.lib.ReadMsgs(CAN, msgs.data(), &n, READ_TIMEOUT_MS);
                const Clock::time_point returned = Clock::now();
                ++calls;
                if (n == 0) break;  // nothing for a whole Timeout: the rest is lost
                for (unsigned long i = 0; i < n; ++i) {
                    const uint32_t seq = check.take(msgs[i]);
                    if (per_call == 1)
                        latency_us.push_back(
                            std::chrono::duration<double, std::micro>(returned - bus.release(seq)).count());
                }
                delivered += static_cast<uint32_t>(n);
            }
            reader_wakes = own_wakes() - wakes_start;
        });
        reader.join();
        pump_wakes = thread_wakes(session.pump_tid) - pump_start;
        report_usage(state, start, delivered, std::chrono::duration<double>(Clock::now() - bus.first).count());
    }
    report_loss(state, frames, delivered, rate);
    state.counters["calls"] = calls;
    state.counters["reader_wakes_per_call"] = calls ? static_cast<double>(reader_wakes) / calls : 0;
    state.counters["pump_wakes_per_frame"] = delivered ? static_cast<double>(pump_wakes) / delivered : 0;
    state.counters["reordered"] = check.reordered;
    state.counters["malformed"] = check.malformed;
    if (per_call == 1) {
        state.counters["latency_p50_us"] = percentile(latency_us, 0.50);
        state.counters["latency_p99_us"] = percentile(latency_us, 0.99);
    }
}

// The same bus without the library: a thread takes the frames with bulk
// IN transfers of the size the library asks, as its receive thread does.
void BM_PacedTransfersAlone(benchmark::State &state) {
    const double rate = static_cast<double>(state.range(0));
    const auto frames = static_cast<uint32_t>(state.range(1));
    const size_t frame_size = can_frame(0).size();
    standin::reset();
    libusb_context *context = nullptr;
    libusb_device **list = nullptr;
    libusb_device_handle *handle = nullptr;
    if (libusb_init(&context) != 0 || libusb_get_device_list(context, &list) < 1 ||
        libusb_open(list[0], &handle) != 0)
        abort();
    libusb_free_device_list(list, 1);
    uint32_t delivered = 0;
    long wakes = 0;
    for (auto _ : state) {
        const PacedBus bus(*standin::model(), rate, frames);
        const Usage start = process_usage();
        std::thread reader([&] {
            std::vector<unsigned char> buffer(4128);
            const long wakes_start = own_wakes();
            auto last = Clock::now();
            while (delivered < frames && Clock::now() - last < std::chrono::milliseconds(READ_TIMEOUT_MS)) {
                int n = 0;
                libusb_bulk_transfer(handle, 0x81, buffer.data(), static_cast<int>(buffer.size()), &n, 50);
                if (n > 0) last = Clock::now();
                delivered += static_cast<uint32_t>(static_cast<size_t>(n) / frame_size);
            }
            wakes = own_wakes() - wakes_start;
        });
        reader.join();
        report_usage(state, start, delivered, std::chrono::duration<double>(Clock::now() - bus.first).count());
    }
    libusb_close(handle);
    libusb_exit(context);
    report_loss(state, frames, delivered, rate);
    state.counters["reader_wakes_per_frame"] = delivered ? static_cast<double>(wakes) / delivered : 0;
}

double minimum(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }
double maximum(const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); }

// About three seconds at each rate (whole calls of 64); one second of
// single-message reads.
BENCHMARK(BM_PacedRead)
    ->ArgNames({"rate", "frames", "per_call"})
    ->Args({4400, 12800, 64})
    ->Args({57900, 172800, 64})
    ->Args({4400, 4400, 1})
    ->ComputeStatistics("min", minimum)
    ->ComputeStatistics("max", maximum)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PacedTransfersAlone)
    ->ArgNames({"rate", "frames"})
    ->Args({4400, 12800})
    ->Args({57900, 172800})
    ->ComputeStatistics("min", minimum)
    ->ComputeStatistics("max", maximum)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    // Threads take their timer slack from their creator: with a slack of a
    // microsecond (not the default 50) the simulated bus, which waits in the
    // receive thread's transfers, releases each frame at its time.
    prctl(PR_SET_TIMERSLACK, 1000UL);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
