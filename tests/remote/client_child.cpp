// A client of j2534d that a fault test ends with SIGKILL in the middle of a
// call: it opens, connects, says "calling" on standard output and makes the
// call named by its argument (read, write or ioctl; both: a read and an
// Ioctl on two threads), which the stall library keeps waiting.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "e2e/library.h"

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    Library lib;
    unsigned long device = 0, channel = 0;
    if (lib.Open(nullptr, &device) != STATUS_NOERROR || lib.Connect(device, CAN, 0, 500000, &channel) != STATUS_NOERROR)
        return 1;
    PASSTHRU_MSG m{};
    m.ProtocolID = CAN;
    m.DataSize = 4;
    unsigned long n = 1;
    // "both": a read on a thread of its own and an Ioctl, each on a connection of its own.
    std::thread reader;
    if (!strcmp(argv[1], "both")) {
        reader = std::thread([&] {
            PASSTHRU_MSG in{};
            unsigned long one = 1;
            lib.ReadMsgs(channel, &in, &one, 8000);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    printf("calling\n");
    fflush(stdout);
    if (!strcmp(argv[1], "read")) lib.ReadMsgs(channel, &m, &n, 8000);
    if (!strcmp(argv[1], "write")) lib.WriteMsgs(channel, &m, &n, 8000);
    if (!strcmp(argv[1], "ioctl") || !strcmp(argv[1], "both")) lib.Ioctl(channel, CLEAR_RX_BUFFER, nullptr, nullptr);
    if (reader.joinable()) reader.join();
    return 0;
}
