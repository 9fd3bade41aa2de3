// The adapter is unplugged while a call is under way: the call returns a
// failure within its time-out, later calls fail the same way, PassThruClose
// releases everything, and once the adapter is back PassThruOpen works again.
#include <libusb.h>

#include <thread>

#include "e2e/e2e_fixture.h"
#include "stress/bounded.h"

namespace {

using sim::Answer;

struct UnplugCase {
    const char *name;
    unsigned long protocol;
    void (*prepare)(sim::AdapterModel &);  // makes the adapter slow where the case needs it
    long (*call)(Library &);
    long expected;  // the status the call must return; 0: any failure
    Millis bound;   // the call's own time-out and a generous margin
};

void PrintTo(const UnplugCase &c, std::ostream *os) { *os << c.name; }

const std::string START_COMMUNICATION("\xC1\x33\xF1\x81\x66", 5);

void nothing(sim::AdapterModel &) {}

long read_waiting(Library &lib) {
    PASSTHRU_MSG m;
    unsigned long n = 1;
    return lib.ReadMsgs(CAN, &m, &n, 1500);
}

// Writes until a write fails, for at most five seconds. ISO 15765 keeps no
// loop-back records, so that nothing is left queued behind.
long write_until_failure(Library &lib) {
    PASSTHRU_MSG batch[8];
    for (PASSTHRU_MSG &m : batch) {
        m = PASSTHRU_MSG{};
        m.ProtocolID = ISO15765;
        m.DataSize = 8;
        m.Data[3] = 0x45;
    }
    const auto until = SteadyClock::now() + Millis(5000);
    long status = STATUS_NOERROR;
    while (status == STATUS_NOERROR && SteadyClock::now() < until) {
        unsigned long n = 8;
        status = lib.WriteMsgs(ISO15765, batch, &n, 100);
    }
    return status;
}

// One message into an adapter that has stopped taking OUT data: the unplug
// meets the write inside its OUT transfer.
long write_stalled(Library &lib) {
    PASSTHRU_MSG m{};
    m.ProtocolID = ISO15765;
    m.DataSize = 8;
    unsigned long n = 1;
    return lib.WriteMsgs(ISO15765, &m, &n, 3000);
}

long read_vbatt(Library &lib) {
    unsigned long millivolts = 0;
    return lib.Ioctl(CAN, READ_VBATT, nullptr, &millivolts);
}

long get_config(Library &lib) {
    SCONFIG item{DATA_RATE, 0};
    SCONFIG_LIST list{1, &item};
    return lib.Ioctl(CAN, GET_CONFIG, &list, nullptr);
}

long fast_init(Library &lib) {
    PASSTHRU_MSG input{};
    input.ProtocolID = ISO14230;
    input.DataSize = START_COMMUNICATION.size();
    memcpy(input.Data, START_COMMUNICATION.data(), input.DataSize);
    PASSTHRU_MSG output{};
    return lib.Ioctl(ISO14230, FAST_INIT, &input, &output);
}

const UnplugCase cases[] = {
    {"ReaderWaiting", CAN, nothing, read_waiting, ERR_DEVICE_NOT_CONNECTED, Millis(1500 + 1000)},
    {"Writing", ISO15765, nothing, write_until_failure, ERR_DEVICE_NOT_CONNECTED, Millis(5000 + 1000)},
    {"WritingIntoAStalledAdapter", ISO15765, [](sim::AdapterModel &) { standin::set_out_stall(true); }, write_stalled,
     ERR_DEVICE_NOT_CONNECTED, Millis(3000 + 1000)},
    {"ReadVbattExchange", CAN, [](sim::AdapterModel &m) { m.script_always("atr", Answer::text("arr 16 12600\r\n").after(1500)); },
     read_vbatt, 0, Millis(2000 + 1000)},
    {"GetConfigExchange", CAN, [](sim::AdapterModel &m) { m.script_always("atg", Answer::text("arg 1 500000\r\n").after(1500)); },
     get_config, 0, Millis(2000 + 1000)},
    // The count line comes late: the unplug meets the exchange that FAST_INIT
    // makes with the pump standing still.
    {"FastInitExchange", ISO14230, [](sim::AdapterModel &m) { m.script_always("aty", Answer::text("ary: 7\r\n").after(1500)); },
     fast_init, 0, Millis(1000 + 2000 + 500 + 1000)},
    // The count line comes, the response bytes never do: the unplug meets
    // FAST_INIT's own read of the response.
    {"FastInitResponseRead", ISO14230, [](sim::AdapterModel &m) { m.script_always("aty", Answer::text("ary: 7\r\n")); },
     fast_init, 0, Millis(1000 + 2000 + 500 + 1000)},
};

class Unplug : public Session, public ::testing::WithParamInterface<UnplugCase> {
protected:
    long bounded_call(const UnplugCase &c, const char *what) {
        const auto started = SteadyClock::now();
        const long status = within(c.bound + Millis(5000), what, [&] { return c.call(*lib); });
        EXPECT_LE(millis_since(started), c.bound.count()) << what;
        return status;
    }
    void expect_failure(const UnplugCase &c, long status, const char *what) {
        if (c.expected != 0)
            EXPECT_EQ(status, c.expected) << what;
        else
            EXPECT_NE(status, STATUS_NOERROR) << what;
    }
};

TEST_P(Unplug, CallFailsInTimeAndTheAdapterOpensAgainWhenBack) {
    const UnplugCase &c = GetParam();
    open_and_connect(c.protocol);
    c.prepare(*standin::model());

    std::thread unplugger([] {
        std::this_thread::sleep_for(Millis(100));
        standin::unplug();
    });
    const long during = bounded_call(c, "the call the unplug met");
    unplugger.join();
    expect_failure(c, during, "the call the unplug met");
    expect_failure(c, bounded_call(c, "the next call"), "the next call");

    const auto closing = SteadyClock::now();
    EXPECT_EQ(within(Millis(10000), "PassThruClose", [&] { return lib->Close(device_id); }), STATUS_NOERROR);
    EXPECT_LE(millis_since(closing), 3000);
    opened = false;
    EXPECT_EQ(standin::open_handles(), 0);
    EXPECT_EQ(standin::open_contexts(), 0);

    standin::replug();
    model = standin::model();
    open_and_connect(CAN);
    const std::string data("\x00\x00\x01\x23\x01\x02", 6);
    model->send_in(sim::frame('5', 0x00, 1, data));
    PASSTHRU_MSG m;
    unsigned long n = 1;
    EXPECT_EQ(lib->ReadMsgs(CAN, &m, &n, 1000), STATUS_NOERROR);
    ASSERT_EQ(n, 1ul);
    EXPECT_EQ(data_of(m), data);
}

INSTANTIATE_TEST_SUITE_P(Faults, Unplug, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<UnplugCase> &info) { return info.param.name; });

}  // namespace
