/*
 * Implements libusb 1.0 calls in memory, so that a program linked with it talks to simulated
 * devices. All state sits in one World: a test sets the bus, the failures and the plug state
 * through the standin functions, and the extern "C" functions act on them and log calls by name.
 * List entries and handles carry an index into the bus's devices, and a handle also shares the
 * device's model, which takes OUT data and supplies IN data. Bulk transfers copy their settings
 * under the mutex and release it before they wait, so other threads can unplug or close meanwhile.
 * Closing or ending only marks an object; reset() frees the marked ones.
 */
#include "standin/usb_standin.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

// libusb leaves this type opaque, so it can be defined here. The object stays allocated after
// libusb_exit sets ended, which lets a second exit with the same pointer be recognised and
// counted.
struct libusb_context {
    bool ended = false;
};

// The index is a position in Bus::devices, so removing or reordering devices while a list or
// handle is in use makes it name another device.
struct libusb_device {
    size_t index;
};

struct libusb_device_handle {
    size_t index;
    // Shared ownership keeps the model alive for an open handle even when reset() replaces the
    // bus.
    std::shared_ptr<sim::AdapterModel> model;
    // Atomic because a transfer polls it without the mutex while another thread may close the
    // handle.
    std::atomic<bool> closed{false};
    int plugged_in = 0;  // World::plugged_in when it was opened
};

namespace standin {
namespace {

// The mutex guards the bus, the log and the lists of objects. The atomics can be read without it,
// so usable() and gone() take no lock. The mutex is not recursive: code that holds it must not
// call record() or another function that locks.
struct World {
    std::mutex mutex;
    Bus bus;
    std::vector<std::string> calls;
    std::vector<std::unique_ptr<libusb_context>> contexts;
    std::vector<std::unique_ptr<libusb_device_handle>> handles;
    std::atomic<bool> unplugged{false};
    std::atomic<int> plugged_in{0};  // counts re-plugs
    std::atomic<int> misuse{0};
    std::condition_variable out_unstalled;  // with mutex
    ReadsSinceOut since_out;                // with mutex
    std::thread::id out_thread;             // with mutex: of the last OUT transfer
};

World &world() {
    // Allocated once and never deleted, so calls made during static destruction still find it. The
    // bus starts with one default adapter, as it does after reset().
    static World *w = [] {
        auto *created = new World;
        created->bus.devices.push_back(default_adapter());
        return created;
    }();
    return *w;
}

// Locks by itself, so call it before taking the mutex; functions that already hold the mutex
// append to calls directly.
void record(const std::string &call) {
    World &w = world();
    std::lock_guard<std::mutex> hold(w.mutex);
    w.calls.push_back(call);
}

// The max packet size of an endpoint of the device; 64 when none has the address.
size_t packet_size(const Device &device, uint8_t address) {
    // The first match across all interfaces and alternate settings wins. A size of 0 is passed
    // over, so the result can serve as a buffer size for reads.
    for (const Interface &interface : device.interfaces)
        for (const AltSetting &setting : interface.altsettings)
            for (const Endpoint &endpoint : setting.endpoints)
                if (endpoint.address == address && endpoint.max_packet_size > 0) return endpoint.max_packet_size;
    return 64;
}

// Takes one status per transfer, in the order of injection; the caller holds the mutex. A queued 0
// lets its transfer through, so 0, 0, -7 makes the third one fail.
int pop_failure(std::deque<int> &statuses) {
    if (statuses.empty()) return 0;
    const int status = statuses.front();
    statuses.pop_front();
    return status;
}

// Counts a misuse as a side effect, so call it once per library call. A closed handle can still be
// examined because its memory stays until reset().
bool usable(libusb_device_handle *handle) {
    if (!handle || handle->closed) {
        ++world().misuse;
        return false;
    }
    return true;
}

// The device behind the handle is gone: unplugged now, or since it was opened.
bool gone(const libusb_device_handle *handle) {
    // The count catches handles from before a re-plug: one opened at count 0 stays gone after
    // unplug() and replug() raise it to 1, while a newly opened handle works.
    return world().unplugged || handle->plugged_in != world().plugged_in;
}

}  // namespace

Device default_adapter() {
    Device d;
    // Two bulk endpoints (attributes 0x02): 0x81 has the direction bit 0x80 set and is IN, 0x02 is
    // OUT.
    d.interfaces = {Interface{{AltSetting{0, {{0x81, 0x02}, {0x02, 0x02}}}}}};
    d.model = std::make_shared<sim::AdapterModel>();
    return d;
}

// Handles still open and contexts not ended are kept, so open_handles() and open_contexts() go on
// counting them. The re-plug count also stays, so a handle from before a re-plug remains gone.
void reset() {
    World &w = world();
    std::lock_guard<std::mutex> hold(w.mutex);
    w.bus = Bus{};
    w.bus.devices.push_back(default_adapter());
    // What the library has finished with goes, so that long runs do not grow.
    std::vector<std::string>().swap(w.calls);
    // Pointers to closed handles become invalid here, so no thread may still be inside a call that
    // uses one.
    const auto closed = [](const std::unique_ptr<libusb_device_handle> &h) { return h->closed.load(); };
    w.handles.erase(std::remove_if(w.handles.begin(), w.handles.end(), closed), w.handles.end());
    const auto ended = [](const std::unique_ptr<libusb_context> &c) { return c->ended; };
    w.contexts.erase(std::remove_if(w.contexts.begin(), w.contexts.end(), ended), w.contexts.end());
    w.unplugged = false;
    w.misuse = 0;
}

// Gives access without the mutex, so change the bus through it only while no other thread makes
// calls. The setters below lock and can be used during transfers.
Bus &bus() { return world().bus; }

// Null when the bus is empty. The result shares ownership, so it stays valid after reset().
std::shared_ptr<sim::AdapterModel> model() {
    World &w = world();
    std::lock_guard<std::mutex> hold(w.mutex);
    return w.bus.devices.empty() ? nullptr : w.bus.devices.front().model;
}

void unplug() {
    World &w = world();
    // Set before the models are interrupted, so that a read ended by the interruption finds the
    // device gone and does not report a time-out.
    w.unplugged = true;
    std::lock_guard<std::mutex> hold(w.mutex);
    for (Device &d : w.bus.devices)
        if (d.model) d.model->interrupt();
}

void replug() {
    World &w = world();
    std::lock_guard<std::mutex> hold(w.mutex);
    w.bus.fail = Failures{};
    w.out_unstalled.notify_all();
    // Raised before unplugged is cleared: gone() reads both without the mutex, and in the other
    // order an old handle could look connected for a moment.
    ++w.plugged_in;
    w.unplugged = false;
}

ReadsSinceOut reads_since_last_out() {
    World &w = world();
    std::lock_guard<std::mutex> hold(w.mutex);
    return w.since_out;
}

std::vector<std::string> calls() {
    World &w = world();
    std::lock_guard<std::mutex> hold(w.mutex);
    return w.calls;
}

int open_handles() {
    World &w = world();
    std::lock_guard<std::mutex> hold(w.mutex);
    int n = 0;
    for (auto &h : w.handles) n += h->closed ? 0 : 1;
    return n;
}

int open_contexts() {
    World &w = world();
    std::lock_guard<std::mutex> hold(w.mutex);
    int n = 0;
    for (auto &c : w.contexts) n += c->ended ? 0 : 1;
    return n;
}

int misuse_count() { return world().misuse; }

// Queues a status for one future OUT transfer, which returns it before any stall and before data
// reaches the model.
void inject_out(int status) {
    World &w = world();
    std::lock_guard<std::mutex> hold(w.mutex);
    w.bus.fail.out.push_back(status);
}

// The IN transfer that takes the status does not read from the model, so data waiting there is
// left for a later read.
void inject_in(int status) {
    World &w = world();
    std::lock_guard<std::mutex> hold(w.mutex);
    w.bus.fail.in.push_back(status);
}

// While ms is above 0, an IN transfer sleeps that long and then times out, whatever its own
// time-out. A transfer already asleep keeps the value it copied.
void set_in_stall(int ms) {
    World &w = world();
    std::lock_guard<std::mutex> hold(w.mutex);
    w.bus.fail.in_stall_ms = ms;
}

size_t pending_in_failures() {
    World &w = world();
    std::lock_guard<std::mutex> hold(w.mutex);
    return w.bus.fail.in.size();
}

void set_out_stall(bool stalled) {
    World &w = world();
    std::lock_guard<std::mutex> hold(w.mutex);
    w.bus.fail.out_stall = stalled;
    // Wakes waiting writers at once instead of at their next 10 ms look.
    w.out_unstalled.notify_all();
}

// Waits while OUT transfers are stalled: true when the stall lasted until
// the transfer's time-out (0: none) or the device went away.
static bool out_stalled(libusb_device_handle *handle, unsigned int timeout) {
    World &w = world();
    std::unique_lock<std::mutex> hold(w.mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    while (w.bus.fail.out_stall) {
        if (w.unplugged || handle->closed) return true;
        // With a time-out of 0 the deadline has already passed at the start, so 0 needs its own
        // test to mean no limit.
        if (timeout != 0 && std::chrono::steady_clock::now() >= deadline) return true;
        // Waiting releases the mutex, which lets set_out_stall() and replug() in. unplug() and
        // libusb_close() do not notify, so the 10 ms limit bounds how late they are noticed.
        w.out_unstalled.wait_for(hold, std::chrono::milliseconds(10));  // looks at unplug and close too
    }
    return false;
}

}  // namespace standin

using standin::world;

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context **ctx) {
    standin::record("init");
    auto &w = world();
    std::lock_guard<std::mutex> hold(w.mutex);
    // An injected status leaves *ctx untouched and creates no context.
    if (w.bus.fail.init) return w.bus.fail.init;
    w.contexts.push_back(std::make_unique<libusb_context>());
    if (ctx) *ctx = w.contexts.back().get();
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_exit(libusb_context *ctx) {
    standin::record("exit");
    // Stricter than libusb, where a null context means the default one: here it counts as misuse.
    if (!ctx || ctx->ended) {
        ++world().misuse;
        return;
    }
    ctx->ended = true;
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *ctx, libusb_device ***list) {
    standin::record("get_device_list");
    auto &w = world();
    // Misuse is only counted; the call goes on and returns the list.
    if (!ctx || ctx->ended) ++w.misuse;
    std::lock_guard<std::mutex> hold(w.mutex);
    // Only negative values are failures, since a result of 0 or more is a number of devices.
    if (w.bus.fail.device_list < 0) return w.bus.fail.device_list;
    const size_t n = w.bus.devices.size();
    // The extra entry stays null and ends the list, which is where libusb_free_device_list stops.
    // Two devices give entries 0, 1, null and a result of 2.
    auto **array = static_cast<libusb_device **>(calloc(n + 1, sizeof(libusb_device *)));
    for (size_t i = 0; i < n; ++i) array[i] = new libusb_device{i};
    *list = array;
    return static_cast<ssize_t>(n);
}

void LIBUSB_CALL libusb_free_device_list(libusb_device **list, int unref_devices) {
    // The flag is logged but not acted on: the entries are deleted either way, so no device
    // pointer from the list may be used afterwards.
    standin::record("free_device_list " + std::to_string(unref_devices));
    if (!list) return;
    for (size_t i = 0; list[i]; ++i) delete list[i];  // the handles keep their own index
    free(list);
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device *dev, struct libusb_device_descriptor *desc) {
    auto &w = world();
    std::lock_guard<std::mutex> hold(w.mutex);
    const standin::Failures &f = w.bus.fail;
    // A negative descriptor_index fails every device; an index of 1 fails only the second one.
    if (f.descriptor && (f.descriptor_index < 0 || static_cast<size_t>(f.descriptor_index) == dev->index))
        return f.descriptor;
    const standin::Device &d = w.bus.devices.at(dev->index);
    memset(desc, 0, sizeof *desc);
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0200;
    desc->bMaxPacketSize0 = 64;
    desc->idVendor = d.vendor;
    desc->idProduct = d.product;
    desc->bNumConfigurations = 1;
    return LIBUSB_SUCCESS;
}

// Builds a tree of separate calloc blocks: configuration, interfaces, alternate settings,
// endpoints. libusb_free_config_descriptor must mirror any change to it. Fields not set here stay
// zero or null.
int LIBUSB_CALL libusb_get_config_descriptor(libusb_device *dev, uint8_t config_index,
                                 struct libusb_config_descriptor **config) {
    auto &w = world();
    std::lock_guard<std::mutex> hold(w.mutex);
    w.calls.push_back("get_config_descriptor " + std::to_string(config_index));
    if (w.bus.fail.config) return w.bus.fail.config;
    if (config_index != 0) return LIBUSB_ERROR_NOT_FOUND;
    const standin::Device &d = w.bus.devices.at(dev->index);

    auto *c = static_cast<libusb_config_descriptor *>(calloc(1, sizeof(libusb_config_descriptor)));
    c->bLength = LIBUSB_DT_CONFIG_SIZE;
    c->bDescriptorType = LIBUSB_DT_CONFIG;
    c->bConfigurationValue = 1;
    c->bNumInterfaces = static_cast<uint8_t>(d.interfaces.size());
    // The spare element keeps the requested size above zero, since calloc may return null for zero
    // elements. The counts leave it out.
    auto *interfaces = static_cast<libusb_interface *>(calloc(d.interfaces.size() + 1, sizeof(libusb_interface)));
    for (size_t i = 0; i < d.interfaces.size(); ++i) {
        const auto &settings = d.interfaces[i].altsettings;
        auto *alts = static_cast<libusb_interface_descriptor *>(
            calloc(settings.size() + 1, sizeof(libusb_interface_descriptor)));
        for (size_t a = 0; a < settings.size(); ++a) {
            alts[a].bLength = LIBUSB_DT_INTERFACE_SIZE;
            alts[a].bDescriptorType = LIBUSB_DT_INTERFACE;
            alts[a].bInterfaceNumber = settings[a].interface_number;
            // The setting's number is its position in the vector, while the interface number comes
            // from the test's data and need not match the interface's position.
            alts[a].bAlternateSetting = static_cast<uint8_t>(a);
            alts[a].bNumEndpoints = static_cast<uint8_t>(settings[a].endpoints.size());
            auto *eps = static_cast<libusb_endpoint_descriptor *>(
                calloc(settings[a].endpoints.size() + 1, sizeof(libusb_endpoint_descriptor)));
            for (size_t e = 0; e < settings[a].endpoints.size(); ++e) {
                eps[e].bLength = LIBUSB_DT_ENDPOINT_SIZE;
                eps[e].bDescriptorType = LIBUSB_DT_ENDPOINT;
                eps[e].bEndpointAddress = settings[a].endpoints[e].address;
                eps[e].bmAttributes = settings[a].endpoints[e].attributes;
                eps[e].wMaxPacketSize = settings[a].endpoints[e].max_packet_size;
            }
            alts[a].endpoint = eps;
        }
        interfaces[i].altsetting = alts;
        interfaces[i].num_altsetting = static_cast<int>(settings.size());
    }
    c->interface = interfaces;
    *config = c;
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor *config) {
    standin::record("free_config_descriptor");
    if (!config) return;
    // Frees the innermost arrays first, because each pointer is stored in the level above. The
    // casts are needed as libusb declares these pointers const.
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface &interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a)
            free(const_cast<libusb_endpoint_descriptor *>(interface.altsetting[a].endpoint));
        free(const_cast<libusb_interface_descriptor *>(interface.altsetting));
    }
    free(const_cast<libusb_interface *>(config->interface));
    free(config);
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *dev) {
    auto &w = world();
    std::lock_guard<std::mutex> hold(w.mutex);
    return w.bus.devices.at(dev->index).address;
}

int LIBUSB_CALL libusb_open(libusb_device *dev, libusb_device_handle **dev_handle) {
    auto &w = world();
    std::lock_guard<std::mutex> hold(w.mutex);
    w.calls.push_back("open " + std::to_string(dev->index));
    if (w.unplugged) return LIBUSB_ERROR_NO_DEVICE;
    if (w.bus.fail.open) return w.bus.fail.open;
    // Reports success with a null handle, a case that a caller checking only the status would
    // miss.
    if (w.bus.fail.open_without_handle) {
        *dev_handle = nullptr;
        return LIBUSB_SUCCESS;
    }
    // The World owns the handle and the caller gets a plain pointer, which libusb_close marks but
    // does not free.
    auto handle = std::make_unique<libusb_device_handle>();
    handle->index = dev->index;
    handle->model = w.bus.devices.at(dev->index).model;
    handle->plugged_in = w.plugged_in;
    *dev_handle = handle.get();
    w.handles.push_back(std::move(handle));
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_close(libusb_device_handle *dev_handle) {
    standin::record("close");
    if (!standin::usable(dev_handle)) return;
    // Set before interrupt(), so that a read ended by it reports a lost device and not a time-out.
    dev_handle->closed = true;
    if (dev_handle->model) dev_handle->model->interrupt();
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle *dev_handle, int interface_number) {
    standin::record("kernel_driver_active " + std::to_string(interface_number));
    if (!standin::usable(dev_handle)) return LIBUSB_ERROR_NO_DEVICE;
    auto &w = world();
    std::lock_guard<std::mutex> hold(w.mutex);
    // Any value other than 0 is returned as it is, so a test can force the answer 1 as well as an
    // error.
    if (w.bus.fail.kernel_active) return w.bus.fail.kernel_active;
    for (int bound : w.bus.devices.at(dev_handle->index).kernel_drivers)
        if (bound == interface_number) return 1;
    return 0;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle *dev_handle, int interface_number) {
    standin::record("detach " + std::to_string(interface_number));
    if (!standin::usable(dev_handle)) return LIBUSB_ERROR_NO_DEVICE;
    auto &w = world();
    std::lock_guard<std::mutex> hold(w.mutex);
    if (w.bus.fail.detach) return w.bus.fail.detach;
    auto &bound = w.bus.devices.at(dev_handle->index).kernel_drivers;
    for (auto it = bound.begin(); it != bound.end(); ++it) {
        if (*it == interface_number) {
            // The change lasts: with one entry for the interface, the driver is then reported
            // inactive and a second detach returns not found.
            bound.erase(it);
            return LIBUSB_SUCCESS;
        }
    }
    return LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *dev_handle, int interface_number) {
    standin::record("claim " + std::to_string(interface_number));
    if (!standin::usable(dev_handle)) return LIBUSB_ERROR_NO_DEVICE;
    auto &w = world();
    std::lock_guard<std::mutex> hold(w.mutex);
    // The injected status is the whole result. No claim is remembered, so transfers do not depend
    // on one.
    return w.bus.fail.claim;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle *dev_handle, int interface_number) {
    standin::record("release " + std::to_string(interface_number));
    if (!standin::usable(dev_handle)) return LIBUSB_ERROR_NO_DEVICE;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle *dev_handle, unsigned char endpoint) {
    // The address is logged in decimal: 0x81 appears as "clear_halt 129".
    standin::record("clear_halt " + std::to_string(endpoint));
    if (!standin::usable(dev_handle)) return LIBUSB_ERROR_NO_DEVICE;
    return LIBUSB_SUCCESS;
}

// Checks the handle first, then an injected status, then stalls, and only then uses the model. A
// call refused for its handle therefore uses up no injected status.
int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle *dev_handle, unsigned char endpoint,
                         unsigned char *data, int length, int *actual_length,
                         unsigned int timeout) {
    // Set first, so that every early return reports 0 bytes.
    if (actual_length) *actual_length = 0;
    if (!standin::usable(dev_handle)) return LIBUSB_ERROR_NO_DEVICE;
    auto &w = world();
    if (standin::gone(dev_handle)) return LIBUSB_ERROR_NO_DEVICE;
    const bool in = (endpoint & 0x80) != 0;
    int injected;
    int short_by;
    int stall_ms;
    bool discard_out;
    size_t packet;
    {
        std::lock_guard<std::mutex> hold(w.mutex);
        injected = standin::pop_failure(in ? w.bus.fail.in : w.bus.fail.out);
        short_by = w.bus.fail.out_short_by;
        stall_ms = w.bus.fail.in_stall_ms;
        discard_out = w.bus.fail.discard_out;
        packet = standin::packet_size(w.bus.devices.at(dev_handle->index), endpoint);
        if (!in) {
            // A new OUT transfer restarts the record, even if an injected status is about to fail
            // it. Up to 8 leading bytes are kept: 8 of 31, 5 of 5, none for a negative length.
            w.since_out = standin::ReadsSinceOut{};
            w.since_out.out_start.assign(reinterpret_cast<const char *>(data),
                                         std::min<size_t>(length > 0 ? static_cast<size_t>(length) : 0, 8));
            w.out_thread = std::this_thread::get_id();
        } else if (w.since_out.answered && std::this_thread::get_id() != w.out_thread) {
            // Counts reads begun on a thread other than the writer's after an earlier read has
            // delivered data. The read that delivers the first data is not counted, because
            // answered is set only at its end.
            ++w.since_out.reads_after_answer_elsewhere;
        }
    }
    if (injected) return injected;
    const auto &model = dev_handle->model;

    if (!in) {
        if (standin::out_stalled(dev_handle, timeout))
            return w.unplugged || dev_handle->closed ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_TIMEOUT;
        // With discard_out the data is dropped but the transfer still reports success, like a
        // device that accepts a command and ignores it.
        if (model && !discard_out) model->receive_out(data, static_cast<size_t>(length));
        // The model has the full data; only the reported count shrinks. A length of 31 with
        // short_by 1 reports 30, and with short_by 40 reports 0.
        if (actual_length) *actual_length = length > short_by ? length - short_by : 0;
        return LIBUSB_SUCCESS;
    }

    if (stall_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
        return LIBUSB_ERROR_TIMEOUT;
    }
    // A time-out of 0 means no limit.
    const auto deadline = sim::Clock::now() + (timeout == 0 ? std::chrono::milliseconds(24L * 3600 * 1000)
                                                            : std::chrono::milliseconds(timeout));
    if (!model) {
        std::this_thread::sleep_until(deadline);
        return standin::gone(dev_handle) || dev_handle->closed ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_TIMEOUT;
    }
    // One packet at a time: up to a packet's worth of the model's next chunk.
    const size_t room = length > 0 ? static_cast<size_t>(length) : 0;
    // Packets go through a buffer of their own because one may be larger than the room left in the
    // caller's.
    std::vector<unsigned char> one(packet);
    size_t n = 0;
    int status = LIBUSB_SUCCESS;
    for (;;) {
        const size_t got = model->read_in(one.data(), packet, deadline);
        // Tested before the new bytes are copied, so a packet read as the device goes is dropped,
        // while earlier packets still count.
        if (standin::gone(dev_handle) || dev_handle->closed) {
            status = LIBUSB_ERROR_NO_DEVICE;
            break;
        }
        if (got == 0) {
            status = LIBUSB_ERROR_TIMEOUT;  // with whatever arrived before
            break;
        }
        // With 64-byte packets and a length of 100, the first packet leaves room for 36, so a
        // second full one overflows and 64 bytes are reported. n never exceeds room, so the
        // subtraction cannot wrap.
        if (got > room - n) {
            status = LIBUSB_ERROR_OVERFLOW;  // the packet is lost
            break;
        }
        memcpy(data + n, one.data(), got);
        n += got;
        // A short packet ends the transfer: 130 bytes arrive as 64, 64 and 2. Exactly 128 bytes
        // have no short packet, so with a larger buffer the loop waits on and, if nothing follows,
        // times out with 128 reported.
        if (got < packet || n == room) break;
    }
    // Reported with errors too, so a caller must look at the count even after a time-out.
    if (actual_length) *actual_length = static_cast<int>(n);
    if (n > 0) {
        std::lock_guard<std::mutex> hold(w.mutex);
        w.since_out.answered = true;
    }
    return status;
}

// The names are string literals, so the caller never frees them. A code without a case, such as a
// positive one, gets the default.
const char *LIBUSB_CALL libusb_error_name(int errcode) {
    switch (errcode) {
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
    default: return "**UNKNOWN**";
    }
}

const struct libusb_version *LIBUSB_CALL libusb_get_version(void) {
    // Static because the caller receives a pointer to it that must stay valid after the return.
    static const libusb_version version = {1, 0, 26, 0, "-standin", "adapter simulator"};
    return &version;
}

}  // extern "C"
