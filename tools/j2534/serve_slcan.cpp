// j2534 serve slcan: a pseudo-terminal (or serial device) speaking slcan,
// over one J2534 CAN channel. The main thread reads the port and answers
// its commands; the bus's reader thread writes the frames it receives.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "bridge_bus.h"
#include "bridge_io.h"
#include "commands.h"
#include "serve.h"
#include "slcan.h"

namespace tool {

namespace {

// Frames wait here while the port cannot take them, as in an adapter's
// FIFO: a burst of some 35,000 frames passes whole, a client that stops
// reading loses what comes beyond.
constexpr size_t outbox_limit = 1024 * 1024;

// Two decimal digits of a version text's first two numbers: "2.4.1" -> "24".
std::string two_digits(const char *version) {
    std::string digits;
    for (const char *p = version; *p && digits.size() < 2; ++p) {
        if (*p >= '0' && *p <= '9') {
            digits += *p;
            while (p[1] >= '0' && p[1] <= '9') ++p;  // the number's last digit stands for it
            digits.back() = *p;
        }
    }
    while (digits.size() < 2) digits += '0';
    return digits;
}

// A serial number for N: four hex digits of the library's path, the same
// on every run with the same device.
std::string serial_number(const std::string &library) {
    uint32_t hash = 2166136261u;
    for (unsigned char c : library) hash = (hash ^ c) * 16777619u;
    char text[8];
    snprintf(text, sizeof text, "%04X", static_cast<unsigned>((hash ^ hash >> 16) & 0xFFFF));
    return text;
}

// The J2534 pass filters of an SJA1000 single acceptance filter: code and
// mask bits 31..21 are an 11-bit ID, bits 31..3 a 29-bit one; a mask bit 1
// is "any". The data bytes' bits are not mapped.
std::vector<IdFilter> acceptance_filters(uint32_t code, uint32_t mask) {
    if (mask == 0xFFFFFFFFu) return {};
    return {IdFilter{~mask >> 21 & 0x7FFu, code >> 21 & 0x7FFu, false},
            IdFilter{~mask >> 3 & 0x1FFFFFFFu, code >> 3 & 0x1FFFFFFFu, true}};
}

void make_raw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
}

struct Port {
    int fd = -1;
    int held = -1;  // our own descriptor of the pseudo-terminal's other end, until the client is there
    std::string path;
    ~Port() {
        if (held >= 0) close(held);
        if (fd >= 0) close(fd);
    }
};

void open_port(Port &port, const std::string &device) {
    if (!device.empty()) {
        port.fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (port.fd < 0) throw UsageError("cannot open " + device + ": " + std::strerror(errno));
        make_raw(port.fd);
        port.path = device;
        return;
    }
    port.fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (port.fd < 0 || grantpt(port.fd) != 0 || unlockpt(port.fd) != 0 || !ptsname(port.fd))
        throw UsageError(std::string("cannot make a pseudo-terminal: ") + std::strerror(errno));
    port.path = ptsname(port.fd);
    // Until the client has opened its end, the pseudo-terminal counts as
    // hung up; holding that end open ourselves tells the two apart. Raw: no
    // echo, no line editing, CR kept.
    port.held = open(port.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (port.held >= 0) make_raw(port.held);
    set_nonblocking(port.fd);
}

// A symbolic link at path to target, replacing an older link (never a file).
class Link {
public:
    Link(const std::string &path, const std::string &target) : path_(path) {
        if (path_.empty()) return;
        std::error_code ec;
        if (std::filesystem::is_symlink(path_, ec)) std::filesystem::remove(path_, ec);
        std::filesystem::create_symlink(target, path_, ec);
        if (ec) throw UsageError("cannot make the link " + path_ + ": " + ec.message());
    }
    ~Link() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove(path_, ec);
    }

private:
    std::string path_;
};

class SlcanSession {
public:
    SlcanSession(const PassThru &api, const Device &device, Outbox &outbox, Wake &wake)
        : api_(api), device_(device), outbox_(outbox), wake_(wake) {
        char firmware[256] = {}, library[256] = {}, version[256] = {};
        if (api.ReadVersion(device.id(), firmware, library, version) == STATUS_NOERROR) firmware[255] = 0;
        hardware_ = two_digits(firmware);
        serial_ = serial_number(api.path);
    }

    void command(const char *line, size_t size, bool overlong) {
        const std::optional<slcan::Command> c = overlong ? std::nullopt : slcan::parse(line, size);
        // A refused rate leaves none: opening at the one before could disturb
        // a bus that runs at another.
        if (!c && !overlong && (line[0] == 'S' || line[0] == 's') && !bus_) rate_ = 0;
        answer(c ? run(*c) : std::string(1, slcan::refused));
    }

    void close_bus() { bus_.reset(); }
    bool bus_failed() const { return bus_ && bus_->failed(); }
    uint64_t take_lost() { return lost_.exchange(0); }
    void overrun() { overrun_ = true; }
    uint64_t received() const { return received_; }
    uint64_t sent() const { return sent_; }

private:
    std::string run(const slcan::Command &c) {
        using slcan::Kind;
        const std::string ok(1, slcan::done), no(1, slcan::refused);
        const bool open = bus_ != nullptr;
        switch (c.kind) {
        case Kind::open:
        case Kind::listen:
            if (open || !rate_) return no;
            try {
                bus_ = std::make_unique<BridgeBus>(api_, device_, CAN, rate_, acceptance_filters(code_, mask_),
                                                   [this](const std::vector<CanFrame> &f, uint64_t lost) { deliver(f, lost); });
            } catch (const CallError &e) {
                fprintf(stderr, "slcan: %s\n", e.what());
                return no;
            }
            listen_only_ = c.kind == Kind::listen;
            return ok;
        case Kind::close:
            if (!open) return no;
            bus_.reset();
            return ok;
        case Kind::rate:
            if (open) return no;
            rate_ = c.rate;
            return ok;
        case Kind::send: {
            if (!open || listen_only_) return no;
            std::string failure;
            if (!bus_->send(c.frame, failure)) {
                fprintf(stderr, "slcan: PassThruWriteMsgs failed: %s\n", failure.c_str());
                return no;
            }
            ++sent_;
            return std::string(1, c.frame.extended ? 'Z' : 'z') + ok;
        }
        case Kind::remote: return no;
        case Kind::version: return "V" + hardware_ + two_digits(J2534_VERSION) + ok;
        case Kind::detail: return "v" + two_digits(J2534_VERSION) + "00" + ok;
        case Kind::serial: return "N" + serial_ + ok;
        case Kind::status: {
            if (!open) return no;
            char text[8];
            snprintf(text, sizeof text, "F%02X\r", overrun_.exchange(false) ? slcan::status_overrun : 0);
            return text;
        }
        case Kind::timestamps:
            if (open) return no;
            timestamps_ = c.value != 0;
            return ok;
        case Kind::code:
        case Kind::mask:
            if (open) return no;
            (c.kind == Kind::code ? code_ : mask_) = c.value;
            return ok;
        }
        return no;
    }

    void answer(const std::string &text) {
        outbox_.answer(text);
        outbox_.write_some();
    }

    // On the bus's reader thread.
    void deliver(const std::vector<CanFrame> &frames, uint64_t lost) {
        std::string line;
        const bool stamped = timestamps_.load();
        for (const CanFrame &f : frames) {
            line.clear();
            slcan::append_frame(line, f, stamped);
            if (outbox_.add(line)) ++received_;
            else overrun_ = true;
        }
        if (lost) {
            lost_ += lost;
            overrun_ = true;
        }
        outbox_.write_some();
        wake_.signal();  // the main loop writes the rest, says the losses, sees a failure
    }

    const PassThru &api_;
    const Device &device_;
    Outbox &outbox_;
    Wake &wake_;
    std::string hardware_, serial_;
    std::unique_ptr<BridgeBus> bus_;
    unsigned long rate_ = 500000;
    uint32_t code_ = 0, mask_ = 0xFFFFFFFFu;
    bool listen_only_ = false;
    std::atomic<bool> timestamps_{false};
    std::atomic<bool> overrun_{false};
    std::atomic<uint64_t> lost_{0};
    std::atomic<uint64_t> received_{0};
    uint64_t sent_ = 0;
};

}  // namespace

int run_serve_slcan(const PassThru &api, const ServeOptions &o) {
    Port port;
    open_port(port, o.port);
    const Link link(o.link, port.path);
    Device device(api);
    const StopSignal stop;
    Wake wake;
    Outbox outbox(port.fd, outbox_limit);
    LossLog losses("slcan");
    slcan::LineSplitter lines;
    bool failed = false;
    {
        SlcanSession session(api, device, outbox, wake);
        printf("%s\n", port.path.c_str());
        fflush(stdout);
        bool client_gone = false;
        while (!stop.raised() && !client_gone && !session.bus_failed()) {
            pollfd fds[3] = {{port.fd, static_cast<short>(POLLIN | (outbox.waiting() ? POLLOUT : 0)), 0},
                             {wake.fd(), POLLIN, 0},
                             {stop.fd(), POLLIN, 0}};
            if (poll(fds, 3, 1000) < 0 && errno != EINTR) break;
            if (fds[1].revents) wake.drain();
            if (fds[0].revents & POLLIN) {
                char buffer[4096];
                const ssize_t n = read(port.fd, buffer, sizeof buffer);
                if (n > 0) {
                    if (port.held >= 0) {  // the client is there: its leaving is now a hang-up
                        close(port.held);
                        port.held = -1;
                    }
                    lines.feed(buffer, static_cast<size_t>(n),
                               [&](const char *line, size_t size, bool overlong) { session.command(line, size, overlong); });
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    client_gone = true;
                }
            } else if (fds[0].revents & (POLLHUP | POLLERR)) {
                client_gone = true;
            }
            if (!outbox.write_some()) client_gone = true;
            const uint64_t dropped = outbox.take_dropped();
            if (dropped) session.overrun();
            losses.add(session.take_lost(), dropped);
            losses.report();
        }
        failed = session.bus_failed();  // the adapter gone: said by the reader
        session.close_bus();
        losses.add(session.take_lost(), outbox.take_dropped());
        losses.report(true);
        fprintf(stderr, "slcan: %llu frames to the client, %llu sent from it\n",
                static_cast<unsigned long long>(session.received()), static_cast<unsigned long long>(session.sent()));
    }
    device.close();
    return failed ? exit_failed : exit_ok;
}

}  // namespace tool
