// The wine bridge's cost, end to end through the exported functions: built
// for Windows it calls j2534-wine.dll under wine (J2534_WINE_SIMULATOR=1),
// built for Linux it calls the Linux library directly over the adapter
// simulator; bench/bridge-bench runs both of each bitness.
//   bridge_bench LIBRARY [SIMULATOR]   (SIMULATOR: libusb_standin.so, Linux)
// Prints the READ_VBATT round trip (median and 90th percentile of 2,000)
// and the time to read the 100,000 CAN frames that the simulator puts on
// the bus after PassThruConnect (J2534_SIM_FLOOD=100000), 64 a call.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "j2534.h"

namespace {

using Clock = std::chrono::steady_clock;

void *load(const char *path, bool global) {
#ifdef _WIN32
    (void)global;
    return reinterpret_cast<void *>(LoadLibraryA(path));
#else
    return dlopen(path, RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
#endif
}

template <typename F>
F function(void *library, const char *name) {
#ifdef _WIN32
    return reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name)));
#else
    return reinterpret_cast<F>(dlsym(library, name));
#endif
}

double us_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bridge_bench LIBRARY [SIMULATOR]\n");
        return 2;
    }
    if (argc > 2 && !load(argv[2], true)) {
        fprintf(stderr, "cannot load %s\n", argv[2]);
        return 1;
    }
    void *library = load(argv[1], false);
    if (!library) {
        fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }
    const auto open = function<PTOPEN>(library, "PassThruOpen");
    const auto close = function<PTCLOSE>(library, "PassThruClose");
    const auto connect = function<PTCONNECT>(library, "PassThruConnect");
    const auto read = function<PTREADMSGS>(library, "PassThruReadMsgs");
    const auto ioctl = function<PTIOCTL>(library, "PassThruIoctl");
    unsigned long device = 0, channel = 0;
    if (!open || open(nullptr, &device) != STATUS_NOERROR) {
        fprintf(stderr, "PassThruOpen failed\n");
        return 1;
    }

    std::vector<double> trips;
    for (int i = 0; i < 2000; ++i) {
        unsigned long millivolts = 0;
        const auto start = Clock::now();
        if (ioctl(device, READ_VBATT, nullptr, &millivolts) != STATUS_NOERROR) {
            fprintf(stderr, "READ_VBATT failed\n");
            return 1;
        }
        trips.push_back(us_since(start));
    }
    std::sort(trips.begin(), trips.end());

    constexpr unsigned long kFrames = 100000;  // J2534_SIM_FLOOD, set by bench/bridge-bench
    if (connect(device, CAN, 0, 500000, &channel) != STATUS_NOERROR) {
        fprintf(stderr, "PassThruConnect failed\n");
        return 1;
    }
    std::vector<PASSTHRU_MSG> msgs(64);
    unsigned long got = 0;
    const auto start = Clock::now();
    while (got < kFrames) {
        unsigned long n = msgs.size();
        const long status = read(channel, msgs.data(), &n, 1000);
        if (status != STATUS_NOERROR && status != ERR_TIMEOUT) {
            fprintf(stderr, "PassThruReadMsgs: %ld after %lu frames\n", status, got);
            return 1;
        }
        if (n == 0) {
            fprintf(stderr, "no frames after %lu\n", got);
            return 1;
        }
        got += n;
    }
    const double read_us = us_since(start);
    close(device);
    printf("READ_VBATT round trip: median %.2f us, p90 %.2f us; 100000 frames read in %.1f ms (%.0f frames/s)\n",
           trips[trips.size() / 2], trips[trips.size() * 9 / 10], read_us / 1000, kFrames / (read_us / 1e6));
    return 0;
}
