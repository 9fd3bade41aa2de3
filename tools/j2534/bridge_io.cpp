/*
 * Gives a poll loop descriptors to wait on and a bounded buffer to write from. Signals and other
 * threads each become a byte in a non-blocking pipe, so neither a handler nor a reader thread can
 * stall in a write. Outbox queues text under its lock in add() and moves it to the descriptor in
 * write_some(), while LossLog keeps running totals and prints those that have changed.
 */
#include "bridge_io.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace tool {

namespace {

int stop_pipe[2] = {-1, -1};
std::atomic<bool> stop_raised{false};

// Does only what a signal handler may: sets a lock-free flag and calls write(). errno is restored
// because the interrupted code may be about to read it.
extern "C" void on_stop(int) {
    stop_raised = true;
    const char byte = 1;
    const int saved = errno;
    if (write(stop_pipe[1], &byte, 1) < 0) {
    }  // full: poll sees it readable already
    errno = saved;
}

}  // namespace

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

StopSignal::StopSignal() {
    // The pipe is made once per process and is in place before the handlers that write to it; a
    // later StopSignal reuses it.
    if (stop_pipe[0] < 0 && pipe(stop_pipe) == 0) {
        set_nonblocking(stop_pipe[0]);
        set_nonblocking(stop_pipe[1]);
        fcntl(stop_pipe[0], F_SETFD, FD_CLOEXEC);
        fcntl(stop_pipe[1], F_SETFD, FD_CLOEXEC);
    }
    stop_raised = false;
    std::signal(SIGINT, on_stop);
    std::signal(SIGTERM, on_stop);
}

// The handlers stay: a signal that comes while the bridge disconnects and
// closes on its way out must not end it half-way.
StopSignal::~StopSignal() = default;

int StopSignal::fd() const { return stop_pipe[0]; }
bool StopSignal::raised() const { return stop_raised.load(); }

Wake::Wake() {
    if (pipe(pipe_) != 0) throw std::runtime_error("cannot make a pipe");
    for (int fd : pipe_) {
        set_nonblocking(fd);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

Wake::~Wake() {
    close(pipe_[0]);
    close(pipe_[1]);
}

void Wake::signal() {
    const char byte = 1;
    if (write(pipe_[1], &byte, 1) < 0) {
    }  // full: a wake-up is pending anyway
}

void Wake::drain() {
    char bytes[64];
    // Reads until the empty pipe returns an error, which needs the non-blocking mode; many signals
    // thus collapse into one wake-up.
    while (read(pipe_[0], bytes, sizeof bytes) > 0) {
    }
}

bool Outbox::add(const char *text, size_t size, bool answer) {
    constexpr size_t answer_room = 64 * 1024;  // a client that asks without reading is cut off there
    std::lock_guard<std::mutex> hold(lock_);
    // With a limit of 1000 and 990 bytes pending, a 20-byte frame is dropped, but a 20-byte answer
    // still goes in.
    if (broken_ || pending_.size() + size > limit_ + (answer ? answer_room : 0)) {
        ++dropped_;
        return false;
    }
    pending_.append(text, size);
    return true;
}

bool Outbox::write_some() {
    std::lock_guard<std::mutex> hold(lock_);
    // waiting() stays true during a hold, so a loop that polls for writing has to respect
    // held_until() or it would spin.
    if (std::chrono::steady_clock::now() < held_until_) return !broken_;
    size_t done = 0;
    while (!broken_ && done < pending_.size()) {
        const ssize_t n = write(fd_, pending_.data() + done, pending_.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) broken_ = true;
            break;
        }
    }
    // A partial write leaves the rest of a line at the front, where the next call continues it.
    pending_.erase(0, done);
    if (broken_) pending_.clear();
    return !broken_;
}

bool Outbox::waiting() const {
    std::lock_guard<std::mutex> hold(lock_);
    return !pending_.empty();
}

void Outbox::hold(std::chrono::steady_clock::time_point until) {
    std::lock_guard<std::mutex> hold(lock_);
    held_until_ = until;
}

std::chrono::steady_clock::time_point Outbox::held_until() const {
    std::lock_guard<std::mutex> hold(lock_);
    return held_until_;
}

void LossLog::report(bool now) {
    if (queue_ == said_queue_ && client_ == said_client_) return;
    const auto t = std::chrono::steady_clock::now();
    // The said totals stay as they were, so a later call still reports this loss; now skips the
    // wait.
    if (!now && t - last_ < std::chrono::seconds(1)) return;
    last_ = t;
    if (queue_ != said_queue_)
        fprintf(stderr, "%s: %llu frames lost in all: the library's receive queue overflowed\n", who_.c_str(),
                static_cast<unsigned long long>(queue_));
    if (client_ != said_client_)
        fprintf(stderr, "%s: %llu frames lost in all: the client did not read them in time\n", who_.c_str(),
                static_cast<unsigned long long>(client_));
    said_queue_ = queue_;
    said_client_ = client_;
}

}  // namespace tool
