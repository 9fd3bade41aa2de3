// The Windows client when its daemon is killed while calls wait in it: a
// ReadMsgs in the library, a WriteMsgs on an adapter that takes nothing and
// an Ioctl behind it. Each returns ERR_DEVICE_NOT_CONNECTED within a second
// of the kill, and so does every call after it. The host dies with the case,
// so windows_remote_test.sh runs it last and on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "e2e/library.h"
#include "host_control.h"

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(DaemonKilled, CallsUnderWayAndAfterReturnNotConnected) {
    host_control::call({{"op", "reset"}});
    Library client;
    Library *lib = &client;
    unsigned long device_id = 0, channel = 0;
    ASSERT_EQ(lib->Open(nullptr, &device_id), STATUS_NOERROR) << lib->last_error();
    ASSERT_EQ(lib->Connect(device_id, CAN, 0, 500000, &channel), STATUS_NOERROR);
    host_control::call({{"op", "set_out_stall"}, {"stalled", true}});
    struct Waiting {
        const char *name;
        std::future<long> status;
        steady_clock::time_point back;
    } waiting[3];
    auto ended_at = [](steady_clock::time_point *back, long status) {
        *back = steady_clock::now();
        return status;
    };
    waiting[0] = {"ReadMsgs", std::async(std::launch::async, [&] {
                      PASSTHRU_MSG m{};
                      unsigned long n = 1;
                      return ended_at(&waiting[0].back, lib->ReadMsgs(channel, &m, &n, 60000));
                  }), {}};
    waiting[1] = {"WriteMsgs", std::async(std::launch::async, [&] {
                      PASSTHRU_MSG m{};
                      m.ProtocolID = CAN;
                      m.DataSize = 7;
                      memcpy(m.Data, "\x00\x00\x07\xDF\x02\x01\x0C", 7);
                      unsigned long n = 1;
                      return ended_at(&waiting[1].back, lib->WriteMsgs(channel, &m, &n, 60000));
                  }), {}};
    std::this_thread::sleep_for(milliseconds(100));
    waiting[2] = {"Ioctl", std::async(std::launch::async, [&] {
                      unsigned long mv = 0;
                      return ended_at(&waiting[2].back, lib->Ioctl(device_id, READ_VBATT, nullptr, &mv));
                  }), {}};
    std::this_thread::sleep_for(milliseconds(300));
    for (Waiting &w : waiting)
        ASSERT_EQ(w.status.wait_for(milliseconds(0)), std::future_status::timeout) << w.name << " did not wait";
    const auto killed = steady_clock::now();
    host_control::call({{"op", "die"}});
    for (Waiting &w : waiting) {
        SCOPED_TRACE(w.name);
        ASSERT_EQ(w.status.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(w.status.get(), ERR_DEVICE_NOT_CONNECTED);
        EXPECT_LT(w.back - killed, milliseconds(1000));
        std::printf("%s back %lld ms after the kill\n", w.name,
                    static_cast<long long>(std::chrono::duration_cast<milliseconds>(w.back - killed).count()));
    }
    const auto later = steady_clock::now();
    char fw[80], dll[80], api[80];
    EXPECT_EQ(lib->ReadVersion(device_id, fw, dll, api), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_NE(lib->last_error().find("j2534d"), std::string::npos) << lib->last_error();
    EXPECT_EQ(lib->Close(device_id), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_LT(steady_clock::now() - later, milliseconds(100));
    EXPECT_EQ(lib->Open(nullptr, &device_id), ERR_DEVICE_NOT_CONNECTED);  // tried again: nobody there
}
