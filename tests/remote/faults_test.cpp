// j2534d and its client library when things go wrong: the daemon killed in
// the middle of a call, a client killed in the middle of one, a link that
// goes silent, tokens wrong or missing, connections by the thousand, and
// requests malformed or out of bounds. The daemon runs as its own process,
// over the simulator or over the stall library (stall_library.cpp).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/library.h"
#include "net.h"
#include "portable.h"
#include "wire.h"

extern char **environ;

namespace {

// An owner's greeting over the Unix socket: no token, a new session.
std::vector<uint8_t> owner_hello() {
    wire::Writer hello(wire::HELLO);
    hello.u32(wire::MAGIC);
    hello.u16(wire::VERSION);
    hello.u8(wire::OWNER);
    hello.u16(0);
    const uint8_t zeros[wire::SESSION_KEY] = {};
    hello.bytes(zeros, sizeof zeros);
    return hello.frame();
}

using namespace std::chrono;
namespace fs = std::filesystem;

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A port that nothing listens on now.
int free_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    socklen_t n = sizeof sa;
    getsockname(s, reinterpret_cast<sockaddr *>(&sa), &n);
    close(s);
    return ntohs(sa.sin_port);
}

pid_t spawn(const std::vector<std::string> &args, const std::string &out, const std::string &err) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for the process to end, up to the bound; its wait status, or -1.
int reap(pid_t pid, milliseconds bound) {
    const auto end = steady_clock::now() + bound;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (steady_clock::now() > end) return -1;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return status;
}

class Remote : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("j2534-remote-faults-");
        socket_path = dir + "/j2534d.sock";
        record = dir + "/record";
        set_env("STALL_RECORD", record.c_str());
        use("unix:" + socket_path);
    }
    void TearDown() override {
        clients.clear();
        stop();
        unset_env("J2534_REMOTE");
        unset_env("J2534_REMOTE_TOKEN_FILE");
        unset_env("J2534_REMOTE_LISTEN");
        unset_env("STALL_RECORD");
        fs::remove_all(dir);
    }

    void use(const std::string &address) { set_env("J2534_REMOTE", address.c_str()); }

    // j2534d with these arguments besides the Unix socket; true once it answers there.
    bool start(std::vector<std::string> args = {"--library", STALL_LIBRARY}) {
        // The Unix socket last: once it answers, every other listener is up.
        std::vector<std::string> all = {J2534D_PATH};
        all.insert(all.end(), args.begin(), args.end());
        all.insert(all.end(), {"--listen", "unix:" + socket_path});
        daemon = spawn(all, dir + "/daemon.out", dir + "/daemon.err");
        if (daemon < 0) return false;
        net::Address a;
        std::string error;
        net::parse_address("unix:" + socket_path, &a, &error);
        for (int i = 0; i < 1000; ++i) {
            const net::Socket s = net::connect_to(a, &error);
            if (s != net::NO_SOCKET) {
                net::close_socket(s);
                return true;
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
        return false;
    }
    // Stops the daemon as a service manager does; it must end cleanly (a
    // sanitizer's finding is a failed exit).
    void stop() {
        if (daemon <= 0) return;
        kill(daemon, SIGTERM);
        const int status = reap(daemon, seconds(20));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << daemon_log();
        daemon = -1;
    }
    void kill_daemon() {
        kill(daemon, SIGKILL);
        reap(daemon, seconds(20));
        daemon = -1;
    }
    std::string daemon_log() const { return read_text(dir + "/daemon.err"); }

    // A client library of its own: a copy of the file, loaded afresh.
    Library &client() {
        const std::string copy = dir + "/client-" + std::to_string(++copies) + ".so";
        fs::copy_file(J2534_LIBRARY_PATH, copy);
        clients.push_back(std::make_unique<Library>(copy.c_str()));
        return *clients.back();
    }

    std::string token_file(const std::string &name, const std::string &token, mode_t mode = 0600) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << token << "\n";
        chmod(path.c_str(), mode);
        return path;
    }

    std::string dir, socket_path, record;
    pid_t daemon = -1;
    int copies = 0;
    std::vector<std::unique_ptr<Library>> clients;
};

struct BlockingCall {
    const char *name;
    long (*make)(Library &lib, unsigned long channel);
};

long blocking_read(Library &lib, unsigned long channel) {
    PASSTHRU_MSG m{};
    unsigned long n = 1;
    return lib.ReadMsgs(channel, &m, &n, 8000);
}
long blocking_write(Library &lib, unsigned long channel) {
    PASSTHRU_MSG m{};
    m.ProtocolID = CAN;
    m.DataSize = 4;
    unsigned long n = 1;
    return lib.WriteMsgs(channel, &m, &n, 8000);
}
long blocking_ioctl(Library &lib, unsigned long channel) { return lib.Ioctl(channel, CLEAR_RX_BUFFER, nullptr, nullptr); }

const BlockingCall blocking_calls[] = {{"read", blocking_read}, {"write", blocking_write}, {"ioctl", blocking_ioctl}};

// The daemon killed while a call waits in it: the call returns
// ERR_DEVICE_NOT_CONNECTED within a second, so does every call after it,
// and once a daemon is back the next open reaches it.
TEST_F(Remote, DaemonKilledDuringACall) {
    for (const BlockingCall &call : blocking_calls) {
        SCOPED_TRACE(call.name);
        ASSERT_TRUE(start());
        Library &lib = client();
        unsigned long device = 0, channel = 0;
        ASSERT_EQ(lib.Open(nullptr, &device), STATUS_NOERROR);
        ASSERT_EQ(lib.Connect(device, CAN, 0, 500000, &channel), STATUS_NOERROR);
        auto waiting = std::async(std::launch::async, [&] { return call.make(lib, channel); });
        std::this_thread::sleep_for(milliseconds(300));
        const auto killed = steady_clock::now();
        kill_daemon();
        ASSERT_EQ(waiting.wait_for(seconds(5)), std::future_status::ready);
        EXPECT_LT(steady_clock::now() - killed, milliseconds(1000));
        EXPECT_EQ(waiting.get(), ERR_DEVICE_NOT_CONNECTED);
        const auto later = steady_clock::now();
        char fw[80], dll[80], api[80];
        EXPECT_EQ(lib.ReadVersion(device, fw, dll, api), ERR_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(lib.Close(device), ERR_DEVICE_NOT_CONNECTED);
        EXPECT_LT(steady_clock::now() - later, milliseconds(100));
        EXPECT_NE(lib.last_error().find("j2534d"), std::string::npos) << lib.last_error();
        EXPECT_EQ(lib.Open(nullptr, &device), ERR_DEVICE_NOT_CONNECTED);  // tried again: nobody there
        ASSERT_TRUE(start());
        EXPECT_EQ(lib.Open(nullptr, &device), STATUS_NOERROR);
        EXPECT_EQ(lib.Close(device), STATUS_NOERROR);
        clients.clear();
        stop();
    }
}

// The daemon stopped (SIGTERM) while the owner's read waits in the library:
// it disconnects and closes at once, which ends the read, and exits.
TEST_F(Remote, StoppedDaemonReleasesTheDevice) {
    ASSERT_TRUE(start());
    Library &lib = client();
    unsigned long device = 0, channel = 0;
    ASSERT_EQ(lib.Open(nullptr, &device), STATUS_NOERROR);
    ASSERT_EQ(lib.Connect(device, CAN, 0, 500000, &channel), STATUS_NOERROR);
    auto waiting = std::async(std::launch::async, [&] { return blocking_read(lib, channel); });
    std::this_thread::sleep_for(milliseconds(300));
    const auto stopped = steady_clock::now();
    stop();
    EXPECT_LT(steady_clock::now() - stopped, seconds(2));
    ASSERT_EQ(waiting.wait_for(seconds(5)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_NE(read_text(record).find("Disconnect\nClose\n"), std::string::npos) << read_text(record);
}

// A client killed while its call waits (or two calls, on two connections of
// its session): the daemon disconnects its channel and closes its device
// within a second, and the next client opens it.
TEST_F(Remote, ClientKilledDuringACall) {
    ASSERT_TRUE(start());
    for (const char *call : {"read", "write", "ioctl", "both"}) {
        SCOPED_TRACE(call);
        remove(record.c_str());
        const std::string out = dir + "/child.out";
        const pid_t child = spawn({CLIENT_CHILD_PATH, call}, out, dir + "/child.err");
        ASSERT_GT(child, 0);
        for (int i = 0; i < 1000 && read_text(out).find("calling") == std::string::npos; ++i)
            std::this_thread::sleep_for(milliseconds(10));
        ASSERT_NE(read_text(out).find("calling"), std::string::npos) << read_text(dir + "/child.err");
        std::this_thread::sleep_for(milliseconds(200));
        kill(child, SIGKILL);
        reap(child, seconds(20));
        const auto killed = steady_clock::now();

        Library &next = client();
        unsigned long device = 0;
        long status;
        while ((status = next.Open(nullptr, &device)) == ERR_DEVICE_IN_USE && steady_clock::now() - killed < seconds(5))
            std::this_thread::sleep_for(milliseconds(10));
        EXPECT_EQ(status, STATUS_NOERROR) << next.last_error();
        EXPECT_LT(steady_clock::now() - killed, milliseconds(1000));
        EXPECT_NE(read_text(record).find("Disconnect\nClose\n"), std::string::npos) << read_text(record);
        EXPECT_NE(daemon_log().find("gone: disconnected channel 5, closed device 1"), std::string::npos) << daemon_log();
        EXPECT_EQ(next.Close(device), STATUS_NOERROR);
        clients.clear();
    }
}

// One owner: a second client's open is refused as a device in use refuses
// it, and its calls on the device are refused; a closed device is free again.
TEST_F(Remote, OneOwnerAtATime) {
    ASSERT_TRUE(start({"--simulator"}));
    Library &first = client();
    Library &second = client();
    unsigned long device = 0, other = 0, channel = 0;
    ASSERT_EQ(first.Open(nullptr, &device), STATUS_NOERROR);
    EXPECT_EQ(second.Open(nullptr, &other), ERR_DEVICE_IN_USE);
    EXPECT_EQ(second.last_error(), "The device is open by another client");
    EXPECT_EQ(second.Connect(device, CAN, 0, 500000, &channel), ERR_DEVICE_NOT_CONNECTED);
    unsigned long mv = 0;
    EXPECT_EQ(second.Ioctl(device, READ_VBATT, nullptr, &mv), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(first.Close(device), STATUS_NOERROR);
    EXPECT_EQ(second.Open(nullptr, &other), STATUS_NOERROR);
    EXPECT_EQ(second.Ioctl(other, READ_VBATT, nullptr, &mv), STATUS_NOERROR);
    EXPECT_EQ(mv, 12600ul);
    EXPECT_EQ(second.Close(other), STATUS_NOERROR);
}

// Raw connections that the daemon must end without harm to anybody else:
// a thousand opened and dropped, some mid-greeting; and, after a proper
// greeting, frames out of bounds and requests that do not decode.
TEST_F(Remote, BadConnectionsAndRequestsEndOnlyThemselves) {
    ASSERT_TRUE(start({"--simulator"}));
    net::Address a;
    std::string error;
    ASSERT_TRUE(net::parse_address("unix:" + socket_path, &a, &error));
    const auto fds = [&] {
        std::error_code ec;
        return std::distance(fs::directory_iterator("/proc/" + std::to_string(daemon) + "/fd", ec),
                             fs::directory_iterator());
    };
    const auto baseline = fds();
    for (int i = 0; i < 1000; ++i) {
        const net::Socket s = net::connect_to(a, &error);
        ASSERT_NE(s, net::NO_SOCKET) << i << ": " << error;
        if (i % 3 == 1) net::send_all(s, reinterpret_cast<const uint8_t *>("\x20\x00\x00\x00\x40J2"), 7);
        net::close_socket(s);
    }
    const auto settled = [&] {
        for (int i = 0; i < 3000; ++i) {
            if (fds() <= baseline) return true;
            std::this_thread::sleep_for(milliseconds(10));
        }
        return false;
    };
    const auto refusals_for_the_limit = [&] {
        const std::string log = daemon_log();
        size_t n = 0;
        for (size_t at = log.find("connections already"); at != std::string::npos; at = log.find("connections already", at + 1)) ++n;
        return n;
    };

    // A greeted connection. On a loaded machine the daemon may still be
    // ending the thousand dropped ones (some still wait to be accepted), and
    // above its 256 connections it closes a new one as it comes, and says so:
    // only such a refusal is tried again.
    const auto greeted = [&] {
        const auto give_up = steady_clock::now() + seconds(30);
        for (;;) {
            const size_t refused_before = refusals_for_the_limit();
            const net::Socket s = net::connect_to(a, &error);
            std::vector<uint8_t> body;
            const bool sent = net::send_all(s, owner_hello());
            const net::Got got = sent ? net::recv_frame(s, body, 30000) : net::Got::CLOSED;
            if (got != net::Got::FRAME && refusals_for_the_limit() > refused_before && steady_clock::now() < give_up) {
                net::close_socket(s);
                std::this_thread::sleep_for(milliseconds(10));
                continue;
            }
            EXPECT_EQ(got, net::Got::FRAME) << daemon_log();
            if (got == net::Got::FRAME && !body.empty()) {
                EXPECT_EQ(body[0], wire::WELCOME);
            }
            return s;
        }
    };
    // Each a whole frame (length prefix and body) that the daemon answers by
    // closing the connection.
    const auto frame = [](const std::vector<uint8_t> &body) {
        wire::Writer w;
        w.bytes(body.data(), body.size());
        return w.frame();
    };
    const auto read_msgs = [](uint64_t count) {
        wire::Writer w(wire::READ_MSGS);
        w.num(5);
        w.flag(true);
        w.flag(true);
        w.u64(count);
        w.num(0);
        std::vector<uint8_t> f = w.frame();
        return f;
    };
    const auto oversized_text = [] {
        wire::Writer w(wire::OPEN);
        w.flag(true);
        w.u16(wire::MAX_NAME + 1);
        std::string name(wire::MAX_NAME + 1, 'x');
        w.bytes(name.data(), name.size());
        w.flag(true);
        w.num(0);
        return w.frame();
    };
    const auto oversized_message = [] {
        wire::Writer w(wire::WRITE_MSGS);
        w.num(5);
        w.flag(true);
        w.flag(true);
        w.num(1);
        w.num(0);
        PASSTHRU_MSG m{};
        m.DataSize = 4128;
        w.msg(m);
        std::vector<uint8_t> f = w.frame();
        f.resize(f.size() - 10);  // fewer bytes than DataSize says
        wire::Writer cut;
        cut.bytes(f.data() + 4, f.size() - 4);
        return cut.frame();
    };
    const struct {
        const char *what;
        std::vector<uint8_t> bytes;
    } bad[] = {
        {"empty frame", {0, 0, 0, 0}},
        {"frame over the bound", {0x01, 0x00, 0x40, 0x00, wire::OPEN}},
        {"unknown call", frame({0x33, 1, 2, 3})},
        {"answer from a client", frame({wire::ANSWER | wire::OPEN, 0, 0, 0, 0, 0})},
        {"truncated call", frame({wire::CONNECT, 1, 0, 0})},
        {"call with bytes left over", frame({wire::CLOSE, 1, 0, 0, 0, 0, 0, 0, 0, 9})},
        {"more messages than a batch", read_msgs(wire::MAX_BATCH + 1)},
        {"a count of 2^64 - 1", read_msgs(~0ull)},
        {"name over the bound", oversized_text()},
        {"message shorter than its DataSize", oversized_message()},
        {"a flag of 2", frame({wire::GET_LAST_ERROR, 2})},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.what);
        const net::Socket s = greeted();
        ASSERT_TRUE(net::send_all(s, b.bytes));
        std::vector<uint8_t> body;
        EXPECT_EQ(net::recv_frame(s, body, 5000), net::Got::CLOSED);
        net::close_socket(s);
    }
    EXPECT_NE(daemon_log().find("malformed request"), std::string::npos);
    EXPECT_NE(daemon_log().find("frame out of bounds"), std::string::npos);

    Library &lib = client();
    unsigned long device = 0;
    ASSERT_EQ(lib.Open(nullptr, &device), STATUS_NOERROR);
    EXPECT_EQ(lib.Close(device), STATUS_NOERROR);
    clients.clear();
    // Every connection's descriptor is closed again (the greeting's bound is 5 s).
    EXPECT_TRUE(settled());
}

// A client that sends and never reads its answers fills its own socket and
// blocks only the daemon's thread for it: another client's calls go on.
TEST_F(Remote, StalledClientStallsNobody) {
    ASSERT_TRUE(start({"--simulator"}));
    net::Address a;
    std::string error;
    ASSERT_TRUE(net::parse_address("unix:" + socket_path, &a, &error));
    const net::Socket stalled = net::connect_to(a, &error);
    ASSERT_TRUE(net::send_all(stalled, owner_hello()));
    wire::Writer version(wire::READ_VERSION);
    version.num(0);
    version.u8(7);
    std::vector<uint8_t> requests;
    for (int i = 0; i < 100000; ++i) requests.insert(requests.end(), version.frame().begin(), version.frame().end());
    // More requests and answers than the sockets hold; sent from a thread,
    // which the daemon leaves blocked once it cannot write the answers.
    std::atomic<bool> all_sent{false};
    std::thread sender([&] { all_sent = net::send_all(stalled, requests); });

    Library &lib = client();
    unsigned long device = 0;
    const auto start = steady_clock::now();
    ASSERT_EQ(lib.Open(nullptr, &device), STATUS_NOERROR);
    char fw[80], dll[80], api[80];
    EXPECT_EQ(lib.ReadVersion(device, fw, dll, api), STATUS_NOERROR);
    EXPECT_EQ(lib.Close(device), STATUS_NOERROR);
    EXPECT_LT(steady_clock::now() - start, seconds(2));
    EXPECT_FALSE(all_sent);  // the stalled client is stalled still
    net::shutdown_socket(stalled);
    sender.join();
    net::close_socket(stalled);
}

// The Unix socket is its user's: made reachable to all, it still serves
// nobody else (the test runs a client as user nobody, which needs root).
// Whether another user may reach the file: every folder above it lets others through.
bool others_reach(std::string path) {
    for (size_t slash; (slash = path.rfind('/')) != std::string::npos && slash > 0;) {
        path.resize(slash);
        struct stat st{};
        if (stat(path.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    }
    return true;
}

TEST_F(Remote, UnixSocketServesOnlyItsUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    if (!others_reach(CLIENT_CHILD_PATH))
        GTEST_SKIP() << "user nobody cannot reach the build folder (" << CLIENT_CHILD_PATH << ")";
    ASSERT_TRUE(start());
    struct stat st{};
    ASSERT_EQ(stat(socket_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    chmod(dir.c_str(), 0755);
    chmod(socket_path.c_str(), 0666);
    const pid_t child = spawn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               CLIENT_CHILD_PATH, "read"},
                              dir + "/nobody.out", dir + "/nobody.err");
    const int status = reap(child, seconds(20));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << read_text(dir + "/nobody.err");
    EXPECT_EQ(read_text(dir + "/nobody.out").find("calling"), std::string::npos);
    EXPECT_NE(daemon_log().find("connection from another user refused"), std::string::npos) << daemon_log();
}

// Over TCP every connection presents the token of the daemon's file before
// anything else; any other (none, a wrong one, one of another file) ends
// the connection, and the daemon logs it.
TEST_F(Remote, TcpNeedsTheToken) {
    const std::string good = token_file("token", "0123456789abcdef-the-right-one");
    const std::string port = std::to_string(free_port());
    ASSERT_TRUE(start({"--simulator", "--listen", "127.0.0.1:" + port, "--token-file", good}));
    use("tcp:127.0.0.1:" + port);
    const struct {
        const char *what;
        std::string file;
        long status;
        const char *text;
        const char *logged;
    } cases[] = {
        {"the daemon's token", good, STATUS_NOERROR, "", nullptr},
        {"no token", "", ERR_DEVICE_NOT_CONNECTED, "j2534d refused: a token is needed", "refused: no token"},
        {"another file's token", token_file("other", "0123456789abcdef-the-wrong-one"), ERR_DEVICE_NOT_CONNECTED,
         "j2534d refused: wrong token", "refused: wrong token"},
        {"the token cut short", token_file("short", "0123456789abcdef-the-right-on"), ERR_DEVICE_NOT_CONNECTED,
         "j2534d refused: wrong token", "refused: wrong token"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.file.empty()) unset_env("J2534_REMOTE_TOKEN_FILE");
        else set_env("J2534_REMOTE_TOKEN_FILE", c.file.c_str());
        Library &lib = client();
        unsigned long device = 0;
        EXPECT_EQ(lib.Open(nullptr, &device), c.status);
        EXPECT_EQ(lib.last_error(), c.text);
        if (c.logged) {
            EXPECT_NE(daemon_log().find(c.logged), std::string::npos) << daemon_log();
        } else {
            EXPECT_EQ(lib.Close(device), STATUS_NOERROR);
        }
        clients.clear();
    }
}

// What the daemon refuses to start with, and says why.
TEST_F(Remote, DaemonRefusesUnsafeListening) {
    const std::string port = "127.0.0.1:" + std::to_string(free_port());
    const struct {
        std::vector<std::string> args;
        const char *said;
    } cases[] = {
        {{"--listen", port}, "TCP needs --token-file"},
        {{"--listen", port, "--token-file", token_file("open", "0123456789abcdef", 0644)}, "it must be 0600"},
        {{"--listen", "0.0.0.0:" + std::to_string(free_port()), "--token-file", token_file("t", "0123456789abcdef")},
         "would be every interface"},
        {{"--listen", port, "--token-file", token_file("brief", "short")}, "shorter than 16 bytes"},
        {{"--listen", "unix:" + token_file("not-a-socket", "kept")}, "is there and is no socket"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.said);
        std::vector<std::string> all = {J2534D_PATH, "--simulator"};
        all.insert(all.end(), c.args.begin(), c.args.end());
        const pid_t pid = spawn(all, dir + "/refused.out", dir + "/refused.err");
        const int status = reap(pid, seconds(20));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_NE(read_text(dir + "/refused.err").find(c.said), std::string::npos) << read_text(dir + "/refused.err");
    }
    EXPECT_EQ(read_text(dir + "/not-a-socket"), "kept\n");  // a file in the socket's place stays
}

// A TCP link that goes silent (the daemon stopped, nothing closed): the
// waiting read gives up with ERR_DEVICE_NOT_CONNECTED once a second passes
// without a keep-alive.
TEST_F(Remote, SilentTcpLinkEndsTheCall) {
    const std::string port = std::to_string(free_port());
    ASSERT_TRUE(start({"--library", STALL_LIBRARY, "--listen", "127.0.0.1:" + port, "--token-file",
                       token_file("token", "0123456789abcdef")}));
    use("tcp:127.0.0.1:" + port);
    set_env("J2534_REMOTE_TOKEN_FILE", (dir + "/token").c_str());
    Library &lib = client();
    unsigned long device = 0, channel = 0;
    ASSERT_EQ(lib.Open(nullptr, &device), STATUS_NOERROR);
    ASSERT_EQ(lib.Connect(device, CAN, 0, 500000, &channel), STATUS_NOERROR);
    auto waiting = std::async(std::launch::async, [&] { return blocking_read(lib, channel); });
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(waiting.wait_for(milliseconds(0)), std::future_status::timeout);  // the keep-alives hold it
    kill(daemon, SIGSTOP);
    const auto silent = steady_clock::now();
    ASSERT_EQ(waiting.wait_for(seconds(5)), std::future_status::ready);
    EXPECT_LT(steady_clock::now() - silent, milliseconds(2500));
    EXPECT_EQ(waiting.get(), ERR_DEVICE_NOT_CONNECTED);
    kill(daemon, SIGCONT);
}

// Listeners get a copy of every message the owner's reads deliver, up to
// their queue's bound, and may not write.
TEST_F(Remote, ListenerReceivesWhatTheOwnerReceives) {
    set_env("J2534_SIM_TRAFFIC", "5:00:000007E80341 5:00:000007E80342 5:00:000007E80343 5:00:000007E80344");
    const bool started = start({"--simulator", "--listener-queue", "3"});
    unset_env("J2534_SIM_TRAFFIC");
    ASSERT_TRUE(started);
    set_env("J2534_REMOTE_LISTEN", "1");
    Library &listener = client();
    unsigned long listening_device = 0, listening = 0;
    ASSERT_EQ(listener.Open(nullptr, &listening_device), STATUS_NOERROR);  // the session starts as a listener's
    unset_env("J2534_REMOTE_LISTEN");
    ASSERT_EQ(listener.Connect(listening_device, CAN, 0, 500000, &listening), STATUS_NOERROR);

    Library &owner = client();
    unsigned long device = 0, channel = 0;
    ASSERT_EQ(owner.Open(nullptr, &device), STATUS_NOERROR);
    ASSERT_EQ(owner.Connect(device, CAN, 0, 500000, &channel), STATUS_NOERROR);
    std::vector<PASSTHRU_MSG> owned(4);
    unsigned long got = 0;
    for (int i = 0; i < 100 && got < owned.size(); ++i) {
        unsigned long n = owned.size() - got;
        owner.ReadMsgs(channel, owned.data() + got, &n, 100);
        got += n;
    }
    ASSERT_EQ(got, 4ul);

    std::vector<PASSTHRU_MSG> copies(10);
    unsigned long n = copies.size();
    EXPECT_EQ(listener.ReadMsgs(listening, copies.data(), &n, 1000), ERR_BUFFER_OVERFLOW);
    ASSERT_EQ(n, 3ul);
    EXPECT_EQ(listener.last_error(), "1 message lost: the listener read too slowly");
    for (unsigned long i = 0; i < n; ++i) {
        EXPECT_EQ(copies[i].DataSize, owned[i].DataSize);
        EXPECT_EQ(memcmp(copies[i].Data, owned[i].Data, owned[i].DataSize), 0) << i;
        EXPECT_EQ(copies[i].Timestamp, owned[i].Timestamp);
    }
    n = 1;
    EXPECT_EQ(listener.ReadMsgs(listening, copies.data(), &n, 0), ERR_BUFFER_EMPTY);
    PASSTHRU_MSG m = owned[0];
    n = 1;
    EXPECT_EQ(listener.WriteMsgs(listening, &m, &n, 100), ERR_NOT_SUPPORTED);
    EXPECT_EQ(listener.last_error(), "A listener does not write or configure");
    unsigned long mv = 0;
    EXPECT_EQ(listener.Ioctl(listening_device, READ_VBATT, nullptr, &mv), STATUS_NOERROR);
    EXPECT_EQ(mv, 12600ul);
    EXPECT_EQ(owner.Close(device), STATUS_NOERROR);
    EXPECT_EQ(listener.Close(listening_device), STATUS_NOERROR);
}

}  // namespace
