// The end-to-end tests' backend over the libusb stand-in in this process.
#ifndef J2534_TEST_STANDIN_BACKEND_H
#define J2534_TEST_STANDIN_BACKEND_H

#include "e2e/backend.h"
#include "standin/usb_standin.h"

// Backend for tests that run against the simulated USB bus in their own process. Its calls forward
// to the standin namespace and it adds no state of its own, so what a test injects or unplugs here
// acts on the same bus the library under test sees.
struct StandinBackend : Backend {
    void reset() override { standin::reset(); }
    std::shared_ptr<sim::AdapterModel> model() override { return standin::model(); }
    void unplug() override { standin::unplug(); }
    void replug() override { standin::replug(); }
    int open_handles() override { return standin::open_handles(); }
    std::string libusb_version() override { return "1.0.26.0-standin"; }
    int misuse_count() override { return standin::misuse_count(); }
    bool is_standin() const override { return true; }
    std::vector<std::string> usb_calls() override { return standin::calls(); }
    int open_contexts() override { return standin::open_contexts(); }
    void inject_in(int status) override { standin::inject_in(status); }
    void inject_out(int status) override { standin::inject_out(status); }
    void set_in_stall(int ms) override { standin::set_in_stall(ms); }
    // With the device list empty, a later open fails with LIBUSB_ERROR_NO_DEVICE.
    void remove_adapter() override { standin::bus().devices.clear(); }
};

#endif
