// j2534 serve socketcand: a socketcand server over TCP, a bus per J2534
// device. The main thread accepts, reads and answers the clients and times
// their cyclic sends; each open bus's reader thread hands its frames to the
// clients in raw mode.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge_bus.h"
#include "bridge_io.h"
#include "bus_frames.h"
#include "commands.h"
#include "devices.h"
#include "serve.h"
#include "socketcand.h"

namespace tool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t max_clients = 64;
constexpr size_t max_cyclic = 64;                // cyclic sends of one client
constexpr size_t outbox_limit = 2 * 1024 * 1024;  // some 50,000 frames a client
constexpr uint16_t beacon_port = 42000;
constexpr auto beacon_interval = std::chrono::seconds(3);
// What follows the answer to a client's rawmode is held back this long, so
// that a client that reads that answer by itself (python-can) gets it alone.
constexpr auto raw_grace = std::chrono::milliseconds(5);

// One adapter and those using it. The device and channel exist only while the bus is open, and
// clients counts the connections whose bus pointer is this one. Clients, the reader's callback and
// lost_seen_ keep its address, so the object must not move while the server runs.
struct Bus {
    std::string name;
    std::string library;
    std::optional<PassThru> own_api;  // loaded when first opened
    // Either the caller's library (can0) or the one in own_api, once that is loaded.
    const PassThru *api = nullptr;
    std::unique_ptr<Device> device;
    std::unique_ptr<BridgeBus> channel;
    size_t clients = 0;
};

// One repeated send of a client, found again by its ID and the extended flag together. It lives on
// the main thread alone.
struct Cyclic {
    CanFrame frame;
    uint64_t interval_us = 0;
    Clock::time_point next;
};

struct Client {
    Client(int socket, std::string from) : fd(socket), peer(std::move(from)), outbox(socket, outbox_limit) {}
    ~Client() { close(fd); }
    int fd;
    std::string peer;
    Outbox outbox;
    socketcand::ElementSplitter splitter;
    // bus and raw change on the main thread under the clients' lock, which
    // the readers take to read them.
    Bus *bus = nullptr;
    bool raw = false;
    // Only a mark: remove_closing() erases the client at the end of the pass, as run() still holds
    // plain pointers to it until then.
    bool closing = false;
    std::vector<Cyclic> cyclic;
    // The total over the connection, printed when the client leaves.
    uint64_t dropped = 0;
};

std::optional<sockaddr_in> parse_listen(const std::string &text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) != 1) return std::nullopt;
    const std::string port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const unsigned long n = std::stoul(port);
    if (n > 65535) return std::nullopt;
    address.sin_port = htons(static_cast<uint16_t>(n));
    return address;
}

std::string address_text(const sockaddr_in &a) {
    char host[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
}

// The main thread alone changes the client list, so it reads the list without the lock and takes
// clients_lock_ for changes. The bus readers enter only through deliver() and take the same lock
// there.
class Server {
public:
    Server(const PassThru &api, const ServeOptions &o) : options_(o), losses_("socketcand") {
        buses_.push_back(std::make_unique<Bus>());
        buses_[0]->name = "can0";
        buses_[0]->library = api.path;
        buses_[0]->api = &api;
        for (const RegisteredDevice &d : registered_devices()) {
            // The library given on the command line is can0 already, so its registered entry, or a
            // repeated one, adds no second bus. Names follow the position in the list: the second
            // entry is can1.
            const bool known = std::any_of(buses_.begin(), buses_.end(), [&](const auto &b) { return b->library == d.library; });
            if (known) continue;
            buses_.push_back(std::make_unique<Bus>());
            buses_.back()->name = "can" + std::to_string(buses_.size() - 1);
            buses_.back()->library = d.library;
        }
        const std::optional<sockaddr_in> address = parse_listen(o.listen);
        if (!address) throw UsageError("--listen: \"" + o.listen + "\" is not ADDR:PORT (an IPv4 address)");
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (listener_ < 0 || bind(listener_, reinterpret_cast<const sockaddr *>(&*address), sizeof *address) != 0 ||
            listen(listener_, 64) != 0)
            throw UsageError("cannot listen on " + o.listen + ": " + std::strerror(errno));
        // Asks for the address really bound, since with port 0 the number is known only now. The
        // start message and the beacon both use it.
        sockaddr_in bound{};
        socklen_t size = sizeof bound;
        getsockname(listener_, reinterpret_cast<sockaddr *>(&bound), &size);
        bound_ = address_text(bound);
        if (o.beacon) {
            beacon_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (beacon_ >= 0) setsockopt(beacon_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        }
    }

    ~Server() {
        {
            // The readers may still be delivering, so the list is emptied under the lock. The lock
            // is released before close_bus(), which joins them.
            std::lock_guard<std::mutex> hold(clients_lock_);
            clients_.clear();
        }
        for (auto &b : buses_) close_bus(*b);
        if (listener_ >= 0) close(listener_);
        if (beacon_ >= 0) close(beacon_);
    }

    void run() {
        printf("listening on %s\n", bound_.c_str());
        for (const auto &b : buses_) printf("%s %s\n", b->name.c_str(), b->library.c_str());
        fflush(stdout);
        Clock::time_point next_beacon = Clock::now();
        std::vector<pollfd> fds;
        std::vector<Client *> polled;
        while (!stop_.raised()) {
            // These three entries keep the indexes 0 to 2, and the client polled[i] has fds[3 +
            // i]. A client accepted later in this pass is not in polled and is first read in the
            // next one.
            fds.assign({{stop_.fd(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}, {listener_, POLLIN, 0}});
            polled.clear();
            const Clock::time_point now = Clock::now();
            // Wakes at least once a second, earlier for the end of a hold, a cyclic send or a
            // beacon.
            Clock::time_point due = now + std::chrono::seconds(1);
            for (auto &c : clients_) {
                const Clock::time_point held = c->outbox.held_until();
                // POLLOUT is asked for only when the hold is over. A writable socket would
                // otherwise end each poll at once and the loop would spin until then.
                const bool write = c->outbox.waiting() && held <= now;
                fds.push_back({c->fd, static_cast<short>(POLLIN | (write ? POLLOUT : 0)), 0});
                polled.push_back(c.get());
                if (held > now) due = std::min(due, held);
                for (const Cyclic &s : c->cyclic) due = std::min(due, s.next);
            }
            if (beacon_ >= 0) due = std::min(due, next_beacon);
            // The cast cuts off part of a millisecond, so one is added below: 4.6 ms left becomes
            // 4, then 5, and the loop does not wake just before the time is due.
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
            if (poll(fds.data(), fds.size(), wait > 0 ? static_cast<int>(wait) + 1 : 0) < 0 && errno != EINTR) break;
            if (fds[1].revents) wake_.drain();
            if (fds[2].revents & POLLIN) accept_clients();
            for (size_t i = 0; i < polled.size(); ++i) {
                Client &c = *polled[i];
                const short events = fds[3 + i].revents;
                // Input goes before the hang-up, so that commands sent just before a client left
                // are still read.
                if (events & POLLIN) read_client(c);
                else if (events & (POLLHUP | POLLERR)) c.closing = true;
                if (!c.outbox.write_some()) c.closing = true;
                const uint64_t dropped = c.outbox.take_dropped();
                c.dropped += dropped;
                losses_.add(0, dropped);
            }
            // Comes after the clients were read: a cyclic send added in this pass is due at once
            // and goes out here.
            send_cyclic();
            if (beacon_ >= 0 && Clock::now() >= next_beacon) {
                send_beacon();
                next_beacon = Clock::now() + beacon_interval;
            }
            // Losses are taken before a failed bus is given up, as its channel and counter go when
            // remove_closing() lets the last client leave.
            for (auto &b : buses_) {
                if (b->channel) losses_.add(new_losses(*b), 0);
                if (b->channel && b->channel->failed()) fail_bus(*b);
            }
            remove_closing();
            losses_.report();
        }
        losses_.report(true);
    }

private:
    // The bus's losses since the last look.
    uint64_t new_losses(Bus &b) {
        // The channel counts from its opening, so the difference is what is new: totals of 10 and
        // then 15 give 10 and then 5. open_bus() sets the remembered value back to 0 for a new
        // channel.
        uint64_t &seen = lost_seen_[&b];
        const uint64_t now = b.channel->lost(), fresh = now - seen;
        seen = now;
        return fresh;
    }

    void accept_clients() {
        // One wake-up may stand for several connections; the listener does not block, so the loop
        // ends when accept4 has no more.
        for (;;) {
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const int fd = accept4(listener_, reinterpret_cast<sockaddr *>(&from), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            if (clients_.size() >= max_clients) {
                const std::string refusal = socketcand::error("too many clients");
                if (write(fd, refusal.data(), refusal.size()) < 0) {
                }
                close(fd);
                continue;
            }
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            auto client = std::make_unique<Client>(fd, address_text(from));
            // The greeting is queued before the client joins the list, so no bus frame can come
            // ahead of it. No other thread knows the client yet, hence no lock.
            client->outbox.answer("< hi >");
            client->outbox.write_some();
            std::lock_guard<std::mutex> hold(clients_lock_);
            clients_.push_back(std::move(client));
        }
    }

    void read_client(Client &c) {
        char buffer[4096];
        const ssize_t n = read(c.fd, buffer, sizeof buffer);
        // Zero bytes mean that the peer has closed. EAGAIN and EINTR are no failure: the next poll
        // tries again.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            c.closing = true;
            return;
        }
        if (n < 0) return;
        // One read can hold several elements, and each is answered in order. Stray text costs only
        // an error reply, an overlong element the connection.
        c.splitter.feed(buffer, static_cast<size_t>(n), [&](socketcand::ElementSplitter::Event e, const std::string &element) {
            using Event = socketcand::ElementSplitter::Event;
            if (e == Event::element) answer(c, element);
            else if (e == Event::garbage) reply(c, socketcand::error("text outside < >"));
            else {
                reply(c, socketcand::error("element longer than " + std::to_string(socketcand::max_element) + " characters"));
                c.closing = true;
            }
        });
    }

    void reply(Client &c, const std::string &text) { c.outbox.answer(text); }

    void answer(Client &c, const std::string &element) {
        using socketcand::Kind;
        const std::optional<socketcand::Command> command = socketcand::parse(element);
        if (!command) return reply(c, socketcand::error("cannot read \"" + element + "\""));
        const socketcand::Command &k = *command;
        // An echo needs no bus. After the open command is dealt with, everything below relies on
        // c.bus and its channel being there.
        if (k.kind == Kind::echo) return reply(c, "< echo >");
        if (k.kind == Kind::open) {
            if (c.bus) return reply(c, socketcand::error("a bus is open already"));
            Bus *bus = nullptr;
            for (auto &b : buses_)
                if (b->name == k.bus) bus = b.get();
            if (!bus) return reply(c, socketcand::error("no bus " + k.bus));
            std::string failure;
            if (!open_bus(*bus, failure)) return reply(c, socketcand::error("cannot open " + k.bus + ": " + failure));
            {
                // The bus is opened before the lock is taken; the lock covers just the pointer
                // that the readers compare.
                std::lock_guard<std::mutex> hold(clients_lock_);
                c.bus = bus;
            }
            // Paired with the decrement in remove_closing(), which closes the bus at zero. A
            // failed open returns earlier and is not counted.
            ++bus->clients;
            return reply(c, "< ok >");
        }
        if (!c.bus || !c.bus->channel) return reply(c, socketcand::error("no bus is open"));
        switch (k.kind) {
        case Kind::rawmode:
        case Kind::bcmmode: {
            // The order matters: the answer is queued and written first, then the hold starts, and
            // only then does raw let the readers add frames. Setting raw earlier could put a frame
            // ahead of the answer.
            reply(c, "< ok >");
            c.outbox.write_some();
            if (k.kind == Kind::rawmode) c.outbox.hold(Clock::now() + raw_grace);
            std::lock_guard<std::mutex> hold(clients_lock_);
            c.raw = k.kind == Kind::rawmode;
            return;
        }
        case Kind::send: send(c, k.frame); return;
        case Kind::add:
        case Kind::update:
        case Kind::remove: {
            // Only the commands are refused in raw mode. Sends set up before the switch go on, as
            // send_cyclic() does not look at the mode.
            if (c.raw) return reply(c, socketcand::error("cyclic sends are for bcm mode"));
            // The flag is part of the key: 0x123 as an 11-bit and as a 29-bit ID are two separate
            // sends.
            auto same = std::find_if(c.cyclic.begin(), c.cyclic.end(), [&](const Cyclic &s) {
                return s.frame.id == k.frame.id && s.frame.extended == k.frame.extended;
            });
            // An update replaces the data alone; the interval and the next due time stay, so the
            // rhythm is not disturbed.
            if (k.kind == Kind::remove || k.kind == Kind::update) {
                if (same == c.cyclic.end()) return reply(c, socketcand::error("no cyclic send of that ID"));
                if (k.kind == Kind::remove) c.cyclic.erase(same);
                else same->frame.data = k.frame.data;
                return;
            }
            // Adding an ID that is there replaces its frame and interval and starts it afresh, so
            // the limit counts only for new ones.
            if (same == c.cyclic.end()) {
                if (c.cyclic.size() >= max_cyclic) return reply(c, socketcand::error("too many cyclic sends"));
                same = c.cyclic.insert(c.cyclic.end(), Cyclic{});
            }
            *same = Cyclic{k.frame, k.interval_us, Clock::now()};
            return;
        }
        default: return;
        }
    }

    // Returns false after telling the client why. Clients' commands and cyclic sends both pass
    // through here, and the caller must have checked that the bus is open.
    bool send(Client &c, const CanFrame &frame) {
        std::string failure;
        if (!c.bus->channel->send(frame, failure)) {
            reply(c, socketcand::error("send failed: " + failure));
            return false;
        }
        // As on a SocketCAN bus, the other clients see it; the sender does not.
        CanFrame seen = frame;
        // The copy for the others is stamped with the time of sending.
        seen.time_us = wall_clock_us();
        std::string text;
        socketcand::append_frame(text, seen);
        // Taken only after the frame was sent, so a slow write does not keep the readers waiting
        // for the lock. The text is only queued here; the main loop writes it.
        std::lock_guard<std::mutex> hold(clients_lock_);
        for (auto &other : clients_)
            if (other.get() != &c && other->bus == c.bus && other->raw) other->outbox.add(text);
        return true;
    }

    // A cyclic send that fails is said once and ended, not every interval.
    void send_cyclic() {
        const Clock::time_point now = Clock::now();
        for (auto &c : clients_)
            for (auto s = c->cyclic.begin(); s != c->cyclic.end();) {
                if (now < s->next || !c->bus || !c->bus->channel) {
                    ++s;
                    continue;
                }
                if (!send(*c, s->frame)) {
                    s = c->cyclic.erase(s);
                    continue;
                }
                const auto interval = std::chrono::microseconds(s->interval_us);
                // Counting from the due time keeps the rhythm. With 10 ms, a send due at 100 and
                // made at 103 is next due at 110; made at 125, 110 is already past and it becomes
                // 135.
                s->next += interval;
                if (s->next < now) s->next = now + interval;  // fallen behind: no burst to catch up
                ++s;
            }
    }

    bool open_bus(Bus &b, std::string &failure) {
        // Further clients share the channel that the first one opened.
        if (b.channel) return true;
        try {
            if (!b.api) {
                // Stays loaded after the bus closes, so a later open skips this step. If loading
                // throws, api is still null and the next open tries again.
                b.own_api = load_library(b.library);
                b.api = &*b.own_api;
            }
            b.device = std::make_unique<Device>(*b.api);
            b.channel = std::make_unique<BridgeBus>(*b.api, *b.device, CAN, options_.baud, std::vector<IdFilter>{},
                                                    [this, bus = &b](const std::vector<CanFrame> &f, uint64_t) { deliver(*bus, f); });
            lost_seen_[&b] = 0;
            return true;
        } catch (const std::exception &e) {
            failure = e.what();
            // The channel goes before the device it was built on, and both are emptied so that the
            // next attempt starts clean.
            b.channel.reset();
            b.device.reset();
            return false;
        }
    }

    void close_bus(Bus &b) {
        // The reader may be waiting for clients_lock_ in deliver(); joining it with that lock held
        // would never end.
        b.channel.reset();  // joins the reader: never under clients_lock_
        if (b.device) {
            // A failed close is only reported, so that the remaining buses are still closed.
            try {
                b.device->close();
            } catch (const CallError &e) {
                fprintf(stderr, "socketcand: %s\n", e.what());
            }
        }
        b.device.reset();
    }

    // A bus whose reads failed for good: its clients are told and let go.
    void fail_bus(Bus &b) {
        // Only marks the clients. remove_closing(), later in the same pass, erases them and closes
        // the bus with the last one, so a new client can try to open it again.
        for (auto &c : clients_)
            if (c->bus == &b) {
                reply(*c, socketcand::error(b.name + " failed"));
                c->outbox.write_some();
                c->closing = true;
            }
    }

    // On a bus's reader thread.
    void deliver(Bus &b, const std::vector<CanFrame> &frames) {
        std::string text;
        // Held for the whole batch, so that the main thread cannot erase a client while its outbox
        // is being filled.
        std::lock_guard<std::mutex> hold(clients_lock_);
        for (auto &c : clients_) {
            if (c->bus != &b || !c->raw) continue;
            for (const CanFrame &f : frames) {
                text.clear();
                socketcand::append_frame(text, f);
                c->outbox.add(text);
            }
            c->outbox.write_some();
        }
        // Lets the main loop ask for POLLOUT where text is left over, and look at losses and
        // failures without waiting out its poll.
        wake_.signal();
    }

    void remove_closing() {
        // Buses that lost their last client are collected here and closed after the lock is
        // released, because close_bus() joins a reader that may need it.
        std::vector<Bus *> idle;
        {
            std::lock_guard<std::mutex> hold(clients_lock_);
            for (auto it = clients_.begin(); it != clients_.end();) {
                Client &c = **it;
                if (!c.closing) {
                    ++it;
                    continue;
                }
                // A last try to get the final error message out before the socket closes.
                c.outbox.write_some();
                if (c.dropped) fprintf(stderr, "socketcand: %s left; %llu frames were dropped for it\n", c.peer.c_str(),
                                       static_cast<unsigned long long>(c.dropped));
                if (c.bus && --c.bus->clients == 0) idle.push_back(c.bus);
                it = clients_.erase(it);
            }
        }
        for (Bus *b : idle) close_bus(*b);
    }

    void send_beacon() {
        char host[256] = "j2534";
        // One byte less than the array, so its last zero stays and the name is terminated even if
        // it was cut.
        gethostname(host, sizeof host - 1);
        std::string text = "<CANBeacon name=\"" + std::string(host) + "\" type=\"SocketCAN\" description=\"j2534 serve socketcand\">"
                           "<URL>can://" + bound_ + "</URL>";
        for (const auto &b : buses_) text += "<Bus name=\"" + b->name + "\"/>";
        text += "</CANBeacon>";
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(beacon_port);
        to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        // The result is not looked at: the next beacon follows after the interval.
        sendto(beacon_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }

    const ServeOptions &options_;
    const StopSignal stop_;
    Wake wake_;
    LossLog losses_;
    std::vector<std::unique_ptr<Bus>> buses_;
    std::map<Bus *, uint64_t> lost_seen_;
    // Guards the list and each client's bus and raw against the readers. Must not be held when a
    // channel is closed.
    std::mutex clients_lock_;
    std::list<std::unique_ptr<Client>> clients_;  // changed on the main thread under clients_lock_
    int listener_ = -1, beacon_ = -1;
    std::string bound_;
};

}  // namespace

// The constructor throws UsageError if it cannot listen. A bus that fails costs only its clients
// their connections and the server runs on, so the loop's end counts as success.
int run_serve_socketcand(const PassThru &api, const ServeOptions &o) {
    Server server(api, o);
    server.run();
    return exit_ok;
}

}  // namespace tool
