// The client library's decoder: every one of the fourteen functions called
// with the application's buffers at their real sizes, each answered with a
// body from the input. The input is a sequence of (u8 call, u16 length,
// bytes); the bytes follow the answer kind and are status, flags and fields.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fake_net.h"
#include "j2534.h"

namespace {

void make_call(uint8_t which) {
    unsigned long id = 0, n = 4, value = 0;
    PASSTHRU_MSG msgs[4] = {};
    char texts[3][80];
    SCONFIG items[3] = {{1, 0}, {3, 0}, {4, 0}};
    SCONFIG_LIST list = {3, items};
    unsigned char bytes[8] = {};
    SBYTE_ARRAY in = {2, bytes}, out = {sizeof bytes, bytes};
    switch (which % 18) {
    case 0: PassThruOpen(nullptr, &id); break;
    case 1: PassThruClose(1); break;
    case 2: PassThruConnect(1, CAN, 0, 500000, &id); break;
    case 3: PassThruDisconnect(5); break;
    case 4: PassThruReadMsgs(5, msgs, &n, 0); break;
    case 5: PassThruWriteMsgs(5, msgs, &n, 0); break;
    case 6: PassThruStartPeriodicMsg(5, msgs, &id, 100); break;
    case 7: PassThruStopPeriodicMsg(5, 1); break;
    case 8: PassThruStartMsgFilter(5, PASS_FILTER, &msgs[0], &msgs[1], nullptr, &id); break;
    case 9: PassThruStopMsgFilter(5, 1); break;
    case 10: PassThruSetProgrammingVoltage(1, 12, 5000); break;
    case 11: PassThruReadVersion(1, texts[0], texts[1], texts[2]); break;
    case 12: PassThruGetLastError(texts[0]); break;
    case 13: PassThruIoctl(5, GET_CONFIG, &list, nullptr); break;
    case 14: PassThruIoctl(1, READ_VBATT, nullptr, &value); break;
    case 15: PassThruIoctl(5, FAST_INIT, &msgs[0], &msgs[1]); break;
    case 16: PassThruIoctl(5, FIVE_BAUD_INIT, &in, &out); break;
    case 17: PassThruIoctl(5, CLEAR_RX_BUFFER, nullptr, nullptr); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("J2534_REMOTE", "unix:/fuzz", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> calls;
    fake_net::answers.clear();
    fake_net::next = 0;
    for (size_t at = 0; at + 3 <= size;) {
        const size_t n = data[at + 1] | data[at + 2] << 8;
        calls.push_back(data[at]);
        at += 3;
        const size_t take = n < size - at ? n : size - at;
        fake_net::answers.emplace_back(data + at, data + at + take);
        at += take;
    }
    // An open first, so that a link an earlier input broke is made again.
    fake_net::answers.insert(fake_net::answers.begin(), std::vector<uint8_t>{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0});
    make_call(0);
    for (uint8_t which : calls) make_call(which);
    return 0;
}
