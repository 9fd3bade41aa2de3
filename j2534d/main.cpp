// j2534d: serves a J2534 library's fourteen functions to the client library
// (libj2534-remote) over a Unix socket, and over TCP with a token.
#include <signal.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "passthru.h"
#include "server.h"

namespace {

// A signal handler gets no argument of its own, so it finds the server here. Null except from just
// before the handlers are installed until run() has returned.
j2534d::Server *running = nullptr;

// A signal that arrives after run() has returned finds a null pointer and does nothing.
void on_signal(int) {
    if (running) running->stop();
}

// The token: the file's bytes without a final line end. The file must be
// the user's own and reachable by nobody else.
std::string read_token(const std::string &path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot read the token file " + path);
    // Turns away directories, and FIFOs, whose opening could block the start.
    if (!S_ISREG(st.st_mode)) throw std::runtime_error("the token file " + path + " is no regular file");
    // Any permission bit for group or others is refused: 0640 & 077 leaves 040, while 0600 and
    // 0400 leave 0.
    if (st.st_mode & 077) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        throw std::runtime_error("the token file " + path + " has mode " + mode + "; it must be 0600 (chmod 600 " +
                                 path + ")");
    }
    if (st.st_uid != geteuid()) throw std::runtime_error("the token file " + path + " belongs to another user");
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string token((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    // Measured after the line ends are stripped. A file that could not be opened reads as empty
    // and is refused here too.
    if (token.size() < 16) throw std::runtime_error("the token in " + path + " is shorter than 16 bytes");
    if (token.size() > 256) throw std::runtime_error("the token in " + path + " is longer than 256 bytes");
    return token;
}

// This project's library: beside the daemon in a build folder, else where
// the packages install it.
std::string own_library() {
    // access with F_OK asks only whether the file exists; whether it loads shows later, in
    // load_library.
    const std::string beside = tool::tool_directory() + "/" J2534_LIBRARY_SONAME;
    return access(beside.c_str(), F_OK) == 0 ? beside : tool::installed_file(J2534_LIBRARY_SONAME);
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"j2534d: serves a J2534 04.04 library to clients of libj2534-remote, over a Unix socket (by default "
                 "$XDG_RUNTIME_DIR/j2534d.sock) and, with a token, over TCP."};
    std::string library, token_file;
    std::vector<std::string> listen;
    bool simulator = false;
    j2534d::Config config;
    app.add_option("--library", library, "The J2534 library to serve (default: this project's)")->type_name("PATH");
    app.add_flag("--simulator", simulator, "Serve this project's library over the adapter simulator");
    app.add_option("--listen", listen,
                   "unix:PATH, or HOST:PORT for TCP (needs --token-file; HOST a named address, 127.0.0.1 for the "
                   "loopback); may be repeated")
        ->type_name("ADDR");
    app.add_option("--token-file", token_file, "The secret every TCP client presents (a file of mode 0600)")
        ->type_name("FILE");
    app.add_option("--listener-queue", config.listener_queue, "Messages a listener may have waiting before drops")
        ->capture_default_str()
        ->check(CLI::Range(1, 10000000));
    app.add_option("--max-connections", config.max_connections, "Connections served at once")
        ->capture_default_str()
        ->check(CLI::Range(1, 4096));
    app.set_version_flag("--version", "j2534d " J2534_VERSION);
    app.footer(
        "Clients find the daemon through J2534_REMOTE (unix:PATH or tcp:HOST:PORT, the token from "
        "J2534_REMOTE_TOKEN_FILE), or the client library's registration (j2534 register --remote ADDR). One client "
        "owns the device; clients with J2534_REMOTE_LISTEN=1 listen: they receive a copy of every message the "
        "owner's reads deliver and cannot write. A client that goes has its channels disconnected and its device "
        "closed. For another machine, put ssh -L in front of a loopback port. Started by systemd's j2534d.socket, "
        "it serves the sockets it is handed.");
    // On a bad option, and also for --help and --version, this macro prints the text and returns
    // from main.
    CLI11_PARSE(app, argc, argv);

    try {
        // Thrown as a CLI error so that it is reported, and sets the exit code, in the same way as
        // an error found by the parser.
        if (simulator && !library.empty()) throw CLI::ValidationError("--simulator and --library exclude each other");
        const std::string path = simulator ? tool::load_simulator() : library.empty() ? own_library() : library;
        // The library and the token come before any listen() call, so a bad path or token file
        // ends the start before a socket is opened.
        const tool::PassThru api = tool::load_library(path);
        if (!token_file.empty()) config.token = read_token(token_file);
        // Sockets a service manager opened for us (systemd's j2534d.socket).
        const int inherited = sd_listen_fds(1);
        // sd_listen_fds reports failure as a negated errno code and not through errno, hence the
        // sign change.
        if (inherited < 0) throw std::runtime_error("sd_listen_fds: " + std::string(strerror(-inherited)));
        if (listen.empty() && inherited == 0) {
            const char *runtime = getenv("XDG_RUNTIME_DIR");
            if (!runtime || !*runtime)
                throw std::runtime_error("XDG_RUNTIME_DIR is not set; name a socket with --listen unix:PATH");
            // Only used when no address was given and no socket handed over. Adding it to the list
            // also gets its file removed at the end.
            listen.push_back(std::string("unix:") + runtime + "/j2534d.sock");
        }
        j2534d::Server server(api, config);
        // Inherited descriptors are consecutive from SD_LISTEN_FDS_START, which is 3, so two
        // sockets are 3 and 4. sd_is_socket returns a positive number only for a listening Unix
        // stream socket; 0 and errors alike make the second argument true.
        for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + inherited; ++fd)
            server.adopt(fd, sd_is_socket(fd, AF_UNIX, SOCK_STREAM, 1) <= 0);
        for (const std::string &where : listen) server.listen(where);
        fprintf(stderr, "j2534d: serving %s\n", path.c_str());
        // Set before the handlers are installed, since a signal caught while the pointer is still
        // null would be lost.
        running = &server;
        struct sigaction sa{};
        sa.sa_handler = on_signal;
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
        // Writing to a connection the client has closed then fails with EPIPE instead of killing
        // the daemon.
        signal(SIGPIPE, SIG_IGN);
        server.run();
        running = nullptr;
        // Removes the socket files named in the list, skipping the five characters of "unix:".
        // Sockets handed over by the service manager are not in the list, so their files stay.
        for (const std::string &where : listen)
            if (where.rfind("unix:", 0) == 0) unlink(where.c_str() + 5);
        fprintf(stderr, "j2534d: stopped\n");
        return 0;
    } catch (const CLI::Error &e) {
        // CLI::Error derives from std::exception, so this handler has to stand before the general
        // one.
        return app.exit(e);
    } catch (const std::exception &e) {
        fprintf(stderr, "j2534d: %s\n", e.what());
        return 1;
    }
}
