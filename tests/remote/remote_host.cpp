// The Linux end of the end-to-end cases run by a client in another process
// (the Windows client DLL under wine): j2534d over this project's library on
// the libusb stand-in, served on TCP loopback with a token, and a control
// socket on loopback through which the cases drive the stand-in and its
// model, set the library's environment and read its log, as they do in
// process. One control connection at a time (one test program); "reset"
// starts the daemon again over a fresh load of the library, as each case of
// the direct suite starts from a fresh load, and "die" ends this process at
// once, as a daemon that is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include "host_control.h"
#include "portable.h"
#include "server.h"
#include "standin/usb_standin.h"

namespace {

using host_control::json;

struct Host {
    std::string library, dir, log_path, daemon_address, token;
    int loads = 0;
    std::unique_ptr<j2534d::Server> server;
    std::thread runner;

    ~Host() { stop(); }
    void stop() {
        if (!server) return;
        server->stop();
        runner.join();
        server.reset();
    }
    void reset() {
        stop();
        standin::reset();
        // The loader keeps what it loads; a fresh load is a copy of its own.
        const std::string copy = dir + "/libj2534-" + std::to_string(++loads) + ".so";
        std::filesystem::copy_file(library, copy, std::filesystem::copy_options::overwrite_existing);
        j2534d::Config config;
        config.token = token;
        server = std::make_unique<j2534d::Server>(tool::load_library(copy), config);
        std::filesystem::remove(copy);
        server->log = [](const std::string &) {};
        server->listen(daemon_address);
        runner = std::thread([this] { server->run(); });
    }

    json answer(const json &request) {
        const std::string op = request.at("op").get<std::string>();
        json out = {{"ok", true}};
        if (op == "reset") {
            reset();
        } else if (op == "env") {
            const std::string name = request.at("name").get<std::string>();
            if (request.at("value").is_null()) unsetenv(name.c_str());
            else setenv(name.c_str(), request.at("value").get<std::string>().c_str(), 1);
        } else if (op == "use_log") {
            std::filesystem::remove(log_path);
            setenv("LOG_ENABLE", log_path.c_str(), 1);
        } else if (op == "log") {
            out["text"] = host_control::bytes(read_file(log_path));
        } else if (op == "script") {
            standin::model()->script(request.at("name").get<std::string>(), host_control::answer_of(request.at("answer")));
        } else if (op == "send_in") {
            standin::model()->send_in(host_control::bytes_of(request.at("bytes")),
                                      request.at("split").get<std::vector<size_t>>(), request.at("delay_ms").get<int>());
        } else if (op == "commands") {
            json all = json::array();
            for (const sim::ReceivedCommand &c : standin::model()->commands()) all.push_back(host_control::command_to_json(c));
            out["commands"] = all;
        } else if (op == "set_identification") {
            standin::model()->set_identification(host_control::bytes_of(request.at("line")));
        } else if (op == "unplug") {
            standin::unplug();
        } else if (op == "replug") {
            standin::replug();
        } else if (op == "counts") {
            out["open_handles"] = standin::open_handles();
            out["open_contexts"] = standin::open_contexts();
            out["misuse"] = standin::misuse_count();
        } else if (op == "usb_calls") {
            out["calls"] = standin::calls();
        } else if (op == "inject_in") {
            standin::inject_in(request.at("status").get<int>());
        } else if (op == "inject_out") {
            standin::inject_out(request.at("status").get<int>());
        } else if (op == "set_in_stall") {
            standin::set_in_stall(request.at("ms").get<int>());
        } else if (op == "set_out_stall") {
            standin::set_out_stall(request.at("stalled").get<bool>());
        } else if (op == "remove_adapter") {
            standin::bus().devices.clear();
        } else {
            out = {{"error", "unknown operation " + op}};
        }
        return out;
    }
};

int listen_on_loopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0)
        throw std::runtime_error("cannot listen on control port " + std::to_string(port) + ": " + strerror(errno));
    return fd;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"Serves the library over the stand-in to a client in another process, with a control socket"};
    Host host;
    int daemon_port = 0, control_port = 0;
    std::string token_file, ready_file;
    app.add_option("--dir", host.dir, "A folder of its own for the library's copies and log")->required();
    app.add_option("--library", host.library, "The library j2534d serves")->required();
    app.add_option("--daemon-port", daemon_port, "j2534d's TCP port on 127.0.0.1")->required();
    app.add_option("--control-port", control_port, "The control socket's TCP port on 127.0.0.1")->required();
    app.add_option("--token-file", token_file, "The token TCP clients present")->required();
    app.add_option("--ready-file", ready_file, "Written once both ports listen")->required();
    CLI11_PARSE(app, argc, argv);

    host.token = read_file(token_file);
    while (!host.token.empty() && (host.token.back() == '\n' || host.token.back() == '\r')) host.token.pop_back();
    host.log_path = host.dir + "/log.txt";
    host.daemon_address = "127.0.0.1:" + std::to_string(daemon_port);
    try {
        host.reset();
        const int control = listen_on_loopback(control_port);
        std::ofstream(ready_file) << "ready\n";
        for (;;) {
            const int c = accept4(control, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            json request;
            while (host_control::receive(c, request)) {
                if (request.value("op", "") == "die") {
                    host_control::send(c, {{"ok", true}});
                    _exit(9);  // as a daemon that is killed: no close of anything
                }
                json out;
                try {
                    out = host.answer(request);
                } catch (const std::exception &e) {
                    out = {{"error", e.what()}};
                }
                if (!host_control::send(c, out)) break;
            }
            close(c);
        }
    } catch (const std::exception &e) {
        std::cerr << "remote_host: " << e.what() << "\n";
        return 1;
    }
}
