// The remote pass-through end to end, as an application calls it: the
// client library loaded by path, j2534d run as its own process, over a Unix
// socket and over TCP loopback, against the library called directly.
//
// - RoundTrip: PassThruReadVersion and PassThruIoctl(READ_VBATT), one call
//   at a time: p50 and p99 in µs. The daemon serves this project's library
//   over the adapter simulator (--simulator); directly, the same library
//   runs over the stand-in in this process.
// - ReadThroughput: CAN frames/s through PassThruReadMsgs, 512 a call, over
//   bench/libj2534_flood.so, whose every read returns at once what it is
//   asked for, so that only the path between application and library counts.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/library.h"
#include "portable.h"
#include "standin/usb_standin.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string dir;
std::vector<pid_t> daemons;
const char *const TOKEN = "remote-bench-token-0123456789";

pid_t spawn_daemon(const std::vector<std::string> &args) {
    std::vector<std::string> all = {J2534D_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (dir + "/daemon.err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    daemons.push_back(pid);
    return pid;
}

// The transports and where each daemon answers on them.
struct Where {
    const char *name;
    std::string simulator, flood;  // J2534_REMOTE of each daemon; empty: the library directly
};
std::vector<Where> places;

void start_daemons() {
    dir = make_temp_dir("j2534-remote-bench-");
    const std::string token = dir + "/token";
    std::ofstream(token) << TOKEN << "\n";
    chmod(token.c_str(), 0600);
    const std::string sim_port = "127.0.0.1:47531", flood_port = "127.0.0.1:47532";
    spawn_daemon({"--simulator", "--listen", "unix:" + dir + "/sim.sock", "--listen", sim_port, "--token-file", token});
    spawn_daemon({"--library", FLOOD_LIBRARY, "--listen", "unix:" + dir + "/flood.sock", "--listen", flood_port,
                  "--token-file", token});
    set_env("J2534_REMOTE_TOKEN_FILE", token.c_str());
    places = {{"direct", "", ""},
              {"unix", "unix:" + dir + "/sim.sock", "unix:" + dir + "/flood.sock"},
              {"tcp", "tcp:" + sim_port, "tcp:" + flood_port}};
    for (int i = 0; i < 500 && !(fs::exists(dir + "/sim.sock") && fs::exists(dir + "/flood.sock")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the TCP ports after the sockets
}

void stop_daemons() {
    for (pid_t pid : daemons) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir);
}

// The library the benchmark calls: for a daemon, a fresh copy of the client
// library (so that each has a session of its own), told where it answers.
std::unique_ptr<Library> library(const std::string &remote, const std::string &direct) {
    if (remote.empty()) return std::make_unique<Library>(direct.c_str());
    static int copies = 0;
    const std::string copy = dir + "/client-" + std::to_string(++copies) + ".so";
    fs::copy_file(J2534_REMOTE_PATH, copy);
    set_env("J2534_REMOTE", remote.c_str());
    auto lib = std::make_unique<Library>(copy.c_str());
    char text[80];
    lib->GetLastError(text);
    lib->ReadVersion(0, text, text, text);  // connects, and reads J2534_REMOTE while it is set
    unset_env("J2534_REMOTE");
    return lib;
}

void percentiles(benchmark::State &state, std::vector<double> &us) {
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}

void BM_RoundTrip(benchmark::State &state, bool vbatt) {
    const Where &where = places[state.range(0)];
    state.SetLabel(std::string(vbatt ? "READ_VBATT " : "ReadVersion ") + where.name);
    standin::reset();
    auto lib = library(where.simulator, J2534_LIBRARY_PATH);
    unsigned long device = 0;
    if (lib->Open(nullptr, &device) != STATUS_NOERROR) {
        state.SkipWithError(("PassThruOpen failed: " + lib->last_error()).c_str());
        return;
    }
    std::vector<double> us;
    us.reserve(20000);
    for (auto _ : state) {
        for (int i = 0; i < 20000; ++i) {
            char fw[80], dll[80], api[80];
            unsigned long mv = 0;
            const auto start = Clock::now();
            const long status = vbatt ? lib->Ioctl(device, READ_VBATT, nullptr, &mv) : lib->ReadVersion(device, fw, dll, api);
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            if (status != STATUS_NOERROR) {
                state.SkipWithError("a call failed");
                break;
            }
        }
    }
    percentiles(state, us);
    lib->Close(device);
}
void BM_RoundTripReadVersion(benchmark::State &state) { BM_RoundTrip(state, false); }
void BM_RoundTripReadVbatt(benchmark::State &state) { BM_RoundTrip(state, true); }
BENCHMARK(BM_RoundTripReadVersion)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoundTripReadVbatt)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadThroughput(benchmark::State &state) {
    const Where &where = places[state.range(0)];
    state.SetLabel(where.name);
    auto lib = library(where.flood, FLOOD_LIBRARY);
    unsigned long device = 0, channel = 0;
    lib->Open(nullptr, &device);
    lib->Connect(device, CAN, 0, 500000, &channel);
    std::vector<PASSTHRU_MSG> msgs(512);
    const unsigned long total = 2000000;
    unsigned long got = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        while (got < total) {
            unsigned long n = msgs.size();
            if (lib->ReadMsgs(channel, msgs.data(), &n, 100) != STATUS_NOERROR || n == 0) {
                state.SkipWithError("a read failed");
                break;
            }
            got += n;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["frames_per_s"] = got / seconds;
    lib->Disconnect(channel);
    lib->Close(device);
}
BENCHMARK(BM_ReadThroughput)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    start_daemons();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stop_daemons();
    return 0;
}
