// The end-to-end tests through the client library, when j2534d and the
// library it serves run in another process: remote_host on Linux, reached by
// the Windows client under wine over TCP loopback. What the cases do to the
// stand-in and its model goes to the host over its control socket
// (J2534_TEST_HOST, tcp:HOST:PORT); J2534_REMOTE and J2534_REMOTE_TOKEN_FILE
// lead the client library to the host's daemon.
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "e2e/backend.h"
#include "host_control.h"

namespace {

using host_control::json;

// Turns each backend operation into one JSON request and a blocking wait for its answer from the
// remote host. backend() hands out a HostBackend, whose methods and whose HostAdapter all go
// through host() to a single shared HostLink. host_control::call uses that same link, so a case's
// own requests and the backend's reach the host in the order they were made. Nothing locks the
// link: requests must come from one thread at a time, or their answers could be mixed up.
class HostLink {
public:
    ~HostLink() {
        if (socket_ != net::NO_SOCKET) net::close_socket(socket_);
    }
    // Connects on the first request only. After a failed exchange socket_ keeps its value, so
    // later calls do not reconnect. Even a request that ends the host needs an answer first, or
    // this throws.
    json call(json request) {
        if (socket_ == net::NO_SOCKET) connect();
        json out;
        if (!host_control::send(socket_, request) || !host_control::receive(socket_, out))
            throw std::runtime_error("the remote host is gone (" + request.value("op", "") + ")");
        // A refusal leaves the connection open, so the next request can still use it.
        if (out.contains("error")) throw std::runtime_error("remote host: " + out["error"].get<std::string>());
        return out;
    }

private:
    void connect() {
        const char *where = getenv("J2534_TEST_HOST");
        net::Address address;
        std::string error;
        // Only parse_address can fill error here; with the variable unset, the message ends after
        // the colon.
        if (!where || !net::startup() || !net::parse_address(where, &address, &error))
            throw std::runtime_error("J2534_TEST_HOST names no remote host: " + error);
        socket_ = net::connect_to(address, &error);
        if (socket_ == net::NO_SOCKET) throw std::runtime_error("cannot reach the remote host: " + error);
    }
    net::Socket socket_ = net::NO_SOCKET;
};

HostLink &host() {
    static HostLink link;
    return link;
}

struct HostAdapter : sim::ScriptedAdapter {
    void script(const std::string &name, sim::Answer answer) override {
        host().call({{"op", "script"}, {"name", name}, {"answer", host_control::answer_to_json(answer)}});
    }
    void send_in(const sim::Bytes &bytes, std::vector<size_t> split, int delay_ms) override {
        host().call({{"op", "send_in"}, {"bytes", host_control::bytes(bytes)}, {"split", split}, {"delay_ms", delay_ms}});
    }
    // Each call fetches the list afresh, so the result is a snapshot that later traffic does not
    // change.
    std::vector<sim::ReceivedCommand> commands() const override {
        const json answer = host().call({{"op", "commands"}});
        std::vector<sim::ReceivedCommand> all;
        for (const json &c : answer.at("commands")) all.push_back(host_control::command_of(c));
        return all;
    }
    void set_identification(const sim::Bytes &line) override {
        host().call({{"op", "set_identification"}, {"line", host_control::bytes(line)}});
    }
};

struct HostBackend : Backend {
    void reset() override { host().call({{"op", "reset"}}); }
    std::shared_ptr<sim::AdapterModel> model() override {
        // ADD_FAILURE marks the test failed but lets it run on, so the caller does receive the
        // null pointer.
        ADD_FAILURE() << "the model is in the remote host; use adapter()";
        return nullptr;
    }
    // The adapter holds no state of its own, so one object serves across resets.
    std::shared_ptr<sim::ScriptedAdapter> adapter() override { return adapter_; }
    void unplug() override { host().call({{"op", "unplug"}}); }
    void replug() override { host().call({{"op", "replug"}}); }
    int open_handles() override { return count("open_handles"); }
    std::string libusb_version() override { return "1.0.26.0-standin"; }
    int misuse_count() override { return count("misuse"); }
    bool is_standin() const override { return true; }
    std::vector<std::string> usb_calls() override {
        return host().call({{"op", "usb_calls"}}).at("calls").get<std::vector<std::string>>();
    }
    int open_contexts() override { return count("open_contexts"); }
    void inject_in(int status) override { host().call({{"op", "inject_in"}, {"status", status}}); }
    void inject_out(int status) override { host().call({{"op", "inject_out"}, {"status", status}}); }
    void set_in_stall(int ms) override { host().call({{"op", "set_in_stall"}, {"ms", ms}}); }
    void remove_adapter() override { host().call({{"op", "remove_adapter"}}); }
    bool is_remote() const override { return true; }
    void set_library_env(const char *name, const char *value) override {
        // A null value travels as JSON null, which keeps it distinct from an empty string.
        host().call({{"op", "env"}, {"name", name}, {"value", value ? json(value) : json()}});
    }
    void use_log(const std::string &) override { host().call({{"op", "use_log"}}); }
    // The path is ignored. The text must arrive as CBOR binary, since bytes_of throws on a string.
    std::string read_log(const std::string &) override { return host_control::bytes_of(host().call({{"op", "log"}}).at("text")); }

private:
    // Every count is its own round trip, so two counts read in a row may show different moments.
    int count(const char *name) { return host().call({{"op", "counts"}}).at(name).get<int>(); }
    std::shared_ptr<HostAdapter> adapter_ = std::make_shared<HostAdapter>();
};

}  // namespace

host_control::json host_control::call(json request) { return host().call(std::move(request)); }

Backend &backend() {
    static HostBackend b;
    return b;
}
