// What the end-to-end tests run over: the libusb stand-in in process, or the
// emulated USB device under the system's real libusb. The same tests are
// built against each (e2e_tests and e2e_emu_tests).
#ifndef J2534_TEST_BACKEND_H
#define J2534_TEST_BACKEND_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "portable.h"
#include "sim/adapter_model.h"

struct Backend {
    virtual ~Backend() = default;
    // One adapter, plugged in, with a fresh model and nothing injected.
    virtual void reset() = 0;
    virtual std::shared_ptr<sim::AdapterModel> model() = 0;
    // What the end-to-end cases do to the adapter; the model itself where it
    // is in this process.
    virtual std::shared_ptr<sim::ScriptedAdapter> adapter() { return model(); }
    // Pulls the adapter off the bus (its transfers fail as with a real
    // unplug) and puts it back.
    virtual void unplug() = 0;
    virtual void replug() = 0;
    // Device handles the library holds open.
    virtual int open_handles() = 0;
    // The version of the libusb the library runs on, as it logs it.
    virtual std::string libusb_version() = 0;
    // Calls made on a closed handle or an ended context, where the backend
    // can see them (0 where it cannot).
    virtual int misuse_count() = 0;
    // The stand-in's own controls (standin::): injected failures, the calls
    // it records, the bus a test describes.
    virtual bool is_standin() const = 0;
    virtual std::vector<std::string> usb_calls() { return without_standin<std::vector<std::string>>(); }
    virtual int open_contexts() { return without_standin<int>(); }
    virtual void inject_in(int) { without_standin<int>(); }
    virtual void inject_out(int) { without_standin<int>(); }
    virtual void set_in_stall(int) { without_standin<int>(); }
    virtual void remove_adapter() { without_standin<int>(); }
    // The library runs in another process's place (j2534d) behind the
    // client library: pointers and what it reads at load are not the test's.
    virtual bool is_remote() const { return false; }
    // The environment the library reads at PassThruOpen (null: unset), and
    // the log it writes there: this process's where the library runs in it.
    virtual void set_library_env(const char *name, const char *value) {
        if (value) set_env(name, value);
        else unset_env(name);
    }
    virtual void use_log(const std::string &path) { set_library_env("LOG_ENABLE", path.c_str()); }
    virtual std::string read_log(const std::string &path) { return read_file(path); }

private:
    template <typename T>
    T without_standin() {
        ADD_FAILURE() << "needs the libusb stand-in (STANDIN_ONLY)";
        return T();
    }
};

Backend &backend();

// Opens a test that needs the stand-in's own controls; over the emulated
// device it is skipped.
#define STANDIN_ONLY()                                                        \
    do {                                                                      \
        if (!backend().is_standin()) GTEST_SKIP() << "needs the libusb stand-in"; \
    } while (0)

// Opens a test that looks at what only a library in the test's own process
// shows (its load, the pointers it was given); through j2534d it is skipped.
#define IN_PROCESS_ONLY()                                                     \
    do {                                                                      \
        if (backend().is_remote()) GTEST_SKIP() << "needs the library in this process"; \
    } while (0)

#endif
