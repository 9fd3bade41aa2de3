#include <libusb.h>
#include <pthread.h>

#include <algorithm>
#include <thread>

#include "link/adapter.h"
#include "driver_fixture.h"
#include "link/pump.h"

// Thread creation can be made to fail: the unit tests are linked with
// --wrap=pthread_create.
static bool fail_thread_creation = false;
// The linker's wrap option sends calls of pthread_create to the __wrap_ name and resolves the
// __real_ name to the library's function. C linkage keeps both names unmangled, which the linker
// needs to match them.
extern "C" int __real_pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
extern "C" int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                                     void *(*start)(void *), void *arg) {
    // Pthread functions report failure through the return value, not errno, so returning EAGAIN is
    // what a caller sees when the system is out of thread resources. No thread exists then, and
    // the thread argument stays unwritten.
    if (fail_thread_creation) return EAGAIN;
    return __real_pthread_create(thread, attr, start, arg);
}

namespace {

using sim::Answer;
using standin::AltSetting;
using standin::Device;
using standin::Interface;

// Transfer types as a USB endpoint descriptor encodes them in its attributes. In endpoint
// addresses the top bit gives the direction, so 0x81 is an IN endpoint and 0x02 an OUT endpoint.
constexpr uint8_t BULK = 0x02, INTERRUPT = 0x03;

// Compares whole entries, arguments included: "open 1" is not satisfied by an "open 0" in the
// record.
bool called(const std::string &call) {
    const auto calls = standin::calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

long count_calls(const std::string &call) {
    const auto calls = standin::calls();
    return std::count(calls.begin(), calls.end(), call);
}

class FindAdapterTest : public DriverTest {
protected:
    // Runs find_adapter on its own, with the library setup that it needs around it, and undoes
    // that setup before returning the status. The choices it made stay readable in g_state.
    int32_t find() {
        libusb_context *context = nullptr;
        // EXPECT is needed here because a fatal ASSERT returns without a value, which does not
        // compile in a function returning int32_t.
        EXPECT_EQ(libusb_init(&context), 0);
        libusb_device **list = nullptr;
        const ssize_t count = libusb_get_device_list(context, &list);
        // Cleared first so that the check below closes just a handle that this search opened, not
        // a stale pointer from an earlier one.
        g_state.device_handle = nullptr;
        const int32_t status = find_adapter(list, count);
        // The 1 drops the list's references to its devices. An open handle holds a reference of
        // its own, so the list can go before the handle is closed.
        libusb_free_device_list(list, 1);
        if (g_state.device_handle) libusb_close(g_state.device_handle);
        libusb_exit(context);
        return status;
    }
    // Starts from the default adapter, so the devices differ in product and address alone. In
    // these tests 0xCC4D is the product that matches and 0x6001 one that does not.
    static Device device(uint16_t product, uint8_t address) {
        Device d = standin::default_adapter();
        d.product = product;
        d.address = address;
        return d;
    }
};

TEST_F(FindAdapterTest, TakesTheFirstMatchingDevice) {
    standin::bus().devices = {device(0x6001, 2), device(0xCC4D, 7), device(0xCC4D, 9)};
    EXPECT_EQ(find(), 0);
    // The device ID is the bus address, 7, while the number in the "open" entries is the position
    // in the list, 1. The second match, at position 2, must stay unopened.
    EXPECT_EQ(g_state.device_id.load(), 7);
    EXPECT_TRUE(called("open 1"));
    EXPECT_FALSE(called("open 2"));
    EXPECT_FALSE(called("open 0"));
}

// A failure ends the search with the library's own error code. In the descriptor row the device at
// position 0 fails, and the adapter behind it at position 1 is not tried.
TEST_F(FindAdapterTest, Failures) {
    const struct {
        const char *name;
        std::vector<Device> devices;
        standin::Failures fail;
        int32_t status;
    } cases[] = {
        {"empty bus", {}, {}, LIBUSB_ERROR_NO_DEVICE},
        {"other product only", {device(0x6001, 2)}, {}, LIBUSB_ERROR_NO_DEVICE},
        {"descriptor fails before the adapter", {device(0x6001, 2), device(0xCC4D, 3)},
         [] { standin::Failures f; f.descriptor = LIBUSB_ERROR_IO; f.descriptor_index = 0; return f; }(),
         LIBUSB_ERROR_IO},
        {"open fails", {device(0xCC4D, 3)}, [] { standin::Failures f; f.open = LIBUSB_ERROR_ACCESS; return f; }(),
         LIBUSB_ERROR_ACCESS},
        {"configuration fails", {device(0xCC4D, 3)},
         [] { standin::Failures f; f.config = LIBUSB_ERROR_NOT_FOUND; return f; }(), LIBUSB_ERROR_NOT_FOUND},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        standin::reset();
        standin::bus().devices = c.devices;
        standin::bus().fail = c.fail;
        EXPECT_EQ(find(), c.status);
        EXPECT_FALSE(called("open 1"));
    }
}

// A setting with exactly two endpoints sets the interface number, and its bulk endpoints set the
// addresses; later settings overwrite earlier ones. Here interface 1 leaves 0x81 and 0x02, then
// 0x86 and 0x07. Interface 2 then changes the number to 2 but, having no bulk endpoints, leaves
// the addresses, so the result is 2, 0x86 and 0x07.
TEST_F(FindAdapterTest, LastTwoEndpointSettingDecides) {
    Device d = standin::default_adapter();
    d.interfaces = {
        Interface{{AltSetting{0, {{0x83, BULK}, {0x04, BULK}, {0x85, INTERRUPT}}}}},  // three: passed over
        Interface{{AltSetting{1, {{0x81, BULK}, {0x02, BULK}}}, AltSetting{1, {{0x86, BULK}, {0x07, BULK}}}}},
        Interface{{AltSetting{2, {{0x88, INTERRUPT}, {0x09, INTERRUPT}}}}},  // taken, but not bulk
        Interface{{AltSetting{3, {{0x8A, BULK}}}}},                          // one endpoint: passed over
    };
    standin::bus().devices = {d};
    EXPECT_EQ(find(), 0);
    EXPECT_EQ(g_state.interface_number, 2);
    EXPECT_EQ(g_state.in_endpoint, 0x86);
    EXPECT_EQ(g_state.out_endpoint, 0x07);
    EXPECT_TRUE(called("free_config_descriptor"));
}

// The three fields are written independently. Two IN endpoints overwrite each other, 0x81 then
// 0x82, and with no OUT endpoint the 0x05 from before the search survives.
TEST_F(FindAdapterTest, FieldsNoSettingSetsKeepTheirValues) {
    g_state.interface_number = 4;
    g_state.in_endpoint = 0x84;
    g_state.out_endpoint = 0x05;
    Device d = standin::default_adapter();
    d.interfaces = {Interface{{AltSetting{1, {{0x81, BULK}, {0x82, BULK}}}}}};  // two IN endpoints
    standin::bus().devices = {d};
    EXPECT_EQ(find(), 0);
    EXPECT_EQ(g_state.interface_number, 1);
    EXPECT_EQ(g_state.in_endpoint, 0x82);
    EXPECT_EQ(g_state.out_endpoint, 0x05);
}

// ---- PassThruOpen ---------------------------------------------------------

class OpenTest : public DriverTest {
protected:
    void TearDown() override {
        // The flag is static and outlives the test, so it is cleared here too: a fatal assertion
        // could leave a test before its own reset and make later opens fail.
        fail_thread_creation = false;
        DriverTest::TearDown();
    }
};

// The null check has to come before the logging setup: although both variables are set, trace
// stays off, no log file appears and the library is not called.
TEST_F(OpenTest, NullDeviceIdReadsNoEnvironment) {
    log_to_file();
    setenv("LOG_TRACE", "1", 1);
    g_state.adapter_info[0] = 'x';
    EXPECT_EQ(PassThruOpen(nullptr, nullptr), ERR_NULL_PARAMETER);
    EXPECT_EQ(last_error(), "Error initializing J2534 library: pDeviceID must not be NULL");
    EXPECT_EQ(g_state.trace_enabled.load(), 0);
    EXPECT_EQ(g_state.log_file, nullptr);
    EXPECT_NE(access(log_path_.c_str(), F_OK), 0);
    EXPECT_TRUE(standin::calls().empty());
}

TEST_F(OpenTest, FailureRows) {
    // Builds a bus holding the default adapter and applies one change, so a row states just its
    // departure from a working open.
    auto with = [](auto change) {
        standin::Bus bus;
        bus.devices.push_back(standin::default_adapter());
        change(bus);
        return bus;
    };
    const struct {
        const char *name;
        standin::Bus bus;
        long status;
        const char *last_error;
        const char *logged;
        // True for the claim rows: the ID is written once the adapter is found and opened, before
        // the claim, so a failed claim still leaves 5 in the caller's variable. Earlier failures
        // leave it untouched.
        bool device_id_stored;
    } cases[] = {
        {"init fails", with([](standin::Bus &b) { b.fail.init = LIBUSB_ERROR_NO_MEM; }), ERR_EXCEEDED_LIMIT,
         "Error initializing USB library: LIBUSB_ERROR_NO_MEM", "\tInit Error: LIBUSB_ERROR_NO_MEM\n", false},
        {"no device list", with([](standin::Bus &b) { b.fail.device_list = LIBUSB_ERROR_IO; }),
         ERR_DEVICE_NOT_CONNECTED, "Error getting USB device list", "\tError getting device list\n", false},
        {"no adapter", with([](standin::Bus &b) { b.devices.clear(); }), ERR_DEVICE_NOT_CONNECTED,
         "Cannot find device: LIBUSB_ERROR_NO_DEVICE", "\tCannot find device, error: LIBUSB_ERROR_NO_DEVICE\n",
         false},
        {"descriptor fails", with([](standin::Bus &b) { b.fail.descriptor = LIBUSB_ERROR_IO; }),
         ERR_DEVICE_NOT_CONNECTED, "Cannot find device: LIBUSB_ERROR_IO",
         "\tCannot find device, error: LIBUSB_ERROR_IO\n", false},
        {"open fails", with([](standin::Bus &b) { b.fail.open = LIBUSB_ERROR_ACCESS; }), ERR_DEVICE_NOT_CONNECTED,
         "Cannot find device: LIBUSB_ERROR_ACCESS", "\tCannot find device, error: LIBUSB_ERROR_ACCESS\n", false},
        {"configuration fails", with([](standin::Bus &b) { b.fail.config = LIBUSB_ERROR_PIPE; }),
         ERR_DEVICE_NOT_CONNECTED, "Cannot find device: LIBUSB_ERROR_PIPE",
         "\tCannot find device, error: LIBUSB_ERROR_PIPE\n", false},
        {"no handle", with([](standin::Bus &b) { b.fail.open_without_handle = true; }), ERR_DEVICE_NOT_CONNECTED,
         "Cannot open device handle (disconnected?)", "\tCannot open device handle\n", false},
        {"claim busy", with([](standin::Bus &b) { b.fail.claim = LIBUSB_ERROR_BUSY; }), ERR_DEVICE_IN_USE,
         "Cannot claim interface from kernel driver", "\tCannot Claim Interface\n", true},
        {"claim denied", with([](standin::Bus &b) { b.fail.claim = LIBUSB_ERROR_ACCESS; }), ERR_DEVICE_IN_USE,
         "Cannot claim interface from kernel driver", "\tCannot Claim Interface\n", true},
        {"claim on a gone device", with([](standin::Bus &b) { b.fail.claim = LIBUSB_ERROR_NO_DEVICE; }),
         ERR_DEVICE_NOT_CONNECTED, "Cannot claim interface from kernel driver", "\tCannot Claim Interface\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        standin::reset();
        standin::bus() = c.bus;
        log_to_file();
        // A marker no row stores, which tells "not written" apart from a written ID.
        unsigned long id = 0xDEAD;
        EXPECT_EQ(PassThruOpen(nullptr, &id), c.status);
        EXPECT_EQ(last_error(), c.last_error);
        EXPECT_EQ(id, c.device_id_stored ? 5ul : 0xDEADul);
        EXPECT_EQ(g_state.adapter_open.load(), 0);
        EXPECT_EQ(receive_thread_state(), 0);
        // Whatever step failed, the steps before it must be undone: no handle or context stays
        // open, and the misuse count shows the cleanup did not release something wrongly.
        EXPECT_EQ(standin::open_handles(), 0);
        EXPECT_EQ(standin::open_contexts(), 0);
        EXPECT_EQ(standin::misuse_count(), 0);
        const std::string log = read_log();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        close_log();
        // The next row logs to the same path; text left from this row could satisfy its search.
        remove(log_path_.c_str());
    }
}

// The thread is started after the claim, so this failure has the most to undo: interface, handle
// and context. The second open proves that nothing left over blocks a retry.
TEST_F(OpenTest, PumpThatCannotStartReleasesTheAdapter) {
    fail_thread_creation = true;
    unsigned long id = 0;
    EXPECT_EQ(PassThruOpen(nullptr, &id), ERR_FAILED);
    EXPECT_EQ(last_error(), "Failed to start receive pump");
    EXPECT_EQ(receive_thread_state(), 0);
    EXPECT_EQ(g_state.adapter_open.load(), 0);
    EXPECT_EQ(standin::open_handles(), 0);
    EXPECT_EQ(standin::open_contexts(), 0);
    EXPECT_TRUE(called("release 0"));
    fail_thread_creation = false;
    EXPECT_EQ(PassThruOpen(nullptr, &id), STATUS_NOERROR);  // the next open makes everything anew
    EXPECT_EQ(receive_thread_state(), 1);
}

// Detaching is best effort: a failed check counts as no driver bound, and a failed detach still
// goes on to the claim. Interface 0 alone is asked about, so a driver on interface 1 goes
// unnoticed.
TEST_F(OpenTest, KernelDriverOnInterfaceZeroIsDetached) {
    const struct {
        const char *name;
        std::vector<int> bound;
        int detach_failure;
        int active_result;
        bool detach_called;
        // Holds consecutive log lines as one string, so a match also proves that nothing was
        // logged between them, such as a kernel driver line in the rows that expect none.
        const char *logged;
    } cases[] = {
        {"bound to 0", {0}, 0, 0, true, "\tKernel Driver Active\n\tKernel Driver Detached\n\tClaimed Interface 0\n"},
        {"bound to 1 only", {1}, 0, 0, false, "\tDeviceID 5 opened\n\tClaimed Interface 0\n"},
        {"detach fails", {0}, LIBUSB_ERROR_ACCESS, 0, true, "\tKernel Driver Active\n\tClaimed Interface 0\n"},
        {"check fails", {0}, 0, LIBUSB_ERROR_NOT_SUPPORTED, false, "\tDeviceID 5 opened\n\tClaimed Interface 0\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        standin::reset();
        Device d = standin::default_adapter();
        d.kernel_drivers = c.bound;
        d.interfaces[0].altsettings[0].interface_number = 0;
        standin::bus().devices = {d};
        standin::bus().fail.detach = c.detach_failure;
        standin::bus().fail.kernel_active = c.active_result;
        log_to_file();
        unsigned long id = 0;
        ASSERT_EQ(PassThruOpen(nullptr, &id), STATUS_NOERROR);
        EXPECT_TRUE(called("kernel_driver_active 0"));
        EXPECT_FALSE(called("kernel_driver_active 1"));
        EXPECT_EQ(called("detach 0"), c.detach_called);
        EXPECT_NE(read_log().find(c.logged), std::string::npos) << read_log();
        // The row must close before the next one resets the bus, or the next open would be refused
        // as already open.
        EXPECT_EQ(PassThruClose(id), STATUS_NOERROR);
        remove(log_path_.c_str());
    }
}

TEST_F(OpenTest, StoresIdentificationAndStartsThePump) {
    // The line has 4 + 76 = 80 characters before its line end. The stored text keeps 79 of them,
    // which with the terminating zero takes 80 bytes, so the last v is cut.
    standin::model()->set_identification("ari " + std::string(76, 'v') + "\r\n");  // the longest line
    unsigned long id = 0;
    ASSERT_EQ(PassThruOpen(const_cast<char *>("J2534-2:"), &id), STATUS_NOERROR);
    EXPECT_EQ(id, 5ul);
    EXPECT_EQ(std::string(g_state.adapter_info), "ari " + std::string(75, 'v'));
    EXPECT_EQ(receive_thread_state(), 1);
    EXPECT_EQ(last_error(), "");
    // The order matters: identification is asked for first, and the open command follows.
    EXPECT_EQ(standin::model()->command_names(), (std::vector<std::string>{"ati", "ata"}));
}

// Identification is optional: a missing reply leaves the text empty and sets no error, and the
// pump still starts.
TEST_F(OpenTest, UnansweredIdentificationStillOpens) {
    standin::model()->script("ati", Answer::silence());
    unsigned long id = 0;
    EXPECT_EQ(PassThruOpen(nullptr, &id), STATUS_NOERROR);
    EXPECT_EQ(std::string(g_state.adapter_info), "");
    EXPECT_EQ(last_error(), "");
    EXPECT_EQ(receive_thread_state(), 1);
}

TEST_F(OpenTest, UnacknowledgedOpenRunsWithoutPump) {
    log_to_file();
    // The refusal is not reported to the caller: open succeeds with an empty error text, and the
    // missing pump and log line are the visible traces.
    standin::model()->script("ata", Answer::error(7));
    unsigned long id = 0;
    EXPECT_EQ(PassThruOpen(nullptr, &id), STATUS_NOERROR);
    EXPECT_EQ(last_error(), "");
    EXPECT_EQ(receive_thread_state(), 0);
    EXPECT_EQ(read_log().find("Interface Opened"), std::string::npos);
    // Without the pump, close's exchange reads the adapter directly.
    EXPECT_EQ(PassThruClose(id), STATUS_NOERROR);
    EXPECT_EQ(standin::model()->command_names().back(), "atz");
    EXPECT_EQ(standin::open_handles(), 0);
}

TEST_F(OpenTest, BytesTheLastSessionLeftDoNotJoinTheNext) {
    // A frame head whose rest never came before the close: the next open's
    // identification reply must not complete it into a message.
    unsigned long id = 0;
    ASSERT_EQ(PassThruOpen(nullptr, &id), STATUS_NOERROR);
    ASSERT_EQ(PassThruClose(id), STATUS_NOERROR);
    const uint8_t head[] = {'a', 'r', '6', 12, 0x00};
    // Feeding the parser from the test thread is possible here because close has ended the pump,
    // which would otherwise be parsing as well.
    parse_stream(head, sizeof head);
    ASSERT_EQ(PassThruOpen(nullptr, &id), STATUS_NOERROR);
    PASSTHRU_MSG msg;
    unsigned long count = 1;
    // The timeout of 0 makes this a plain look into the queue; an empty result means the leftover
    // bytes formed no message.
    EXPECT_EQ(PassThruReadMsgs(current_protocol_id(), &msg, &count, 0), ERR_BUFFER_EMPTY);
    EXPECT_EQ(PassThruClose(id), STATUS_NOERROR);
}

TEST_F(OpenTest, SecondOpenLeavesTheOpenAdapterAlone) {
    unsigned long id = 0;
    ASSERT_EQ(PassThruOpen(nullptr, &id), STATUS_NOERROR);
    const auto handle = g_state.device_handle;
    const size_t calls = standin::calls().size();
    unsigned long second = 0xAB;
    EXPECT_EQ(PassThruOpen(nullptr, &second), ERR_DEVICE_IN_USE);
    EXPECT_EQ(last_error(), "Error: device already open");
    EXPECT_EQ(second, 0xABul);
    // An unchanged call count shows that the refusal comes before the library is touched, even for
    // an init.
    EXPECT_EQ(standin::calls().size(), calls);
    EXPECT_EQ(g_state.device_handle, handle);
    EXPECT_EQ(receive_thread_state(), 1);
    EXPECT_EQ(PassThruClose(id), STATUS_NOERROR);
}

// Two application threads open at once while the adapter is slow to
// identify itself: one wins, the other is refused and leaves the winner's
// context, handle and pump alone.
TEST_F(OpenTest, ConcurrentOpensLetExactlyOneWin) {
    // The delay keeps the first open busy in its identification exchange while the second thread
    // calls in.
    standin::model()->script("ati", Answer::text("ari slow\r\n").after(300));
    unsigned long ids[2] = {0xAB, 0xAB};
    long results[2] = {};
    std::vector<std::thread> threads;
    // The index is captured by value because the loop changes it while threads run. Each thread
    // writes its own array elements, so the results need no lock.
    for (int i = 0; i < 2; ++i) threads.emplace_back([&, i] { results[i] = PassThruOpen(nullptr, &ids[i]); });
    for (std::thread &t : threads) t.join();
    // If neither open succeeded, index 1 is taken and the next check fails; if both did, the check
    // of the loser fails.
    const int winner = results[0] == STATUS_NOERROR ? 0 : 1;
    EXPECT_EQ(results[winner], STATUS_NOERROR);
    EXPECT_EQ(results[1 - winner], ERR_DEVICE_IN_USE);
    EXPECT_EQ(ids[1 - winner], 0xABul);
    EXPECT_EQ(count_calls("init"), 1);
    EXPECT_EQ(standin::open_contexts(), 1);
    EXPECT_EQ(standin::open_handles(), 1);
    EXPECT_EQ(receive_thread_state(), 1);
    EXPECT_EQ(PassThruClose(ids[winner]), STATUS_NOERROR);
    EXPECT_EQ(standin::open_contexts(), 0);
    EXPECT_EQ(standin::misuse_count(), 0);
}

// ---- PassThruClose --------------------------------------------------------

// Two application threads close at once while the adapter is slow to
// acknowledge atz: one close sends it and releases everything once, the other
// is refused and sends nothing.
TEST_F(OpenTest, ConcurrentClosesReleaseOnce) {
    unsigned long id = 0;
    ASSERT_EQ(PassThruOpen(nullptr, &id), STATUS_NOERROR);
    standin::model()->script("atz", Answer::ack().after(300));
    long results[2] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&, i] { results[i] = PassThruClose(id); });
    for (std::thread &t : threads) t.join();
    // Which thread wins is open, so the results are sorted: success is 0 and the error codes are
    // positive, which puts the success first.
    std::sort(std::begin(results), std::end(results));
    EXPECT_EQ(results[0], STATUS_NOERROR);
    EXPECT_EQ(results[1], ERR_DEVICE_NOT_CONNECTED);
    const auto names = standin::model()->command_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "atz"), 1);
    for (const char *call : {"release 0", "close", "exit"}) EXPECT_EQ(count_calls(call), 1) << call;
    EXPECT_EQ(standin::misuse_count(), 0);
}

// With the device at 5, ID 6 is refused and nothing is sent, while 0x305 is accepted because its
// low 8 bits are 5.
TEST_F(OpenTest, CloseChecksTheLow8BitsOfTheDeviceId) {
    unsigned long id = 0;
    ASSERT_EQ(PassThruOpen(nullptr, &id), STATUS_NOERROR);
    const size_t sent = standin::model()->commands().size();
    EXPECT_EQ(PassThruClose(id + 1), ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(last_error(), "Error: Invalid DeviceID");
    EXPECT_EQ(standin::model()->commands().size(), sent);
    EXPECT_EQ(receive_thread_state(), 1);
    EXPECT_EQ(PassThruClose(id | 0x300), STATUS_NOERROR);
    EXPECT_EQ(receive_thread_state(), 0);
    const auto calls = standin::calls();
    // Fatal, because the iterator arithmetic below would be undefined with fewer than three
    // entries.
    ASSERT_GE(calls.size(), 3u);
    // Teardown runs in reverse of the open: the interface is released through the handle, the
    // handle closed, and the context that it belongs to ended last.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
              (std::vector<std::string>{"release 0", "close", "exit"}));
    EXPECT_EQ(g_state.device_id.load(), 5);  // kept after close
}

// The missing reply shows up in the error text but not in the status: a device that no longer
// answers must not keep its handle open.
TEST_F(OpenTest, CloseWithoutAcknowledgementStillCloses) {
    unsigned long id = 0;
    ASSERT_EQ(PassThruOpen(nullptr, &id), STATUS_NOERROR);
    standin::model()->script("atz", Answer::silence());
    EXPECT_EQ(PassThruClose(id), STATUS_NOERROR);
    EXPECT_EQ(last_error(), "Timeout waiting for device reply");
    EXPECT_EQ(standin::open_handles(), 0);
}

TEST_F(OpenTest, CloseWithoutOpenAdapterTouchesNothing) {
    EXPECT_EQ(PassThruClose(0), ERR_DEVICE_NOT_CONNECTED);  // never opened
    EXPECT_EQ(last_error(), "Error: no device open");
    EXPECT_TRUE(standin::calls().empty());

    unsigned long id = 0;
    ASSERT_EQ(PassThruOpen(nullptr, &id), STATUS_NOERROR);
    ASSERT_EQ(PassThruClose(id), STATUS_NOERROR);
    const size_t calls = standin::calls().size();
    // The ID still matches, since close keeps it, so the refusal has to come from the open flag
    // and not from the ID check.
    EXPECT_EQ(PassThruClose(id), ERR_DEVICE_NOT_CONNECTED);  // second close
    EXPECT_EQ(standin::calls().size(), calls);
    EXPECT_EQ(standin::misuse_count(), 0);
}

TEST_F(OpenTest, NothingIsLoggedAfterClose) {
    log_to_file();
    unsigned long id = 0;
    ASSERT_EQ(PassThruOpen(nullptr, &id), STATUS_NOERROR);
    ASSERT_EQ(PassThruClose(id), STATUS_NOERROR);
    const std::string closed = read_log();
    // "Closed\n" is 7 characters long, so this compares the very end of the log.
    EXPECT_EQ(closed.substr(closed.size() - 7), "Closed\n");
    // Both a refused close and a direct log call must leave the file as it was; the status of this
    // close is covered elsewhere.
    PassThruClose(id);
    log_text("late\n");
    EXPECT_EQ(read_log(), closed);
}

}  // namespace
