// The receive path as an application meets it: the production libj2534.so
// loaded by path, the simulated adapter pushing CAN frames from a thread of
// its own into the IN side, and the application reading on another thread.
//
// - EndToEndReceive: frames/s from the adapter through PassThruReadMsgs (64
//   per call), CPU and page faults per frame for the whole process, and
//   lost or reordered frames found by their sequence numbers;
// - QueuedMemory: what 100,000 queued CAN frames add to the heap and to the
//   resident set while nobody reads;
// - QueueAtDepth: the pump's CPU for queueing one more frame behind 1,000
//   and behind 100,000 unread ones, fresh memory included;
// - IdleCpu: the process's CPU while the pump runs and nothing arrives.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "session.h"

namespace {

using namespace bench;

using Clock = std::chrono::steady_clock;
constexpr size_t CHUNK = 4096;       // bytes the adapter hands the IN side at a time
constexpr size_t AHEAD = 16 * CHUNK;  // the adapter stays at most this far ahead of the pump

// CAN frames first..first+count-1 from ID 0x7E8, each carrying its sequence
// number in its timestamp and in its first four data bytes, as one stream
// cut into 4 KB chunks (frames straddle the cuts).
std::vector<std::string> can_chunks(uint32_t first, uint32_t count) {
    std::string stream;
    stream.reserve(static_cast<size_t>(count) * (9 + DATA_SIZE));
    for (uint32_t seq = first; seq < first + count; ++seq) stream += can_frame(seq);
    std::vector<std::string> chunks;
    for (size_t at = 0; at < stream.size(); at += CHUNK) chunks.push_back(stream.substr(at, CHUNK));
    return chunks;
}

// The adapter side: hands the chunks over as fast as the pump takes them.
void push(sim::AdapterModel &model, const std::vector<std::string> &chunks) {
    for (const std::string &chunk : chunks) {
        while (model.pending_in() >= AHEAD) std::this_thread::sleep_for(std::chrono::microseconds(50));
        model.send_in(chunk);
    }
}

// Until the pump has taken every byte and parsed the last read.
void wait_until_taken(sim::AdapterModel &model) {
    while (model.pending_in() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Nanoseconds that one thread of this process has run on a CPU.
uint64_t thread_cpu_ns(const std::string &tid) {
    std::ifstream schedstat("/proc/self/task/" + tid + "/schedstat");
    uint64_t ns = 0;
    schedstat >> ns;
    return ns;
}

void BM_EndToEndReceive(benchmark::State &state) {
    const auto frames = static_cast<uint32_t>(state.range(0));
    Session session;
    const std::vector<std::string> chunks = can_chunks(0, frames);
    std::vector<PASSTHRU_MSG> msgs(READ_COUNT);
    uint32_t received = 0;
    SequenceCheck check;
    double seconds = 0;
    Usage used{};
    for (auto _ : state) {
        const Usage start_usage = process_usage();
        const auto start = Clock::now();
        std::thread adapter([&] { push(*session.model, chunks); });
        std::thread reader([&] {
            while (received < frames) {
                unsigned long n = std::min<unsigned long>(READ_COUNT, frames - received);
                session.lib.ReadMsgs(CAN, msgs.data(), &n, 2000);
                if (n == 0) break;  // nothing for two seconds: the rest is lost
                for (unsigned long i = 0; i < n; ++i) check.take(msgs[i]);
                received += static_cast<uint32_t>(n);
            }
        });
        adapter.join();
        reader.join();
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const Usage end_usage = process_usage();
        used = {end_usage.cpu_s - start_usage.cpu_s, end_usage.faults - start_usage.faults};
    }
    state.counters["frames_per_s"] = received / seconds;
    state.counters["cpu_us_per_frame"] = used.cpu_s * 1e6 / received;
    state.counters["faults_per_frame"] = static_cast<double>(used.faults) / received;
    state.counters["lost"] = frames - received;
    state.counters["reordered"] = check.reordered;
    state.counters["malformed"] = check.malformed;
}
BENCHMARK(BM_EndToEndReceive)->Arg(2000000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QueuedMemory(benchmark::State &state) {
    const auto frames = static_cast<uint32_t>(state.range(0));
    Session session;
    const std::vector<std::string> chunks = can_chunks(0, frames);
    double heap = 0, resident = 0;
    unsigned long delivered = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const size_t heap_before = heap_in_use(), resident_before = resident_bytes();
        push(*session.model, chunks);
        wait_until_taken(*session.model);
        heap = static_cast<double>(heap_in_use()) - static_cast<double>(heap_before);
        resident = static_cast<double>(resident_bytes()) - static_cast<double>(resident_before);
        delivered = session.drain();
    }
    state.counters["heap_MB"] = heap / 1e6;
    state.counters["resident_MB"] = resident / 1e6;
    state.counters["overhead_bytes_per_msg"] = heap / frames - static_cast<double>(DATA_SIZE);
    state.counters["lost"] = static_cast<double>(frames) - static_cast<double>(delivered);
}
BENCHMARK(BM_QueuedMemory)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pump's CPU for queueing a batch of frames behind `depth` unread ones,
// in rounds, in one of two ways:
// - steady: the reader stays `depth` behind; after each batch it takes as
//   many from the head, so what the queue recycles is as old as the depth;
// - growing: the application has stopped reading; each round starts from a
//   trimmed heap and an empty queue, fills it to `depth` and queues the
//   batch, so the memory it needs is fresh memory.
void queue_at_depth(benchmark::State &state, bool growing) {
    constexpr uint32_t BATCH = 2000, ROUNDS = 10;
    const auto depth = static_cast<uint32_t>(state.range(0));
    Session session;
    std::vector<PASSTHRU_MSG> msgs(READ_COUNT);
    const auto read = [&](uint32_t count) {
        uint32_t taken = 0;
        while (taken < count) {
            unsigned long n = std::min<unsigned long>(READ_COUNT, count - taken);
            session.lib.ReadMsgs(CAN, msgs.data(), &n, 0);
            if (n == 0) break;
            taken += static_cast<uint32_t>(n);
        }
        return taken;
    };
    std::vector<double> ns_per_frame;
    long faults = 0;
    uint32_t sent = 0, delivered = 0;
    const auto send = [&](uint32_t count) {
        push(*session.model, can_chunks(sent, count));
        wait_until_taken(*session.model);
        sent += count;
    };
    for (auto _ : state) {
        if (!growing) send(depth);
        for (uint32_t round = 0; round < ROUNDS; ++round) {
            if (growing) {
                malloc_trim(0);
                send(depth);
            }
            const uint64_t cpu_before = thread_cpu_ns(session.pump_tid);
            const long faults_before = process_usage().faults;
            send(BATCH);
            ns_per_frame.push_back(static_cast<double>(thread_cpu_ns(session.pump_tid) - cpu_before) / BATCH);
            faults += process_usage().faults - faults_before;
            delivered += read(growing ? depth + BATCH : BATCH);
        }
        delivered += read(depth);
    }
    std::sort(ns_per_frame.begin(), ns_per_frame.end());
    state.counters["pump_ns_per_frame"] = ns_per_frame[ns_per_frame.size() / 2];
    state.counters["faults_per_frame"] = static_cast<double>(faults) / (BATCH * ROUNDS);
    state.counters["lost"] = sent - delivered;
}

void BM_QueueAtDepthSteady(benchmark::State &state) { queue_at_depth(state, false); }
void BM_QueueAtDepthGrowing(benchmark::State &state) { queue_at_depth(state, true); }
BENCHMARK(BM_QueueAtDepthSteady)->Arg(1000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueueAtDepthGrowing)->Arg(1000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdleCpu(benchmark::State &state) {
    Session session;
    double share = 0;
    for (auto _ : state) {
        const Usage start_usage = process_usage();
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        share = (process_usage().cpu_s - start_usage.cpu_s) / seconds;
    }
    state.counters["cpu_percent_of_core"] = share * 100;
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
