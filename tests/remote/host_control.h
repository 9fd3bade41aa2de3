// The control link between the end-to-end cases in one process and a remote
// host (remote_host.cpp) in another, where j2534d serves the library over the
// stand-in: frames of the remote wire's length prefix, each holding one CBOR
// map. A request names its operation in "op"; the answer holds "ok", or
// "error" with the host's reason.
#ifndef J2534_TEST_HOST_CONTROL_H
#define J2534_TEST_HOST_CONTROL_H

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "net.h"
#include "sim/adapter_model.h"
#include "wire.h"

namespace host_control {

using nlohmann::json;

inline json bytes(const sim::Bytes &b) { return json::binary(std::vector<uint8_t>(b.begin(), b.end())); }
inline sim::Bytes bytes_of(const json &j) {
    const auto &b = j.get_binary();
    return sim::Bytes(b.begin(), b.end());
}

inline json answer_to_json(const sim::Answer &a) {
    return {{"bytes", bytes(a.bytes)}, {"delay_ms", a.delay_ms}, {"split", a.split}};
}
inline sim::Answer answer_of(const json &j) {
    sim::Answer a;
    a.bytes = bytes_of(j.at("bytes"));
    a.delay_ms = j.at("delay_ms").get<int>();
    a.split = j.at("split").get<std::vector<size_t>>();
    return a;
}

inline json command_to_json(const sim::ReceivedCommand &c) {
    return {{"name", c.name}, {"fields", c.fields}, {"payload", bytes(c.payload)}, {"raw", bytes(c.raw)}};
}
inline sim::ReceivedCommand command_of(const json &j) {
    sim::ReceivedCommand c;
    c.name = j.at("name").get<std::string>();
    c.fields = j.at("fields").get<std::vector<std::string>>();
    c.payload = bytes_of(j.at("payload"));
    c.raw = bytes_of(j.at("raw"));
    return c;
}

inline bool send(net::Socket s, const json &message) {
    const std::vector<uint8_t> body = json::to_cbor(message);
    wire::Writer w;
    w.bytes(body.data(), body.size());
    return net::send_all(s, w.frame());
}

// One message; false when the peer has gone or sent no CBOR map.
inline bool receive(net::Socket s, json &message) {
    std::vector<uint8_t> body;
    if (net::recv_frame(s, body, -1) != net::Got::FRAME) return false;
    try {
        message = json::from_cbor(body);
    } catch (const json::exception &) {
        return false;
    }
    return message.is_object();
}

// The test program's side (host_backend.cpp): one request to the host over
// J2534_TEST_HOST, its answer; throws when the host is gone or refuses.
json call(json request);

}  // namespace host_control

#endif
