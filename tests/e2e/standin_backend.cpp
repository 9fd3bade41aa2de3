// The end-to-end tests over the libusb stand-in.
#include "e2e/backend.h"
#include "standin/usb_standin.h"

namespace {

// Holds no state of its own: what the tests change lives in the standin namespace, and reset()
// clears it there.
struct StandinBackend : Backend {
    void reset() override { standin::reset(); }
    std::shared_ptr<sim::AdapterModel> model() override { return standin::model(); }
    void unplug() override { standin::unplug(); }
    void replug() override { standin::replug(); }
    int open_handles() override { return standin::open_handles(); }
    std::string libusb_version() override { return "1.0.26.0-standin"; }
    int misuse_count() override { return standin::misuse_count(); }
    bool is_standin() const override { return true; }
};

}  // namespace

Backend &backend() {
    // Built on the first call and kept until exit, so callers share one backend and may hold the
    // reference.
    static StandinBackend b;
    return b;
}
