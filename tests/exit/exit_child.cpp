// An application that ends with the adapter still open while the library is
// busy, as a crash handler, a Ctrl-C or a tool that forgets PassThruClose
// leaves it:
//   exit_child frames|reader|writer return|exit|unload
// frames: frames keep arriving and nobody reads them; reader: a thread waits
// in PassThruReadMsgs; writer: a thread sends requests in a loop, and the
// simulated vehicle answers each. The program then returns from main, calls
// exit(), or unloads the library (after its own threads have left it) and
// goes on for a while before it returns. Any end but status 0 is a fault.
//   exit_child waiter close|close_exit
// A thread waits in PassThruReadMsgs with the largest time-out while the
// program closes the adapter: then it unloads the library and waits for the
// reader to return (close), or exits at once (close_exit).
//   exit_child nopump reload
// The adapter answers ata with an error, so the library opens it without a
// receive thread; the program unloads the library without closing, loads it
// again, and the new load must open the adapter.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "e2e/library.h"
#ifdef J2534_EXIT_OVER_EMULATED_ADAPTER
#include "emu/emulated_adapter.h"
#else
#include "standin/usb_standin.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

Library *lib = nullptr;
unsigned long channel = 0;
std::atomic<bool> stop_work{false};
std::atomic<bool> worker_left{false};  // the worker has made its last call
std::atomic<long> calls_done{0};
std::atomic<long> short_reads{0};  // reads that waited out their time-out

// The adapter's firmware, behind the stand-in or the emulated USB device.
std::shared_ptr<sim::AdapterModel> adapter() {
#ifdef J2534_EXIT_OVER_EMULATED_ADAPTER
    return emu::model();
#else
    return standin::model();
#endif
}

const std::string CAN_DATA("\x00\x00\x07\xE8\x03\x41\x0D\x32", 8);

// Enough frames that the receive thread is still queueing them when the
// program ends right after.
void push_burst() {
    std::string burst;
    for (uint32_t i = 0; i < 300; ++i) burst += sim::frame('5', 0, i, CAN_DATA);
    adapter()->send_in(burst);
}

void read_loop() {
    PASSTHRU_MSG msgs[16];
    while (!stop_work) {
        unsigned long n = 16;
        lib->ReadMsgs(channel, msgs, &n, 50);
        if (n < 16) ++short_reads;
        ++calls_done;
    }
    worker_left = true;
}

std::atomic<bool> waiter_entered{false};
std::atomic<long> waiter_result{-1};

void wait_once() {
    PASSTHRU_MSG *msgs = new PASSTHRU_MSG[64];
    unsigned long n = 64;
    waiter_entered = true;
    waiter_result = lib->ReadMsgs(channel, msgs, &n, ~0ul);  // nothing comes: only the close ends it
    delete[] msgs;
}

void unload_library() {
#ifdef _WIN32
    FreeLibrary(reinterpret_cast<HMODULE>(lib->handle));
#else
    dlclose(lib->handle);
#endif
}

void write_loop() {
    PASSTHRU_MSG request{};
    request.ProtocolID = CAN;
    const unsigned char obd[] = {0x00, 0x00, 0x07, 0xDF, 0x02, 0x01, 0x0C, 0, 0, 0, 0, 0};
    memcpy(request.Data, obd, sizeof obd);
    request.DataSize = sizeof obd;
    while (!stop_work) {
        unsigned long n = 1;
        lib->WriteMsgs(channel, &request, &n, 100);
        ++calls_done;
    }
    worker_left = true;
}

// Waits, within a bound that only a hang reaches, until done() holds.
template <typename Done>
bool await_that(Done done) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int fail(const char *what) {
    fprintf(stderr, "exit_child: %s\n", what);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) return fail("usage: exit_child frames|reader|writer|waiter|nopump return|exit|unload|close|close_exit|reload");
    const std::string state = argv[1], end = argv[2];
    const bool known = ((state == "frames" || state == "reader" || state == "writer") &&
                        (end == "return" || end == "exit" || end == "unload")) ||
                       (state == "waiter" && (end == "close" || end == "close_exit")) ||
                       (state == "nopump" && end == "reload");
    if (!known) return fail("unknown state or end");

#ifdef J2534_EXIT_OVER_EMULATED_ADAPTER
    std::string error;
    if (!emu::attach(&error)) return fail(error.c_str());
#endif
    if (state == "nopump") adapter()->script("ata", sim::Answer::error(7));
    lib = new Library();  // never deleted: deleting it unloads the library
    unsigned long device = 0;
    if (!lib->handle || lib->Open(nullptr, &device) != STATUS_NOERROR) return fail("PassThruOpen failed");
    if (lib->Connect(device, CAN, 0, 500000, &channel) != STATUS_NOERROR) return fail("PassThruConnect failed");

    if (state == "nopump") {
        unload_library();
        Library reloaded;
        unsigned long again = 0;
        const long status = reloaded.handle ? reloaded.Open(nullptr, &again) : -1;
        if (status != STATUS_NOERROR) {
            fprintf(stderr, "exit_child: the reloaded library's PassThruOpen returned %ld\n", status);
            return 3;
        }
        reloaded.Close(again);
        return 0;
    }
    if (state == "waiter") {
        std::thread reader(wait_once);
        if (!await_that([] { return waiter_entered.load(); })) return fail("the reader never started");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // it waits with nothing to take
        const auto start = Clock::now();
        if (lib->Close(device) != STATUS_NOERROR) return fail("PassThruClose failed");
        if (end == "close_exit") {
            reader.detach();
            exit(0);  // the reader may still be on its way out
        }
        unload_library();
        reader.join();
        if (Clock::now() - start > std::chrono::seconds(5)) return fail("the reader was not woken by the close");
        if (waiter_result != ERR_DEVICE_NOT_CONNECTED) {
            fprintf(stderr, "exit_child: the woken reader returned %ld\n", waiter_result.load());
            return 3;
        }
        return 0;
    }

    // The worker is detached: it goes on calling while the process ends.
    if (state == "frames") {
        push_burst();
        push_burst();
    } else if (state == "reader") {
        // Once a read has come back short the queue was drained: the reader
        // is waiting in its next read.
        std::thread(read_loop).detach();
        push_burst();
        if (!await_that([] { return short_reads > 0; })) return fail("the reader made no progress");
    } else {
        std::thread(write_loop).detach();
        if (!await_that([] { return calls_done >= 20; })) return fail("the writer made no progress");
    }

    if (end == "unload") {
        // The application's own threads have left the library; the receive
        // thread has not, and the library must stay loaded under it: it goes
        // on reading what the adapter sends.
        stop_work = true;
        if (state != "frames" && !await_that([] { return worker_left.load(); })) return fail("the worker did not stop");
        unload_library();
        push_burst();
        if (!await_that([] { return adapter()->pending_in() == 0; }))
            return fail("the receive thread stopped reading after the unload");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a few more of its reads
        return 0;
    }
    if (end == "exit") exit(0);
    return 0;
}
