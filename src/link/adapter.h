// Finding, claiming and releasing the adapter on the USB bus.
#ifndef J2534_ADAPTER_H
#define J2534_ADAPTER_H

#include <libusb.h>

#include <cstdint>

constexpr uint16_t ADAPTER_VENDOR_ID = 0x0403;
constexpr uint16_t ADAPTER_PRODUCT_ID = 0xCC4D;

int32_t find_adapter(libusb_device **list, ssize_t count);

// Creates the USB context, finds and opens the adapter, stores its DeviceID
// through device_id (before the claim, so also when the claim fails) and
// claims its interface. Returns the J2534 status; on failure nothing of the
// attempt is left open, and last_error and the log say why.
uint32_t claim_adapter(unsigned long *device_id);

// Releases the claimed interface, closes the handle and ends the context.
void release_adapter();

// A buffer of this size holds a whole number of packets at any bulk speed.
constexpr uint32_t IN_READ_BUFFER_SIZE = 4096;

// Reads the IN endpoint into buffer, asking for the largest whole number of
// the endpoint's packets that fits size: a packet that found no room would
// end the read with LIBUSB_ERROR_OVERFLOW and be lost. *received counts the
// bytes that arrived, also when the status is a failure or a time-out.
int read_adapter(uint8_t *buffer, uint32_t size, uint32_t *received, unsigned int timeout_ms);
// Writes length bytes to the OUT endpoint within timeout_ms (at least 1 ms);
// *written counts what was taken. The transfer goes in slices of at most
// OUT_SLICE_MS, so that a close that has begun ends it within one slice
// (ERR_DEVICE_NOT_CONNECTED) unless it is the close's own (for_close).
int write_adapter(uint8_t *data, uint32_t length, uint32_t *written, unsigned int timeout_ms,
                  bool for_close = false);
constexpr unsigned int OUT_SLICE_MS = 100;

// Clears a halt (stall) of the IN endpoint, so that the next read may pass.
void clear_in_halt();

// A use of device_handle for the rest of the enclosing scope: while it
// lasts, an adapter that was open when it began is not released.
class AdapterUse {
public:
    AdapterUse();
    ~AdapterUse();
    bool adapter_open() const { return open_; }
    AdapterUse(const AdapterUse &) = delete;
    AdapterUse &operator=(const AdapterUse &) = delete;

private:
    bool open_;
};

#endif
