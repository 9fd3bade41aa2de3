// What the bridges' I/O loops share (POSIX): the end asked for by Ctrl-C or
// SIGTERM, seen by poll; a wake-up from the reader thread; the bounded
// output towards one client, written without blocking; and the account of
// frames lost, said in a log line at most once a second.
#ifndef J2534_TOOL_BRIDGE_IO_H
#define J2534_TOOL_BRIDGE_IO_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace tool {

// Ctrl-C and SIGTERM, while it lives, make fd() readable.
class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal &) = delete;
    StopSignal &operator=(const StopSignal &) = delete;
    int fd() const;
    bool raised() const;
};

// A pipe another thread writes to make poll return; drain() empties it.
class Wake {
public:
    Wake();
    ~Wake();
    Wake(const Wake &) = delete;
    Wake &operator=(const Wake &) = delete;
    int fd() const { return pipe_[0]; }
    void signal();
    void drain();

private:
    int pipe_[2] = {-1, -1};
};

// Text for a non-blocking descriptor, held up to limit bytes while it cannot
// take it; a frame that does not fit is dropped whole and counted. Answers
// to the client's commands have room of their own beyond the limit, so that
// a full queue of frames does not swallow them. Safe from several threads.
class Outbox {
public:
    Outbox(int fd, size_t limit) : fd_(fd), limit_(limit) {}
    // False when dropped.
    bool add(const char *text, size_t size, bool answer = false);
    bool add(const std::string &text) { return add(text.data(), text.size()); }
    bool answer(const std::string &text) { return add(text.data(), text.size(), true); }
    // Writes what the descriptor takes; false once writing failed for good
    // (the other side gone).
    bool write_some();
    bool waiting() const;
    // Holds back what is added until then (queued, not written).
    void hold(std::chrono::steady_clock::time_point until);
    std::chrono::steady_clock::time_point held_until() const;
    uint64_t take_dropped() { return dropped_.exchange(0); }

private:
    int fd_;
    size_t limit_;
    mutable std::mutex lock_;
    std::string pending_;
    std::chrono::steady_clock::time_point held_until_{};
    bool broken_ = false;
    std::atomic<uint64_t> dropped_{0};
};

// Frames lost on the way, said on standard error at most once a second.
class LossLog {
public:
    explicit LossLog(std::string who) : who_(std::move(who)) {}
    void add(uint64_t queue, uint64_t client) {
        queue_ += queue;
        client_ += client;
    }
    void report(bool now = false);

private:
    std::string who_;
    uint64_t queue_ = 0, client_ = 0, said_queue_ = 0, said_client_ = 0;
    std::chrono::steady_clock::time_point last_{};
};

void set_nonblocking(int fd);

}  // namespace tool

#endif
