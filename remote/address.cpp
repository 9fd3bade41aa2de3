/*
 * Converts addresses between text and Address, for the client to find its daemon and to name it in
 * error messages.
 */
#include "net.h"

namespace net {

bool parse_address(const std::string &text, Address *out, std::string *error) {
    *out = Address{};
    if (text.rfind("unix:", 0) == 0) {
        out->unix_path = true;
        out->path = text.substr(5);
        if (out->path.empty()) {
            *error = "no path after unix:";
            return false;
        }
        return true;
    }
    std::string rest = text.rfind("tcp:", 0) == 0 ? text.substr(4) : text;
    // The last colon splits host from port, so an IPv6 host keeps its own: "[::1]:6789" gives
    // "::1" and "6789".
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) {
        *error = "\"" + text + "\" is neither unix:PATH nor tcp:HOST:PORT";
        return false;
    }
    std::string host = rest.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string port = rest.substr(colon + 1);
    // The digit and length tests come first so that std::stoul cannot throw; "65536" passes both
    // and fails the range, while "0" is accepted.
    if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 || std::stoul(port) > 65535) {
        *error = "\"" + port + "\" is no TCP port";
        return false;
    }
    out->host = host;
    out->port = port;
    return true;
}

std::string describe(const Address &a) { return a.unix_path ? "unix:" + a.path : "tcp:" + a.host + ":" + a.port; }

}  // namespace net
