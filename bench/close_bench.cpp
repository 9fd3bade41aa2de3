// PassThruClose as an application meets it: the production libj2534.so
// loaded by path, opened and closed again and again, each close timed on
// its own. Built twice: close_bench with the libusb stand-in in libusb's
// place, and close_bench_usb on the system's libusb, to be run on the
// emulated adapter (scripts/with-emulated-adapter build/bench/close_bench_usb).
//
// - CloseAfterOpen: Close right after Open, the way every command of the
//   j2534 tool ends: close_p50_us, close_p99_us, close_max_us, and
//   open_p50_us beside them.
// - CloseAfterIdle: Close after the pump has been idle for 60 ms, so that
//   it is well inside one of its idle reads when the close begins.
// - ExchangeAfterIdle: one READ_VBATT after the same idle time, the round
//   trip that Close's own atz exchange costs at the least.
// - CloseUnderAWaitingReader (stand-in only): another thread waits in
//   PassThruReadMsgs with the largest Timeout as the close begins:
//   close_p50_us, and reader_back_p50_us, from the start of the close to
//   the reader's return.
// - CloseUnderABlockedWriter (stand-in only): the adapter takes no OUT data,
//   and another thread is inside PassThruWriteMsgs with a Timeout of 3000 ms
//   (or days: state.range(0) = 0 means 0xFFFFFFFF ms): close_p50_us,
//   writer_back_p50_us.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "e2e/library.h"
#ifdef CLOSE_BENCH_STANDIN
#include "standin/usb_standin.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const size_t at = static_cast<size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[at];
}

double us_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void close_cycles(benchmark::State &state, int idle_ms) {
#ifdef CLOSE_BENCH_STANDIN
    standin::reset();
#endif
    Library lib;
    std::vector<double> opens;
    std::vector<double> closes;
    for (auto _ : state) {
        unsigned long id = 0;
        const auto opened = Clock::now();
        if (lib.Open(nullptr, &id) != STATUS_NOERROR) {
            state.SkipWithError(("PassThruOpen failed: " + lib.last_error()).c_str());
            return;
        }
        opens.push_back(us_since(opened));
        if (idle_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
        const auto closing = Clock::now();
        lib.Close(id);
        const double took = us_since(closing);
        closes.push_back(took);
        state.SetIterationTime(took / 1e6);
    }
    state.counters["close_p50_us"] = percentile(closes, 0.50);
    state.counters["close_p99_us"] = percentile(closes, 0.99);
    state.counters["close_max_us"] = percentile(closes, 1.0);
    state.counters["open_p50_us"] = percentile(opens, 0.50);
}

// For comparison: one exchange (READ_VBATT) after the same idle time, the
// round trip that Close's own atz exchange costs at the least.
void BM_ExchangeAfterIdle(benchmark::State &state) {
#ifdef CLOSE_BENCH_STANDIN
    standin::reset();
#endif
    Library lib;
    unsigned long id = 0;
    if (lib.Open(nullptr, &id) != STATUS_NOERROR) {
        state.SkipWithError(("PassThruOpen failed: " + lib.last_error()).c_str());
        return;
    }
    std::vector<double> exchanges;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        unsigned long millivolts = 0;
        const auto start = Clock::now();
        lib.Ioctl(id, READ_VBATT, nullptr, &millivolts);
        const double took = us_since(start);
        exchanges.push_back(took);
        state.SetIterationTime(took / 1e6);
    }
    lib.Close(id);
    state.counters["exchange_p50_us"] = percentile(exchanges, 0.50);
    state.counters["exchange_p99_us"] = percentile(exchanges, 0.99);
}

#ifdef CLOSE_BENCH_STANDIN
// One close while another thread is inside a call that only the close ends.
template <typename Call>
void close_under(benchmark::State &state, Call call, const char *back_counter, bool stall_out) {
    standin::reset();
    Library lib;
    std::vector<double> closes, backs;
    for (auto _ : state) {
        unsigned long id = 0, channel = 0;
        if (lib.Open(nullptr, &id) != STATUS_NOERROR || lib.Connect(id, CAN, 0, 500000, &channel) != STATUS_NOERROR) {
            state.SkipWithError(("PassThruOpen failed: " + lib.last_error()).c_str());
            return;
        }
        if (stall_out) standin::set_out_stall(true);
        Clock::time_point closing;
        double back = 0;
        std::thread other([&] {
            call(lib, channel);
            back = us_since(closing);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // it is inside, waiting
        closing = Clock::now();
        lib.Close(id);
        const double took = us_since(closing);
        other.join();
        if (stall_out) standin::set_out_stall(false);
        closes.push_back(took);
        backs.push_back(back);
        state.SetIterationTime(took / 1e6);
    }
    state.counters["close_p50_us"] = percentile(closes, 0.50);
    state.counters["close_max_us"] = percentile(closes, 1.0);
    state.counters[back_counter] = percentile(backs, 0.50);
}

void BM_CloseUnderAWaitingReader(benchmark::State &state) {
    close_under(
        state,
        [](Library &lib, unsigned long channel) {
            PASSTHRU_MSG msgs[8];
            unsigned long n = 8;
            lib.ReadMsgs(channel, msgs, &n, ~0ul);
        },
        "reader_back_p50_us", false);
}

void BM_CloseUnderABlockedWriter(benchmark::State &state) {
    const unsigned long timeout = state.range(0) ? static_cast<unsigned long>(state.range(0)) : 0xFFFFFFFFul;
    close_under(
        state,
        [timeout](Library &lib, unsigned long channel) {
            PASSTHRU_MSG msg{};
            msg.ProtocolID = CAN;
            msg.DataSize = 8;
            msg.Data[2] = 0x01;
            msg.Data[3] = 0x23;
            unsigned long n = 1;
            lib.WriteMsgs(channel, &msg, &n, timeout);
        },
        "writer_back_p50_us", true);
}

BENCHMARK(BM_CloseUnderAWaitingReader)->Iterations(20)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CloseUnderABlockedWriter)->Arg(3000)->Arg(0)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
#endif

void BM_CloseAfterOpen(benchmark::State &state) { close_cycles(state, 0); }
void BM_CloseAfterIdle(benchmark::State &state) { close_cycles(state, 60); }

BENCHMARK(BM_CloseAfterOpen)->Iterations(400)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CloseAfterIdle)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExchangeAfterIdle)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
