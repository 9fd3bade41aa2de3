// The end-to-end tests over the libusb stand-in.
#include "e2e/standin_backend.h"

Backend &backend() {
    // Built on the first call and kept until exit, so callers share one backend and may hold the
    // reference.
    static StandinBackend b;
    return b;
}
