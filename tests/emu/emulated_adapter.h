// The adapter model attached to the system's real libusb as an emulated USB
// device.
//
// umockdev's preload library (the process runs under umockdev-wrapper)
// redirects sysfs and /dev to a test bed. attach() puts the adapter on it:
// its sysfs record with the device and configuration descriptors (0403:CC4D,
// one configuration, interface 0 with bulk IN 0x81 and bulk OUT 0x02, 64-byte
// packets, full speed) and the usbfs node /dev/bus/usb/001/005, whose ioctls
// are answered here as the kernel's usbfs answers them. libusb then finds,
// opens, claims and drives it like a device on a real bus.
//
// OUT transfers go to the model whole. IN data leaves the model in packets of
// at most 64 bytes, each chunk the model sends ending with a short packet when
// its size is not a multiple of 64 (there is no zero-length packet). A short
// packet ends the URB it lands in; a URB whose buffer is full ends; a packet
// larger than the room left in the URB ends it with -EOVERFLOW and is lost.
// Time-outs are libusb's own: it discards the URB, which then ends with
// -ENOENT and the bytes it had received.
#ifndef J2534_EMULATED_ADAPTER_H
#define J2534_EMULATED_ADAPTER_H

#include <memory>
#include <string>

#include "sim/adapter_model.h"

namespace emu {

constexpr int PACKET_SIZE = 64;

// Creates the test bed with the adapter plugged in and a fresh model. Must
// run before anything in the process initialises libusb or asks umockdev
// whether it runs in a test bed. Returns false, with the reason in *error,
// when the process does not run under umockdev-wrapper.
bool attach(std::string *error);
// Removes the test bed and stops the bus.
void detach();

// A fresh model, plugged in, no kernel driver bound, no counts.
void reset();
std::shared_ptr<sim::AdapterModel> model();

// Unplugging ends every pending URB with -ESHUTDOWN; every later call on the
// node fails with ENODEV until the device is plugged back.
void unplug();
void replug();

// A kernel driver bound to the interface, as Linux binds one when the device
// is plugged in; usbfs's claim is refused (EBUSY) until it is detached.
void bind_kernel_driver(unsigned int interface, const std::string &driver);
// The driver bound to the interface: "" for none, "usbfs" once claimed.
std::string kernel_driver(unsigned int interface);

// While held, the adapter takes no OUT data: OUT URBs stay pending until
// libusb discards them, the device is unplugged or the hold ends.
void hold_out(bool held);

// Opens of the node that have not been closed. umockdev learns of a close
// a little after it: a count above 0 is looked at again for up to a second.
int open_nodes();

struct Counts {
    long submitted = 0;     // URBs
    long reaped = 0;        // URBs handed back
    long empty_reaps = 0;   // REAPURBNDELAY with nothing to hand back
    long discarded = 0;     // URBs that libusb took back (its time-outs)
    long out_waiting = 0;   // OUT URBs pending now (see hold_out)
    long overflows = 0;     // IN packets lost to a URB without room for them
    long unknown_ioctls = 0;
};
Counts counts();

}  // namespace emu

#endif
