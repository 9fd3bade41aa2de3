// libj2534-remote: the fourteen PassThru functions, each one request to
// j2534d and one answer. The daemon is found through J2534_REMOTE, else the
// library's registration (discovery.cpp), else j2534d.sock in
// $XDG_RUNTIME_DIR. Each calling thread uses a connection of its own (a
// session shares them), so a waiting read holds up no other call.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "discovery.h"
#include "j2534.h"
#include "net.h"
#include "wire.h"

namespace {

using net::Socket;

struct Settings {
    net::Address address;
    std::string token;
    bool listener = false;
    int silence_ms = 1000;
};

class Link {
public:
    // The idle connections end, and with them the session once no call runs.
    void close_idle() {
        std::lock_guard<std::mutex> hold(lock_);
        for (Socket s : idle_) {
            all_.erase(s);
            net::close_socket(s);
        }
        idle_.clear();
        alive_ = false;
        ++generation_;
    }

    // One call: the request out, keep-alives skipped, the answer's body in.
    // False, with the own text set, when the daemon cannot be reached or the
    // link broke.
    bool exchange(wire::Writer &request, std::vector<uint8_t> &answer, bool opening) {
        bool reused = false;
        if (exchange_once(request, answer, opening, &reused)) return true;
        // An open over a connection left from a daemon since restarted tries
        // once more, with a new session.
        return opening && reused && exchange_once(request, answer, opening, &reused);
    }

    bool exchange_once(wire::Writer &request, std::vector<uint8_t> &answer, bool opening, bool *reused) {
        uint64_t generation = 0;
        int silence_ms = 0;
        const Socket s = take(opening, &generation, &silence_ms, reused);
        if (s == net::NO_SOCKET) return false;
        const uint8_t kind = static_cast<uint8_t>(wire::ANSWER | body_kind(request));
        if (net::send_all(s, request.frame())) {
            for (;;) {
                const net::Got got = net::recv_frame(s, answer, silence_ms);
                if (got != net::Got::FRAME) break;
                if (answer[0] == wire::KEEPALIVE) continue;
                if (answer[0] != kind) break;
                give_back(s, generation);
                return true;
            }
        }
        broken(s, generation, "The link to j2534d broke");
        return false;
    }

    void set_own_text(const std::string &text) {
        std::lock_guard<std::mutex> hold(lock_);
        own_text_ = text.substr(0, wire::MAX_TEXT - 1);
        has_own_text_ = true;
    }
    void clear_own_text() {
        std::lock_guard<std::mutex> hold(lock_);
        has_own_text_ = false;
    }
    bool own_text(char *out) {
        std::lock_guard<std::mutex> hold(lock_);
        if (!has_own_text_) return false;
        memset(out, 0, wire::MAX_TEXT);
        memcpy(out, own_text_.data(), own_text_.size());
        return true;
    }
    bool connected() {
        std::lock_guard<std::mutex> hold(lock_);
        return alive_;
    }

private:
    static uint8_t body_kind(wire::Writer &w) { return w.frame()[4]; }

    Socket take(bool opening, uint64_t *generation, int *silence_ms, bool *reused) {
        std::unique_lock<std::mutex> hold(lock_);
        if (!alive_) {
            // After a failure only an open tries again.
            if (failed_ && !opening) {
                if (!has_own_text_) own_text_ = "Not connected to j2534d", has_own_text_ = true;
                return net::NO_SOCKET;
            }
            std::string error;
            if (!configure(&error)) {
                fail_locked("j2534d: " + error);
                return net::NO_SOCKET;
            }
            key_.fill(0);
            alive_ = true;
            failed_ = false;
        }
        *generation = generation_;
        *silence_ms = settings_.silence_ms;
        *reused = !idle_.empty();
        if (!idle_.empty()) {
            const Socket s = idle_.back();
            idle_.pop_back();
            return s;
        }
        // A new connection of this session (or its first, which starts it).
        std::string error;
        const Socket s = greet(&error);
        if (s == net::NO_SOCKET) {
            fail_locked(error);
            return net::NO_SOCKET;
        }
        all_.insert(s);
        return s;
    }

    void give_back(Socket s, uint64_t generation) {
        std::lock_guard<std::mutex> hold(lock_);
        if (generation == generation_ && alive_) {
            idle_.push_back(s);
            return;
        }
        all_.erase(s);
        net::close_socket(s);
    }

    // The daemon is gone or the link is: every call from now on fails until
    // an open, and calls waiting on other connections wake.
    void broken(Socket s, uint64_t generation, const char *why) {
        std::lock_guard<std::mutex> hold(lock_);
        all_.erase(s);
        net::close_socket(s);
        if (generation != generation_) return;
        fail_locked(std::string(why) + " (" + net::describe(settings_.address) + ")");
    }

    void fail_locked(const std::string &text) {
        own_text_ = text.substr(0, wire::MAX_TEXT - 1);
        has_own_text_ = true;
        alive_ = false;
        failed_ = true;
        ++generation_;
        for (Socket s : idle_) {
            all_.erase(s);
            net::close_socket(s);
        }
        idle_.clear();
        for (Socket s : all_) net::shutdown_socket(s);
    }

    bool configure(std::string *error) {
        static const bool started = net::startup();
        if (!started) {
            *error = "Winsock did not start";
            return false;
        }
        const remote::Registration reg = remote::registration();
        const char *env = getenv("J2534_REMOTE");
        std::string where = env && *env ? env : reg.address;
        if (where.empty()) {
            const char *runtime = getenv("XDG_RUNTIME_DIR");
            if (!runtime || !*runtime) {
                *error = "no address: set J2534_REMOTE";
                return false;
            }
            where = std::string("unix:") + runtime + "/j2534d.sock";
        }
        Settings s;
        if (!net::parse_address(where, &s.address, error)) return false;
        const char *token_env = getenv("J2534_REMOTE_TOKEN_FILE");
        const std::string token_file = token_env && *token_env ? token_env : reg.token_file;
        if (!token_file.empty()) {
            std::ifstream in(token_file, std::ios::binary);
            std::string token((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!in.good() && !in.eof()) {
                *error = "cannot read the token file " + token_file;
                return false;
            }
            while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
            if (token.size() > wire::MAX_TOKEN) {
                *error = "the token in " + token_file + " is too long";
                return false;
            }
            s.token = token;
        }
        const char *listen = getenv("J2534_REMOTE_LISTEN");
        s.listener = (listen && std::string(listen) == "1") || reg.listen;
        // Over TCP a silent link is a dropped one (the daemon keeps a
        // running call's link alive); a Unix socket reports its peer's end.
        s.silence_ms = s.address.unix_path ? 10000 : 1000;
        if (const char *silence = getenv("J2534_REMOTE_SILENCE_MS"))
            if (atoi(silence) > 0) s.silence_ms = atoi(silence);
        settings_ = s;
        return true;
    }

    Socket greet(std::string *error) {
        std::string why;
        const Socket s = net::connect_to(settings_.address, &why);
        if (s == net::NO_SOCKET) {
            *error = "Cannot reach j2534d at " + net::describe(settings_.address) + ": " + why;
            return s;
        }
        wire::Writer hello(wire::HELLO);
        hello.u32(wire::MAGIC);
        hello.u16(wire::VERSION);
        hello.u8(settings_.listener ? wire::LISTENER : wire::OWNER);
        hello.u16(static_cast<uint16_t>(settings_.token.size()));
        hello.bytes(settings_.token.data(), settings_.token.size());
        hello.bytes(key_.data(), key_.size());
        std::vector<uint8_t> body;
        if (net::send_all(s, hello.frame()) && net::recv_frame(s, body, 5000) == net::Got::FRAME) {
            wire::Reader r(body.data() + 1, body.size() - 1);
            if (body[0] == wire::WELCOME) {
                const uint16_t version = r.u16();
                std::array<uint8_t, wire::SESSION_KEY> key;
                r.bytes(key.data(), key.size());
                if (r.done() && version == wire::VERSION) {
                    key_ = key;
                    return s;
                }
            } else if (body[0] == wire::REFUSED) {
                *error = "j2534d refused: " + r.text(wire::MAX_TEXT);
                net::close_socket(s);
                return net::NO_SOCKET;
            }
        }
        *error = "j2534d at " + net::describe(settings_.address) + " did not answer";
        net::close_socket(s);
        return net::NO_SOCKET;
    }

    std::mutex lock_;
    Settings settings_;
    bool alive_ = false, failed_ = false;
    uint64_t generation_ = 0;
    std::array<uint8_t, wire::SESSION_KEY> key_{};
    std::vector<Socket> idle_;
    std::set<Socket> all_;  // every connection, idle or in a call
    std::string own_text_;
    bool has_own_text_ = false;
};

// Made on the first call and freed at unload only when no call runs: a
// thread still in a call at process exit keeps its lock and its connection.
Link *the_link = nullptr;
std::atomic<int> calls_running{0};
Link &link() {
    static Link *l = the_link = new Link;
    return *l;
}

struct CallRunning {
    CallRunning() { ++calls_running; }
    ~CallRunning() { --calls_running; }
};

#ifndef _WIN32
// Unloaded (dlclose) or at exit, the idle connections end, so that the daemon
// releases a device left open at once. (On Windows they end with the
// process: Winsock is not to be called under the loader's lock.)
__attribute__((destructor)) void on_unload() {
    if (!the_link || calls_running.load() != 0) return;
    the_link->close_idle();
    delete the_link;
    the_link = nullptr;
}
#endif

// A decoded answer: its status, the reader positioned at its fields.
struct Answer {
    std::vector<uint8_t> body;
    wire::Reader r{nullptr, 0};
    long status = ERR_DEVICE_NOT_CONNECTED;
};

// Sends the request and reads the answer's status and text. False when there
// was no answer (status ERR_DEVICE_NOT_CONNECTED), the daemon refused the call
// (its status), or the answer was malformed.
bool call(wire::Writer &request, Answer &a, bool opening = false) {
    const CallRunning running;
    if (!link().exchange(request, a.body, opening)) {
        a.status = ERR_DEVICE_NOT_CONNECTED;
        return false;
    }
    a.r = wire::Reader(a.body.data() + 1, a.body.size() - 1);
    a.status = static_cast<long>(static_cast<int32_t>(a.r.u32()));
    const uint8_t flags = a.r.u8();
    if (flags & wire::OWN_TEXT)
        link().set_own_text(a.r.text(wire::MAX_TEXT));
    else
        link().clear_own_text();
    if (!a.r.ok()) {
        link().set_own_text("j2534d sent a malformed answer");
        a.status = ERR_FAILED;
        return false;
    }
    return !(flags & wire::NO_FIELDS);
}

// The status to return once the answer's fields are read: a malformed
// answer is a failed call.
long finish(Answer &a) {
    if (!a.r.done()) {
        link().set_own_text("j2534d sent a malformed answer");
        return ERR_FAILED;
    }
    return a.status;
}

void put_text(char *out, const std::string &text) {
    memset(out, 0, wire::MAX_TEXT);
    memcpy(out, text.data(), std::min<size_t>(text.size(), wire::MAX_TEXT - 1));
}

// An output number travels both ways: the daemon hands the library the
// application's value and sends back what the library left in it, written
// or not.
void put_out(wire::Writer &w, const unsigned long *p) {
    w.flag(p != nullptr);
    w.num(p ? *p : 0);
}
void take_out(Answer &a, unsigned long *p) {
    const unsigned long v = a.r.num();
    if (p && a.r.ok()) *p = v;
}

// A call whose request is numbers only and whose answer is a status.
long numbers_only(wire::Kind kind, std::initializer_list<unsigned long> numbers) {
    wire::Writer w(kind);
    for (unsigned long n : numbers) w.num(n);
    Answer a;
    if (!call(w, a)) return a.status;
    return finish(a);
}

long refuse(long status, const char *text) {
    link().set_own_text(text);
    return status;
}

}  // namespace

extern "C" {

long J2534_API PassThruOpen(void *pName, unsigned long *pDeviceID) {
    wire::Writer w(wire::OPEN);
    w.flag(pName != nullptr);
    w.text(static_cast<const char *>(pName), wire::MAX_NAME);
    put_out(w, pDeviceID);
    Answer a;
    if (!call(w, a, true)) return a.status;
    take_out(a, pDeviceID);
    return finish(a);
}

long J2534_API PassThruClose(unsigned long DeviceID) {
    return numbers_only(wire::CLOSE, {DeviceID});
}

long J2534_API PassThruConnect(unsigned long DeviceID, unsigned long ProtocolID, unsigned long Flags,
                               unsigned long BaudRate, unsigned long *pChannelID) {
    wire::Writer w(wire::CONNECT);
    w.num(DeviceID);
    w.num(ProtocolID);
    w.num(Flags);
    w.num(BaudRate);
    put_out(w, pChannelID);
    Answer a;
    if (!call(w, a)) return a.status;
    take_out(a, pChannelID);
    return finish(a);
}

long J2534_API PassThruDisconnect(unsigned long ChannelID) {
    return numbers_only(wire::DISCONNECT, {ChannelID});
}

long J2534_API PassThruReadMsgs(unsigned long ChannelID, PASSTHRU_MSG *pMsg, unsigned long *pNumMsgs,
                                unsigned long Timeout) {
    // One answer holds at most a batch; a read asking for more gets up to that.
    const unsigned long asked = pNumMsgs ? std::min<unsigned long>(*pNumMsgs, wire::MAX_BATCH) : 0;
    wire::Writer w(wire::READ_MSGS);
    w.num(ChannelID);
    w.flag(pMsg != nullptr);
    w.flag(pNumMsgs != nullptr);
    w.num(asked);
    w.num(Timeout);
    Answer a;
    if (!call(w, a)) {
        if (pNumMsgs) *pNumMsgs = 0;
        return a.status;
    }
    // The count as the library left it, and the records it filled.
    const unsigned long count = a.r.num();
    const uint32_t got = a.r.count(pMsg ? asked : 0);
    for (uint32_t i = 0; i < got && a.r.ok(); ++i) a.r.msg(&pMsg[i]);
    const long status = finish(a);
    // Untouched, it stays as the application set it (beyond a batch too).
    if (pNumMsgs && a.r.ok() && (count != asked || got > 0)) *pNumMsgs = count;
    return status;
}

long J2534_API PassThruWriteMsgs(unsigned long ChannelID, PASSTHRU_MSG *pMsg, unsigned long *pNumMsgs,
                                 unsigned long Timeout) {
    const unsigned long total = pNumMsgs ? *pNumMsgs : 0;
    unsigned long sent = 0;
    long status = STATUS_NOERROR;
    // In batches; the first that is not taken whole ends the call.
    do {
        const unsigned long n = std::min<unsigned long>(total - sent, wire::MAX_BATCH);
        wire::Writer w(wire::WRITE_MSGS);
        w.num(ChannelID);
        w.flag(pMsg != nullptr);
        w.flag(pNumMsgs != nullptr);
        w.num(n);
        w.num(Timeout);
        if (pMsg)
            for (unsigned long i = 0; i < n; ++i) w.msg(pMsg[sent + i]);
        Answer a;
        if (!call(w, a)) {
            status = a.status;
            break;
        }
        const unsigned long taken = a.r.num();
        status = finish(a);
        sent += std::min(taken, n);
        if (status != STATUS_NOERROR || taken < n) break;
    } while (sent < total);
    if (pNumMsgs) *pNumMsgs = sent;
    return status;
}

long J2534_API PassThruStartPeriodicMsg(unsigned long ChannelID, PASSTHRU_MSG *pMsg, unsigned long *pMsgID,
                                        unsigned long TimeInterval) {
    wire::Writer w(wire::START_PERIODIC);
    w.num(ChannelID);
    w.flag(pMsg != nullptr);
    if (pMsg) w.msg(*pMsg);
    put_out(w, pMsgID);
    w.num(TimeInterval);
    Answer a;
    if (!call(w, a)) return a.status;
    take_out(a, pMsgID);
    return finish(a);
}

long J2534_API PassThruStopPeriodicMsg(unsigned long ChannelID, unsigned long MsgID) {
    return numbers_only(wire::STOP_PERIODIC, {ChannelID, MsgID});
}

long J2534_API PassThruStartMsgFilter(unsigned long ChannelID, unsigned long FilterType, PASSTHRU_MSG *pMaskMsg,
                                      PASSTHRU_MSG *pPatternMsg, PASSTHRU_MSG *pFlowControlMsg,
                                      unsigned long *pMsgID) {
    wire::Writer w(wire::START_FILTER);
    w.num(ChannelID);
    w.num(FilterType);
    for (const PASSTHRU_MSG *m : {pMaskMsg, pPatternMsg, pFlowControlMsg}) {
        w.flag(m != nullptr);
        if (m) w.msg(*m);
    }
    put_out(w, pMsgID);
    Answer a;
    if (!call(w, a)) return a.status;
    take_out(a, pMsgID);
    return finish(a);
}

long J2534_API PassThruStopMsgFilter(unsigned long ChannelID, unsigned long MsgID) {
    return numbers_only(wire::STOP_FILTER, {ChannelID, MsgID});
}

long J2534_API PassThruSetProgrammingVoltage(unsigned long DeviceID, unsigned long PinNumber, unsigned long Voltage) {
    return numbers_only(wire::SET_PROGRAMMING_VOLTAGE, {DeviceID, PinNumber, Voltage});
}

long J2534_API PassThruReadVersion(unsigned long DeviceID, char *pFirmwareVersion, char *pDllVersion,
                                   char *pApiVersion) {
    wire::Writer w(wire::READ_VERSION);
    w.num(DeviceID);
    char *const out[3] = {pFirmwareVersion, pDllVersion, pApiVersion};
    w.u8(static_cast<uint8_t>((out[0] ? 1 : 0) | (out[1] ? 2 : 0) | (out[2] ? 4 : 0)));
    Answer a;
    if (!call(w, a)) return a.status;
    std::string text[3];
    for (std::string &t : text) t = a.r.text(wire::MAX_TEXT);
    const long status = finish(a);
    if (status == STATUS_NOERROR)
        for (int i = 0; i < 3; ++i)
            if (out[i]) put_text(out[i], text[i]);
    return status;
}

long J2534_API PassThruGetLastError(char *pErrorDescription) {
    char own[wire::MAX_TEXT];
    if (link().own_text(own) || !link().connected()) {
        if (!pErrorDescription) return ERR_NULL_PARAMETER;
        if (!link().own_text(pErrorDescription)) put_text(pErrorDescription, "");
        return STATUS_NOERROR;
    }
    wire::Writer w(wire::GET_LAST_ERROR);
    w.flag(pErrorDescription != nullptr);
    Answer a;
    if (!call(w, a)) {
        if (pErrorDescription) link().own_text(pErrorDescription);
        return pErrorDescription ? STATUS_NOERROR : ERR_NULL_PARAMETER;
    }
    const std::string text = a.r.text(wire::MAX_TEXT);
    const long status = finish(a);
    if (status == STATUS_NOERROR && pErrorDescription) put_text(pErrorDescription, text);
    return status;
}

long J2534_API PassThruIoctl(unsigned long ChannelID, unsigned long IoctlID, void *pInput, void *pOutput) {
    wire::Writer w(wire::IOCTL);
    w.num(ChannelID);
    w.num(IoctlID);
    w.flag(pInput != nullptr);
    w.flag(pOutput != nullptr);
    switch (IoctlID) {
    case GET_CONFIG:
    case SET_CONFIG:
        if (pInput) {
            const SCONFIG_LIST *list = static_cast<const SCONFIG_LIST *>(pInput);
            w.num(list->NumOfParams);
            w.flag(list->ConfigPtr != nullptr);
            if (list->ConfigPtr) {
                if (list->NumOfParams > wire::MAX_PARAMS)
                    return refuse(ERR_EXCEEDED_LIMIT, "At most 256 parameters in one call");
                w.num(list->NumOfParams);
                for (unsigned long i = 0; i < list->NumOfParams; ++i) {
                    w.num(list->ConfigPtr[i].Parameter);
                    w.num(list->ConfigPtr[i].Value);
                }
            }
        }
        break;
    case FAST_INIT:
        if (pInput) w.msg(*static_cast<const PASSTHRU_MSG *>(pInput));
        if (pOutput) w.msg(*static_cast<const PASSTHRU_MSG *>(pOutput));
        break;
    case FIVE_BAUD_INIT:
    case ADD_TO_FUNCT_MSG_LOOKUP_TABLE:
    case DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE:
        if (pInput) {
            const SBYTE_ARRAY *in = static_cast<const SBYTE_ARRAY *>(pInput);
            w.num(in->NumOfBytes);
            w.flag(in->BytePtr != nullptr);
            if (in->BytePtr) {
                if (in->NumOfBytes > wire::MAX_BYTES) return refuse(ERR_EXCEEDED_LIMIT, "At most 4128 bytes in one call");
                w.num(in->NumOfBytes);
                w.bytes(in->BytePtr, in->NumOfBytes);
            }
        }
        if (IoctlID == FIVE_BAUD_INIT && pOutput) {
            const SBYTE_ARRAY *out = static_cast<const SBYTE_ARRAY *>(pOutput);
            w.num(out->NumOfBytes);
            w.flag(out->BytePtr != nullptr);
        }
        break;
    case READ_VBATT:
    case READ_PROG_VOLTAGE:
        if (pOutput) w.num(*static_cast<unsigned long *>(pOutput));
        break;
    default:
        break;
    }
    Answer a;
    if (!call(w, a)) return a.status;
    switch (IoctlID) {
    case GET_CONFIG: {
        SCONFIG_LIST *list = static_cast<SCONFIG_LIST *>(pInput);
        const bool items = list && list->ConfigPtr;
        const uint32_t n = a.r.count(items ? static_cast<uint32_t>(list->NumOfParams) : 0);
        for (uint32_t i = 0; i < n; ++i) {
            const unsigned long parameter = a.r.num(), value = a.r.num();
            if (a.r.ok()) list->ConfigPtr[i] = {parameter, value};
        }
        break;
    }
    case READ_VBATT:
    case READ_PROG_VOLTAGE: {
        const unsigned long value = a.r.num();
        if (pOutput && a.r.ok()) *static_cast<unsigned long *>(pOutput) = value;
        break;
    }
    case FAST_INIT: {
        PASSTHRU_MSG m;
        a.r.msg(&m);
        if (pOutput && a.r.ok()) memcpy(pOutput, &m, sizeof m);
        break;
    }
    case FIVE_BAUD_INIT: {
        const uint32_t n = a.r.count(wire::MAX_BYTES);
        std::vector<uint8_t> bytes(n);
        a.r.bytes(bytes.data(), n);
        SBYTE_ARRAY *out = static_cast<SBYTE_ARRAY *>(pOutput);
        if (out && a.r.ok()) {
            if (out->BytePtr && n > 0) memcpy(out->BytePtr, bytes.data(), std::min<unsigned long>(n, out->NumOfBytes));
            out->NumOfBytes = n;
        }
        break;
    }
    default:
        break;
    }
    return finish(a);
}

}  // extern "C"
