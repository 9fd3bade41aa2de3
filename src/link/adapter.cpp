#include "link/adapter.h"

#include "core/core.h"
#include "j2534.h"
#include "link/pump.h"

// Opens the first device whose vendor and product numbers match. When a step after libusb_open
// fails, the handle stays in g_state.device_handle and the caller has to close it.
int32_t find_adapter(libusb_device **list, ssize_t count) {
    DriverState &s = g_state;
    if (count <= 0) return LIBUSB_ERROR_NO_DEVICE;

    libusb_device *adapter = nullptr;
    for (ssize_t i = 0; i < count && !adapter; ++i) {
        libusb_device_descriptor descriptor;
        const int status = libusb_get_device_descriptor(list[i], &descriptor);
        if (status != LIBUSB_SUCCESS) return status;
        if (descriptor.idVendor == ADAPTER_VENDOR_ID && descriptor.idProduct == ADAPTER_PRODUCT_ID)
            adapter = list[i];
    }
    if (!adapter) return LIBUSB_ERROR_NO_DEVICE;

    int status = libusb_open(adapter, &s.device_handle);
    if (status != LIBUSB_SUCCESS) return status;
    // The bus address is a single byte, which fits the low byte that check_device_id compares.
    s.device_id = libusb_get_device_address(adapter);

    libusb_config_descriptor *config = nullptr;
    // Index 0 asks for the first configuration the device lists, not for the one currently active.
    status = libusb_get_config_descriptor(adapter, 0, &config);
    if (status != LIBUSB_SUCCESS) return status;

    // Every alternate setting with exactly two endpoints is taken; later ones
    // overwrite what earlier ones set, and fields no setting sets keep their
    // earlier values.
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface &interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor &setting = interface.altsetting[a];
            if (setting.bNumEndpoints != 2) continue;
            for (int e = 0; e < 2; ++e) {
                const libusb_endpoint_descriptor &endpoint = setting.endpoint[e];
                if ((endpoint.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK) continue;
                // Bit 7 of the address gives the direction: 0x81 is IN endpoint 1, 0x02 is OUT
                // endpoint 2.
                if (endpoint.bEndpointAddress & 0x80) {
                    s.in_endpoint = endpoint.bEndpointAddress;
                    s.in_packet_size = endpoint.wMaxPacketSize & 0x7FF;  // bits 11-12 are no size
                } else
                    s.out_endpoint = endpoint.bEndpointAddress;
            }
            s.interface_number = setting.bInterfaceNumber;
        }
    }
    libusb_free_config_descriptor(config);
    return 0;
}

// Needs a claimed adapter. Clearing adapter_open comes before counting users, while AdapterUse
// counts itself before reading the flag. A racing call is therefore either waited for here or
// finds the adapter closed and leaves the handle alone.
void release_adapter() {
    DriverState &s = g_state;
    s.adapter_open.store(0);
    // A transfer still under way ends first. The event only wakes; the count
    // decides, so a signal left from an earlier release does no harm.
    while (s.adapter_users.load() > 0) {
        // Without an event to wait on, the count is polled every millisecond.
        if (s.adapter_idle)
            event_wait(s.adapter_idle, WAIT_FOREVER);
        else
            sleep_ms(1);
    }
    // libusb wants this order: interface, then handle, then context.
    libusb_release_interface(s.device_handle, s.interface_number);
    libusb_close(s.device_handle);
    libusb_exit(s.usb_context);
}

// Ends the context of a failed open: nothing of it is usable afterwards.
static void end_context() {
    libusb_exit(g_state.usb_context);
    g_state.usb_context = nullptr;
}

uint32_t claim_adapter(unsigned long *device_id) {
    DriverState &s = g_state;
    s.usb_context = nullptr;
    int status = libusb_init(&s.usb_context);
    if (status != LIBUSB_SUCCESS) {
        log_format("\tInit Error: %s\n", libusb_error_name(status));
        set_last_error("Error initializing USB library: %s", libusb_error_name(status));
        return map_usb_status(status);
    }

    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(s.usb_context, &list);
    if (count < 0) {
        log_text("\tError getting device list\n");
        set_last_error("Error getting USB device list");
        end_context();
        return ERR_DEVICE_NOT_CONNECTED;
    }

    s.device_handle = nullptr;
    status = find_adapter(list, count);
    libusb_free_device_list(list, 1);
    if (status != LIBUSB_SUCCESS) {
        log_format("\tCannot find device, error: %s\n", libusb_error_name(status));
        set_last_error("Cannot find device: %s", libusb_error_name(status));
        // A handle opened before a later step of the search failed is closed.
        if (s.device_handle) libusb_close(s.device_handle);
        s.device_handle = nullptr;
        end_context();
        return ERR_DEVICE_NOT_CONNECTED;
    }
    if (!s.device_handle) {
        log_text("\tCannot open device handle\n");
        set_last_error("Cannot open device handle (disconnected?)");
        end_context();
        return ERR_DEVICE_NOT_CONNECTED;
    }

    *device_id = s.device_id;
    log_format("\tDeviceID %lu opened\n", static_cast<unsigned long>(s.device_id));

    if (libusb_kernel_driver_active(s.device_handle, 0) == 1) {
        log_text("\tKernel Driver Active\n");
        if (libusb_detach_kernel_driver(s.device_handle, 0) == 0)
            log_text("\tKernel Driver Detached\n");
    }

    status = libusb_claim_interface(s.device_handle, s.interface_number);
    if (status != LIBUSB_SUCCESS) {
        log_text("\tCannot Claim Interface\n");
        set_last_error("Cannot claim interface from kernel driver");
        libusb_close(s.device_handle);
        s.device_handle = nullptr;
        end_context();
        return map_usb_status(status);
    }
    log_format("\tClaimed Interface %u\n", static_cast<unsigned int>(s.interface_number));
    if (s.in_packet_size == 0) s.in_packet_size = 64;  // a descriptor without a size: full speed
    // The start of a unit that the last session never finished is not this
    // session's: its first direct reads begin a new stream.
    reset_stream();
    s.adapter_gone.store(0);
    s.reception_failure.store(LIBUSB_SUCCESS);
    s.release_unattended_adapter = release_adapter;
    s.adapter_open.store(1);
    return STATUS_NOERROR;
}

namespace {
// Records in adapter_gone that the device has vanished and hands the status on unchanged. Other
// failures, time-outs included, leave the flag as it is.
int noted(int status) {
    if (status == LIBUSB_ERROR_NO_DEVICE) g_state.adapter_gone.exchange(1);
    return status;
}
}  // namespace

int read_adapter(uint8_t *buffer, uint32_t size, uint32_t *received, unsigned int timeout_ms) {
    DriverState &s = g_state;
    const uint32_t packet = s.in_packet_size ? s.in_packet_size : 64;
    // With 64-byte packets a size of 1000 becomes 960, since 1000 % 64 is 40. A size below one
    // packet is requested as it stands.
    const uint32_t length = size >= packet ? size - size % packet : size;
    int count = 0;
    // libusb takes a time-out of 0 as no limit, so callers must pass at least 1 for a bounded
    // wait.
    const int status = libusb_bulk_transfer(s.device_handle, s.in_endpoint, buffer, static_cast<int>(length),
                                            &count, timeout_ms);
    *received = count > 0 ? static_cast<uint32_t>(count) : 0;
    return noted(status);
}

int write_adapter(uint8_t *data, uint32_t length, uint32_t *written, unsigned int timeout_ms, bool for_close) {
    DriverState &s = g_state;
    *written = 0;
    const uint64_t deadline = tick_ms() + (timeout_ms > 0 ? timeout_ms : 1);
    for (;;) {
        const uint64_t now = tick_ms();
        const uint64_t left = deadline > now ? deadline - now : 1;
        const unsigned int slice = left < OUT_SLICE_MS ? static_cast<unsigned int>(left) : OUT_SLICE_MS;
        int count = 0;
        // A slice that times out has sent whole packets of what it was given:
        // the next one goes on behind them.
        const int status = libusb_bulk_transfer(s.device_handle, s.out_endpoint, data + *written,
                                                static_cast<int>(length - *written), &count, slice);
        if (count > 0) *written += static_cast<uint32_t>(count);
        if (status != LIBUSB_ERROR_TIMEOUT || *written == length) return noted(status);
        if (tick_ms() >= deadline) return status;
        if (!for_close && s.open_state.load() == OPEN_STATE_CLOSING) return ERR_DEVICE_NOT_CONNECTED;
    }
}

void clear_in_halt() {
    DriverState &s = g_state;
    const int status = libusb_clear_halt(s.device_handle, s.in_endpoint);
    if (status != LIBUSB_SUCCESS) log_format("\tClearing the IN endpoint's halt failed: %s\n", libusb_error_name(status));
}

AdapterUse::AdapterUse() {
    DriverState &s = g_state;
    ++s.adapter_users;
    open_ = s.adapter_open.load() != 0;
}

AdapterUse::~AdapterUse() {
    DriverState &s = g_state;
    // The adapter is cleared before release_adapter counts the users, so the
    // last one out while it waits always sees it cleared and wakes it.
    if (--s.adapter_users == 0 && !s.adapter_open.load() && s.adapter_idle) event_set(s.adapter_idle);
}
