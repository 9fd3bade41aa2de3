// The end-to-end tests over the emulated adapter and the system's libusb.
// The test bed is made once, before the first test loads the library.
#include <dlfcn.h>
#include <libusb.h>

#include <cstdio>
#include <cstdlib>

#include "e2e/backend.h"
#include "emu/emulated_adapter.h"

namespace {

// Forwards the tests' calls to the single emulated device behind the emu functions, so the backend
// object keeps no state of its own. A global test environment attaches that device before the
// first test and detaches it after the last.
struct EmulatedBackend : Backend {
    void reset() override { emu::reset(); }
    std::shared_ptr<sim::AdapterModel> model() override { return emu::model(); }
    void unplug() override { emu::unplug(); }
    void replug() override { emu::replug(); }
    // Can block for about a second: open_nodes() looks again every 10 ms, up to 100 times, until
    // the closed nodes are noticed.
    int open_handles() override { return emu::open_nodes(); }
    std::string libusb_version() override {
        // The system's libusb, as the library loads it.
        void *usb = dlopen("libusb-1.0.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!usb) return "<no libusb-1.0.so.0>";
        using GetVersion = const struct libusb_version *(*)();
        const auto get_version = reinterpret_cast<GetVersion>(dlsym(usb, "libusb_get_version"));
        std::string text = "<no libusb_get_version>";
        if (get_version) {
            const struct libusb_version *v = get_version();
            text = std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->micro) + "." +
                   std::to_string(v->nano) + v->rc;
        }
        // Only after the text is built, since v points into the library's own memory.
        dlclose(usb);
        return text;
    }
    int misuse_count() override { return 0; }
    bool is_standin() const override { return false; }
};

class TestBed : public ::testing::Environment {
public:
    void SetUp() override {
        std::string error;
        if (!emu::attach(&error)) {
            fprintf(stderr, "cannot attach the emulated adapter: %s\n", error.c_str());
            exit(1);
        }
    }
    void TearDown() override { emu::detach(); }
};

// Registered during static initialization, before main() runs the tests; GoogleTest owns and
// deletes the object.
const ::testing::Environment *const test_bed = ::testing::AddGlobalTestEnvironment(new TestBed);

}  // namespace

Backend &backend() {
    static EmulatedBackend b;
    return b;
}
