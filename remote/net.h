// Stream sockets for the remote pass-through, on POSIX and on Winsock:
// addresses, connecting, whole frames in and out with a bound on waiting.
#ifndef J2534_REMOTE_NET_H
#define J2534_REMOTE_NET_H

#include <cstdint>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#endif

namespace net {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket NO_SOCKET = INVALID_SOCKET;
#else
using Socket = int;
constexpr Socket NO_SOCKET = -1;
#endif

// "unix:PATH" or "tcp:HOST:PORT" (HOST may be [v6]); also "HOST:PORT".
struct Address {
    bool unix_path = false;
    std::string path;  // unix
    std::string host;  // tcp
    std::string port;
};
bool parse_address(const std::string &text, Address *out, std::string *error);
std::string describe(const Address &a);

bool startup();  // Winsock's; true elsewhere
void close_socket(Socket s);
void shutdown_socket(Socket s);
std::string last_error_text();

Socket connect_to(const Address &a, std::string *error);

// Sends all of it; false when the peer is gone.
bool send_all(Socket s, const uint8_t *data, size_t size);
inline bool send_all(Socket s, const std::vector<uint8_t> &data) { return send_all(s, data.data(), data.size()); }

enum class Got { FRAME, CLOSED, SILENT, BAD };
// Waits for one frame: CLOSED when the peer has gone, SILENT when nothing
// arrived for silence_ms (-1: no limit), BAD for a length out of bounds.
// The body is left in body.
Got recv_frame(Socket s, std::vector<uint8_t> &body, int silence_ms);

// Whether the peer has closed its end (without consuming what waits).
bool peer_closed(Socket s);

}  // namespace net

#endif
