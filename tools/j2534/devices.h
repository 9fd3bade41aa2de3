// J2534 devices registered on this machine, found where applications look:
// on Windows under HKLM\SOFTWARE\PassThruSupport.04.04 in this process's view
// of the registry, on Linux as one JSON file per device in ~/.passthru/.
#ifndef J2534_TOOL_DEVICES_H
#define J2534_TOOL_DEVICES_H

#include <string>
#include <vector>

namespace tool {

struct RegisteredDevice {
    std::string name;
    std::string vendor;
    std::string library;
    std::vector<std::string> protocols;  // those marked as supported
    std::string source;                  // the file or registry key it came from
};

std::vector<RegisteredDevice> registered_devices();

// The library to load: the path given, else the named device's, else the
// one registered device's, else this project's library beside the tool.
// Throws UsageError when a named device is not registered.
std::string choose_library(const std::string &path, const std::string &device);

// This project's library beside the tool (or by bare name, for the
// loader's search path, when none is there).
std::string own_library();

// The remote client library (libj2534-remote), found the same way.
std::string remote_library();

// What the entry of the remote client library (libj2534-remote) tells it:
// where its daemon answers, the token file, and whether it listens.
struct RemoteEntry {
    std::string address;  // empty: no remote entry
    std::string token_file;
    bool listen = false;
};

// Writes ~/.passthru/NAME.json for the library and returns its path.
std::string register_device(const std::string &name, const std::string &vendor, const std::string &library,
                            const std::vector<std::string> &protocols, const RemoteEntry &remote = {});

}  // namespace tool

#endif
