#include "net.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "wire.h"

namespace net {

#ifdef _WIN32
bool startup() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    // Winsock stays loaded for the process: unloaded with this DLL and loaded
    // again with its next load, its sockets are not sockets any more (wine).
    HMODULE winsock = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN, "ws2_32.dll", &winsock);
    return true;
}
void close_socket(Socket s) { closesocket(s); }
void shutdown_socket(Socket s) { shutdown(s, SD_BOTH); }
std::string last_error_text() { return "Winsock error " + std::to_string(WSAGetLastError()); }
#else
bool startup() { return true; }
void close_socket(Socket s) { close(s); }
void shutdown_socket(Socket s) { shutdown(s, SHUT_RDWR); }
std::string last_error_text() { return strerror(errno); }
#endif

Socket connect_to(const Address &a, std::string *error) {
    if (a.unix_path) {
#ifdef _WIN32
        *error = "unix sockets are not offered on Windows";
        return NO_SOCKET;
#else
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        if (a.path.size() >= sizeof sa.sun_path) {
            *error = "socket path too long";
            return NO_SOCKET;
        }
        memcpy(sa.sun_path, a.path.c_str(), a.path.size() + 1);
        const Socket s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s == NO_SOCKET || connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            *error = last_error_text();
            if (s != NO_SOCKET) close_socket(s);
            return NO_SOCKET;
        }
        return s;
#endif
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int rc = getaddrinfo(a.host.c_str(), a.port.c_str(), &hints, &found);
    if (rc != 0) {
        *error = "cannot resolve " + a.host + ": " + gai_strerror(rc);
        return NO_SOCKET;
    }
    Socket s = NO_SOCKET;
    for (addrinfo *ai = found; ai; ai = ai->ai_next) {
        s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (s == NO_SOCKET) continue;
        if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) break;
        *error = last_error_text();
        close_socket(s);
        s = NO_SOCKET;
    }
    freeaddrinfo(found);
    if (s != NO_SOCKET) {
        int one = 1;  // a call is one small request and one answer: no Nagle delay
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
    }
    return s;
}

bool send_all(Socket s, const uint8_t *data, size_t size) {
    while (size > 0) {
        const int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
#ifdef _WIN32
        const int n = send(s, reinterpret_cast<const char *>(data), chunk, 0);
#else
        const ssize_t n = send(s, data, chunk, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
#endif
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

namespace {

// Waits until s is readable: 1 readable, 0 silent for ms, -1 failed.
int wait_readable(Socket s, int ms) {
#ifdef _WIN32
    WSAPOLLFD p{};
    p.fd = s;
    p.events = POLLRDNORM;
    const int rc = WSAPoll(&p, 1, ms);
#else
    pollfd p{};
    p.fd = s;
    p.events = POLLIN;
    int rc;
    do rc = poll(&p, 1, ms);
    while (rc < 0 && errno == EINTR);
#endif
    return rc > 0 ? 1 : rc == 0 ? 0 : -1;
}

// Reads exactly size bytes, each wait for more bounded by silence_ms.
Got recv_exact(Socket s, uint8_t *out, size_t size, int silence_ms) {
    while (size > 0) {
        const int ready = wait_readable(s, silence_ms);
        if (ready == 0) return Got::SILENT;
        if (ready < 0) return Got::CLOSED;
        const int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
#ifdef _WIN32
        const int n = recv(s, reinterpret_cast<char *>(out), chunk, 0);
#else
        const ssize_t n = recv(s, out, chunk, 0);
        if (n < 0 && errno == EINTR) continue;
#endif
        if (n <= 0) return Got::CLOSED;
        out += n;
        size -= static_cast<size_t>(n);
    }
    return Got::FRAME;
}

}  // namespace

Got recv_frame(Socket s, std::vector<uint8_t> &body, int silence_ms) {
    uint8_t prefix[4];
    Got got = recv_exact(s, prefix, sizeof prefix, silence_ms);
    if (got != Got::FRAME) return got;
    const uint32_t n = wire::body_length(prefix);
    if (n == 0) return Got::BAD;
    body.resize(n);
    return recv_exact(s, body.data(), n, silence_ms);
}

bool peer_closed(Socket s) {
    char c;
#ifdef _WIN32
    if (wait_readable(s, 0) != 1) return false;
    return recv(s, &c, 1, MSG_PEEK) <= 0;
#else
    const ssize_t n = recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
#endif
}

}  // namespace net
