// The end-to-end suite over the bridge: before any test loads j2534-wine.dll,
// usb_forward.dll puts this program's libusb stand-in under the Linux
// library that the bridge will load.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct Forwarder {
    Forwarder() {
        if (!LoadLibraryA("usb_forward.dll")) {
            fprintf(stderr, "cannot load usb_forward.dll (error %lu)\n", GetLastError());
            exit(1);
        }
    }
} forwarder;

}  // namespace
