// What the benchmarks that load the production library share: an open
// adapter with a CAN channel over the stand-in, the numbered CAN frames the
// simulated adapter sends, and the process's and threads' usage.
#ifndef J2534_BENCH_SESSION_H
#define J2534_BENCH_SESSION_H

#include <dirent.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "e2e/library.h"
#include "sim/adapter_model.h"
#include "standin/usb_standin.h"

namespace bench {

constexpr size_t DATA_SIZE = 12;  // CAN ID and 8 data bytes
constexpr unsigned long READ_COUNT = 64;

inline uint32_t be32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// A CAN frame from ID 0x7E8 carrying its sequence number in its timestamp
// and in its first four data bytes (Data[4..7] of the message read).
inline sim::Bytes can_frame(uint32_t seq) {
    std::string data("\x00\x00\x07\xE8", 4);
    for (int shift = 24; shift >= 0; shift -= 8) data += static_cast<char>((seq >> shift) & 0xFF);
    data += std::string("\x11\x22\x33\x44", 4);
    return sim::frame('5', 0x00, seq, data);
}

// Counts the messages a reader takes that are not the next in sequence or
// not the CAN frame sent.
struct SequenceCheck {
    uint32_t expected = 0;
    uint32_t reordered = 0;
    uint32_t malformed = 0;
    // The message's sequence number.
    uint32_t take(const PASSTHRU_MSG &m) {
        const uint32_t seq = be32(m.Data + 4);
        if (m.DataSize != DATA_SIZE || m.Timestamp != seq || m.ProtocolID != CAN) ++malformed;
        if (seq != expected) ++reordered;
        expected = seq + 1;
        return seq;
    }
};

struct Usage {
    double cpu_s;
    long faults;
};

// User and system CPU and page faults of the whole process.
inline Usage process_usage() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {seconds(u.ru_utime) + seconds(u.ru_stime), u.ru_minflt + u.ru_majflt};
}

inline std::set<std::string> thread_ids() {
    std::set<std::string> ids;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.') ids.insert(entry->d_name);
        closedir(dir);
    }
    return ids;
}

// The library this build made, or another build's named by
// J2534_BENCH_LIBRARY, so that one benchmark program compares two.
inline const char *library_path() {
    const char *other = std::getenv("J2534_BENCH_LIBRARY");
    return other && *other ? other : J2534_LIBRARY_PATH;
}

// An open adapter with a CAN channel; knows the pump's thread.
struct Session {
    Session() : lib(library_path()), model(fresh_model()) {
        const std::set<std::string> before = thread_ids();
        if (lib.Open(nullptr, &device) != STATUS_NOERROR) abort();
        for (const std::string &tid : thread_ids())
            if (!before.count(tid)) pump_tid = tid;
        connect();
    }
    ~Session() { lib.Close(device); }
    static std::shared_ptr<sim::AdapterModel> fresh_model() {
        standin::reset();
        return standin::model();
    }
    void connect() {
        unsigned long channel = 0;
        if (lib.Connect(device, CAN, 0, 500000, &channel) != STATUS_NOERROR || channel != CAN) abort();
    }
    // Reads everything queued; a disconnect and connect would flush it, but
    // reading shows that nothing was lost.
    unsigned long drain() {
        std::vector<PASSTHRU_MSG> msgs(READ_COUNT);
        unsigned long total = 0;
        for (;;) {
            unsigned long n = READ_COUNT;
            lib.ReadMsgs(CAN, msgs.data(), &n, 0);
            if (n == 0) return total;
            total += n;
        }
    }

    Library lib;
    std::shared_ptr<sim::AdapterModel> model;
    unsigned long device = 0;
    std::string pump_tid;
};

}  // namespace bench

#endif
