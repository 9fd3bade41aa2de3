/*
 * Gathers text and bytes in memory and passes them to a stdio stream in larger pieces. Callers
 * append to the buffer, then mark the end of a line or a batch, and that mark decides whether
 * flush() runs. The first failed write sets failed_ and throws; after that flush() and
 * check_reader() return at once and the destructor drops what is left.
 */
#include "output.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <poll.h>
#include <unistd.h>
#endif

namespace tool {

namespace {

constexpr size_t flush_size = 64 * 1024;
constexpr auto flush_interval = std::chrono::milliseconds(50);

}  // namespace

Output::Output(std::FILE *file, std::string name)
    : file_(file), name_(std::move(name)), terminal_(isatty(fileno(file)) != 0) {
    buffer_.reserve(flush_size * 2);
}

std::unique_ptr<Output> Output::open(const std::string &path, bool binary) {
    if (path == "-") {
#ifdef _WIN32
        if (binary) _setmode(_fileno(stdout), _O_BINARY);
#endif
        return std::make_unique<Output>(stdout, "standard output");
    }
    std::FILE *file = std::fopen(path.c_str(), binary ? "wb" : "w");
    if (!file) throw OutputError("cannot create " + path + ": " + std::strerror(errno));
    auto output = std::make_unique<Output>(file, path);
    // Set only for a file opened here, so the destructor leaves standard output open.
    output->owned_ = true;
    return output;
}

Output::~Output() {
    // A command that ended by an exception has reported it already; what is
    // left goes out if it can.
    if (!failed_ && !buffer_.empty()) {
        std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
        std::fflush(file_);
    }
    if (owned_) std::fclose(file_);
}

void Output::line(const std::string &text) {
    buffer_ += text;
    buffer_ += '\n';
    line_done();
}

void Output::line_done() {
    if (terminal_ || buffer_.size() >= flush_size) flush();
}

// With 10 KB held, 20 ms after the last flush and more messages waiting, a pipe gets nothing yet;
// at 50 ms, or once drained, it does.
void Output::batch_done(bool drained) {
    if (buffer_.empty()) return;
    if (terminal_ || drained || buffer_.size() >= flush_size ||
        std::chrono::steady_clock::now() - flushed_ >= flush_interval)
        flush();
}

void Output::flush() {
    if (failed_) return;
    flushed_ = std::chrono::steady_clock::now();
    // Cleared so that an older error is not reported as this one; if it stays 0, the message gives
    // no reason.
    errno = 0;
    const bool written = buffer_.empty() || std::fwrite(buffer_.data(), 1, buffer_.size(), file_) == buffer_.size();
    buffer_.clear();
    if (written && std::fflush(file_) == 0) return;
    failed_ = true;
    const int error = errno;
    throw OutputError("cannot write " + name_ + (error ? std::string(": ") + std::strerror(error) : std::string()));
}

void Output::check_reader() {
#ifndef _WIN32
    // A pipe whose read end is closed polls as an error.
    pollfd p{fileno(file_), POLLOUT, 0};
    // A timeout of 0 makes this a look, not a wait.
    if (failed_ || poll(&p, 1, 0) != 1 || !(p.revents & POLLERR)) return;
    failed_ = true;
    throw OutputError("cannot write " + name_ + ": " + std::strerror(EPIPE));
#endif
}

Output &out() {
    static Output standard(stdout, "standard output");
    return standard;
}

}  // namespace tool
