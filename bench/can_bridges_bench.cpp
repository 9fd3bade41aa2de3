// The bridges to other CAN tools at speed, end to end: the j2534 tool's
// serve slcan, serve socketcand and j2534-extcap run as separate processes
// over the adapter simulator, whose bus hands the IN side a flood of CAN
// frames at the connect (J2534_SIM_FLOOD); this process is the client that
// reads them all, as fast as it can. Time from the client's open to its
// last frame; CPU of the bridge's process (and, for the extcap, of the
// tool it runs) per frame.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Child {
    pid_t pid = -1;
    int out = -1;  // its standard output
};

Child launch(const std::vector<std::string> &args, long frames, const std::string &folder) {
    int out[2];
    if (pipe(out) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        setenv("J2534_SIM_FLOOD", std::to_string(frames).c_str(), 1);
        setenv("HOME", folder.c_str(), 1);  // no registered devices
        unsetenv("J2534_SIM_TRAFFIC");
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    return {pid, out[0]};
}

std::string first_line(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// Ends the bridge and returns its CPU seconds (its own and its children's).
double finish(const Child &child) {
    kill(child.pid, SIGTERM);
    int status = 0;
    rusage usage{};
    wait4(child.pid, &status, 0, &usage);
    close(child.out);
    const auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Reads fd until count records have come, each recognised by the counter,
// or until nothing came for a second (frames lost on the way, which the
// bridge counted); returns the records and when the last data came.
template <typename Counter>
long read_all(int fd, long count, Clock::time_point &last, Counter counter) {
    std::vector<char> buffer(1 << 16);
    long seen = 0;
    last = Clock::now();
    while (seen < count) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) break;
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        last = Clock::now();
        seen += counter(buffer.data(), static_cast<size_t>(n));
    }
    return seen;
}

std::string folder() {
    char name[] = "/tmp/j2534-bridge-bench-XXXXXX";
    return mkdtemp(name) ? name : "/tmp";
}

struct Run {
    double seconds = 0, cpu = 0;
    long frames = 0;  // received
};

Run slcan(long frames, const std::string &dir) {
    Child child = launch({J2534_TOOL_PATH, "--simulator", "serve", "slcan"}, frames, dir);
    const std::string path = first_line(child.out);
    Run run;
    const int port = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (port >= 0) {
        termios t{};
        tcgetattr(port, &t);
        cfmakeraw(&t);
        tcsetattr(port, TCSANOW, &t);
        const Clock::time_point start = Clock::now();
        Clock::time_point last = start;
        if (write(port, "O\r", 2) == 2) {
            // Lines: the O's CR, then the frames.
            run.frames = read_all(port, frames + 1, last, [](const char *data, size_t size) {
                long lines = 0;
                for (size_t i = 0; i < size; ++i)
                    if (data[i] == '\r') ++lines;
                return lines;
            }) - 1;
        }
        run.seconds = std::chrono::duration<double>(last - start).count();
    }
    run.cpu = finish(child);
    if (port >= 0) close(port);
    return run;
}

Run socketcand(long frames, const std::string &dir) {
    Child child = launch({J2534_TOOL_PATH, "--simulator", "serve", "socketcand", "--listen", "127.0.0.1:0"}, frames, dir);
    const std::string line = first_line(child.out);  // listening on 127.0.0.1:PORT
    Run run;
    const size_t colon = line.rfind(':');
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        const Clock::time_point start = Clock::now();
        Clock::time_point last = start;
        const char open_raw[] = "< open can0 >< rawmode >";
        if (write(s, open_raw, sizeof open_raw - 1) > 0) {
            // Elements: hi, ok, ok, then the frames.
            run.frames = read_all(s, frames + 3, last, [](const char *data, size_t size) {
                long n = 0;
                for (size_t i = 0; i < size; ++i)
                    if (data[i] == '>') ++n;
                return n;
            }) - 3;
        }
        run.seconds = std::chrono::duration<double>(last - start).count();
    }
    run.cpu = finish(child);
    if (s >= 0) close(s);
    return run;
}

Run extcap(long frames, const std::string &dir) {
    const std::string fifo = dir + "/fifo";
    mkfifo(fifo.c_str(), 0600);
    const Clock::time_point start = Clock::now();
    Child child = launch({J2534_EXTCAP_PATH, "--extcap-interface", "j2534-simulator", "--capture", "--fifo", fifo},
                        frames, dir);
    Run run;
    const int in = open(fifo.c_str(), O_RDONLY);
    if (in >= 0) {
        // The 24-byte file header, then records of 16 + 8 + 8 bytes (each
        // flood frame has 8 data bytes).
        size_t bytes = 0;
        Clock::time_point last = start;
        run.frames = read_all(in, frames, last, [&](const char *, size_t size) {
            const long before = bytes < 24 ? 0 : static_cast<long>((bytes - 24) / 32);
            bytes += size;
            const long after = bytes < 24 ? 0 : static_cast<long>((bytes - 24) / 32);
            return after - before;
        });
        run.seconds = std::chrono::duration<double>(last - start).count();
    }
    run.cpu = finish(child);
    if (in >= 0) close(in);
    unlink(fifo.c_str());
    return run;
}

template <Run (*bridge)(long, const std::string &)>
void measure(benchmark::State &state) {
    const long frames = state.range(0);
    const std::string dir = folder();
    Run run;
    for (auto _ : state) {
        run = bridge(frames, dir);
        state.SetIterationTime(run.seconds);
        if (run.frames <= 0) state.SkipWithError("no frames came");
    }
    state.counters["frames_per_s"] = run.frames / run.seconds;
    state.counters["cpu_us_per_frame"] = run.cpu * 1e6 / frames;
    state.counters["lost"] = static_cast<double>(frames - run.frames);
    rmdir(dir.c_str());
}

void BM_SlcanToClient(benchmark::State &state) { measure<slcan>(state); }
void BM_SocketcandToClient(benchmark::State &state) { measure<socketcand>(state); }
void BM_ExtcapToFifo(benchmark::State &state) { measure<extcap>(state); }

}  // namespace

BENCHMARK(BM_SlcanToClient)->Arg(200000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SocketcandToClient)->Arg(200000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtcapToFifo)->Arg(200000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
