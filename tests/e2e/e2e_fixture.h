// Fixture of the end-to-end tests: a fresh load of the production library,
// a fresh adapter on the bus (backend.h) and a log file of the test's own.
#ifndef J2534_TEST_E2E_FIXTURE_H
#define J2534_TEST_E2E_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/backend.h"
#include "e2e/library.h"
#include "portable.h"
#include "standin/usb_standin.h"

class Session : public ::testing::Test {
protected:
    void SetUp() override {
        backend().reset();
        model = backend().adapter();
        dir_ = make_temp_dir("j2534-e2e-");
        log_path = dir_ + "/log.txt";
        backend().use_log(log_path);
        library_env("LOG_TRACE", nullptr);
        lib = std::make_unique<Library>();
        ASSERT_NE(lib->handle, nullptr);
    }
    void TearDown() override {
        if (opened) lib->Close(device_id);
        lib.reset();
        library_env("LOG_ENABLE", nullptr);
        library_env("LOG_TRACE", nullptr);
        remove(log_path.c_str());
        remove_dir(dir_);
        EXPECT_EQ(backend().misuse_count(), 0);
    }
    void open() {
        ASSERT_EQ(lib->Open(nullptr, &device_id), STATUS_NOERROR);
        opened = true;
    }
    void open_and_connect(unsigned long protocol) {
        open();
        unsigned long channel = 0;
        ASSERT_EQ(lib->Connect(device_id, protocol, 0, 500000, &channel), STATUS_NOERROR);
        ASSERT_EQ(channel, protocol);
    }
    // The environment the library reads at PassThruOpen (null: unset).
    static void library_env(const char *name, const char *value) { backend().set_library_env(name, value); }
    std::string log() const { return backend().read_log(log_path); }
    // Waits until the log holds this line count times, within a bound that
    // only a hang reaches: on a busy machine the receive thread may run late.
    void await_in_log(const std::string &line, size_t count = 1) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (occurrences(line) < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Until the library has queued this many messages since the test began.
    void await_queued(size_t count) const { await_in_log("\tNew message queued\n", count); }
    std::vector<std::string> sent_names() const { return model->command_names(); }
    std::string last_raw() const {
        auto all = model->commands();
        return all.empty() ? "" : all.back().raw;
    }

    static PASSTHRU_MSG message(unsigned long protocol, const std::string &data, unsigned long tx_flags = 0) {
        PASSTHRU_MSG m{};
        m.ProtocolID = protocol;
        m.TxFlags = tx_flags;
        m.DataSize = data.size();
        memcpy(m.Data, data.data(), data.size());
        return m;
    }
    static std::string data_of(const PASSTHRU_MSG &m) {
        return std::string(reinterpret_cast<const char *>(m.Data), m.DataSize);
    }

    std::unique_ptr<Library> lib;
    std::shared_ptr<sim::ScriptedAdapter> model;
    std::string log_path;
    unsigned long device_id = 0;
    bool opened = false;

private:
    size_t occurrences(const std::string &line) const {
        const std::string text = log();
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++n;
        return n;
    }
    std::string dir_;
};

#endif
