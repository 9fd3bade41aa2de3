// Finding, claiming and releasing the adapter on the USB bus.
#ifndef J2534_ADAPTER_H
#define J2534_ADAPTER_H

#include <libusb.h>

#include <cstdint>

constexpr uint16_t ADAPTER_VENDOR_ID = 0x0403;
constexpr uint16_t ADAPTER_PRODUCT_ID = 0xCC4D;

int32_t find_adapter(libusb_device **list, ssize_t count);
// Releases the claimed interface, closes the handle and ends the context.
void release_adapter();

#endif
