/*
 * Turns the status of a USB transfer or command exchange into the J2534 code for the application.
 * The mapping goes one way: several USB causes share one J2534 code, so whoever needs the exact
 * cause must log it before calling here.
 */
#include "core/core.h"

#include "j2534.h"

uint32_t map_usb_status(int32_t status) {
    switch (status) {
    case USB_SUCCESS: return STATUS_NOERROR;
    // A failed transfer counts as a lost adapter, the same answer as for one that is gone or was
    // never found.
    case USB_ERROR_IO: return ERR_DEVICE_NOT_CONNECTED;
    case USB_ERROR_INVALID_PARAM: return ERR_FAILED;
    case USB_ERROR_ACCESS: return ERR_DEVICE_IN_USE;
    case USB_ERROR_NO_DEVICE: return ERR_DEVICE_NOT_CONNECTED;
    case USB_ERROR_NOT_FOUND: return ERR_DEVICE_NOT_CONNECTED;
    case USB_ERROR_BUSY: return ERR_DEVICE_IN_USE;
    case USB_ERROR_TIMEOUT: return ERR_TIMEOUT;
    case USB_ERROR_OVERFLOW: return ERR_BUFFER_OVERFLOW;
    case USB_ERROR_PIPE: return ERR_FAILED;
    case USB_ERROR_INTERRUPTED: return ERR_FAILED;
    case USB_ERROR_NO_MEM: return ERR_EXCEEDED_LIMIT;
    case USB_ERROR_NOT_SUPPORTED: return ERR_NOT_SUPPORTED;
    case USB_ERROR_OTHER: return ERR_FAILED;
    default:
        // Adapter codes pass through; so do unknown negative values, as
        // their 32-bit pattern.
        return static_cast<uint32_t>(status);
    }
}
