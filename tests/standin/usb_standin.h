// A stand-in for libusb-1.0 that attaches the adapter model to the library.
//
// It implements the libusb calls the library makes, with libusb's documented
// semantics, over a bus that a test describes, and lets the test make any of
// those calls fail. Built as a shared library, it takes libusb's place for a
// process that loads it ahead of the real one.
#ifndef J2534_USB_STANDIN_H
#define J2534_USB_STANDIN_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "sim/adapter_model.h"

namespace standin {

// IN data reaches the host in packets of at most max_packet_size bytes, as
// on a real bus: each chunk the model hands out is sent as full packets and
// a last, shorter one. A read ends with a short packet, or when its length
// is filled; a full packet that ends the available data leaves the read
// waiting until its time-out, which then returns LIBUSB_ERROR_TIMEOUT with
// the bytes; a packet larger than the room left ends the read with
// LIBUSB_ERROR_OVERFLOW and is lost.
struct Endpoint {
    uint8_t address;     // bit 7: IN
    uint8_t attributes;  // low two bits: transfer type (2 = bulk)
    uint16_t max_packet_size = 64;  // 64 at full speed, 512 at high speed
};

struct AltSetting {
    uint8_t interface_number;
    std::vector<Endpoint> endpoints;
};

struct Interface {
    std::vector<AltSetting> altsettings;
};

struct Device {
    uint16_t vendor = 0x0403;
    uint16_t product = 0xCC4D;
    uint8_t address = 5;
    std::vector<Interface> interfaces;
    std::vector<int> kernel_drivers;  // interfaces with a kernel driver bound
    std::shared_ptr<sim::AdapterModel> model;  // null: a device that never answers
};

// Failures a test injects. 0 (or the noted neutral value) means none.
struct Failures {
    int init = 0;
    long device_list = 0;     // a negative count
    int descriptor = 0;       // failing status of libusb_get_device_descriptor...
    int descriptor_index = -1;  // ...for the device at this list index (-1: all)
    int open = 0;
    bool open_without_handle = false;  // libusb_open succeeds but gives no handle
    int config = 0;
    int kernel_active = 0;    // non-zero: libusb_kernel_driver_active returns this
    int detach = 0;
    int claim = 0;
    std::deque<int> out;      // statuses of the next OUT transfers
    std::deque<int> in;       // statuses of the next IN transfers
    int out_short_by = 0;     // OUT transfers report this many bytes fewer
    int in_stall_ms = 0;      // IN transfers block this long, whatever their time-out
    bool discard_out = false; // OUT transfers succeed without reaching the model
    // OUT transfers take nothing and end with LIBUSB_ERROR_TIMEOUT at their
    // time-out; one without a time-out waits until the stall is lifted.
    bool out_stall = false;
};

struct Bus {
    std::vector<Device> devices;
    Failures fail;
};

// The adapter as the library finds it: one interface, one alternate setting
// with a bulk IN (0x81) and a bulk OUT (0x02) endpoint, at address 5.
Device default_adapter();

// Puts back a bus with one default adapter and a fresh model, drops all
// failures and forgets every call.
void reset();
Bus &bus();  // change only while the library is not using it
std::shared_ptr<sim::AdapterModel> model();  // the first device's model

// Failures injected while the library runs (the pump reads all the time).
void inject_out(int status);
void inject_in(int status);
void set_in_stall(int ms);
void set_out_stall(bool stalled);  // lifting it releases the waiting transfers
size_t pending_in_failures();      // injected IN statuses not used yet

// Unplugs every device: transfers fail with LIBUSB_ERROR_NO_DEVICE.
void unplug();
// Plugs them back without the failures injected before: handles opened from
// now on work, those opened before the unplug stay dead.
void replug();

// Calls the library made, in order, for tests of order and release:
// "init", "exit", "open", "close", "claim N", "release N", "detach N", ...
std::vector<std::string> calls();
int open_handles();
int open_contexts();
// Calls made on a closed handle or an ended context; must stay 0.
int misuse_count();

// What the IN side did since the last OUT transfer: its first bytes,
// whether an IN transfer has brought bytes since (the answer), and the IN
// transfers that other threads than the sender began after that answer (the
// pump's reads after an exchange).
struct ReadsSinceOut {
    std::string out_start;
    bool answered = false;
    size_t reads_after_answer_elsewhere = 0;
};
ReadsSinceOut reads_since_last_out();

}  // namespace standin

#endif
