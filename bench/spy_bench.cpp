// What the spy adds to an application's calls, with logging on: the
// production libj2534.so and the spy loaded by path in one process, the spy
// forwarding to that same library instance, so that both ways reach the same
// open adapter. Rounds through the bare library and through the spy take
// turns, so that both see the same machine.
//
// - SpyReadMsgs: 10,000 queued CAN frames read 64 per call;
// - SpyWriteMsgs: 5,000 calls writing one CAN frame each.
// Counters: bare_ns_per_msg, spy_ns_per_msg (medians of the rounds),
// overhead_us_per_msg, and dropped (records the spy's queue had no room for).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/library.h"
#include "sim/adapter_model.h"
#include "standin/usb_standin.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int ROUNDS = 10;
constexpr uint32_t QUEUED = 10000;
constexpr int WRITES = 5000;
constexpr unsigned long READ_COUNT = 64;

const std::string log_path = "/tmp/j2534-spy-bench-" + std::to_string(getpid()) + ".jsonl";

// The spy reads its settings at its first call.
Library &spy() {
    static Library *lib = [] {
        setenv("J2534_SPY_TARGET", J2534_LIBRARY_PATH, 1);
        setenv("J2534_SPY_LOG", log_path.c_str(), 1);
        return new Library(J2534_SPY_PATH);
    }();
    return *lib;
}

struct Session {
    Session() {
        standin::reset();
        model = standin::model();
        if (spy().Open(nullptr, &device) != STATUS_NOERROR) abort();
        if (spy().Connect(device, CAN, 0, 500000, &channel) != STATUS_NOERROR) abort();
    }
    ~Session() {
        spy().Disconnect(channel);
        spy().Close(device);
    }
    // Frames from 0x7E8 queued in the library, none read yet.
    void queue_frames() {
        std::string stream;
        for (uint32_t i = 0; i < QUEUED; ++i)
            stream += sim::frame('5', 0x00, i, std::string("\x00\x00\x07\xE8\x01\x02\x03\x04\x05\x06\x07\x08", 12));
        for (size_t at = 0; at < stream.size(); at += 4096) model->send_in(stream.substr(at, 4096));
        while (model->pending_in() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    Library bare;  // the same instance the spy forwards to
    std::shared_ptr<sim::AdapterModel> model;
    unsigned long device = 0, channel = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Lines of the log that count dropped records, summed, once the writer has caught up.
double dropped() {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::ifstream in(log_path);
    double total = 0;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("{\"dropped\":", 0) == 0) total += std::atof(line.c_str() + 11);
    return total;
}

void report(benchmark::State &state, const std::vector<double> &bare, const std::vector<double> &spied) {
    state.counters["bare_ns_per_msg"] = median(bare);
    state.counters["spy_ns_per_msg"] = median(spied);
    state.counters["overhead_us_per_msg"] = (median(spied) - median(bare)) / 1000;
    state.counters["dropped"] = dropped();
}

void BM_SpyReadMsgs(benchmark::State &state) {
    Session s;
    std::vector<PASSTHRU_MSG> msgs(READ_COUNT);
    std::vector<double> bare, spied;
    for (auto _ : state) {
        for (int round = 0; round < 2 * ROUNDS; ++round) {
            Library &via = round % 2 ? spy() : s.bare;
            s.queue_frames();
            unsigned long total = 0;
            const auto start = Clock::now();
            for (;;) {
                unsigned long n = READ_COUNT;
                via.ReadMsgs(s.channel, msgs.data(), &n, 0);
                if (n == 0) break;
                total += n;
            }
            const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
            if (total != QUEUED) state.SkipWithError("frames lost");
            (round % 2 ? spied : bare).push_back(ns / total);
        }
    }
    report(state, bare, spied);
}
BENCHMARK(BM_SpyReadMsgs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpyWriteMsgs(benchmark::State &state) {
    Session s;
    PASSTHRU_MSG msg = {};
    msg.ProtocolID = CAN;
    msg.DataSize = 12;
    std::memcpy(msg.Data, "\x00\x00\x01\x23\x11\x22\x33\x44\x55\x66\x77\x88", 12);
    std::vector<double> bare, spied;
    for (auto _ : state) {
        for (int round = 0; round < 2 * ROUNDS; ++round) {
            Library &via = round % 2 ? spy() : s.bare;
            const auto start = Clock::now();
            for (int i = 0; i < WRITES; ++i) {
                unsigned long n = 1;
                if (via.WriteMsgs(s.channel, &msg, &n, 100) != STATUS_NOERROR) state.SkipWithError("write failed");
            }
            const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
            (round % 2 ? spied : bare).push_back(ns / WRITES);
        }
    }
    report(state, bare, spied);
}
BENCHMARK(BM_SpyWriteMsgs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(log_path.c_str());
    return 0;
}
