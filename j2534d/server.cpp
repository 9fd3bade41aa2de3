/*
 * Lets several clients share one J2534 library over Unix and TCP sockets. run() accepts
 * connections and gives each a thread, which greets the client, joins it to a session and then
 * answers one request frame at a time through dispatch(). At most one session owns the device;
 * listener sessions get copies of the messages that other sessions read. lock_ guards the
 * sessions, connections and ownership, device_lock_ orders opening, closing, releasing and calls
 * made without an owner, and a session's queue_lock guards its queues. Where both are needed,
 * device_lock_ is taken before lock_. Sockets are added with listen() or adopt() before run()
 * starts.
 */
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <stdexcept>

#include "wire.h"

namespace j2534d {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

using Key = std::array<uint8_t, wire::SESSION_KEY>;

// A received message as a listener's queue holds it: its fields and bytes.
struct Copy {
    unsigned long protocol, rx_status, tx_flags, timestamp, extra;
    std::vector<uint8_t> data;
};

// The whole frame that turns a client away during the greeting. The overload further down, which
// takes a request kind, serves the time after it.
std::vector<uint8_t> refusal(const std::string &why) {
    wire::Writer w(wire::REFUSED);
    w.text(why.c_str(), wire::MAX_TEXT);
    return w.frame();
}

// A short read counts as a failure just as -1 does, so a key is never used half filled. The cast
// makes the comparison signed, which -1 needs.
bool random_key(Key *key) {
    return getrandom(key->data(), key->size(), 0) == static_cast<ssize_t>(key->size());
}

bool is_loopback(const sockaddr *sa) {
    if (sa->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in *>(sa)->sin_addr.s_addr) >> 24) == 127;
    if (sa->sa_family == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr);
    return false;
}

// The IPv4 address is compared without ntohl() because INADDR_ANY is zero, which reads the same in
// either byte order.
bool is_wildcard(const sockaddr *sa) {
    if (sa->sa_family == AF_INET) return reinterpret_cast<const sockaddr_in *>(sa)->sin_addr.s_addr == INADDR_ANY;
    if (sa->sa_family == AF_INET6)
        return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr);
    return false;
}

// Names the client for the log. The numeric flags keep getnameinfo() from asking a name server,
// which would hold up the accept loop in run() that calls this.
std::string peer_name(int fd) {
    sockaddr_storage sa{};
    socklen_t n = sizeof sa;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&sa), &n) != 0 || sa.ss_family == AF_UNIX) return "unix";
    char host[NI_MAXHOST], port[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<sockaddr *>(&sa), n, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "tcp";
    return std::string("tcp ") + host + ":" + port;
}

// A Unix socket's peer is this daemon's user (or root): its file's mode
// keeps others out, and this holds where the file was made reachable.
bool same_user(int fd) {
    // The kernel supplies these credentials, so the client has no say in them.
    ucred peer{};
    socklen_t n = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &n) != 0) return false;
    return peer.uid == geteuid() || peer.uid == 0;
}

}  // namespace

// What one client has, shared by the connections that present its key. sessions_ keeps it until
// its last connection leaves; a thread that still works on it holds its own shared_ptr. The fields
// down to channels belong to the server's lock, those from queues on to queue_lock.
struct Session {
    Key key{};
    wire::Role role = wire::OWNER;
    int client = 0;        // the first connection's number, for the log
    int connections = 0;   // under the server's lock
    int hung_up = 0;       // of them, those in a call whose client has gone; under the server's lock
    std::set<unsigned long> channels;  // the owner's connected channels, under the server's lock

    // A listener's copies, by protocol.
    std::mutex queue_lock;
    // Signalled by copy_to_listeners() when it has queued something; READ_MSGS waits on it with
    // queue_lock.
    std::condition_variable arrived;
    // The key is also the listener's channel ID, since CONNECT hands a listener the protocol
    // number as its channel.
    std::map<unsigned long, std::deque<Copy>> queues;
    // The protocols this listener has connected; messages of others are not copied to it.
    std::set<unsigned long> attached;
    // The sum of the sizes of all queues, compared with the configured limit. Whatever adds to a
    // queue or removes from it must change this too.
    size_t queued = 0;
    // Messages dropped since the last read that reported a loss; that read sets it back to 0.
    unsigned long lost = 0;
    // The next filter ID to hand a listener. The IDs stand for nothing, as a listener's filters
    // are not applied.
    unsigned long next_filter = 1;
};

// One socket and the state of its running call. The thread in serve() holds it by shared_ptr,
// while connections_ has a bare pointer that serve() removes under lock_ before it lets go.
struct Connection {
    int fd;
    int client;
    bool tcp;
    std::string peer;
    std::shared_ptr<Session> session;
    // Held while an answer is sent, so that a keepalive cannot land in the middle of its bytes.
    std::mutex send_lock;
    // True while dispatch() runs for this connection. It is stored with release after busy_since,
    // so a thread that sees it true also sees the matching start time.
    std::atomic<bool> busy{false};
    std::atomic<Clock::rep> busy_since{0};  // when the running call began, in clock ticks
    bool hung_up = false;          // under the server's lock
};

Server::Server(const Api &api, const Config &config) : api_(api), config_(config) {
    log = [](const std::string &line) { fprintf(stderr, "%s\n", line.c_str()); };
    // Non-blocking, so that stop() cannot hang in its write when the pipe is full.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe: " + std::string(strerror(errno)));
}

Server::~Server() {
    for (const Listening &l : listening_) close(l.fd);
    close(wake_[0]);
    close(wake_[1]);
}

void Server::say(const std::string &line) { log("j2534d: " + line); }

void Server::listen(const std::string &where) {
    net::Address a;
    std::string error;
    const std::string named = where.rfind("unix:", 0) == 0 || where.rfind("tcp:", 0) == 0 ? where : "tcp:" + where;
    if (!net::parse_address(named, &a, &error)) throw std::runtime_error(error);
    if (a.unix_path) {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // The test is >= because the closing zero must fit too: with 108 bytes in sun_path, as on
        // Linux, a path may have 107 characters.
        if (a.path.size() >= sizeof sa.sun_path) throw std::runtime_error("socket path too long: " + a.path);
        memcpy(sa.sun_path, a.path.c_str(), a.path.size() + 1);
        // A socket file left by a daemon that died is replaced; one that a
        // daemon answers on is not.
        const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(probe, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
            close(probe);
            throw std::runtime_error("another daemon listens on " + a.path);
        }
        close(probe);
        struct stat st{};
        // lstat() does not follow a symbolic link, so a link at this path is reported as no socket
        // and stays, as does an ordinary file.
        if (lstat(a.path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(a.path + " is there and is no socket");
            unlink(a.path.c_str());
        }
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // bind() creates the file with 0777 less 0177, which leaves 0600. The mask holds for the
        // whole process and is put back at once; umask() does not touch errno, so the reason of a
        // failed bind is still there for the message.
        const mode_t old = umask(0177);  // mode 0600: only this user reaches it
        const int rc = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        umask(old);
        if (rc != 0 || ::listen(fd, 64) != 0) {
            const std::string why = strerror(errno);
            close(fd);
            throw std::runtime_error("cannot listen on " + a.path + ": " + why);
        }
        fcntl(fd, F_SETFL, O_NONBLOCK);  // a connection gone before its accept leaves no accept waiting
        listening_.push_back({fd, false, "unix:" + a.path});
        return;
    }
    // A TCP peer shows no user ID to check, so without a token there would be nothing to tell
    // clients apart by.
    if (config_.token.empty()) throw std::runtime_error("TCP needs --token-file");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const int rc = getaddrinfo(a.host.c_str(), a.port.c_str(), &hints, &found);
    if (rc != 0) throw std::runtime_error("cannot resolve " + a.host + ": " + gai_strerror(rc));
    // Frees the address list on every way out, the throws below included.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(found, freeaddrinfo);
    if (is_wildcard(found->ai_addr))
        throw std::runtime_error("name the address to listen on; " + a.host + " would be every interface");
    const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a restarted daemon bind its port again while connections of the previous run are still
    // in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
        // Taken before close(), which may change errno.
        const std::string why = strerror(errno);
        close(fd);
        throw std::runtime_error("cannot listen on " + a.host + ":" + a.port + ": " + why);
    }
    if (!is_loopback(found->ai_addr)) say("listening on " + a.host + ", which is not the loopback");
    fcntl(fd, F_SETFL, O_NONBLOCK);
    listening_.push_back({fd, true, "tcp:" + a.host + ":" + a.port});
}

// Takes over a descriptor that is already bound and listening; the destructor closes it like the
// server's own. The TCP token rule of listen() holds here too, but the address is not looked at.
void Server::adopt(int fd, bool tcp) {
    if (tcp && config_.token.empty()) throw std::runtime_error("TCP needs --token-file");
    // The flags already set are kept and O_NONBLOCK is added, so that a client gone before its
    // accept does not leave run() waiting in accept4().
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    listening_.push_back({fd, tcp, tcp ? "tcp (systemd)" : "unix (systemd)"});
}

void Server::stop() {
    // Set before the byte is written, so that run() finds it true when the pipe wakes it. The byte
    // is not read back, so the pipe stays readable and later polls return at once as well.
    stopping_ = true;
    const char c = 0;
    if (write(wake_[1], &c, 1) < 0) {
    }  // the pipe is full: run() wakes anyway
}

void Server::run() {
    ticker_ = std::thread([this] { keepalives(); });
    // Entry i belongs to listening_[i], with the wake pipe last; the loop below relies on that, so
    // listening_ must not change while run() is at work.
    std::vector<pollfd> fds;
    for (const Listening &l : listening_) {
        fds.push_back({l.fd, POLLIN, 0});
        say("listening on " + l.where);
    }
    fds.push_back({wake_[0], POLLIN, 0});
    while (!stopping_) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            say(std::string("poll: ") + strerror(errno));
            break;
        }
        for (size_t i = 0; i < listening_.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            const int fd = accept4(listening_[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // Out of descriptors: the pending connection stays pending; look again soon,
                // or at once for a stop.
                if (errno == EMFILE || errno == ENFILE) {
                    say(std::string("accept: ") + strerror(errno));
                    // The listening socket stays readable, so without this pause of up to 100 ms
                    // the loop would spin and flood the log.
                    pollfd wake{wake_[0], POLLIN, 0};
                    poll(&wake, 1, 100);
                }
                continue;
            }
            // Unix clients are told apart by user here, before they get a thread; TCP clients show
            // their token later, in greet().
            if (!listening_[i].tcp && !same_user(fd)) {
                say("connection from another user refused");
                close(fd);
                continue;
            }
            auto c = std::make_shared<Connection>();
            c->fd = fd;
            c->tcp = listening_[i].tcp;
            c->peer = peer_name(fd);
            {
                std::lock_guard<std::mutex> hold(lock_);
                // The number is spent even when the connection is then refused, so no two
                // connections share one in the log.
                c->client = next_client_++;
                // With a limit of 4 and 4 connections present, the fifth is closed. Count and
                // insert happen under one hold of lock_, the same one under which serve() removes
                // entries.
                if (connections_.size() >= config_.max_connections) {
                    say("connection " + std::to_string(c->client) + " (" + c->peer + ") refused: " +
                        std::to_string(connections_.size()) + " connections already");
                    close(fd);
                    continue;
                }
                connections_.insert(c.get());
            }
            if (c->tcp) {
                int one = 1;
                // Requests and answers are small frames that wait on each other, and Nagle's
                // algorithm would hold some of them back.
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            }
            // A client that stops reading blocks only its own thread, and not for ever.
            timeval limit{10, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            try {
                // The lambda copies the shared_ptr, so the connection lives as long as its thread.
                // Being detached it cannot be joined; the wait at the end of run() goes by
                // connections_ instead.
                std::thread([this, c] { serve(c); }).detach();
            } catch (const std::system_error &) {
                say("connection " + std::to_string(c->client) + " refused: no thread");
                // serve() never started, so its cleanup is done here; an entry left behind would
                // count against the limit and stall the wait at shutdown.
                std::lock_guard<std::mutex> hold(lock_);
                connections_.erase(c.get());
                close(fd);
            }
        }
    }
    // Every connection ends; the owner's channels and device are released
    // now, which also ends a call of its still waiting in the library.
    std::shared_ptr<Session> owner;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // A shutdown wakes a thread that waits on the socket. The descriptor itself is left for
        // that connection's own thread to close.
        for (Connection *c : connections_) net::shutdown_socket(c->fd);
        owner = owner_;
    }
    // The shared_ptr taken above lets lock_ go first: device_lock_ comes before it in the order,
    // and release_owner() takes lock_ itself.
    if (owner) {
        std::lock_guard<std::mutex> device(device_lock_);
        release_owner(*owner, owner->client);
    }
    std::unique_lock<std::mutex> hold(lock_);
    // Waits for the connection threads and for the release threads of keepalives(), which also use
    // this object. It gives up after 10 seconds.
    ended_.wait_for(hold, std::chrono::seconds(10), [this] { return connections_.empty() && releasing_ == 0; });
    tick_.notify_all();
    // keepalives() must take lock_ again to come out of its wait, so a join with the lock held
    // would never end.
    hold.unlock();
    ticker_.join();
}

// Tells clients with a long call running that the daemon is alive. With an interval of 1000 ms, a
// call that began 300 ms before a tick is passed over there and gets its first keepalive at the
// next, 1300 ms into the call. This runs with lock_ held, so nothing in the loop may block.
void Server::keepalives() {
    wire::Writer w(wire::KEEPALIVE);
    const std::vector<uint8_t> frame = w.frame();
    std::unique_lock<std::mutex> hold(lock_);
    while (!stopping_) {
        tick_.wait_for(hold, milliseconds(config_.keepalive_ms));
        const auto now = Clock::now();
        for (Connection *c : connections_) {
            if (!c->busy.load(std::memory_order_acquire) ||
                now - Clock::time_point(Clock::duration(c->busy_since.load(std::memory_order_relaxed))) <
                    milliseconds(config_.keepalive_ms))
                continue;
            // A client gone while its call runs in the library: once none of
            // its session's connections is left, what it owned is released
            // now, which also ends the call.
            if (!c->hung_up && c->session && net::peer_closed(c->fd)) {
                c->hung_up = true;
                const std::shared_ptr<Session> s = c->session;
                // Say a session has two connections and one hangs up in a call: 1 is not 2, so
                // nothing is released yet. When the idle one ends too, leave() brings connections
                // down to 1, finds the numbers equal and releases.
                if (++s->hung_up == s->connections && owner_ == s) {
                    // Raised before the thread exists, while lock_ is held, so that run() cannot
                    // take the releases for finished in between.
                    ++releasing_;
                    // A thread of its own, because the release takes device_lock_ and then lock_,
                    // which is held here, and because its library calls may take long.
                    std::thread([this, s] {
                        {
                            std::lock_guard<std::mutex> device(device_lock_);
                            release_owner(*s, s->client);
                        }
                        std::lock_guard<std::mutex> hold(lock_);
                        --releasing_;
                        ended_.notify_all();
                    }).detach();
                }
                continue;
            }
            // Whoever holds send_lock is sending an answer, so the client hears from the daemon
            // anyway; waiting for it would keep lock_ from every other thread.
            std::unique_lock<std::mutex> sending(c->send_lock, std::try_to_lock);
            if (!sending.owns_lock()) continue;
            // A full socket buffer gives -1 and the keepalive is simply skipped. MSG_NOSIGNAL
            // keeps a vanished client from raising SIGPIPE in the daemon.
            const ssize_t n = send(c->fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            // A part of a frame would break the stream: that client is stalled, end it.
            if (n >= 0 && static_cast<size_t>(n) != frame.size()) net::shutdown_socket(c->fd);
        }
    }
}

// Takes the client's HELLO, checks version, role and, on TCP, the token, and then finds or makes
// the session. Until WELCOME goes out, no request is read. The first frame must arrive within
// hello_ms.
bool Server::greet(Connection &c) {
    std::vector<uint8_t> body;
    const std::string who = "connection " + std::to_string(c.client) + " (" + c.peer + ")";
    const net::Got got = net::recv_frame(c.fd, body, config_.hello_ms);
    if (got != net::Got::FRAME || body.empty() || body[0] != wire::HELLO) {
        if (c.tcp) say(who + " refused: no token");
        return false;
    }
    wire::Reader r(body.data() + 1, body.size() - 1);
    const uint32_t magic = r.u32();
    const uint16_t version = r.u16();
    // The version is judged before the remaining fields are read, because another version may lay
    // them out differently. Such a client gets a readable reason, but one with the wrong magic is
    // dropped without a word.
    if (r.ok() && magic == wire::MAGIC && version != wire::VERSION) {
        say(who + " refused: protocol version " + std::to_string(version));
        net::send_all(c.fd, refusal("j2534d speaks protocol version " + std::to_string(wire::VERSION)));
        return false;
    }
    const uint8_t role = r.u8();
    const std::string token = r.text(wire::MAX_TOKEN + 1);
    Key key{};
    r.bytes(key.data(), key.size());
    if (!r.done() || magic != wire::MAGIC || role > wire::LISTENER) {
        say(who + " refused: malformed greeting");
        return false;
    }
    // A Unix client passes without a token, as run() has already checked its user.
    if (c.tcp) {
        // Constant time over the expected token's length whatever was sent.
        const std::string &expected = config_.token;
        std::string given = token;
        const bool same_length = given.size() == expected.size();
        // Cuts or pads the given token so that the comparison covers the same number of bytes each
        // time. If "abcd" is expected, "abcde" is cut to "abcd" and compares equal, which is why
        // same_length was taken beforehand and must hold too.
        given.resize(expected.size());
        const bool same = CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0 && same_length;
        if (!same) {
            say(who + " refused: " + (token.empty() ? "no token" : "wrong token"));
            net::send_all(c.fd, refusal(token.empty() ? "a token is needed" : "wrong token"));
            return false;
        }
    }
    std::shared_ptr<Session> s;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (key != Key{}) {
            // The role must match as well as the key, so a listener's key cannot be used to join
            // as an owner. This is how a client adds further connections to its session.
            for (const auto &known : sessions_)
                if (known->key == key && known->role == role) s = known;
        } else {
            s = std::make_shared<Session>();
            // Without random bytes there is no session, and the client is refused below like one
            // with an unknown key.
            if (!random_key(&s->key)) s.reset();
            else {
                s->role = static_cast<wire::Role>(role);
                s->client = c.client;
                sessions_.push_back(s);
            }
        }
        // Counted under the same hold of lock_ as the search; otherwise the session's last other
        // connection could leave in between and take it out of sessions_.
        if (s) ++s->connections;
    }
    if (!s) {
        say(who + " refused: unknown session");
        net::send_all(c.fd, refusal("unknown session"));
        return false;
    }
    // Written without lock_: keepalives() reads it once busy is set, which serve() does later and
    // with release.
    c.session = s;
    wire::Writer w(wire::WELCOME);
    w.u16(wire::VERSION);
    // The client sends this key in the HELLO of its other connections to join the same session.
    w.bytes(s->key.data(), s->key.size());
    return net::send_all(c.fd, w.frame());
}

// The life of one connection, on its own thread. Requests are taken strictly in turn, so a client
// that wants to write during a long read needs a second connection.
void Server::serve(std::shared_ptr<Connection> c) {
    if (greet(*c)) {
        std::vector<uint8_t> body;
        while (!stopping_) {
            const net::Got got = net::recv_frame(c->fd, body, -1);
            if (got == net::Got::BAD) say("client " + std::to_string(c->client) + ": frame out of bounds");
            if (got != net::Got::FRAME) break;
            // The start time goes in before the flag. The other way round, keepalives() could see
            // the new call with the previous call's time and think it long overdue.
            c->busy_since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
            c->busy.store(true, std::memory_order_release);
            std::vector<uint8_t> answer = dispatch(*c, body);
            c->busy.store(false, std::memory_order_release);
            // An empty answer is how dispatch() reports a request it could not parse; a proper
            // answer holds at least its kind and status. The connection ends, since what the
            // client meant is unknown.
            if (answer.empty()) {
                say("client " + std::to_string(c->client) + ": malformed request");
                break;
            }
            // Waits until a keepalive that is being sent is out, so frames follow one another
            // whole.
            std::lock_guard<std::mutex> sending(c->send_lock);
            if (!net::send_all(c->fd, answer)) break;
        }
        // Done before the entry leaves connections_, so that the wait in run() also covers a
        // release made in here.
        leave(*c);
    }
    close(c->fd);
    std::lock_guard<std::mutex> hold(lock_);
    connections_.erase(c.get());
    ended_.notify_all();
}

// Takes a connection off its session, and releases the device once no live client is left. A
// listener, or a session that no longer owns, passes through release_owner() without effect.
void Server::leave(Connection &c) {
    const std::shared_ptr<Session> s = c.session;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // This connection drops out of both counts, so that the comparison below looks at the
        // remaining ones alone.
        if (c.hung_up) --s->hung_up;
        if (--s->connections == 0)
            sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), s), sessions_.end());
        // What is left of the session are calls whose client has gone too.
        else if (s->connections != s->hung_up || owner_ != s)
            return;
    }
    // lock_ was given up above, as device_lock_ may be held through a slow library call and comes
    // first in the order.
    std::lock_guard<std::mutex> device(device_lock_);
    release_owner(*s, s->client);
}

// The owner has gone: what it left connected and open is closed, so that the
// next client finds the device as a fresh process would. Under device_lock_;
// nothing when s owns nothing (any more).
void Server::release_owner(Session &s, int client) {
    std::set<unsigned long> channels;
    unsigned long device;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (owner_.get() != &s) return;
        // The list and the device are taken out under lock_, but the library is called without it,
        // so other connections carry on while it works.
        channels.swap(s.channels);
        device = owner_device_;
        // From here access() gives UNOWNED, and such calls queue on device_lock_, which the caller
        // holds until the old device is closed.
        owner_.reset();
    }
    std::string done;
    for (unsigned long channel : channels) {
        // A channel that fails to disconnect does not stop the rest; the closing of the device
        // follows in any case.
        api_.Disconnect(channel);
        done += " " + std::to_string(channel);
    }
    const long status = api_.Close(device);
    say("client " + std::to_string(client) + " gone: " + (done.empty() ? "no channels" : "disconnected channel" + done) +
        ", closed device " + std::to_string(device) + " (" + std::to_string(status) + ")");
}

// Answers a request that came over no socket and had no greeting. Two lasting connections stand
// in, one as a listener and one not, so a device opened by one call is still open for the next.
// detached_ is filled without a lock, so calls must not overlap.
std::vector<uint8_t> Server::answer_request(const std::vector<uint8_t> &body, bool listener) {
    std::shared_ptr<Connection> &c = detached_[listener ? 1 : 0];
    if (!c) {
        c = std::make_shared<Connection>();
        c->fd = -1;  // reads as a peer that has gone: a listener's wait ends at once
        c->client = 0;
        c->tcp = false;
        c->session = std::make_shared<Session>();
        c->session->role = listener ? wire::LISTENER : wire::OWNER;
        c->session->connections = 1;
        std::lock_guard<std::mutex> hold(lock_);
        sessions_.push_back(c->session);
    }
    // dispatch() reads body[0] at once, so an empty body has to stop here. The result is the same
    // as for a malformed request.
    if (body.empty()) return {};
    return dispatch(*c, body);
}

// Tells what a session may do at this moment; the lock is released on return, so the answer is not
// held fixed.
Server::Access Server::access(const Session &s) {
    std::lock_guard<std::mutex> hold(lock_);
    if (owner_.get() == &s) return Access::OWNER;
    return owner_ ? Access::REFUSED : Access::UNOWNED;
}

// Runs in the thread of the client that read the messages. The sessions are gathered under lock_
// and served after it is released; the shared_ptrs keep one that leaves meanwhile alive.
void Server::copy_to_listeners(const PASSTHRU_MSG *msgs, unsigned long count) {
    std::vector<std::shared_ptr<Session>> listeners;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (const auto &s : sessions_)
            if (s->role == wire::LISTENER) listeners.push_back(s);
    }
    for (const auto &l : listeners) {
        std::lock_guard<std::mutex> hold(l->queue_lock);
        bool any = false;
        for (unsigned long i = 0; i < count; ++i) {
            const PASSTHRU_MSG &m = msgs[i];
            if (!l->attached.count(m.ProtocolID)) continue;
            // The limit covers the listener's protocols together, and the newest messages are the
            // ones dropped. With a limit of 3, 2 queued and 3 arriving, one is stored and lost
            // grows by 2.
            if (l->queued >= config_.listener_queue) {
                ++l->lost;
                continue;
            }
            // The cut keeps a DataSize beyond MAX_DATA from reaching past the message, and lets
            // READ_MSGS copy the bytes back without a check.
            const size_t n = std::min<size_t>(m.DataSize, wire::MAX_DATA);
            l->queues[m.ProtocolID].push_back(
                {m.ProtocolID, m.RxStatus, m.TxFlags, m.Timestamp, m.ExtraDataIndex, {m.Data, m.Data + n}});
            ++l->queued;
            any = true;
        }
        if (any) l->arrived.notify_all();
    }
}

namespace {

// An answer: status, then either the library's word or the daemon's own text.
wire::Writer answer(uint8_t kind, long status, const char *own_text = nullptr, uint8_t flags = 0) {
    // Returns the writer still open: the caller adds the fields of its request kind, in the order
    // the client reads them, and then calls frame().
    wire::Writer w(static_cast<uint8_t>(wire::ANSWER | kind));
    w.u32(static_cast<uint32_t>(status));
    w.u8(static_cast<uint8_t>(flags | (own_text ? wire::OWN_TEXT : 0)));
    if (own_text) w.text(own_text, wire::MAX_TEXT);
    return w;
}

// The daemon's own refusal, before any call: no fields follow, the
// application's outputs stay as they were.
std::vector<uint8_t> refusal(uint8_t kind, long status, const char *text) {
    return answer(kind, status, text, wire::NO_FIELDS).frame();
}

const char *const NOT_OWNER = "The device is open by another client";
const char *const LISTENER_ONLY = "A listener does not write or configure";

// Scratch that stands behind an output pointer the wire does not describe.
struct Scratch {
    // Aligned to 8 so that a library may store integers or pointers here as well as bytes.
    alignas(8) uint8_t bytes[8192];
};

}  // namespace

// Each case parses its whole request and tests r.done() before it acts, so a malformed one reaches
// neither the library nor any state. Listeners are mostly answered from their own session; the
// others go to the library. Returns an empty vector for a malformed or unknown request. The body
// must not be empty.
std::vector<uint8_t> Server::dispatch(Connection &c, const std::vector<uint8_t> &body) {
    Session &s = *c.session;
    const uint8_t kind = body[0];
    wire::Reader r(body.data() + 1, body.size() - 1);
    const bool listener = s.role == wire::LISTENER;

    // Runs a call on the library with the access this session has.
    const auto with_access = [&](auto call) -> long {
        switch (access(s)) {
        case Access::OWNER:
            // Made without device_lock_, because the owner's read may wait long: a release must be
            // able to take that lock and disconnect the channel, which ends the read.
            return call();
        case Access::UNOWNED: {
            std::lock_guard<std::mutex> device(device_lock_);
            return call();
        }
        default:
            // Library statuses are not negative, so callers take a value below 0 to mean that the
            // call was not made.
            return -1;
        }
    };
    const auto refused = [&](const char *why) { return refusal(kind, ERR_DEVICE_NOT_CONNECTED, why); };

    switch (kind) {
    case wire::OPEN: {
        const bool has_name = r.flag();
        const std::string name = r.text(wire::MAX_NAME);
        const bool has_id = r.flag();
        // The client's current value comes along and goes back in the answer, so its variable is
        // unchanged if the library writes nothing to it.
        unsigned long id = r.num();
        if (!r.done()) return {};
        if (listener) {
            std::lock_guard<std::mutex> hold(lock_);
            // A listener opens nothing: it gets the ID of the owner's device, or 1 if there is no
            // owner, and may wait for one to appear.
            id = owner_ ? owner_device_ : 1;
            wire::Writer w = answer(kind, has_id ? STATUS_NOERROR : ERR_NULL_PARAMETER);
            w.num(id);
            return w.frame();
        }
        std::lock_guard<std::mutex> device(device_lock_);
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (owner_ && owner_.get() != &s)
                return refusal(kind, ERR_DEVICE_IN_USE, NOT_OWNER);
        }
        // Open() gets a writable, zero-terminated copy. A null name and an empty one stay apart
        // through has_name.
        std::vector<char> text(name.begin(), name.end());
        text.push_back(0);
        const long status = api_.Open(has_name ? text.data() : nullptr, has_id ? &id : nullptr);
        if (status == STATUS_NOERROR) {
            std::lock_guard<std::mutex> hold(lock_);
            if (!owner_) {
                // s is a plain reference, so the shared_ptr that owns the session is looked up by
                // address. If this session is the owner already, a second successful open leaves
                // owner_device_ as it is.
                for (const auto &known : sessions_)
                    if (known.get() == &s) owner_ = known;
                owner_device_ = id;
            }
        }
        wire::Writer w = answer(kind, status);
        w.num(id);
        return w.frame();
    }
    case wire::CLOSE: {
        const unsigned long device = r.num();
        if (!r.done()) return {};
        if (listener) {
            // For a listener, closing means giving up its protocols and unread copies. The owner's
            // device stays open.
            std::lock_guard<std::mutex> hold(s.queue_lock);
            s.attached.clear();
            s.queues.clear();
            s.queued = 0;
            return answer(kind, STATUS_NOERROR).frame();
        }
        std::lock_guard<std::mutex> hold_device(device_lock_);
        bool owner;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (owner_ && owner_.get() != &s) return refused(NOT_OWNER);
            owner = owner_.get() == &s;
        }
        const long status = api_.Close(device);
        // A device reported as not connected ends the ownership as well, or it would shut other
        // clients out over nothing. After any other failure the session remains the owner and can
        // try again.
        if (owner && (status == STATUS_NOERROR || status == ERR_DEVICE_NOT_CONNECTED)) {
            std::lock_guard<std::mutex> hold(lock_);
            s.channels.clear();
            owner_.reset();
        }
        return answer(kind, status).frame();
    }
    case wire::CONNECT: {
        const unsigned long device = r.num(), protocol = r.num(), flags = r.num(), baud = r.num();
        const bool has_channel = r.flag();
        unsigned long channel = r.num();
        if (!r.done()) return {};
        if (listener) {
            if (!has_channel) return refusal(kind, ERR_NULL_PARAMETER, "Error: pChannelID must not be NULL");
            // Device, flags and baud rate play no part for a listener; it subscribes to a
            // protocol. Connecting twice changes nothing, as attached is a set.
            std::lock_guard<std::mutex> hold(s.queue_lock);
            s.attached.insert(protocol);
            wire::Writer w = answer(kind, STATUS_NOERROR);
            w.num(protocol);
            return w.frame();
        }
        const long status =
            with_access([&] { return api_.Connect(device, protocol, flags, baud, has_channel ? &channel : nullptr); });
        if (status < 0) return refused(NOT_OWNER);
        if (status == STATUS_NOERROR) {
            std::lock_guard<std::mutex> hold(lock_);
            // What is noted here gets disconnected by release_owner() when the client goes; a call
            // made without an owner is not noted.
            if (owner_.get() == &s) s.channels.insert(channel);
        }
        wire::Writer w = answer(kind, status);
        w.num(channel);
        return w.frame();
    }
    case wire::DISCONNECT: {
        const unsigned long channel = r.num();
        if (!r.done()) return {};
        if (listener) {
            std::lock_guard<std::mutex> hold(s.queue_lock);
            if (!s.attached.erase(channel)) return refusal(kind, ERR_INVALID_CHANNEL_ID, "Error: Invalid ChannelID");
            // The count goes down while the queue still exists, since after the erase its size
            // would be gone. A protocol with no messages yet gives 0.
            s.queued -= s.queues[channel].size();
            s.queues.erase(channel);
            return answer(kind, STATUS_NOERROR).frame();
        }
        const long status = with_access([&] { return api_.Disconnect(channel); });
        if (status < 0) return refused(NOT_OWNER);
        if (status == STATUS_NOERROR) {
            std::lock_guard<std::mutex> hold(lock_);
            s.channels.erase(channel);
        }
        return answer(kind, status).frame();
    }
    case wire::READ_MSGS: {
        const unsigned long channel = r.num();
        const bool has_msgs = r.flag(), has_count = r.flag();
        const uint32_t wanted = r.count(wire::MAX_BATCH);
        const unsigned long timeout = r.num();
        if (!r.done()) return {};
        // At least one element, so that a client which passes an array with a count of 0 still
        // leads to a valid pointer rather than null.
        std::vector<PASSTHRU_MSG> msgs(has_msgs ? std::max<uint32_t>(wanted, 1) : 0);
        unsigned long got = 0, count = 0, count_out = 0;
        long status;
        const char *own = nullptr;
        std::string lost_text;
        if (listener) {
            std::unique_lock<std::mutex> hold(s.queue_lock);
            if (!has_msgs || !has_count) {
                status = ERR_NULL_PARAMETER;
                own = "Error: pMsg and pNumMsgs must not be NULL";
            } else if (!s.attached.count(channel)) {
                status = ERR_INVALID_CHANNEL_ID;
                own = "Error: Invalid ChannelID";
            } else {
                // Timeout is a 32-bit count of ms where it comes from; beyond, the clock would overflow.
                const auto deadline = Clock::now() + milliseconds(std::min<unsigned long>(timeout, 0xFFFFFFFFul));
                auto &q = s.queues[channel];
                // The wait goes in slices of slice_ms because neither a client hanging up nor
                // stop() signals arrived. It ends early when enough messages are there, and also
                // on a loss, so that the client learns of it soon.
                while (q.size() < wanted && !s.lost && Clock::now() < deadline && !net::peer_closed(c.fd) &&
                       !stopping_)
                    s.arrived.wait_until(hold, std::min(deadline, Clock::now() + milliseconds(config_.slice_ms)));
                for (; got < wanted && !q.empty(); ++got) {
                    const Copy &m = q.front();
                    PASSTHRU_MSG &out = msgs[got];
                    out.ProtocolID = m.protocol;
                    out.RxStatus = m.rx_status;
                    out.TxFlags = m.tx_flags;
                    out.Timestamp = m.timestamp;
                    out.ExtraDataIndex = m.extra;
                    out.DataSize = m.data.size();
                    memcpy(out.Data, m.data.data(), m.data.size());
                    q.pop_front();
                    --s.queued;
                }
                // If 10 are wanted and 3 have come by the deadline, the 3 are given with
                // STATUS_NOERROR; the error is for none at all. Asking for 0 succeeds.
                status = got == 0 && wanted > 0 ? ERR_BUFFER_EMPTY : STATUS_NOERROR;
                if (s.lost) {
                    lost_text = std::to_string(s.lost) + (s.lost == 1 ? " message" : " messages") +
                                " lost: the listener read too slowly";
                    // A loss overrides the status, though the messages taken above still go along
                    // in the answer.
                    own = lost_text.c_str();
                    status = ERR_BUFFER_OVERFLOW;
                    s.lost = 0;
                }
            }
        } else {
            count = wanted;
            status = with_access([&] {
                const long st = api_.ReadMsgs(channel, has_msgs ? msgs.data() : nullptr,
                                              has_count ? &count : nullptr, timeout);
                // With these statuses the library may have filled in messages. After any other one
                // the array is not relied on and got stays 0.
                const bool delivered = st == STATUS_NOERROR || st == ERR_BUFFER_EMPTY || st == ERR_TIMEOUT ||
                                       st == ERR_BUFFER_OVERFLOW;
                // The library's count is capped at the size of the array it was given.
                if (delivered && has_msgs && has_count) got = std::min<unsigned long>(count, wanted);
                return st;
            });
            if (status < 0) return refused(NOT_OWNER);
            count_out = count;
            // Listeners see a message when it is read here, so they get nothing while no one reads
            // the channel.
            if (got > 0) copy_to_listeners(msgs.data(), got);
        }
        wire::Writer w = answer(kind, status, own);
        // First the count for the client's variable, then how many messages really follow. They
        // can differ: after an error the count may still be the 5 that was asked for while 0
        // follow.
        w.num(listener ? got : count_out);
        w.num(got);
        for (unsigned long i = 0; i < got; ++i) w.msg(msgs[i]);
        return w.frame();
    }
    case wire::WRITE_MSGS: {
        const unsigned long channel = r.num();
        const bool has_msgs = r.flag(), has_count = r.flag();
        const uint32_t count_in = r.count(wire::MAX_BATCH);
        const unsigned long timeout = r.num();
        // Without an array the count is still passed on, but no messages are read from the
        // request: for a null array and a count of 4, the library sees just that and judges it
        // itself.
        const uint32_t sent_msgs = has_msgs ? count_in : 0;
        std::vector<PASSTHRU_MSG> msgs(std::max<uint32_t>(sent_msgs, 1));
        for (uint32_t i = 0; i < sent_msgs && r.ok(); ++i) r.msg(&msgs[i]);
        if (!r.done()) return {};
        if (listener) return refusal(kind, ERR_NOT_SUPPORTED, LISTENER_ONLY);
        // Goes in as the number to write; the library puts the number it accepted in its place.
        unsigned long count = count_in;
        const long status = with_access(
            [&] { return api_.WriteMsgs(channel, has_msgs ? msgs.data() : nullptr, has_count ? &count : nullptr, timeout); });
        if (status < 0) return refused(NOT_OWNER);
        wire::Writer w = answer(kind, status);
        w.num(count);
        return w.frame();
    }
    case wire::START_PERIODIC: {
        const unsigned long channel = r.num();
        const bool has_msg = r.flag();
        PASSTHRU_MSG m{};
        if (has_msg) r.msg(&m);
        const bool has_id = r.flag();
        unsigned long id = r.num();
        const unsigned long interval = r.num();
        if (!r.done()) return {};
        // Tested after the parse, so a listener gets a proper refusal for a well-formed request
        // and keeps its connection.
        if (listener) return refusal(kind, ERR_NOT_SUPPORTED, LISTENER_ONLY);
        const long status = with_access([&] {
            return api_.StartPeriodicMsg(channel, has_msg ? &m : nullptr, has_id ? &id : nullptr, interval);
        });
        if (status < 0) return refused(NOT_OWNER);
        wire::Writer w = answer(kind, status);
        w.num(id);
        return w.frame();
    }
    case wire::STOP_PERIODIC:
    case wire::STOP_FILTER: {
        const unsigned long channel = r.num(), id = r.num();
        if (!r.done()) return {};
        // Stopping a filter succeeds for a listener whatever the ID, to match START_FILTER, which
        // gives out IDs that stand for nothing.
        if (listener)
            return kind == wire::STOP_FILTER ? answer(kind, STATUS_NOERROR).frame()
                                             : refusal(kind, ERR_NOT_SUPPORTED, LISTENER_ONLY);
        const long status = with_access([&] {
            return kind == wire::STOP_FILTER ? api_.StopMsgFilter(channel, id) : api_.StopPeriodicMsg(channel, id);
        });
        if (status < 0) return refused(NOT_OWNER);
        return answer(kind, status).frame();
    }
    case wire::START_FILTER: {
        const unsigned long channel = r.num(), type = r.num();
        // Mask, pattern and flow control message, in the order StartMsgFilter() takes them. One
        // the client left null stays null for the library.
        PASSTHRU_MSG m[3]{};
        bool has[3];
        for (int i = 0; i < 3; ++i) {
            has[i] = r.flag();
            if (has[i]) r.msg(&m[i]);
        }
        const bool has_id = r.flag();
        unsigned long id = r.num();
        if (!r.done()) return {};
        if (listener) {
            // A listener sees what the owner's filters pass; its own change nothing.
            std::lock_guard<std::mutex> hold(s.queue_lock);
            wire::Writer w = answer(kind, STATUS_NOERROR);
            w.num(s.next_filter++);
            return w.frame();
        }
        const long status = with_access([&] {
            return api_.StartMsgFilter(channel, type, has[0] ? &m[0] : nullptr, has[1] ? &m[1] : nullptr,
                                       has[2] ? &m[2] : nullptr, has_id ? &id : nullptr);
        });
        if (status < 0) return refused(NOT_OWNER);
        wire::Writer w = answer(kind, status);
        w.num(id);
        return w.frame();
    }
    case wire::SET_PROGRAMMING_VOLTAGE: {
        const unsigned long device = r.num(), pin = r.num(), voltage = r.num();
        if (!r.done()) return {};
        if (listener) return refusal(kind, ERR_NOT_SUPPORTED, LISTENER_ONLY);
        const long status = with_access([&] { return api_.SetProgrammingVoltage(device, pin, voltage); });
        if (status < 0) return refused(NOT_OWNER);
        return answer(kind, status).frame();
    }
    case wire::READ_VERSION: {
        const unsigned long device = r.num();
        // Bits that tell which of the three texts the client has room for: 5 is 1 + 4, so the
        // first and the third. Above 7 there is no meaning and the request is malformed.
        const uint8_t present = r.u8();
        if (!r.done() || present > 7) return {};
        char text[3][256] = {};  // room beyond the standard's 80, in case a library writes more
        // Called without with_access(), so a listener or a client that is not the owner may ask
        // too. The three texts are sent back in any case, empty where no pointer was given.
        const long status = api_.ReadVersion(device, present & 1 ? text[0] : nullptr, present & 2 ? text[1] : nullptr,
                                             present & 4 ? text[2] : nullptr);
        wire::Writer w = answer(kind, status);
        for (auto &t : text) w.text(t, wire::MAX_TEXT);
        return w.frame();
    }
    case wire::GET_LAST_ERROR: {
        const bool has = r.flag();
        if (!r.done()) return {};
        // Zeroed, so the answer carries an empty text when the library writes none.
        char text[256] = {};
        const long status = api_.GetLastError(has ? text : nullptr);
        wire::Writer w = answer(kind, status);
        w.text(text, wire::MAX_TEXT);
        return w.frame();
    }
    case wire::IOCTL: {
        const unsigned long channel = r.num(), id = r.num();
        const bool has_in = r.flag(), has_out = r.flag();
        std::vector<SCONFIG> items;
        SCONFIG_LIST list{0, nullptr};
        PASSTHRU_MSG msg_in{}, msg_out{};
        std::vector<uint8_t> bytes_in, bytes_out;
        SBYTE_ARRAY array_in{0, nullptr}, array_out{0, nullptr};
        unsigned long value = 0;
        Scratch scratch_in{}, scratch_out{};
        // Where the cases below know what an ID takes, they point these at real structures. For
        // other IDs the library gets zeroed scratch, nothing of which is sent back, and null stays
        // null.
        void *in = has_in ? scratch_in.bytes : nullptr;
        void *out = has_out ? scratch_out.bytes : nullptr;
        switch (id) {
        case GET_CONFIG:
        case SET_CONFIG:
            if (has_in) {
                list.NumOfParams = r.num();
                const bool has_items = r.flag();
                const uint32_t n = has_items ? r.count(wire::MAX_PARAMS) : 0;
                // The library goes by NumOfParams to walk the array: 3 announced with 2 sent would
                // take it past the end, so the two must agree.
                if (has_items && n != list.NumOfParams) r.fail();
                items.resize(n);
                for (SCONFIG &item : items) {
                    item.Parameter = r.num();
                    item.Value = r.num();
                }
                list.ConfigPtr = has_items ? items.data() : nullptr;
                // An empty vector may have a null data(), but the client's pointer was not null;
                // the scratch keeps that difference visible to the library.
                if (has_items && n == 0) list.ConfigPtr = reinterpret_cast<SCONFIG *>(scratch_in.bytes);
                in = &list;
            }
            break;
        case READ_VBATT:
        case READ_PROG_VOLTAGE:
            if (has_out) {
                value = r.num();
                out = &value;
            }
            break;
        case FAST_INIT:
            if (has_in) {
                r.msg(&msg_in);
                in = &msg_in;
            }
            if (has_out) {
                r.msg(&msg_out);
                out = &msg_out;
            }
            break;
        case FIVE_BAUD_INIT:
        case ADD_TO_FUNCT_MSG_LOOKUP_TABLE:
        case DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE:
            if (has_in) {
                array_in.NumOfBytes = r.num();
                const bool has_bytes = r.flag();
                const uint32_t n = has_bytes ? r.count(wire::MAX_BYTES) : 0;
                if (has_bytes && n != array_in.NumOfBytes) r.fail();
                // Never empty, so BytePtr is not null when the client gave a pointer with a length
                // of 0.
                bytes_in.resize(std::max<uint32_t>(n, 1));
                r.bytes(bytes_in.data(), n);
                array_in.BytePtr = has_bytes ? bytes_in.data() : nullptr;
                in = &array_in;
            }
            if (id == FIVE_BAUD_INIT && has_out) {
                array_out.NumOfBytes = r.num();
                const bool has_bytes = r.flag();
                // The full MAX_BYTES whatever the client announced, and NumOfBytes is held to it,
                // so the library is never told of more room than there is.
                bytes_out.resize(wire::MAX_BYTES);
                if (array_out.NumOfBytes > wire::MAX_BYTES) array_out.NumOfBytes = wire::MAX_BYTES;
                array_out.BytePtr = has_bytes ? bytes_out.data() : nullptr;
                out = &array_out;
            }
            break;
        default:
            break;
        }
        if (!r.done()) return {};
        long status;
        if (listener) {
            // These read the device, not a channel, so a listener's request goes to the owner's
            // device ID in place of the one it sent. lock_ is released before the library is
            // called.
            if (id == READ_VBATT || id == READ_PROG_VOLTAGE) {
                unsigned long device;
                {
                    std::lock_guard<std::mutex> hold(lock_);
                    if (!owner_) return refusal(kind, ERR_DEVICE_NOT_CONNECTED, "No client has the device open");
                    device = owner_device_;
                }
                status = api_.Ioctl(device, id, in, out);
            } else if (id == CLEAR_RX_BUFFER) {
                // Drops this listener's unread copies of one protocol. The library's own buffer,
                // which the owner reads, is untouched.
                std::lock_guard<std::mutex> hold(s.queue_lock);
                s.queued -= s.queues[channel].size();
                s.queues[channel].clear();
                status = STATUS_NOERROR;
            } else if (id == CLEAR_MSG_FILTERS) {
                // Nothing to clear, but a success, since a listener's filters have no effect.
                status = STATUS_NOERROR;
            } else {
                return refusal(kind, ERR_NOT_SUPPORTED, LISTENER_ONLY);
            }
        } else {
            status = with_access([&] { return api_.Ioctl(channel, id, in, out); });
            if (status < 0) return refused(NOT_OWNER);
        }
        wire::Writer w = answer(kind, status);
        // The fields depend on the ID and are sent even after a failed status, so the client must
        // read them by the ID it asked for. SET_CONFIG and IDs not listed add none.
        switch (id) {
        case GET_CONFIG:
            w.num(items.size());
            for (const SCONFIG &item : items) {
                w.num(item.Parameter);
                w.num(item.Value);
            }
            break;
        case READ_VBATT:
        case READ_PROG_VOLTAGE:
            w.num(value);
            break;
        case FAST_INIT:
            w.msg(msg_out);
            break;
        case FIVE_BAUD_INIT: {
            // Capped again, because the library may have written a larger number here than the
            // buffer holds.
            const unsigned long n = std::min<unsigned long>(array_out.NumOfBytes, wire::MAX_BYTES);
            w.num(n);
            w.bytes(bytes_out.data(), bytes_out.empty() ? 0 : n);
            break;
        }
        default:
            break;
        }
        return w.frame();
    }
    default:
        // An unknown kind counts as malformed, and serve() ends the connection.
        return {};
    }
}

}  // namespace j2534d
