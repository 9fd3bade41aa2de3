// The pass-through library as the tool sees it: loaded at run time, reached
// only through its fourteen exported functions.
#ifndef J2534_TOOL_PASSTHRU_H
#define J2534_TOOL_PASSTHRU_H

#include <stdexcept>
#include <string>
#include <vector>

#include "j2534.h"

namespace tool {

// A bad argument or a missing library: reported without touching a device.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A J2534 call that returned a status other than STATUS_NOERROR.
struct CallError : std::runtime_error {
    CallError(const std::string &call, long status, const std::string &text);
    long status;
};

const char *status_name(long status);

struct PassThru {
    std::string path;
    PTOPEN Open = nullptr;
    PTCLOSE Close = nullptr;
    PTCONNECT Connect = nullptr;
    PTDISCONNECT Disconnect = nullptr;
    PTREADMSGS ReadMsgs = nullptr;
    PTWRITEMSGS WriteMsgs = nullptr;
    PTSTARTPERIODICMSG StartPeriodicMsg = nullptr;
    PTSTOPPERIODICMSG StopPeriodicMsg = nullptr;
    PTSTARTMSGFILTER StartMsgFilter = nullptr;
    PTSTOPMSGFILTER StopMsgFilter = nullptr;
    PTSETPROGRAMMINGVOLTAGE SetProgrammingVoltage = nullptr;
    PTREADVERSION ReadVersion = nullptr;
    PTGETLASTERROR GetLastError = nullptr;
    PTIOCTL Ioctl = nullptr;

    // Throws CallError naming the call, the status and the library's text.
    void check(const char *call, long status) const;
    std::string last_error() const;
};

// Loads the library and resolves all fourteen functions; throws UsageError
// when the file cannot be loaded or lacks one of them. The library stays
// loaded for the life of the process.
PassThru load_library(const std::string &path);

// Loads the adapter simulator so that this project's library talks to it
// (Linux: the libusb stand-in, into the global scope ahead of libusb), from
// the build folder the tool is in or from where the packages install it.
// Returns the library to use over it.
std::string load_simulator();

// Where the installed tool finds a file of this project's: Linux
// <tool dir>/../<libdir>/NAME, Windows beside the tool.
std::string installed_file(const std::string &name);

// The directory of the running executable; argv[0] tells where it is when
// the system does not.
std::string tool_directory();
void set_invoked_as(const char *argv0);

// The device opened for one command, closed again however the command ends.
class Device {
public:
    Device(const PassThru &api);
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;
    unsigned long id() const { return id_; }
    void close();  // reports a failed close, which the destructor cannot

private:
    const PassThru &api_;
    unsigned long id_ = 0;
    bool open_ = false;
};

// One protocol channel, disconnected again however the command ends.
class Channel {
public:
    Channel(const PassThru &api, const Device &device, unsigned long protocol, unsigned long flags,
            unsigned long baud);
    ~Channel();
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;
    unsigned long id() const { return id_; }
    unsigned long protocol() const { return protocol_; }
    void disconnect();

    void write(PASSTHRU_MSG &msg, unsigned long timeout_ms = 100) const;
    // Reads up to max messages, waiting up to timeout_ms; an empty read is
    // no failure. With overflow, a read that reports lost messages
    // (ERR_BUFFER_OVERFLOW) keeps those it delivered and sets *overflow to
    // the library's text; without, it fails as any other.
    std::vector<PASSTHRU_MSG> read(unsigned long max, unsigned long timeout_ms, std::string *overflow = nullptr) const;
    unsigned long start_filter(unsigned long type, PASSTHRU_MSG &mask, PASSTHRU_MSG &pattern,
                               PASSTHRU_MSG *flow_control) const;
    void ioctl(const char *name, unsigned long id, void *input, void *output) const;

private:
    const PassThru &api_;
    unsigned long id_ = 0;
    unsigned long protocol_;
    bool connected_ = false;
};

}  // namespace tool

#endif
