// What the end-to-end tests run over: the libusb stand-in in process, or the
// emulated USB device under the system's real libusb. The same tests are
// built against each (e2e_tests and e2e_emu_tests).
#ifndef J2534_TEST_BACKEND_H
#define J2534_TEST_BACKEND_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sim/adapter_model.h"

struct Backend {
    virtual ~Backend() = default;
    // One adapter, plugged in, with a fresh model and nothing injected.
    virtual void reset() = 0;
    virtual std::shared_ptr<sim::AdapterModel> model() = 0;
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
    // The library runs in another process's place (j2534d) behind the
    // client library: pointers and what it reads at load are not the test's.
    virtual bool is_remote() const { return false; }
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
