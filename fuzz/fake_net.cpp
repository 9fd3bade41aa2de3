// The client library's sockets for its fuzz target: no system calls. A
// greeting is welcomed; every other request is answered with the next of the
// answers the target set, behind the answer kind of the request.
#include "fake_net.h"

#include <cstring>

#include "net.h"
#include "wire.h"

namespace fake_net {
std::vector<std::vector<uint8_t>> answers;
size_t next = 0;
}  // namespace fake_net

namespace net {

namespace {
uint8_t last_kind = 0;
int sockets = 0;
}  // namespace

bool startup() { return true; }
void close_socket(Socket) {}
void shutdown_socket(Socket) {}
std::string last_error_text() { return "fake"; }
Socket connect_to(const Address &, std::string *) { return ++sockets; }
bool send_all(Socket, const uint8_t *data, size_t size) {
    if (size > 4) last_kind = data[4];
    return true;
}
Got recv_frame(Socket, std::vector<uint8_t> &body, int) {
    if (last_kind == wire::HELLO) {
        wire::Writer w(wire::WELCOME);
        w.u16(wire::VERSION);
        const uint8_t key[wire::SESSION_KEY] = {1};
        w.bytes(key, sizeof key);
        const std::vector<uint8_t> &f = w.frame();
        body.assign(f.begin() + 4, f.end());
        last_kind = 0;
        return Got::FRAME;
    }
    if (fake_net::next >= fake_net::answers.size()) return Got::CLOSED;
    const std::vector<uint8_t> &a = fake_net::answers[fake_net::next++];
    body.clear();
    // An answer starting with 0x7F is a keep-alive, then the next answer.
    body.push_back(!a.empty() && a[0] == wire::KEEPALIVE ? wire::KEEPALIVE : static_cast<uint8_t>(wire::ANSWER | last_kind));
    body.insert(body.end(), a.begin(), a.end());
    return Got::FRAME;
}
bool peer_closed(Socket) { return false; }

}  // namespace net
