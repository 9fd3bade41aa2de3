// A J2534 library for Linux that records, as text, every field the bridge
// hands it and answers with the values a test sets: what the bridge's
// records look like on the Linux side, in both directions.
//   fake_set("key=value ...")  the answers (and forgets what was recorded)
//   fake_record(out, size)     the calls since, "Name field=value ...; ..."
// Fields it answers with: status, id, count (messages read or sent), value
// (GET_CONFIG values, READ_VBATT), bytes (FIVE_BAUD_INIT), and msg.FIELD for
// the messages it writes (ProtocolID, RxStatus, TxFlags, Timestamp,
// DataSize, ExtraDataIndex, and last.FIELD for the last one of a read).
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "j2534.h"

namespace {

// Held by each exported function from its first statement to its return. The helpers in this
// namespace touch answers and recorded without locking, so they must run with it held; std::mutex
// is not recursive, and a lock taken inside one of them would hang.
std::mutex lock;
// A missing key is not the same as a 0: PassThruReadMsgs leaves the caller's count alone without
// "count", and reports 0 messages with "count=0".
std::map<std::string, unsigned long> answers;
// Grows with the calls until fake_set empties it; reading it through fake_record leaves it as it
// is.
std::string recorded;

unsigned long answer(const std::string &key, unsigned long otherwise = 0) {
    const auto it = answers.find(key);
    return it == answers.end() ? otherwise : it->second;
}

// One entry of the record, gathered in text and added to recorded only when the object dies. An
// unnamed Record is done at the semicolon of its statement; a named one collects until its
// function returns. It is declared after the lock guard and so destroyed before it, which keeps
// the append under the lock.
struct Record {
    explicit Record(const char *name) { text << name; }
    ~Record() {
        // The separator stands between entries, never at the ends: a Close of device 5 after an
        // Open gives "Open name=null device=null; Close device=5".
        if (!recorded.empty()) recorded += "; ";
        recorded += text.str();
    }
    Record &operator()(const std::string &key, unsigned long value) {
        text << ' ' << key << '=' << value;
        return *this;
    }
    // Addresses change from run to run, so the text says only whether the pointer was null.
    Record &pointer(const std::string &key, const void *p) {
        text << ' ' << key << '=' << (p ? "set" : "null");
        return *this;
    }
    // The first and last bytes of Data stand for the whole array: a record cut short or shifted on
    // its way here shows a wrong last byte. DataSize is only printed, never used as a bound, so a
    // value beyond the array can be recorded too.
    Record &msg(const std::string &key, const PASSTHRU_MSG *m) {
        pointer(key, m);
        if (!m) return *this;
        (*this)(key + ".ProtocolID", m->ProtocolID)(key + ".RxStatus", m->RxStatus)(key + ".TxFlags", m->TxFlags);
        (*this)(key + ".Timestamp", m->Timestamp)(key + ".DataSize", m->DataSize);
        (*this)(key + ".ExtraDataIndex", m->ExtraDataIndex)(key + ".Data[0]", m->Data[0]);
        return (*this)(key + ".Data[4127]", m->Data[PASSTHRU_MSG_DATA_SIZE - 1]);
    }
    std::ostringstream text;
};

// Looks up each field under the prefix, then under "msg.", then takes the default. With
// "msg.DataSize=4128 last.DataSize=2" a "last." message gets 2, and its other fields still come
// from the "msg." answers.
void fill(PASSTHRU_MSG *m, const std::string &prefix) {
    const auto field = [&](const char *name, unsigned long otherwise) {
        return answer(prefix + name, answer(std::string("msg.") + name, otherwise));
    };
    m->ProtocolID = field("ProtocolID", CAN);
    m->RxStatus = field("RxStatus", 0);
    m->TxFlags = field("TxFlags", 0);
    m->Timestamp = field("Timestamp", 0);
    m->DataSize = field("DataSize", 4);
    m->ExtraDataIndex = field("ExtraDataIndex", 0);
    // All of Data is filled whatever DataSize says, so a reader can tell whether the bytes beyond
    // DataSize were passed on. The values wrap at 256: Data[0] is 1 and Data[4127] is 4128 - 16 *
    // 256 = 32.
    for (size_t i = 0; i < PASSTHRU_MSG_DATA_SIZE; ++i) m->Data[i] = static_cast<unsigned char>(i + 1);
}

long status() { return static_cast<long>(answer("status", STATUS_NOERROR)); }

// The ID is written even when the status is an error, so a test can pair a failing call with any
// ID.
void give_id(unsigned long *id) {
    if (id) *id = answer("id", 1);
}

}  // namespace

extern "C" {

// Starts a case afresh: answers of the previous one would otherwise still apply, and its calls
// would still be in the record.
void fake_set(const char *text) {
    std::lock_guard<std::mutex> hold(lock);
    answers.clear();
    recorded.clear();
    std::istringstream items(text);
    std::string item;
    while (items >> item) {
        const size_t equals = item.find('=');
        // Base 0 takes decimal as well as 0x numbers. The last of two equal keys wins, and an item
        // without '=' is passed over.
        if (equals != std::string::npos) answers[item.substr(0, equals)] = std::stoul(item.substr(equals + 1), nullptr, 0);
    }
}

void fake_record(char *out, size_t size) {
    std::lock_guard<std::mutex> hold(lock);
    // Cuts the text to size - 1 characters and ends it with a zero.
    snprintf(out, size, "%s", recorded.c_str());
}

long PassThruOpen(void *name, unsigned long *device) {
    std::lock_guard<std::mutex> hold(lock);
    Record("Open").pointer("name", name).pointer("device", device);
    give_id(device);
    return status();
}

long PassThruClose(unsigned long device) {
    std::lock_guard<std::mutex> hold(lock);
    Record("Close")("device", device);
    return status();
}

long PassThruConnect(unsigned long device, unsigned long protocol, unsigned long flags, unsigned long baud,
                     unsigned long *channel) {
    std::lock_guard<std::mutex> hold(lock);
    Record("Connect")("device", device)("protocol", protocol)("flags", flags)("baud", baud).pointer("channel", channel);
    give_id(channel);
    return status();
}

long PassThruDisconnect(unsigned long channel) {
    std::lock_guard<std::mutex> hold(lock);
    Record("Disconnect")("channel", channel);
    return status();
}

long PassThruReadMsgs(unsigned long channel, PASSTHRU_MSG *msgs, unsigned long *num, unsigned long timeout) {
    std::lock_guard<std::mutex> hold(lock);
    Record r("ReadMsgs");
    r("channel", channel).pointer("msgs", msgs).pointer("num", num)("timeout", timeout);
    // Recorded before the count is overwritten below, so the entry shows what the caller asked
    // for.
    if (num) r("num", *num);
    if (!num || !msgs) return status();
    if (!answers.count("count")) return status();  // a refusal that leaves the count as given
    // A count beyond the array is said, not written.
    const unsigned long count = answer("count");
    // Stops at the caller's *num. With count=2 for an array of 1, one message is filled as "msg.",
    // the "last." one is never reached, and the caller is told 2.
    for (unsigned long i = 0; i < count && i < *num; ++i) fill(&msgs[i], i + 1 == count ? "last." : "msg.");
    *num = count;
    return status();
}

long PassThruWriteMsgs(unsigned long channel, PASSTHRU_MSG *msgs, unsigned long *num, unsigned long timeout) {
    std::lock_guard<std::mutex> hold(lock);
    Record r("WriteMsgs");
    r("channel", channel).pointer("msgs", msgs).pointer("num", num)("timeout", timeout);
    if (!num) return status();
    r("num", *num);
    if (msgs)
        for (unsigned long i = 0; i < *num; ++i) r.msg("m" + std::to_string(i), &msgs[i]);
    *num = answer("count", *num);
    return status();
}

long PassThruStartPeriodicMsg(unsigned long channel, PASSTHRU_MSG *msg, unsigned long *id, unsigned long interval) {
    std::lock_guard<std::mutex> hold(lock);
    Record("StartPeriodicMsg")("channel", channel).msg("msg", msg).pointer("id", id)("interval", interval);
    give_id(id);
    return status();
}

long PassThruStopPeriodicMsg(unsigned long channel, unsigned long id) {
    std::lock_guard<std::mutex> hold(lock);
    Record("StopPeriodicMsg")("channel", channel)("id", id);
    return status();
}

long PassThruStartMsgFilter(unsigned long channel, unsigned long type, PASSTHRU_MSG *mask, PASSTHRU_MSG *pattern,
                            PASSTHRU_MSG *flow_control, unsigned long *id) {
    std::lock_guard<std::mutex> hold(lock);
    Record("StartMsgFilter")("channel", channel)("type", type)
        .msg("mask", mask)
        .msg("pattern", pattern)
        .msg("flow", flow_control)
        .pointer("id", id);
    give_id(id);
    return status();
}

long PassThruStopMsgFilter(unsigned long channel, unsigned long id) {
    std::lock_guard<std::mutex> hold(lock);
    Record("StopMsgFilter")("channel", channel)("id", id);
    return status();
}

long PassThruSetProgrammingVoltage(unsigned long device, unsigned long pin, unsigned long voltage) {
    std::lock_guard<std::mutex> hold(lock);
    Record("SetProgrammingVoltage")("device", device)("pin", pin)("voltage", voltage);
    return status();
}

long PassThruReadVersion(unsigned long device, char *firmware, char *dll, char *api) {
    std::lock_guard<std::mutex> hold(lock);
    Record("ReadVersion")("device", device);
    if (firmware) strcpy(firmware, "fake firmware");
    if (dll) strcpy(dll, "fake library");
    if (api) strcpy(api, "04.04");
    return status();
}

long PassThruGetLastError(char *text) {
    std::lock_guard<std::mutex> hold(lock);
    // Leaves no entry, so a test can ask for the text without changing the record, and ignores the
    // "status" answer.
    if (text) strcpy(text, "the fake library's text");
    return STATUS_NOERROR;
}

long PassThruIoctl(unsigned long channel, unsigned long id, void *in, void *out) {
    std::lock_guard<std::mutex> hold(lock);
    Record r("Ioctl");
    r("channel", channel)("ioctl", id).pointer("in", in).pointer("out", out);
    // Both lists are recorded item by item, p0 and v0, p1 and v1; a null list or null ConfigPtr
    // ends the entry early, whatever NumOfParams says.
    if (id == GET_CONFIG || id == SET_CONFIG) {
        auto *list = static_cast<SCONFIG_LIST *>(in);
        if (!list) return status();
        r("NumOfParams", list->NumOfParams).pointer("ConfigPtr", list->ConfigPtr);
        if (!list->ConfigPtr) return status();
        for (unsigned long i = 0; i < list->NumOfParams; ++i) {
            r("p" + std::to_string(i), list->ConfigPtr[i].Parameter)("v" + std::to_string(i), list->ConfigPtr[i].Value);
            // Comes after the old value is recorded. Without a "value" answer each item gets its
            // own parameter number back.
            if (id == GET_CONFIG) list->ConfigPtr[i].Value = answer("value", list->ConfigPtr[i].Parameter);
        }
    } else if (id == READ_VBATT || id == READ_PROG_VOLTAGE) {
        if (out) *static_cast<unsigned long *>(out) = answer("value");
    } else if (id == FAST_INIT) {
        r.msg("request", static_cast<PASSTHRU_MSG *>(in));
        if (out) fill(static_cast<PASSTHRU_MSG *>(out), "msg.");
    } else if (id == FIVE_BAUD_INIT || id == ADD_TO_FUNCT_MSG_LOOKUP_TABLE || id == DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE) {
        // Input first, then output, under the same names: an entry with both arrays has NumOfBytes
        // twice. The bytes themselves are neither read nor written.
        for (auto *bytes : {static_cast<SBYTE_ARRAY *>(in), static_cast<SBYTE_ARRAY *>(out)}) {
            if (!bytes) continue;
            r("NumOfBytes", bytes->NumOfBytes).pointer("BytePtr", bytes->BytePtr);
        }
        // Set after the loop, so the entry keeps the count the caller gave.
        if (out) static_cast<SBYTE_ARRAY *>(out)->NumOfBytes = answer("bytes");
    }
    return status();
}

}  // extern "C"
