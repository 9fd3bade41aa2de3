// j2534d's server: serves one loaded J2534 library's fourteen functions to
// clients over stream sockets, one owner of the device at a time and any
// number of listeners that receive copies of what the owner receives.
#ifndef J2534D_SERVER_H
#define J2534D_SERVER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "j2534.h"
#include "net.h"
#include "passthru.h"

namespace j2534d {

// The library's functions, as the tool's loader resolves them.
using Api = tool::PassThru;

struct Config {
    std::string token;             // what TCP clients must present
    size_t listener_queue = 10000; // messages a listener may have waiting
    unsigned max_connections = 256;
    int slice_ms = 250;            // a listener's read looks for its client's hang-up this often
    int keepalive_ms = 200;        // a call that runs this long sends keep-alives; also how often a
                                   // running call looks for its client's hang-up
    int hello_ms = 5000;           // a new connection's time to introduce itself
};

struct Session;
struct Connection;

class Server {
public:
    Server(const Api &api, const Config &config);
    ~Server();
    // "unix:PATH" or "HOST:PORT"; TCP needs a token in the config, and a
    // named address (no wildcard). Throws std::runtime_error.
    void listen(const std::string &where);
    // Adopts a socket already listening (systemd's); tcp says whether it
    // needs the token.
    void adopt(int fd, bool tcp);
    // Accepts and serves until stop(); then closes every connection, the
    // owner's channels and device with them, and returns.
    void run();
    void stop();
    // Answers a request body as from a connection of its own that stays for
    // the server's life, an owner's or a listener's (fuzzing and tests);
    // empty when the request does not decode.
    std::vector<uint8_t> answer_request(const std::vector<uint8_t> &body, bool listener);
    // Log lines go here (default: standard error).
    std::function<void(const std::string &)> log;

private:
    friend struct Connection;
    struct Listening {
        int fd;
        bool tcp;
        std::string where;
    };
    void serve(std::shared_ptr<Connection> c);
    bool greet(Connection &c);
    std::vector<uint8_t> dispatch(Connection &c, const std::vector<uint8_t> &body);
    void leave(Connection &c);
    void release_owner(Session &s, int client);
    void copy_to_listeners(const PASSTHRU_MSG *msgs, unsigned long count);
    void keepalives();
    void say(const std::string &line);

    // Calls made for s: as the owner, unlocked; with no owner at all, under
    // device_lock_, so that the library answers as a closed device would;
    // with another owner, refused.
    enum class Access { OWNER, UNOWNED, REFUSED };
    Access access(const Session &s);

    const Api api_;
    const Config config_;
    std::vector<Listening> listening_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};

    std::mutex device_lock_;  // taken before lock_, never after
    std::mutex lock_;
    std::condition_variable ended_;
    std::set<Connection *> connections_;
    std::vector<std::shared_ptr<Session>> sessions_;
    std::shared_ptr<Session> owner_;
    unsigned long owner_device_ = 0;
    int next_client_ = 1;
    int releasing_ = 0;  // releases of vanished owners under way
    std::shared_ptr<Connection> detached_[2];
    std::thread ticker_;
    std::condition_variable tick_;
};

}  // namespace j2534d

#endif
