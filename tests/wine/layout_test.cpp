// The bridge's translation of every record, field by field, in both
// directions: each case calls j2534-wine.dll as a Windows program does, over
// a fake Linux library that records what reached it and answers as the case
// says (fake_library.cpp, reached through fake_control.dll).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "e2e/library.h"

namespace {

using FakeSetFn = BOOL(WINAPI *)(const char *);
using FakeRecordFn = BOOL(WINAPI *)(char *, int);
using FakeUlongBitsFn = int(WINAPI *)();

// The largest value of a 32-bit unsigned long, as Windows has it. With all bits set it also shows
// a wrong widening: carried as a signed number into 64 bits it would be recorded as
// 18446744073709551615 instead of 4294967295.
constexpr unsigned long kMax = 0xFFFFFFFFul;
// Fills records before a call, so that a field nobody wrote can be told from one set to 0: an
// untouched unsigned long reads 0xA5A5A5A5.
constexpr unsigned char kStale = 0xA5;

// The test's way to the fake library, through the functions fake_control.dll exports. The DLL is
// not freed, so the pointers stay good after the object is gone.
struct Fake {
    Fake() {
        HMODULE control = LoadLibraryA("fake_control.dll");
        set = reinterpret_cast<FakeSetFn>(reinterpret_cast<void *>(GetProcAddress(control, "FakeSet")));
        record = reinterpret_cast<FakeRecordFn>(reinterpret_cast<void *>(GetProcAddress(control, "FakeRecord")));
        bits = reinterpret_cast<FakeUlongBitsFn>(reinterpret_cast<void *>(GetProcAddress(control, "FakeUlongBits")));
    }
    // The buffer starts as zeros, so the result is an empty string if nothing is written to it.
    // Text beyond 65535 characters would be cut, which matters to a case that records very many
    // messages.
    std::string recorded() const {
        std::vector<char> text(1 << 16);
        record(text.data(), static_cast<int>(text.size()));
        return text.data();
    }
    FakeSetFn set = nullptr;
    FakeRecordFn record = nullptr;
    FakeUlongBitsFn bits = nullptr;
};

// Set byte by byte, padding included, so that two such records compare equal with memcmp.
PASSTHRU_MSG stale_msg() {
    PASSTHRU_MSG m;
    memset(&m, kStale, sizeof m);
    return m;
}

// A message with every header field at its largest, and Data numbered.
PASSTHRU_MSG boundary_msg(unsigned long data_size) {
    PASSTHRU_MSG m{};
    m.ProtocolID = m.RxStatus = m.TxFlags = m.Timestamp = m.ExtraDataIndex = kMax;
    m.DataSize = data_size;
    // Wraps at 256: Data[0] is 16 and Data[4127] is 0x10 + 4127 = 4143, less 16 * 256, so 47. The
    // write case looks for these two numbers in the record.
    for (size_t i = 0; i < sizeof m.Data; ++i) m.Data[i] = static_cast<unsigned char>(0x10 + i);
    return m;
}

// Follows the order in which the fake library records a message, and must change with it. It stops
// before DataSize, which differs from case to case. The first field has no {0} because
// boundary_fields puts the key in front.
const char kBoundaryFields[] = ".ProtocolID=4294967295 {0}.RxStatus=4294967295 {0}.TxFlags=4294967295 "
                               "{0}.Timestamp=4294967295";

// Gives the text for one message of the record: "m0" makes "m0.ProtocolID=4294967295
// m0.RxStatus=4294967295" and so on. The loop ends when no {0} is left, so the key must not
// contain one.
std::string boundary_fields(const std::string &key) {
    std::string text = key + kBoundaryFields;
    for (size_t at; (at = text.find("{0}")) != std::string::npos;) text.replace(at, 3, key);
    return text;
}

// One call, or a few that belong together, with what must hold on both sides of the bridge: call
// checks what the Windows caller gets back, recorded and last_error what the library saw and what
// is said afterwards.
struct Case {
    // Also becomes the test's name through case_name, so two names must not differ in punctuation
    // alone: GoogleTest wants unique names.
    const char *name;
    // In the form fake_set reads, "key=value" items with spaces between them.
    const char *answers;
    std::function<long(Library &)> call;  // makes the call and checks what came back to it
    // Compared with what call returns; a case that makes several calls checks the earlier ones
    // itself.
    long status;
    std::vector<std::string> recorded;  // each found in the fake's record, in this order
    // Only the beginning of the text has to match, so a case may leave out the end.
    const char *last_error;              // nullptr: not looked at
    bool needs_wide = false;             // a Linux unsigned long of 64 bits
};

// Built at the first call and kept, so the instantiation, the name function and the test body see
// the same list, whichever asks first.
const std::vector<Case> &cases() {
    static const std::vector<Case> all = {
        {"open passes the name, gives back the largest ID", "id=4294967295",
         [](Library &lib) {
             unsigned long id = 0;
             char name[] = "J2534-2:";
             const long status = lib.Open(name, &id);
             EXPECT_EQ(id, kMax);
             return status;
         },
         STATUS_NOERROR, {"Open name=set device=set"}, nullptr},
        {"open with null pointers passes nulls", "",
         [](Library &lib) { return lib.Open(nullptr, nullptr); }, STATUS_NOERROR, {"Open name=null device=null"},
         nullptr},
        {"a device ID beyond 32 bits is closed again and refused", "id=4294967296",
         [](Library &lib) {
             // A mark that must survive. The library's ID is 2 to the power of 32, whose low 32
             // bits are 0, so an ID that was merely cut would come back as 0, not 7. The Close in
             // the record must carry the full ID, or the device would stay open.
             unsigned long id = 7;
             const long status = lib.Open(nullptr, &id);
             EXPECT_EQ(id, 7ul);
             return status;
         },
         ERR_FAILED, {"Open", "; Close device=4294967296"},
         "PassThruOpen: DeviceID 4294967296 does not fit in 32 bits", true},
        {"a status beyond 32 bits is refused", "status=4294967296",
         [](Library &lib) { return lib.Close(1); }, ERR_FAILED, {"Close device=1"},
         "PassThruClose: status 4294967296 does not fit in 32 bits", true},
        {"connect passes the largest values unsigned", "id=4294967295",
         [](Library &lib) {
             unsigned long channel = 0;
             const long status = lib.Connect(kMax, kMax, kMax, kMax, &channel);
             EXPECT_EQ(channel, kMax);
             return status;
         },
         STATUS_NOERROR,
         {"Connect device=4294967295 protocol=4294967295 flags=4294967295 baud=4294967295 channel=set"}, nullptr},
        {"a channel ID beyond 32 bits is disconnected and refused", "id=8589934597",
         [](Library &lib) {
             // 8589934597 is 2 * 4294967296 + 5: a cut ID would come back as 5, which differs from
             // the 3 set here, and would be recorded as "Disconnect channel=5".
             unsigned long channel = 3;
             const long status = lib.Connect(1, CAN, 0, 500000, &channel);
             EXPECT_EQ(channel, 3ul);
             return status;
         },
         ERR_FAILED, {"Connect", "; Disconnect channel=8589934597"}, "PassThruConnect: ChannelID 8589934597", true},
        {"a failed connect's own status and text stand", "status=8 id=4294967296",
         [](Library &lib) {
             // The fake library writes its oversized ID although it fails with status 8. The
             // failure has to win: the caller gets that status and the library's own text, not a
             // complaint about the ID, and channel stays 3.
             unsigned long channel = 3;
             const long status = lib.Connect(1, CAN, 0, 500000, &channel);
             EXPECT_EQ(channel, 3ul);
             return status;
         },
         ERR_DEVICE_NOT_CONNECTED, {"Connect"}, "the fake library's text", true},
        {"the scalar calls pass the largest values", "",
         [](Library &lib) {
             // Each call leaves its own entry, and the expected parts are searched in this order,
             // so the calls must not be rearranged without the list.
             EXPECT_EQ(lib.Disconnect(kMax), STATUS_NOERROR);
             EXPECT_EQ(lib.StopPeriodicMsg(kMax, kMax), STATUS_NOERROR);
             EXPECT_EQ(lib.StopMsgFilter(kMax, kMax), STATUS_NOERROR);
             return lib.SetProgrammingVoltage(kMax, kMax, kMax);
         },
         STATUS_NOERROR,
         {"Disconnect channel=4294967295", "StopPeriodicMsg channel=4294967295 id=4294967295",
          "StopMsgFilter channel=4294967295 id=4294967295",
          "SetProgrammingVoltage device=4294967295 pin=4294967295 voltage=4294967295"},
         nullptr},
        {"a read delivers every field, all of Data, zeros beyond", "count=2 msg.ProtocolID=4294967295 "
                                                                "msg.RxStatus=4294967295 msg.TxFlags=4294967295 "
                                                                "msg.Timestamp=4294967295 msg.DataSize=4128 "
                                                                "msg.ExtraDataIndex=4294967295 last.DataSize=2",
         [](Library &lib) {
             // One record more than the two the library returns, to see that the third is left
             // alone. The first takes the "msg." answers; the second is the "last." one, with
             // DataSize 2 and the rest from "msg.".
             PASSTHRU_MSG out[3] = {stale_msg(), stale_msg(), stale_msg()};
             unsigned long n = 3;
             const long status = lib.ReadMsgs(kMax, out, &n, kMax);
             EXPECT_EQ(n, 2ul);
             EXPECT_EQ(out[0].ProtocolID, kMax);
             EXPECT_EQ(out[0].RxStatus, kMax);
             EXPECT_EQ(out[0].TxFlags, kMax);
             EXPECT_EQ(out[0].Timestamp, kMax);
             EXPECT_EQ(out[0].DataSize, 4128ul);
             EXPECT_EQ(out[0].ExtraDataIndex, kMax);
             EXPECT_EQ(out[0].Data[0], 1);
             // The fake library numbers the bytes from 1, so the last is 4128 cut to a byte, 32.
             EXPECT_EQ(out[0].Data[4127], static_cast<unsigned char>(4128));
             EXPECT_EQ(out[1].DataSize, 2ul);
             // The last byte inside DataSize 2 is the library's. The fake library filled the rest
             // as well, with 3 at Data[2], so the zeros expected next show that nothing beyond
             // DataSize is handed on.
             EXPECT_EQ(out[1].Data[1], 2);
             EXPECT_EQ(out[1].Data[2], 0);
             EXPECT_EQ(out[1].Data[4127], 0);
             const PASSTHRU_MSG untouched = stale_msg();
             // Compares the whole record, so a write to any part of it is noticed, not just to the
             // named fields.
             EXPECT_EQ(memcmp(&out[2], &untouched, sizeof untouched), 0);
             return status;
         },
         STATUS_NOERROR, {"ReadMsgs channel=4294967295 msgs=set num=set timeout=4294967295 num=3"}, nullptr},
        {"a read of 0 messages passes the array", "count=0",
         [](Library &lib) {
             PASSTHRU_MSG out = stale_msg();
             // The pointer is good though there is nothing to read, and has to arrive as "set": a
             // count of 0 must not turn it into null.
             unsigned long n = 0;
             const long status = lib.ReadMsgs(1, &out, &n, 0);
             EXPECT_EQ(n, 0ul);
             return status;
         },
         STATUS_NOERROR, {"ReadMsgs channel=1 msgs=set num=set timeout=0 num=0"}, nullptr},
        {"a read with null pointers passes nulls", "status=4",
         [](Library &lib) {
             unsigned long n = 2;
             // The null array reaches the library, whose status 4 is the one returned; the count
             // keeps its 2 because there are no messages to count.
             EXPECT_EQ(lib.ReadMsgs(1, nullptr, &n, 0), ERR_NULL_PARAMETER);
             EXPECT_EQ(n, 2ul);
             PASSTHRU_MSG out = stale_msg();
             return lib.ReadMsgs(1, &out, nullptr, 0);
         },
         ERR_NULL_PARAMETER, {"ReadMsgs channel=1 msgs=null num=set", "ReadMsgs channel=1 msgs=set num=null"},
         nullptr},
        {"a refused read leaves the caller's records alone", "status=2",
         [](Library &lib) {
             PASSTHRU_MSG out = stale_msg();
             unsigned long n = 5;  // more than the array holds: the library refuses before reading
             const long status = lib.ReadMsgs(9, &out, &n, 0);
             EXPECT_EQ(n, 5ul);
             const PASSTHRU_MSG untouched = stale_msg();
             // The library gave no count here, so neither the 5 nor the stale records may be taken
             // for messages that were read.
             EXPECT_EQ(memcmp(&out, &untouched, sizeof out), 0);
             return status;
         },
         ERR_INVALID_CHANNEL_ID, {"ReadMsgs channel=9"}, nullptr},
        {"a DataSize beyond Data is refused, with the messages before it", "count=2 last.DataSize=4129",
         [](Library &lib) {
             PASSTHRU_MSG out[2] = {stale_msg(), stale_msg()};
             unsigned long n = 2;
             const long status = lib.ReadMsgs(1, out, &n, 0);
             // The first message has the fake library's default DataSize of 4 and is delivered;
             // the second claims 4129, one byte more than Data holds. The call fails as a whole,
             // but n still tells the caller that one message is good.
             EXPECT_EQ(n, 1ul);
             EXPECT_EQ(out[0].DataSize, 4ul);
             return status;
         },
         ERR_FAILED, {"ReadMsgs"}, "PassThruReadMsgs: DataSize 4129 is beyond the 4128 bytes of Data"},
        {"a time-stamp beyond 32 bits is refused", "count=1 msg.Timestamp=4294967296",
         [](Library &lib) {
             PASSTHRU_MSG out = stale_msg();
             unsigned long n = 1;
             const long status = lib.ReadMsgs(1, &out, &n, 0);
             // The only message is the one refused, so none is left to count. Cut to 32 bits its
             // time-stamp would have been 0, which looks like a real one.
             EXPECT_EQ(n, 0ul);
             EXPECT_EQ(out.ProtocolID, 0xA5A5A5A5ul);  // nothing of it written
             return status;
         },
         ERR_FAILED, {"ReadMsgs"}, "PassThruReadMsgs: Timestamp 4294967296 does not fit in 32 bits", true},
        {"more messages than asked for are refused", "count=2",
         [](Library &lib) {
             PASSTHRU_MSG out = stale_msg();
             unsigned long n = 1;
             const long status = lib.ReadMsgs(1, &out, &n, 0);
             // The fake library fills one record and claims 2. The claim cannot be true for an
             // array of 1, so not even the first message is counted.
             EXPECT_EQ(n, 0ul);
             return status;
         },
         ERR_FAILED, {"ReadMsgs"}, "PassThruReadMsgs: the library returned 2 messages for 1"},
        {"a write passes every field and all of Data", "count=1",
         [](Library &lib) {
             // The second DataSize is one too large on purpose: on the way to the library it is
             // passed on as it is, unlike in a read, and the library is left to judge it. Both
             // messages are recorded, though the answer says that only one was sent.
             PASSTHRU_MSG in[2] = {boundary_msg(4128), boundary_msg(4129)};
             unsigned long n = 2;
             const long status = lib.WriteMsgs(kMax, in, &n, kMax);
             EXPECT_EQ(n, 1ul);
             return status;
         },
         STATUS_NOERROR,
         {"WriteMsgs channel=4294967295 msgs=set num=set timeout=4294967295 num=2", boundary_fields("m0"),
          "m0.DataSize=4128 m0.ExtraDataIndex=4294967295 m0.Data[0]=16 m0.Data[4127]=47",
          "m1.DataSize=4129 m1.ExtraDataIndex=4294967295 m1.Data[0]=16 m1.Data[4127]=47"},
         nullptr},
        {"a write of 0 messages and with null pointers", "",
         [](Library &lib) {
             PASSTHRU_MSG in = boundary_msg(1);
             unsigned long n = 0;
             // Three calls: no messages but a good array, a null array with a count of 1, and a
             // null count. The missing pointers must arrive as null, and no message may be read
             // through them.
             EXPECT_EQ(lib.WriteMsgs(1, &in, &n, 0), STATUS_NOERROR);
             EXPECT_EQ(n, 0ul);
             n = 1;
             EXPECT_EQ(lib.WriteMsgs(1, nullptr, &n, 0), STATUS_NOERROR);
             return lib.WriteMsgs(1, &in, nullptr, 0);
         },
         STATUS_NOERROR,
         {"WriteMsgs channel=1 msgs=set num=set timeout=0 num=0", "WriteMsgs channel=1 msgs=null num=set",
          "WriteMsgs channel=1 msgs=set num=null"},
         nullptr},
        {"a periodic message passes every field and gives back its ID", "id=4294967295",
         [](Library &lib) {
             PASSTHRU_MSG in = boundary_msg(4128);
             unsigned long id = 0;
             // The interval goes in at its largest too, and the ID comes back at its largest:
             // 4294967295 still fits and must not be refused, while one more is, in the next case.
             const long status = lib.StartPeriodicMsg(2, &in, &id, kMax);
             EXPECT_EQ(id, kMax);
             return status;
         },
         STATUS_NOERROR, {"StartPeriodicMsg channel=2 msg=set", boundary_fields("msg"), "id=set interval=4294967295"},
         nullptr},
        {"a periodic message's ID beyond 32 bits is stopped and refused", "id=4294967296",
         [](Library &lib) {
             PASSTHRU_MSG in = boundary_msg(1);
             unsigned long id = 0;
             // The caller cannot be given this ID and so could never stop the message itself; the
             // record must therefore show it stopped on channel 2 with the full number.
             return lib.StartPeriodicMsg(2, &in, &id, 100);
         },
         ERR_FAILED, {"StartPeriodicMsg", "; StopPeriodicMsg channel=2 id=4294967296"},
         "PassThruStartPeriodicMsg: MsgID 4294967296 does not fit in 32 bits", true},
        {"a filter passes its three messages, null ones as null", "id=4294967295",
         [](Library &lib) {
             // Different sizes, 4 and 4128, tell the two messages apart in the record, so a mask
             // and pattern that changed places would be noticed. The flow control message is null
             // and must not arrive as an empty record.
             PASSTHRU_MSG mask = boundary_msg(4), pattern = boundary_msg(4128);
             unsigned long id = 0;
             const long status = lib.StartMsgFilter(3, kMax, &mask, &pattern, nullptr, &id);
             EXPECT_EQ(id, kMax);
             return status;
         },
         STATUS_NOERROR,
         {"StartMsgFilter channel=3 type=4294967295 mask=set", boundary_fields("mask"), "mask.DataSize=4",
          "pattern=set", boundary_fields("pattern"), "pattern.DataSize=4128", "flow=null id=set"},
         nullptr},
        {"a filter's ID beyond 32 bits is stopped and refused", "id=4294967296",
         [](Library &lib) {
             PASSTHRU_MSG mask = boundary_msg(4), pattern = boundary_msg(4), flow = boundary_msg(4);
             unsigned long id = 0;
             // All three messages are given this time, so the flow control one has to be recorded
             // as set. The stop must name the filter's own channel, 3, and the full ID.
             return lib.StartMsgFilter(3, FLOW_CONTROL_FILTER, &mask, &pattern, &flow, &id);
         },
         ERR_FAILED, {"StartMsgFilter", "flow=set", "; StopMsgFilter channel=3 id=4294967296"},
         "PassThruStartMsgFilter: FilterID 4294967296", true},
        {"GET_CONFIG passes each item and writes back each value", "value=4294967295",
         [](Library &lib) {
             // The values 1 and 2 are what the record must show as v0 and v1, before the library
             // overwrites them; afterwards both items hold the one "value" answer. The parameter
             // numbers must come back as they went in.
             SCONFIG items[2] = {{kMax, 1}, {DATA_RATE, 2}};
             SCONFIG_LIST list = {2, items};
             const long status = lib.Ioctl(kMax, GET_CONFIG, &list, nullptr);
             EXPECT_EQ(items[0].Parameter, kMax);
             EXPECT_EQ(items[0].Value, kMax);
             EXPECT_EQ(items[1].Value, kMax);
             return status;
         },
         STATUS_NOERROR,
         {"Ioctl channel=4294967295 ioctl=1 in=set out=null NumOfParams=2 ConfigPtr=set p0=4294967295 v0=1 p1=1 v1=2"},
         nullptr},
        {"a GET_CONFIG value beyond 32 bits is refused", "value=4294967296",
         [](Library &lib) {
             SCONFIG items[1] = {{DATA_RATE, 1}};
             SCONFIG_LIST list = {1, items};
             const long status = lib.Ioctl(1, GET_CONFIG, &list, nullptr);
             // The old value stays: the low 32 bits of 4294967296 are 0, which would pass for a
             // real setting.
             EXPECT_EQ(items[0].Value, 1ul);
             return status;
         },
         ERR_FAILED, {"Ioctl"}, "PassThruIoctl: SCONFIG Value 4294967296 does not fit in 32 bits", true},
        {"SET_CONFIG lists: empty, without items, none", "",
         [](Library &lib) {
             SCONFIG items[1] = {{LOOPBACK, kMax}};
             // The second list claims 4294967295 items but has none. The count must reach the
             // library as it is, while nothing may step through the items or reserve room for that
             // many.
             SCONFIG_LIST empty = {0, items}, no_items = {kMax, nullptr};
             // The first two expected parts end in ';', the separator before the next entry, which
             // proves that no item follows ConfigPtr. The third entry is the last and has no
             // separator behind it.
             EXPECT_EQ(lib.Ioctl(1, SET_CONFIG, &empty, nullptr), STATUS_NOERROR);
             EXPECT_EQ(lib.Ioctl(1, SET_CONFIG, &no_items, nullptr), STATUS_NOERROR);
             return lib.Ioctl(1, SET_CONFIG, nullptr, nullptr);
         },
         STATUS_NOERROR,
         {"ioctl=2 in=set out=null NumOfParams=0 ConfigPtr=set;",
          "ioctl=2 in=set out=null NumOfParams=4294967295 ConfigPtr=null;", "ioctl=2 in=null out=null"},
         nullptr},
        {"READ_VBATT gives back the largest voltage", "value=4294967295",
         [](Library &lib) {
             unsigned long mv = 0;
             const long status = lib.Ioctl(1, READ_VBATT, nullptr, &mv);
             // Read as a signed number this voltage would be -1, so the comparison also covers the
             // sign.
             EXPECT_EQ(mv, kMax);
             return status;
         },
         STATUS_NOERROR, {"Ioctl channel=1 ioctl=3 in=null out=set"}, nullptr},
        {"a voltage beyond 32 bits is refused", "value=4294967296",
         [](Library &lib) {
             unsigned long mv = 5;
             const long status = lib.Ioctl(1, READ_PROG_VOLTAGE, nullptr, &mv);
             // Left at 5, not set to the 0 that the low 32 bits would give.
             EXPECT_EQ(mv, 5ul);
             return status;
         },
         ERR_FAILED, {"ioctl=14"}, "PassThruIoctl: voltage 4294967296 does not fit in 32 bits", true},
        {"FAST_INIT passes its request and gives back the response", "msg.DataSize=4128 msg.Timestamp=4294967295",
         [](Library &lib) {
             // Both messages cross in one call: the request must arrive with its fields, and the
             // stale response must be replaced by what the library filled in.
             PASSTHRU_MSG request = boundary_msg(4128), response = stale_msg();
             const long status = lib.Ioctl(4, FAST_INIT, &request, &response);
             EXPECT_EQ(response.DataSize, 4128ul);
             EXPECT_EQ(response.Timestamp, kMax);
             EXPECT_EQ(response.Data[4127], static_cast<unsigned char>(4128));
             return status;
         },
         STATUS_NOERROR, {"Ioctl channel=4 ioctl=5 in=set out=set request=set", boundary_fields("request")},
         nullptr},
        {"FIVE_BAUD_INIT passes both byte arrays and gives back the count", "bytes=2",
         [](Library &lib) {
             // The output array claims 4294967295 bytes but has 2. The fake library touches none
             // of them, so this checks only that the count arrives unchanged and that the
             // library's 2 comes back.
             unsigned char address = 0x33, key[2] = {};
             SBYTE_ARRAY in = {1, &address}, out = {kMax, key};
             const long status = lib.Ioctl(3, FIVE_BAUD_INIT, &in, &out);
             EXPECT_EQ(out.NumOfBytes, 2ul);
             // The caller's own pointer must still be in the record afterwards, whatever pointer
             // the library was given.
             EXPECT_EQ(out.BytePtr, key);
             return status;
         },
         STATUS_NOERROR, {"ioctl=4 in=set out=set NumOfBytes=1 BytePtr=set NumOfBytes=4294967295 BytePtr=set"},
         nullptr},
        {"the clears and an unknown IOCTL reach the library without records", "status=15",
         [](Library &lib) {
             // Its address is passed as both arguments, yet the record must show null for them:
             // neither IOCTL has an argument the bridge could translate. The unknown number
             // 0x12345 is recorded in decimal, 74565, and the library's own status 15 comes back.
             int stale = 0;
             EXPECT_EQ(lib.Ioctl(1, CLEAR_RX_BUFFER, &stale, &stale), ERR_INVALID_IOCTL_ID);
             return lib.Ioctl(1, 0x12345, &stale, &stale);
         },
         ERR_INVALID_IOCTL_ID, {"ioctl=8 in=null out=null", "ioctl=74565 in=null out=null"}, nullptr},
        {"versions and the last error are the library's", "",
         [](Library &lib) {
             // The call succeeds, yet the last error is still looked at: the fake library gives
             // the same text whether or not a call failed, so this shows the question is passed on
             // to it.
             char fw[80] = {}, dll[80] = {}, api[80] = {};
             const long status = lib.ReadVersion(kMax, fw, dll, api);
             EXPECT_STREQ(fw, "fake firmware");
             EXPECT_STREQ(dll, "fake library");
             return status;
         },
         STATUS_NOERROR, {"ReadVersion device=4294967295"}, "the fake library's text"},
    };
    return all;
}

// The parameter is an index into cases().
class Layout : public ::testing::TestWithParam<size_t> {};

// Runs one case: load the bridge, set the answers, make the call, then compare status, record and
// last error. The bridge has to come first, because FakeSet only finds a Linux library that is
// already loaded.
TEST_P(Layout, Case) {
    const Case &c = cases()[GetParam()];
    SCOPED_TRACE(c.name);
    Library lib("j2534-wine.dll");
    ASSERT_NE(lib.handle, nullptr);
    Fake fake;
    ASSERT_NE(fake.set, nullptr);
    // Has to come before the answers are set: such a case has numbers like 4294967296, for which
    // std::stoul in fake_set throws where unsigned long has 32 bits.
    if (c.needs_wide && fake.bits() < 64) GTEST_SKIP() << "the Linux library's unsigned long has 32 bits";
    // Also empties the record, so what is compared below comes from this case alone. A failure
    // here means the fake library was not found, and the call would then prove nothing.
    ASSERT_TRUE(fake.set(c.answers));
    EXPECT_EQ(c.call(lib), c.status);
    const std::string recorded = fake.recorded();
    // Each part is searched behind the end of the one before it, which checks the order as well.
    // After "Open" is found at 0, "; Close device=4294967296" is looked for from 4 on. Other text
    // may stand between the parts.
    size_t from = 0;
    for (const std::string &part : c.recorded) {
        const size_t at = recorded.find(part, from);
        EXPECT_NE(at, std::string::npos) << "\"" << part << "\" after " << from << " in: " << recorded;
        // A missing part does not move the start, so the parts after it are still checked and
        // reported.
        if (at != std::string::npos) from = at + part.size();
    }
    if (c.last_error) {
        // rfind with position 0 can match only at the very start, so this asks whether the text
        // begins with the expected one.
        EXPECT_EQ(lib.last_error().rfind(c.last_error, 0), 0u) << lib.last_error();
    }
}

// GoogleTest allows letters, digits and underscores in a test name, so each other character
// becomes '_': "open with null pointers passes nulls" runs as
// "open_with_null_pointers_passes_nulls". The cast is needed because isalnum is undefined for
// negative values.
std::string case_name(const ::testing::TestParamInfo<size_t> &info) {
    std::string name;
    for (const char *p = cases()[info.param].name; *p; ++p) name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

// The range leaves out its end, so the indexes run from 0 to size() - 1 and a new case is picked
// up without a change here.
INSTANTIATE_TEST_SUITE_P(Bridge, Layout, ::testing::Range<size_t>(0, cases().size()), case_name);

// A library the bridge cannot load is said through PassThruGetLastError, and
// PassThruOpen finds no device.
TEST(Loading, AMissingLibraryIsSaidAndNoDeviceIsFound) {
    const char *fake = getenv("J2534_WINE_LIBRARY");
    // A copy, because the pointer from getenv need not stay good once the variable is changed
    // below.
    const std::string kept = fake ? fake : "";
    // Set before the bridge is loaded in the block below, so that it meets the wrong path from the
    // start.
    _putenv_s("J2534_WINE_LIBRARY", "/nonexistent/libj2534.so.3");
    {
        // The block ends the life of lib before the variable is put back, so the tests that follow
        // load the bridge anew with the right path.
        Library lib("j2534-wine.dll");
        ASSERT_NE(lib.handle, nullptr);
        // The pointer is good, so the status can only be about the device and not about a null
        // parameter.
        unsigned long id = 0;
        EXPECT_EQ(lib.Open(nullptr, &id), ERR_DEVICE_NOT_CONNECTED);
        // 79 characters and the closing zero make 80 bytes. The loader's message is cut in the
        // middle, so a longer or shorter path above changes where this text ends.
        EXPECT_EQ(lib.last_error(), "cannot load /nonexistent/libj2534.so.3: cannot open shared object file: No such");  // cut to 79
    }
    // The Layout cases need the fake library again if they run after this test in the same
    // process.
    _putenv_s("J2534_WINE_LIBRARY", kept.c_str());
}

}  // namespace
