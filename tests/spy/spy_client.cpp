// A J2534 application for the spy's tests: it loads a library by path, runs
// one scenario and prints, one line per call, the call, its status and
// everything it got back (except timestamps), so that a run through the spy
// and one against the bare library can be compared line by line. How reads
// split the messages is timing's: those lines differ between runs.
//   spy_client LIBRARY session|threads|unload|no-close|open|short-array|flood N
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/library.h"
#include "standin/usb_standin.h"

namespace {

// Stops at PASSTHRU_MSG_DATA_SIZE even when a message claims a larger DataSize, so the loop stays
// inside the record's array. The bytes 01 AF give "01AF"; size 0 gives an empty string.
std::string hex(const unsigned char *data, unsigned long size) {
    std::string out;
    char byte[3];
    for (unsigned long i = 0; i < size && i < PASSTHRU_MSG_DATA_SIZE; ++i) {
        snprintf(byte, sizeof byte, "%02X", data[i]);
        out += byte;
    }
    return out;
}

// The leading space lets the results be strung together after a word on the same line. An empty
// message still gets its brackets, with nothing after the last space.
std::string describe(const PASSTHRU_MSG &m) {
    return " [" + std::to_string(m.ProtocolID) + " rx=" + std::to_string(m.RxStatus) + " tx=" +
           std::to_string(m.TxFlags) + " " + hex(m.Data, m.DataSize) + "]";
}

// The identifier goes first, high byte first, so 0x7DF becomes 00 00 07 DF and the payload starts
// at byte 4. The payload must fit in Data behind those four bytes; callers here pass at most
// eight.
PASSTHRU_MSG can_frame(unsigned long id, const std::string &payload) {
    // Zeroing matters beyond tidiness: the spy's log is checked for RxStatus, TxFlags, Timestamp
    // and ExtraDataIndex of 0 in the messages sent.
    PASSTHRU_MSG m = {};
    m.ProtocolID = CAN;
    const unsigned char head[4] = {static_cast<unsigned char>(id >> 24), static_cast<unsigned char>(id >> 16),
                                   static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
    std::memcpy(m.Data, head, 4);
    std::memcpy(m.Data + 4, payload.data(), payload.size());
    m.DataSize = 4 + payload.size();
    return m;
}

// The call and its status must stay the first two words of the line, because the test picks them
// out by position.
void say(const char *call, long status, const std::string &details = "") {
    printf("%s %ld%s\n", call, status, details.c_str());
}

// Only a failed Open ends the scenario early. Later failures are printed and the run goes on, so
// both libraries go through the same list of calls. The test finds records by their place among
// calls of the same name, so adding or moving an Ioctl here shifts its expectations.
int session(const Library &lib) {
    unsigned long device = 0, channel = 0, filter = 0, periodic = 0, volts = 0;
    long s = lib.Open(nullptr, &device);
    say("PassThruOpen", s, " " + std::to_string(device));
    if (s) return 1;
    // Zeroed so that a call that fails without writing them prints empty strings.
    char fw[80] = {}, dll[80] = {}, api[80] = {};
    s = lib.ReadVersion(device, fw, dll, api);
    say("PassThruReadVersion", s, std::string(" ") + fw + " " + dll + " " + api);
    s = lib.Ioctl(device, READ_VBATT, nullptr, &volts);
    say("PassThruIoctl", s, " " + std::to_string(volts));
    s = lib.Connect(device, CAN, 0, 500000, &channel);
    say("PassThruConnect", s, " " + std::to_string(channel));

    // With loopback on, the channel receives its own writes, which is why two requests lead to
    // four messages below.
    SCONFIG set[] = {{LOOPBACK, 1}};
    SCONFIG_LIST set_list = {1, set};
    say("PassThruIoctl", lib.Ioctl(channel, SET_CONFIG, &set_list, nullptr));
    SCONFIG get[] = {{DATA_RATE, 0}, {LOOPBACK, 0}};
    SCONFIG_LIST get_list = {2, get};
    s = lib.Ioctl(channel, GET_CONFIG, &get_list, nullptr);
    say("PassThruIoctl", s, " " + std::to_string(get[0].Value) + " " + std::to_string(get[1].Value));

    // A mask of four zero bytes compares no bit of the identifier, so the filter passes every
    // frame.
    PASSTHRU_MSG mask = can_frame(0, ""), pattern = can_frame(0, "");
    s = lib.StartMsgFilter(channel, PASS_FILTER, &mask, &pattern, nullptr, &filter);
    say("PassThruStartMsgFilter", s, " " + std::to_string(filter));

    // The length 8 is given because the payloads contain zero bytes, at which a string built from
    // the literal alone would end.
    PASSTHRU_MSG requests[2] = {can_frame(0x7DF, std::string("\x02\x01\x0C\0\0\0\0\0", 8)),
                                can_frame(0x7DF, std::string("\x02\x01\x0D\0\0\0\0\0", 8))};
    unsigned long count = 2;
    s = lib.WriteMsgs(channel, requests, &count, 100);
    say("PassThruWriteMsgs", s, " " + std::to_string(count));

    // The two echoes and the two answers, however the reads split them: the
    // reads are timing's, the messages are printed once they are all in.
    std::vector<PASSTHRU_MSG> got(8);
    std::string seen;
    // Bounded by 50 reads of up to 100 ms each, so missing answers end the loop after about five
    // seconds instead of hanging the test.
    for (int read = 0, total = 0; total < 4 && read < 50; ++read) {
        // Set again on each pass: the call takes the room in the array from count and leaves the
        // number of messages received there.
        count = got.size();
        s = lib.ReadMsgs(channel, got.data(), &count, 100);
        say("PassThruReadMsgs", s, " " + std::to_string(count));
        for (unsigned long i = 0; i < count; ++i) seen += describe(got[i]);
        total += static_cast<int>(count);
    }
    // Does not begin with a call's name, so the test keeps this line when it leaves out the reads
    // and skips it when it lists the calls.
    printf("received%s\n", seen.c_str());
    count = 1;
    say("PassThruReadMsgs", lib.ReadMsgs(channel, nullptr, &count, 0));  // a null record pointer

    PASSTHRU_MSG tester = can_frame(0x7DF, std::string("\x02\x3E\x80\0\0\0\0\0", 8));
    s = lib.StartPeriodicMsg(channel, &tester, &periodic, 100);
    say("PassThruStartPeriodicMsg", s, " " + std::to_string(periodic));
    say("PassThruStopPeriodicMsg", lib.StopPeriodicMsg(channel, periodic));
    say("PassThruStopMsgFilter", lib.StopMsgFilter(channel, filter));
    say("PassThruSetProgrammingVoltage", lib.SetProgrammingVoltage(device, 15, VOLTAGE_OFF));
    char text[80] = {};
    // Asked right after SetProgrammingVoltage, so that the text can be compared with the error
    // recorded for that call.
    s = lib.GetLastError(text);
    say("PassThruGetLastError", s, std::string(" ") + text);
    say("PassThruIoctl", lib.Ioctl(channel, CLEAR_RX_BUFFER, nullptr, nullptr));
    // An ioctl number meant to be refused; the test expects ERR_NOT_SUPPORTED.
    say("PassThruIoctl", lib.Ioctl(channel, 0x7777, nullptr, nullptr));
    say("PassThruDisconnect", lib.Disconnect(channel));
    say("PassThruClose", lib.Close(device));
    return 0;
}

// Eight threads calling at once on one device and one channel.
int threads(const Library &lib) {
    unsigned long device = 0, channel = 0;
    if (lib.Open(nullptr, &device) || lib.Connect(device, CAN, 0, 500000, &channel)) return 1;
    constexpr int workers = 8, rounds = 100;
    // Starts at 2 for Open and Connect; Disconnect and Close are added when printing. With the
    // workers' 8 * 100 * 4 = 3200 calls the total is 3204, which the test compares with the number
    // of records.
    std::atomic<int> calls{2}, failures{0};
    std::vector<std::thread> pool;
    // The thread number is captured by value because the loop changes it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    for (int t = 0; t < workers; ++t)
        pool.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                char fw[80], dll[80], api[80];
                unsigned long volts = 0, count = 1;
                PASSTHRU_MSG msg = can_frame(0x100 + t, std::string(1, static_cast<char>(r)));
                failures += lib.ReadVersion(device, fw, dll, api) != STATUS_NOERROR;
                failures += lib.Ioctl(channel, READ_VBATT, nullptr, &volts) != STATUS_NOERROR;
                failures += lib.WriteMsgs(channel, &msg, &count, 100) != STATUS_NOERROR;
                count = 1;
                const long read = lib.ReadMsgs(channel, &msg, &count, 0);
                // A read with timeout 0 may find nothing yet, so an empty buffer is no failure.
                failures += read != STATUS_NOERROR && read != ERR_BUFFER_EMPTY;
                calls += 4;
            }
        });
    // Joined before Disconnect, so no worker still uses the channel when it goes.
    for (std::thread &t : pool) t.join();
    lib.Disconnect(channel);
    lib.Close(device);
    printf("calls %d failures %d\n", calls.load() + 2, failures.load());
    return failures.load() != 0;
}

// Three records, the third invalid, where the claimed count is 1000: the
// array ends at a page no one may read, so that a reader past the records
// the library took faults at once.
int short_array(const Library &lib) {
    unsigned long device = 0, channel = 0;
    if (lib.Open(nullptr, &device) || lib.Connect(device, CAN, 0, 500000, &channel)) return 1;
    const size_t page = 65536;  // a multiple of every page size
    const size_t bytes = 3 * sizeof(PASSTHRU_MSG);
    const size_t pages = (bytes + page - 1) / page;
#ifdef _WIN32
    void *region = VirtualAlloc(nullptr, (pages + 1) * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!region) return 1;
    char *guard = static_cast<char *>(region) + pages * page;
    DWORD old;
    VirtualProtect(guard, page, PAGE_NOACCESS, &old);
#else
    void *region = mmap(nullptr, (pages + 1) * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return 1;
    char *guard = static_cast<char *>(region) + pages * page;
    mprotect(guard, page, PROT_NONE);
#endif
    auto *msgs = reinterpret_cast<PASSTHRU_MSG *>(guard - bytes);
    msgs[0] = can_frame(0x7DF, std::string("\x02\x01\x0C", 3));
    msgs[1] = can_frame(0x7DF, std::string("\x02\x01\x0D", 3));
    msgs[2] = can_frame(0x7DF, "");
    msgs[2].DataSize = 0;
    unsigned long count = 1000;
    const long s = lib.WriteMsgs(channel, msgs, &count, 100);
    say("PassThruWriteMsgs", s, " " + std::to_string(count));
    say("PassThruDisconnect", lib.Disconnect(channel));
    say("PassThruClose", lib.Close(device));
#ifdef _WIN32
    VirtualFree(region, 0, MEM_RELEASE);
#else
    munmap(region, (pages + 1) * page);
#endif
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: spy_client LIBRARY session|threads|unload|no-close|open|short-array|flood N\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    standin::reset();  // the simulated adapter on the bus, in libusb's place
    const char *path = argv[1];
    const std::string scenario = argv[2];
    if (scenario == "unload") {
        // The library is unloaded while its writer thread runs, and loaded again.
        unsigned long device = 0;
        {
            Library lib(path);
            say("PassThruOpen", lib.Open(nullptr, &device));
            char fw[80], dll[80], api[80];
            say("PassThruReadVersion", lib.ReadVersion(device, fw, dll, api));
        }
        Library lib(path);
        char fw[80], dll[80], api[80];
        say("PassThruReadVersion", lib.ReadVersion(device, fw, dll, api));
        say("PassThruClose", lib.Close(device));
        return 0;
    }
    Library lib(path);
    if (!lib.Open) return 1;
    if (scenario == "session") return session(lib);
    if (scenario == "threads") return threads(lib);
    if (scenario == "short-array") return short_array(lib);
    if (scenario == "no-close") {
        unsigned long device = 0, channel = 0;
        say("PassThruOpen", lib.Open(nullptr, &device));
        say("PassThruConnect", lib.Connect(device, CAN, 0, 500000, &channel));
        std::exit(0);  // no disconnect, no close, no unload
    }
    if (scenario == "open") {
        unsigned long device = 0;
        char text[80] = {};
        const long s = lib.Open(nullptr, &device);
        lib.GetLastError(text);
        say("PassThruOpen", s, std::string(" ") + text);
        char fw[80], dll[80], api[80];
        say("PassThruReadVersion", lib.ReadVersion(device, fw, dll, api));
        if (s == STATUS_NOERROR) say("PassThruClose", lib.Close(device));
        return 0;
    }
    if (scenario == "flood" && argc > 3) {
        // Calls as fast as they come; the slowest tells whether any waited for the disk.
        const int n = std::atoi(argv[3]);
        long long slowest_us = 0;
        char text[80];
        for (int i = 0; i < n; ++i) {
            const auto start = std::chrono::steady_clock::now();
            lib.GetLastError(text);
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
            if (us.count() > slowest_us) slowest_us = us.count();
        }
        printf("calls %d slowest_us %lld\n", n, slowest_us);
        // The log's reader may start only now; the spy's writer has a bounded
        // moment at exit, so the exit waits until the reader says it reads.
        if (const char *reading = getenv("SPY_CLIENT_WAIT_FOR")) {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!std::ifstream(reading) && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return 0;
    }
    fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return 2;
}
