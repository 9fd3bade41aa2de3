// The end-to-end tests through the client library, over j2534d run in this
// process on a Unix socket, over the production library on the stand-in.
// Each reset starts the daemon again over a fresh load of the library, as
// each test of the direct suite starts from a fresh load.
#include <filesystem>
#include <memory>
#include <thread>

#include "e2e/standin_backend.h"
#include "portable.h"
#include "server.h"

namespace {

struct RemoteBackend : StandinBackend {
    RemoteBackend() {
        dir = make_temp_dir("j2534-remote-e2e-");
        socket = dir + "/j2534d.sock";
        set_env("J2534_REMOTE", ("unix:" + socket).c_str());
    }
    ~RemoteBackend() override {
        stop();
        unlink(socket.c_str());
        remove_dir(dir);
    }
    void stop() {
        if (!server) return;
        server->stop();
        runner.join();
        server.reset();
    }
    void reset() override {
        stop();
        StandinBackend::reset();
        // The tool's loader keeps what it loads; a fresh load is a copy of its own.
        const std::string copy = dir + "/libj2534-" + std::to_string(++loads) + ".so";
        std::filesystem::copy_file(J2534_SERVED_LIBRARY, copy, std::filesystem::copy_options::overwrite_existing);
        server = std::make_unique<j2534d::Server>(tool::load_library(copy), j2534d::Config{});
        std::filesystem::remove(copy);
        server->log = [](const std::string &) {};
        server->listen("unix:" + socket);
        runner = std::thread([this] { server->run(); });
    }
    bool is_remote() const override { return true; }

    std::string dir, socket;
    int loads = 0;
    std::unique_ptr<j2534d::Server> server;
    std::thread runner;
};

}  // namespace

Backend &backend() {
    static RemoteBackend b;
    return b;
}
