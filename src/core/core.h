// Driver core: status mapping, last-error text, identifier checks and log.
#ifndef J2534_CORE_H
#define J2534_CORE_H

#include <cstddef>
#include <cstdint>

#include "core/driver_state.h"

#if defined(__GNUC__)
#define J2534_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define J2534_PRINTF(fmt, args)
#endif

// libusb's status values, as the internal status carries them. Defined here
// so that the core does not depend on the USB library's header.
enum UsbStatus : int32_t {
    USB_SUCCESS = 0,
    USB_ERROR_IO = -1,
    USB_ERROR_INVALID_PARAM = -2,
    USB_ERROR_ACCESS = -3,
    USB_ERROR_NO_DEVICE = -4,
    USB_ERROR_NOT_FOUND = -5,
    USB_ERROR_BUSY = -6,
    USB_ERROR_TIMEOUT = -7,
    USB_ERROR_OVERFLOW = -8,
    USB_ERROR_PIPE = -9,
    USB_ERROR_INTERRUPTED = -10,
    USB_ERROR_NO_MEM = -11,
    USB_ERROR_NOT_SUPPORTED = -12,
    USB_ERROR_OTHER = -99,
};

// Internal status (0 success, negative libusb code, positive J2534 status) to
// the J2534 status an export returns. Values outside the table pass unchanged;
// a negative one as its 32-bit pattern read unsigned.
uint32_t map_usb_status(int32_t status);

// The value an export returns for a J2534 status: the 32-bit status,
// zero-extended to the width of the exported return type.
inline long export_status(uint32_t status) { return static_cast<long>(status); }

void set_last_error(const char *format, ...) J2534_PRINTF(1, 2);
void clear_last_error();
// Copies the whole 80-byte last_error text.
void copy_last_error(char *out);

// strtoul in base 10, kept to 32 bits: a value above 0xFFFFFFFF is reported
// as 0xFFFFFFFF with ERANGE, as a 32-bit strtoul reports it.
uint32_t reply_strtoul(const char *text);
bool check_reply_number(uint32_t value);
// The next token of a reply line split at blanks, CR and LF, as strtok splits
// it (the line is cut in place); null when none is left.
char *next_token(char **cursor);

bool check_device_id(unsigned long DeviceID);
bool check_channel_id(unsigned long ChannelID);

// log_lock, or null before the library has made it (a hold of null holds
// nothing): guards log_file and the last-error text.
PlatformLock *log_lock();
void configure_log();
void close_log();
void log_text(const char *text);
void log_format(const char *format, ...) J2534_PRINTF(1, 2);
void log_bytes(const uint8_t *bytes, size_t count);
void log_trace(const char *format, ...) J2534_PRINTF(1, 2);

// One exported call, counted for as long as it runs: unload destroys nothing
// while any call is under way, and PassThruClose waits for the others to
// leave before it returns.
class ExportCall {
public:
    ExportCall();
    ~ExportCall();
    ExportCall(const ExportCall &) = delete;
    ExportCall &operator=(const ExportCall &) = delete;

private:
    // Began while a close was under way: the close does not wait for it.
    bool late_;
};

// In a process forked from the one that opened the adapter, the session
// belongs to the parent: calls are refused (ERR_DEVICE_NOT_CONNECTED, with
// the last-error text set) without touching the adapter. True when refused.
bool refuse_foreign_session();

inline bool logging_on() { return g_state.log_enabled.load() != 0; }

#endif
