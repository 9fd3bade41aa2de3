// The j2534 tool's monitor output at speed: the tool runs as a separate
// process over a library that floods it with CAN frames, its standard
// output a pipe that this process drains. J2534_BENCH_TOOL names another
// build of the tool to measure (the one of this build by default).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

struct Run {
    double seconds = 0;
    size_t bytes = 0;
    int status = -1;
};

Run monitor(long frames, bool json) {
    const char *tool = std::getenv("J2534_BENCH_TOOL");
    const std::string count = std::to_string(frames);
    int out[2];
    if (pipe(out) != 0) return {};
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        const int null = open("/dev/null", O_WRONLY);  // the summary
        if (null >= 0) dup2(null, 2);
        if (json)
            execl(tool ? tool : J2534_TOOL_PATH, "j2534", "--library", FLOOD_LIBRARY, "monitor", "CAN", "--count",
                  count.c_str(), "--json", static_cast<char *>(nullptr));
        else
            execl(tool ? tool : J2534_TOOL_PATH, "j2534", "--library", FLOOD_LIBRARY, "monitor", "CAN", "--count",
                  count.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    Run run;
    static char buffer[1 << 16];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) run.bytes += static_cast<size_t>(n);
    close(out[0]);
    int raw = 0;
    waitpid(child, &raw, 0);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

void report(benchmark::State &state, bool json) {
    const long frames = state.range(0);
    Run run;
    for (auto _ : state) {
        run = monitor(frames, json);
        state.SetIterationTime(run.seconds);
        if (run.status != 0) state.SkipWithError("the tool failed");
    }
    state.counters["frames_per_s"] = frames / run.seconds;
    state.counters["bytes_per_frame"] = static_cast<double>(run.bytes) / frames;
}

void BM_MonitorTextToPipe(benchmark::State &state) { report(state, false); }
void BM_MonitorJsonLinesToPipe(benchmark::State &state) { report(state, true); }

}  // namespace

BENCHMARK(BM_MonitorTextToPipe)->Arg(2000000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonitorJsonLinesToPipe)->Arg(1000000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
