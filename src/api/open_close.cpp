// PassThruOpen and PassThruClose: they bracket all work with the adapter.
#include <cstring>

#include "api/adapter.h"
#include "core/core.h"
#include "j2534.h"
#include "link/command.h"
#include "link/pump.h"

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
    s.device_id = libusb_get_device_address(adapter);

    libusb_config_descriptor *config = nullptr;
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
                if (endpoint.bEndpointAddress & 0x80)
                    s.in_endpoint = endpoint.bEndpointAddress;
                else
                    s.out_endpoint = endpoint.bEndpointAddress;
            }
            s.interface_number = setting.bInterfaceNumber;
        }
    }
    libusb_free_config_descriptor(config);
    return 0;
}

void release_adapter() {
    DriverState &s = g_state;
    atomic_exchange32(&s.adapter_open, 0);
    while (atomic_load32(&s.adapter_users) > 0) sleep_ms(1);  // a transfer still under way ends first
    libusb_release_interface(s.device_handle, s.interface_number);
    libusb_close(s.device_handle);
    libusb_exit(s.usb_context);
}

// Ends the context of a failed open: nothing of it is usable afterwards.
static void end_context() {
    libusb_exit(g_state.usb_context);
    g_state.usb_context = nullptr;
}

extern "C" long J2534_API PassThruOpen(void *pName, unsigned long *pDeviceID) {
    DriverState &s = g_state;
    clear_last_error();
    if (!pDeviceID) {
        set_last_error("Error initializing J2534 library: pDeviceID must not be NULL");
        return export_status(ERR_NULL_PARAMETER);
    }
    // A second open leaves the open adapter, its handle and its pump as they
    // are, and the log with them.
    if (atomic_load32(&s.adapter_open)) {
        log_text("\tDevice already open\n");
        set_last_error("Error: device already open");
        return export_status(ERR_DEVICE_IN_USE);
    }

    configure_log();
    log_trace(">>> PassThruOpen(pName=%p, pDeviceID=%p)\n", pName, static_cast<void *>(pDeviceID));
    log_text("CPU Endian: little\n");
    s.swap_timestamps = 1;
    log_text("Opening...\n\t|\n\tDevice Name: ");
    log_text(pName ? static_cast<const char *>(pName) : "NULL");
    log_text("\n");

    s.usb_context = nullptr;
    int status = libusb_init(&s.usb_context);
    if (status != LIBUSB_SUCCESS) {
        log_format("\tInit Error: %s\n", libusb_error_name(status));
        set_last_error("Error initializing USB library: %s", libusb_error_name(status));
        return export_status(map_usb_status(status));
    }

    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(s.usb_context, &list);
    if (count < 0) {
        log_text("\tError getting device list\n");
        set_last_error("Error getting USB device list");
        end_context();
        return export_status(ERR_DEVICE_NOT_CONNECTED);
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
        return export_status(ERR_DEVICE_NOT_CONNECTED);
    }
    if (!s.device_handle) {
        log_text("\tCannot open device handle\n");
        set_last_error("Cannot open device handle (disconnected?)");
        end_context();
        return export_status(ERR_DEVICE_NOT_CONNECTED);
    }

    *pDeviceID = s.device_id;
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
        return export_status(map_usb_status(status));
    }
    log_format("\tClaimed Interface %u\n", static_cast<unsigned int>(s.interface_number));
    atomic_exchange32(&s.adapter_open, 1);

    uint8_t buffer[COMMAND_BUFFER_SIZE];
    uint32_t length = format_command(buffer, sizeof buffer, Command::ati);
    if (exchange_command(Command::ati, buffer, length) == 0) {
        // The received text, at most 79 characters, and zeros behind it.
        const size_t n = strnlen(reinterpret_cast<const char *>(buffer), TEXT_SIZE - 1);
        memset(s.adapter_info, 0, TEXT_SIZE);
        memcpy(s.adapter_info, buffer, n);
    }

    length = format_command(buffer, sizeof buffer, Command::ata);
    if (exchange_command(Command::ata, buffer, length) == 0) {
        log_text("\tInit acknowledged\nInterface Opened\n");
        if (start_pump() != STATUS_NOERROR) return export_status(ERR_FAILED);
    }

    clear_last_error();
    return export_status(STATUS_NOERROR);
}

extern "C" long J2534_API PassThruClose(unsigned long DeviceID) {
    DriverState &s = g_state;
    log_trace(">>> PassThruClose(DeviceID=%lu)\n", DeviceID);
    log_format("Closing...\n\t|\n\tDeviceID:  %lu\n", DeviceID);
    if (!check_device_id(DeviceID)) return export_status(ERR_INVALID_DEVICE_ID);

    // Never opened, failed to open, or closed already: there is no handle to
    // send on or to release.
    if (!atomic_load32(&s.adapter_open)) {
        log_text("\tNo device open\n");
        set_last_error("Error: no device open");
        return export_status(ERR_DEVICE_NOT_CONNECTED);
    }

    uint8_t buffer[COMMAND_BUFFER_SIZE];
    const uint32_t length = format_command(buffer, sizeof buffer, Command::atz);
    exchange_command(Command::atz, buffer, length);

    // Under exchange_lock no other thread is in the middle of an exchange
    // while the pump stops and the handle goes.
    lock_enter(&s.exchange_lock);
    if (atomic_load32(&s.pump_running)) stop_pump();
    release_adapter();
    lock_leave(&s.exchange_lock);

    log_text("Closed\n");
    close_log();
    return export_status(STATUS_NOERROR);
}
