#include "emu/emulated_adapter.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <umockdev.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace emu {
namespace {

constexpr const char *NODE = "/dev/bus/usb/001/005";
constexpr unsigned int DRIVER_NAME_SIZE = USBDEVFS_MAXDRIVERNAME + 1;

// Device descriptor, then the configuration with its interface and endpoints.
const uint8_t DEVICE_DESCRIPTOR[] = {
    0x12, 0x01, 0x00, 0x02,  // USB 2.0
    0x00, 0x00, 0x00, 0x40,  // no class; control endpoint: 64 bytes
    0x03, 0x04, 0x4D, 0xCC,  // 0403:CC4D
    0x00, 0x01, 0x00, 0x00, 0x00,  // release 1.00; no strings
    0x01,                    // one configuration
};
const uint8_t CONFIG_DESCRIPTOR[] = {
    0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  // 32 bytes, one interface, value 1, 100 mA
    0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0x00,  // interface 0, alternate 0, two endpoints
    0x07, 0x05, 0x81, 0x02, PACKET_SIZE, 0x00, 0x00,       // bulk IN 0x81
    0x07, 0x05, 0x02, 0x02, PACKET_SIZE, 0x00, 0x00,       // bulk OUT 0x02
};

std::string hex(const uint8_t *bytes, size_t n) {
    static const char digits[] = "0123456789ABCDEF";  // umockdev reads upper case only
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string device_record() {
    const std::string descriptors = hex(DEVICE_DESCRIPTOR, sizeof DEVICE_DESCRIPTOR) +
                                    hex(CONFIG_DESCRIPTOR, sizeof CONFIG_DESCRIPTOR);
    // Attribute values end in a newline, as sysfs writes them.
    return std::string("P: /devices/1-1\n") +
           "N: bus/usb/001/005=" + descriptors + "\n"
           "E: SUBSYSTEM=usb\n"
           "E: DEVTYPE=usb_device\n"
           "E: DEVNAME=/dev/bus/usb/001/005\n"
           "E: BUSNUM=001\n"
           "E: DEVNUM=005\n"
           "A: busnum=1\\n\n"
           "A: devnum=5\\n\n"
           "A: speed=12\\n\n"
           "A: bConfigurationValue=1\\n\n"
           "A: bNumConfigurations=1\\n\n"
           "A: idVendor=0403\\n\n"
           "A: idProduct=cc4d\\n\n"
           "H: descriptors=" + descriptors + "\n";
}

// A URB as the emulation keeps it: the client's address of its struct
// usbdevfs_urb, and the bytes it received, written back to the client's
// buffer when it is reaped.
struct Urb {
    UMockdevIoctlClient *client;
    gulong address;
    int length;          // of the client's buffer
    int offset = 0;      // where the received bytes go in it (8: behind a setup packet)
    int sent = 0;        // OUT bytes the adapter took
    sim::Bytes outgoing; // OUT bytes it has not taken yet
    sim::Bytes received;
    int status = 0;

    int room() const { return length - offset - static_cast<int>(received.size()); }
};

struct Device {
    std::mutex mutex;
    std::condition_variable changed;  // the bus thread waits on it
    UMockdevTestbed *testbed = nullptr;
    UMockdevIoctlBase *handler = nullptr;
    std::string node_path;  // the node inside the test bed, a FIFO
    int fifo = -1;
    bool fifo_ready = false;
    std::thread bus;
    bool stopping = false;

    std::shared_ptr<sim::AdapterModel> model;
    bool plugged = true;
    std::string drivers[1];  // per interface; "usbfs" while claimed
    std::deque<Urb> pending_in;
    std::deque<Urb> pending_out;  // while OUT data is held
    bool out_held = false;
    std::deque<Urb> reapable;
    std::vector<UMockdevIoctlClient *> clients;  // opens of the node, referenced
    UMockdevIoctlClient *claimer = nullptr;
    sim::Bytes held;  // a packet taken from the model with no URB to take it
    Counts counts;
};

Device &device() {
    static Device *d = new Device;  // lives as long as umockdev's worker thread may call in
    return *d;
}

// libusb waits in poll() for the node to become writable, as usbfs signals a
// URB ready to reap. The node is a FIFO of one page: one byte in it makes it
// not writable, so libusb sleeps until a URB has ended instead of spinning on
// empty reaps. Called with the lock held.
void update_fifo(Device &d) {
    const bool ready = !d.reapable.empty();
    if (ready == d.fifo_ready || d.fifo < 0) return;
    char byte = 0;
    const ssize_t n = ready ? read(d.fifo, &byte, 1) : write(d.fifo, &byte, 1);
    if (n == 1) d.fifo_ready = ready;
}

void finish(Device &d, Urb u, int status) {
    u.status = status;
    d.reapable.push_back(u);
    update_fifo(d);
}

// One packet into the oldest pending IN URB. Lock held; a URB is pending.
void deliver(Device &d, const sim::Bytes &packet) {
    Urb &u = d.pending_in.front();
    const int size = static_cast<int>(packet.size());
    if (size > u.room()) {
        ++d.counts.overflows;  // babble: the packet is lost with the URB's end
        Urb ended = u;
        d.pending_in.pop_front();
        finish(d, ended, -EOVERFLOW);
        return;
    }
    u.received += packet;
    if (size < PACKET_SIZE || u.room() == 0) {
        Urb ended = u;
        d.pending_in.pop_front();
        finish(d, ended, 0);
    }
}

// The host controller's side of the IN endpoint: while a URB waits, packets
// are taken from the model and put into it.
void run_bus() {
    Device &d = device();
    std::unique_lock<std::mutex> hold(d.mutex);
    uint8_t packet[PACKET_SIZE];
    while (!d.stopping) {
        if (!d.plugged || d.pending_in.empty()) {
            d.changed.wait(hold);
            continue;
        }
        if (!d.held.empty()) {
            const sim::Bytes p = std::move(d.held);
            d.held.clear();
            deliver(d, p);
            continue;
        }
        const std::shared_ptr<sim::AdapterModel> model = d.model;
        hold.unlock();
        // Bounded, so that a discarded URB or an unplug is seen soon.
        const size_t n = model->read_in(packet, PACKET_SIZE, sim::Clock::now() + std::chrono::milliseconds(20));
        hold.lock();
        if (n == 0 || model != d.model) continue;
        const sim::Bytes p(reinterpret_cast<const char *>(packet), n);
        if (d.plugged && !d.pending_in.empty())
            deliver(d, p);
        else
            d.held = p;  // still in the device's FIFO: the next URB gets it
    }
}

void complete(UMockdevIoctlClient *client, long result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
}

// The argument's memory: a struct or value the ioctl points at.
template <typename T>
UMockdevIoctlData *resolve_arg(UMockdevIoctlClient *client, T **out) {
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData *data = umockdev_ioctl_data_resolve(arg, 0, sizeof(T), nullptr);
    if (data) *out = reinterpret_cast<T *>(data->data);
    return data;
}

// A control URB: GET_DESCRIPTOR is answered from the descriptors, anything
// else is acknowledged without data.
int control_urb(Urb &u, const uint8_t *setup) {
    if (u.length < 8) return -EINVAL;
    u.offset = 8;
    if (setup[0] != 0x80 || setup[1] != 6) return 0;
    const uint8_t *source = nullptr;
    int size = 0;
    if (setup[3] == 1) {
        source = DEVICE_DESCRIPTOR;
        size = sizeof DEVICE_DESCRIPTOR;
    } else if (setup[3] == 2) {
        source = CONFIG_DESCRIPTOR;
        size = sizeof CONFIG_DESCRIPTOR;
    } else {
        return -EPIPE;  // no strings: the endpoint stalls
    }
    size = std::min({size, setup[6] | setup[7] << 8, u.length - 8});
    u.received.assign(reinterpret_cast<const char *>(source), static_cast<size_t>(size));
    return 0;
}

// OUT data to the model; the URB ends having sent all of it.
void send_out(Device &d, Urb u) {
    d.model->receive_out(reinterpret_cast<const uint8_t *>(u.outgoing.data()), u.outgoing.size());
    u.sent = u.length;
    u.outgoing.clear();
    finish(d, u, 0);
}

void submit_urb(Device &d, UMockdevIoctlClient *client) {
    usbdevfs_urb *urb = nullptr;
    UMockdevIoctlData *data = resolve_arg(client, &urb);
    if (!data) return complete(client, -1, EFAULT);
    const bool in = (urb->endpoint & 0x80) != 0;
    const bool control = urb->type == USBDEVFS_URB_TYPE_CONTROL;
    Urb u{client, data->client_addr, std::max(urb->buffer_length, 0), 0, 0, {}, {}, 0};
    // The bytes the host sends: OUT data, or a control URB's setup packet.
    UMockdevIoctlData *buffer = nullptr;
    if (!in || control) {
        buffer = umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(u.length),
                                             nullptr);
        if (!buffer) {
            g_object_unref(data);
            return complete(client, -1, EFAULT);
        }
    }
    const unsigned char type = urb->type, endpoint = urb->endpoint;
    std::lock_guard<std::mutex> hold(d.mutex);
    int error = 0;
    if (!d.plugged) {
        error = ENODEV;
    } else if (control) {
        const int status = control_urb(u, buffer->data);
        finish(d, u, status);
    } else if (type != USBDEVFS_URB_TYPE_BULK || (endpoint & 0x7F) != (in ? 1 : 2)) {
        error = ENOENT;  // no such endpoint
    } else if (in) {
        d.pending_in.push_back(u);
        d.changed.notify_all();
    } else {
        u.outgoing.assign(reinterpret_cast<const char *>(buffer->data), static_cast<size_t>(u.length));
        if (d.out_held)
            d.pending_out.push_back(u);
        else
            send_out(d, u);
    }
    if (!error) ++d.counts.submitted;
    complete(client, error ? -1 : 0, error);
    if (buffer) g_object_unref(buffer);
    g_object_unref(data);
}

// Hands back the oldest ended URB of this client: its address into the
// client's pointer, and its status, length and received bytes into the
// client's URB.
void reap_urb(Device &d, UMockdevIoctlClient *client) {
    std::lock_guard<std::mutex> hold(d.mutex);
    auto it = std::find_if(d.reapable.begin(), d.reapable.end(),
                           [client](const Urb &u) { return u.client == client; });
    if (it == d.reapable.end()) {
        ++d.counts.empty_reaps;
        return complete(client, -1, d.plugged ? EAGAIN : ENODEV);
    }
    gulong *where = nullptr;
    UMockdevIoctlData *pointer = resolve_arg(client, &where);
    if (!pointer) return complete(client, -1, EFAULT);
    const Urb u = *it;
    d.reapable.erase(it);
    update_fifo(d);
    ++d.counts.reaped;
    guint8 address_bytes[sizeof(gulong)];
    memcpy(address_bytes, &u.address, sizeof address_bytes);
    umockdev_ioctl_data_update(pointer, 0, address_bytes, sizeof address_bytes);
    UMockdevIoctlData *data = umockdev_ioctl_data_resolve(pointer, 0, sizeof(usbdevfs_urb), nullptr);
    UMockdevIoctlData *buffer = nullptr;
    if (data) {
        usbdevfs_urb *urb = reinterpret_cast<usbdevfs_urb *>(data->data);
        urb->status = u.status;
        urb->actual_length = u.sent + static_cast<int>(u.received.size());
        if (!u.received.empty())
            buffer = umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer),
                                                 static_cast<gsize>(u.offset) + u.received.size(), nullptr);
        if (buffer) memcpy(buffer->data + u.offset, u.received.data(), u.received.size());
    }
    complete(client, data ? 0 : -1, data ? 0 : EFAULT);
    if (buffer) g_object_unref(buffer);
    if (data) g_object_unref(data);
    g_object_unref(pointer);
}

void discard_urb(Device &d, UMockdevIoctlClient *client) {
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    const gulong address = *reinterpret_cast<const gulong *>(arg->data);
    std::lock_guard<std::mutex> hold(d.mutex);
    for (std::deque<Urb> *list : {&d.pending_in, &d.pending_out}) {
        auto it = std::find_if(list->begin(), list->end(),
                               [&](const Urb &u) { return u.client == client && u.address == address; });
        if (it == list->end()) continue;
        const Urb u = *it;
        list->erase(it);
        ++d.counts.discarded;
        finish(d, u, -ENOENT);  // a held OUT URB sent nothing
        return complete(client, 0, 0);
    }
    complete(client, -1, EINVAL);  // ended already
}

// Claims, releases and the kernel driver of interface 0.
void interface_ioctl(Device &d, UMockdevIoctlClient *client, gulong request) {
    std::lock_guard<std::mutex> hold(d.mutex);
    if (!d.plugged) return complete(client, -1, ENODEV);
    if (request == USBDEVFS_CLAIMINTERFACE || request == USBDEVFS_RELEASEINTERFACE) {
        unsigned int *number = nullptr;
        UMockdevIoctlData *data = resolve_arg(client, &number);
        if (!data) return complete(client, -1, EFAULT);
        const unsigned int n = *number;
        g_object_unref(data);
        if (n != 0) return complete(client, -1, EINVAL);
        std::string &driver = d.drivers[0];
        if (request == USBDEVFS_CLAIMINTERFACE) {
            if (!driver.empty() && !(driver == "usbfs" && d.claimer == client)) return complete(client, -1, EBUSY);
            driver = "usbfs";
            d.claimer = client;
        } else {
            if (driver != "usbfs" || d.claimer != client) return complete(client, -1, EINVAL);
            driver.clear();
            d.claimer = nullptr;
        }
        return complete(client, 0, 0);
    }
    if (request == USBDEVFS_GETDRIVER) {
        usbdevfs_getdriver *get = nullptr;
        UMockdevIoctlData *data = resolve_arg(client, &get);
        if (!data) return complete(client, -1, EFAULT);
        if (get->interface != 0 || d.drivers[0].empty()) {
            g_object_unref(data);
            return complete(client, -1, ENODATA);
        }
        snprintf(get->driver, DRIVER_NAME_SIZE, "%s", d.drivers[0].c_str());
        complete(client, 0, 0);
        g_object_unref(data);
        return;
    }
    if (request == USBDEVFS_IOCTL) {
        usbdevfs_ioctl *command = nullptr;
        UMockdevIoctlData *data = resolve_arg(client, &command);
        if (!data) return complete(client, -1, EFAULT);
        const int number = command->ifno, code = command->ioctl_code;
        g_object_unref(data);
        if (number != 0) return complete(client, -1, EINVAL);
        if (code == static_cast<int>(USBDEVFS_DISCONNECT)) {
            if (d.drivers[0].empty() || d.drivers[0] == "usbfs") return complete(client, -1, ENODATA);
            d.drivers[0].clear();
            return complete(client, 0, 0);
        }
        if (code == static_cast<int>(USBDEVFS_CONNECT)) return complete(client, 0, 0);
        return complete(client, -1, ENOTTY);
    }
    // USBDEVFS_DISCONNECT_CLAIM
    usbdevfs_disconnect_claim *claim = nullptr;
    UMockdevIoctlData *data = resolve_arg(client, &claim);
    if (!data) return complete(client, -1, EFAULT);
    const unsigned int number = claim->interface;
    g_object_unref(data);
    if (number != 0) return complete(client, -1, EINVAL);
    if (d.drivers[0] == "usbfs") return complete(client, -1, EBUSY);
    d.drivers[0] = "usbfs";
    d.claimer = client;
    complete(client, 0, 0);
}

gboolean on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer) {
    Device &d = device();
    const gulong request = umockdev_ioctl_client_get_request(client);
    switch (request) {
    case USBDEVFS_SUBMITURB: submit_urb(d, client); break;
    case USBDEVFS_REAPURBNDELAY: reap_urb(d, client); break;
    case USBDEVFS_DISCARDURB: discard_urb(d, client); break;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
    case USBDEVFS_DISCONNECT_CLAIM: interface_ioctl(d, client, request); break;
    case USBDEVFS_GET_CAPABILITIES: {
        uint32_t *caps = nullptr;
        UMockdevIoctlData *data = resolve_arg(client, &caps);
        if (!data) {
            complete(client, -1, EFAULT);
            break;
        }
        // One URB per transfer, whatever its length, as on a current kernel.
        *caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
        complete(client, 0, 0);
        g_object_unref(data);
        break;
    }
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_RESETEP:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESET: {
        std::lock_guard<std::mutex> hold(d.mutex);
        complete(client, d.plugged ? 0 : -1, d.plugged ? 0 : ENODEV);
        break;
    }
    default: {
        std::lock_guard<std::mutex> hold(d.mutex);
        ++d.counts.unknown_ioctls;
        complete(client, -1, ENOTTY);
    }
    }
    return TRUE;
}

void on_client_connected(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer) {
    Device &d = device();
    std::lock_guard<std::mutex> hold(d.mutex);
    d.clients.push_back(static_cast<UMockdevIoctlClient *>(g_object_ref(client)));
}

// A closed node takes its URBs and its claim with it. umockdev emits no
// signal for the close; the client's "connected" turns false. Lock held.
void forget_closed_nodes(Device &d) {
    for (auto c = d.clients.begin(); c != d.clients.end();) {
        UMockdevIoctlClient *client = *c;
        if (umockdev_ioctl_client_get_connected(client)) {
            ++c;
            continue;
        }
        for (std::deque<Urb> *list : {&d.pending_in, &d.pending_out, &d.reapable}) {
            list->erase(std::remove_if(list->begin(), list->end(), [&](const Urb &u) { return u.client == client; }),
                        list->end());
        }
        if (d.claimer == client) {
            d.claimer = nullptr;
            d.drivers[0].clear();
        }
        c = d.clients.erase(c);
        g_object_unref(client);
    }
    update_fifo(d);
}

// Every URB still held, as after a reset of the bus. Lock held.
void drop_all(Device &d) {
    d.pending_in.clear();
    d.pending_out.clear();
    d.reapable.clear();
    update_fifo(d);
}

bool make_fifo(Device &d, std::string *error) {
    gchar *root = umockdev_testbed_get_root_dir(d.testbed);
    d.node_path = std::string(root) + NODE;
    g_free(root);
    unlink(d.node_path.c_str());
    if (mkfifo(d.node_path.c_str(), 0666) != 0) {
        *error = "cannot make the usbfs node a FIFO: " + std::string(strerror(errno));
        return false;
    }
    d.fifo = open(d.node_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (d.fifo < 0 || fcntl(d.fifo, F_SETPIPE_SZ, 4096) < 0) {
        *error = "cannot open the usbfs FIFO: " + std::string(strerror(errno));
        return false;
    }
    d.fifo_ready = true;  // empty: writable
    update_fifo(d);
    return true;
}

}  // namespace

bool attach(std::string *error) {
    Device &d = device();
    if (d.testbed) return true;
    // umockdev_in_mock_environment() only answers true once a test bed exists,
    // and keeps its first answer: look at the preload itself.
    const char *preload = getenv("LD_PRELOAD");
    if (!preload || !strstr(preload, "libumockdev-preload")) {
        *error = "not running under umockdev-wrapper (libumockdev-preload.so.0 is not preloaded)";
        return false;
    }
    // The preload sleeps after every ioctl for the timer slack; a small slack
    // keeps that short. Threads started later inherit it.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    d.testbed = umockdev_testbed_new();
    GError *failure = nullptr;
    if (!umockdev_testbed_add_from_string(d.testbed, device_record().c_str(), &failure)) {
        *error = std::string("cannot add the device: ") + failure->message;
        g_error_free(failure);
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(d.mutex);
        if (!make_fifo(d, error)) return false;
        d.model = std::make_shared<sim::AdapterModel>();
    }
    d.handler = umockdev_ioctl_base_new();
    g_signal_connect(d.handler, "handle-ioctl", G_CALLBACK(on_ioctl), nullptr);
    g_signal_connect(d.handler, "client-connected", G_CALLBACK(on_client_connected), nullptr);
    if (!umockdev_testbed_attach_ioctl(d.testbed, NODE, d.handler, &failure)) {
        *error = std::string("cannot attach the ioctl handler: ") + failure->message;
        g_error_free(failure);
        return false;
    }
    d.stopping = false;
    d.bus = std::thread(run_bus);
    return true;
}

void detach() {
    Device &d = device();
    if (!d.testbed) return;
    {
        std::lock_guard<std::mutex> hold(d.mutex);
        d.stopping = true;
        d.changed.notify_all();
        if (d.model) d.model->interrupt();
    }
    if (d.bus.joinable()) d.bus.join();
    umockdev_testbed_detach_ioctl(d.testbed, NODE, nullptr);
    g_object_unref(d.handler);
    {
        std::lock_guard<std::mutex> hold(d.mutex);
        drop_all(d);
        for (UMockdevIoctlClient *client : d.clients) g_object_unref(client);
        d.clients.clear();
        if (d.fifo >= 0) close(d.fifo);
        d.fifo = -1;
    }
    g_object_unref(d.testbed);
    d.testbed = nullptr;
    d.handler = nullptr;
}

void reset() {
    Device &d = device();
    std::lock_guard<std::mutex> hold(d.mutex);
    forget_closed_nodes(d);
    drop_all(d);
    if (d.model) d.model->interrupt();
    d.model = std::make_shared<sim::AdapterModel>();
    d.plugged = true;
    d.drivers[0].clear();
    d.claimer = nullptr;
    d.held.clear();
    d.out_held = false;
    d.counts = Counts{};
    d.changed.notify_all();
}

std::shared_ptr<sim::AdapterModel> model() {
    Device &d = device();
    std::lock_guard<std::mutex> hold(d.mutex);
    return d.model;
}

void unplug() {
    Device &d = device();
    std::lock_guard<std::mutex> hold(d.mutex);
    d.plugged = false;
    for (std::deque<Urb> *list : {&d.pending_in, &d.pending_out}) {
        for (const Urb &u : *list) finish(d, u, -ESHUTDOWN);
        list->clear();
    }
    d.held.clear();
    if (d.drivers[0] == "usbfs") d.drivers[0].clear();
    d.claimer = nullptr;
    if (d.model) d.model->interrupt();
    d.changed.notify_all();
}

void replug() {
    Device &d = device();
    std::lock_guard<std::mutex> hold(d.mutex);
    d.plugged = true;
    d.out_held = false;
    d.changed.notify_all();
}

void bind_kernel_driver(unsigned int interface, const std::string &driver) {
    Device &d = device();
    std::lock_guard<std::mutex> hold(d.mutex);
    if (interface == 0) d.drivers[0] = driver;
}

std::string kernel_driver(unsigned int interface) {
    Device &d = device();
    std::lock_guard<std::mutex> hold(d.mutex);
    return interface == 0 ? d.drivers[0] : std::string();
}

void hold_out(bool held) {
    Device &d = device();
    std::lock_guard<std::mutex> hold(d.mutex);
    d.out_held = held;
    if (held) return;
    for (const Urb &u : d.pending_out) send_out(d, u);
    d.pending_out.clear();
}

int open_nodes() {
    Device &d = device();
    std::unique_lock<std::mutex> hold(d.mutex);
    for (int looks = 0;; ++looks) {
        forget_closed_nodes(d);
        if (d.clients.empty() || looks == 100) return static_cast<int>(d.clients.size());
        hold.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        hold.lock();
    }
}

Counts counts() {
    Device &d = device();
    std::lock_guard<std::mutex> hold(d.mutex);
    Counts c = d.counts;
    c.out_waiting = static_cast<long>(d.pending_out.size());
    return c;
}

}  // namespace emu
