// j2534d's decoder: a request body as a client sends it, first byte choosing
// an owner's or a listener's connection, answered over a library whose
// functions fill every output the call hands them, to their full size.
#include <cstring>
#include <vector>

#include "server.h"

namespace {

long Open(void *, unsigned long *id) {
    if (id) *id = 1;
    return STATUS_NOERROR;
}
long Close(unsigned long) { return STATUS_NOERROR; }
// The protocol number doubles as the channel ID, so the answer carries back a value the request
// itself chose.
long Connect(unsigned long, unsigned long protocol, unsigned long, unsigned long, unsigned long *channel) {
    if (channel) *channel = protocol;
    return STATUS_NOERROR;
}
long Disconnect(unsigned long) { return STATUS_NOERROR; }
// Stands in for both ReadMsgs and WriteMsgs, which share this signature. It writes every byte of
// *count records, so an array shorter than the count passed with it is overrun here, under the
// sanitizers' eyes.
long Messages(unsigned long, PASSTHRU_MSG *msgs, unsigned long *count, unsigned long) {
    if (!msgs || !count) return ERR_NULL_PARAMETER;
    for (unsigned long i = 0; i < *count; ++i) {
        memset(&msgs[i], 0x5A, sizeof msgs[i]);
        // Set after the memset, which would otherwise leave 0x5A in every byte of the size. Sizes
        // alternate between a short record and a full one: a count of 3 gives 8,
        // PASSTHRU_MSG_DATA_SIZE, 8.
        msgs[i].DataSize = i % 2 ? PASSTHRU_MSG_DATA_SIZE : 8;
        msgs[i].ProtocolID = 5;
    }
    return STATUS_NOERROR;
}
long StartPeriodic(unsigned long, PASSTHRU_MSG *m, unsigned long *id, unsigned long) {
    if (m) memset(m->Data, 1, sizeof m->Data);
    if (id) *id = 1;
    return STATUS_NOERROR;
}
long Stop(unsigned long, unsigned long) { return STATUS_NOERROR; }
long StartFilter(unsigned long, unsigned long, PASSTHRU_MSG *a, PASSTHRU_MSG *b, PASSTHRU_MSG *c, unsigned long *id) {
    for (PASSTHRU_MSG *m : {a, b, c})
        if (m) memset(m->Data, 2, sizeof m->Data);
    if (id) *id = 2;
    return STATUS_NOERROR;
}
long Voltage(unsigned long, unsigned long, unsigned long) { return STATUS_NOERROR; }
// Each text takes 80 bytes, 79 letters and the terminator, so a smaller buffer behind any of the
// three pointers is overrun.
long Version(unsigned long, char *a, char *b, char *c) {
    for (char *t : {a, b, c})
        if (t) memset(t, 'v', 79), t[79] = 0;
    return STATUS_NOERROR;
}
long LastError(char *text) {
    if (!text) return ERR_NULL_PARAMETER;
    memset(text, 'e', 79);
    text[79] = 0;
    return STATUS_NOERROR;
}
long Ioctl(unsigned long, unsigned long id, void *in, void *out) {
    switch (id) {
    case GET_CONFIG:
    case SET_CONFIG:
        if (SCONFIG_LIST *list = static_cast<SCONFIG_LIST *>(in))
            for (unsigned long i = 0; list->ConfigPtr && i < list->NumOfParams; ++i) list->ConfigPtr[i].Value = i;
        break;
    case READ_VBATT:
    case READ_PROG_VOLTAGE:
        if (out) *static_cast<unsigned long *>(out) = 12000;
        break;
    case FAST_INIT:
        if (out) memset(out, 3, sizeof(PASSTHRU_MSG));
        break;
    case ADD_TO_FUNCT_MSG_LOOKUP_TABLE:
    case DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE:
    case FIVE_BAUD_INIT:
        if (SBYTE_ARRAY *a = static_cast<SBYTE_ARRAY *>(out))
            if (a->BytePtr) memset(a->BytePtr, 4, a->NumOfBytes);
        // Reading the last byte shows whether the input array is really as long as it says. The
        // volatile access keeps the compiler from dropping a read whose result is unused, and a
        // length of 0 is skipped because NumOfBytes - 1 would wrap around.
        if (const SBYTE_ARRAY *a = static_cast<const SBYTE_ARRAY *>(in))
            if (a->BytePtr && a->NumOfBytes) (void)*(volatile unsigned char *)&a->BytePtr[a->NumOfBytes - 1];
        break;
    default:  // the daemon stands 8 KB behind a pointer it cannot describe
        if (out) memset(out, 6, 8192);
        if (in) memset(in, 6, 8192);
        break;
    }
    return STATUS_NOERROR;
}

// Both statics are built on the first call and kept for the life of the process, so whatever state
// the server holds carries over from one input to the next.
j2534d::Server &server() {
    static j2534d::Api api = [] {
        j2534d::Api a;
        a.Open = Open;
        a.Close = Close;
        a.Connect = Connect;
        a.Disconnect = Disconnect;
        a.ReadMsgs = Messages;
        a.WriteMsgs = Messages;
        a.StartPeriodicMsg = StartPeriodic;
        a.StopPeriodicMsg = Stop;
        a.StartMsgFilter = StartFilter;
        a.StopMsgFilter = Stop;
        a.SetProgrammingVoltage = Voltage;
        a.ReadVersion = Version;
        a.GetLastError = LastError;
        a.Ioctl = Ioctl;
        return a;
    }();
    static j2534d::Server s(api, j2534d::Config{});
    // The comma expression swaps the log function for an empty one and yields true. As the
    // initializer of a static it runs only once, before the first request is answered.
    static bool quiet = (s.log = [](const std::string &) {}, true);
    (void)quiet;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // One byte picks the kind of connection and at least one more is needed for a body, so
    // answer_request is not given an empty one.
    if (size < 2) return 0;
    const std::vector<uint8_t> body(data + 1, data + size);
    server().answer_request(body, data[0] & 1);
    return 0;
}
