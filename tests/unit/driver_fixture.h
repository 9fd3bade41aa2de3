// Shared fixture of the unit tests: a fresh stand-in bus, the log in a
// temporary file of the test's own, and the driver state put back afterwards
// so that tests also pass when run in one process.
#ifndef J2534_TEST_DRIVER_FIXTURE_H
#define J2534_TEST_DRIVER_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/core.h"
#include "j2534.h"
#include "link/frames.h"
#include "standin/usb_standin.h"

// 1 while a receive thread exists (running, paused, closing or ended by
// itself), 0 when none does.
inline int receive_thread_state() { return g_state.pump_state.load() != PUMP_STOPPED ? 1 : 0; }

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        standin::reset();
        unsetenv("LOG_ENABLE");
        unsetenv("LOG_TRACE");
        char pattern[] = "/tmp/j2534-unit-XXXXXX";
        dir_ = mkdtemp(pattern);
        log_path_ = dir_ + "/log.txt";
    }

    void TearDown() override {
        DriverState &s = g_state;
        if (s.adapter_open.load()) PassThruClose(s.device_id);
        close_log();
        if (s.log_file) fclose(s.log_file);
        s.log_file = nullptr;
        s.log_enabled.store(0);
        s.trace_enabled.store(0);
        s.device_id = 0;
        s.protocol_id.store(0);
        s.interface_number = s.in_endpoint = s.out_endpoint = 0;
        memset(s.last_error, 0, sizeof s.last_error);
        memset(s.adapter_info, 0, sizeof s.adapter_info);
        flush_rx_queue();
        unsetenv("LOG_ENABLE");
        unsetenv("LOG_TRACE");
        std::string cleanup = "rm -rf '" + dir_ + "'";
        (void)!system(cleanup.c_str());
    }

    void log_to_file() { setenv("LOG_ENABLE", log_path_.c_str(), 1); }

    // Waits, within a bound that only a hang reaches, until the receive queue
    // holds this many messages: on a busy machine the pump may run late.
    static void await_queued(size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            {
                LockHold hold(&g_state.rx_lock);
                if (g_state.rx_count >= count) return;
            }
            if (std::chrono::steady_clock::now() > deadline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::string read_log() const { return read_file(log_path_); }

    static std::string read_file(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string last_error() const { return g_state.last_error; }

    // Opens the default adapter without a receive pump (ata refused), so
    // that every exchange reads the IN endpoint directly.
    void open_without_pump() {
        standin::model()->script("ata", sim::Answer::error(7));
        unsigned long id = 0;
        ASSERT_EQ(PassThruOpen(nullptr, &id), STATUS_NOERROR);
        ASSERT_EQ(receive_thread_state(), 0);
    }

    std::string dir_;
    std::string log_path_;
};

#endif
