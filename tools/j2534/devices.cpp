#include "devices.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "notation.h"
#include "passthru.h"

namespace fs = std::filesystem;

namespace tool {

namespace {

#ifdef _WIN32
const char *const device_key = "SOFTWARE\\PassThruSupport.04.04";

// Gives an empty text for a value that is missing, is not a string or does not fit the buffer, so
// callers have one case to test.
std::string string_value(HKEY key, const char *name) {
    char text[1024] = {};
    // One byte less than the buffer: the registry may hold a string without its terminating zero,
    // and the last byte then still ends it.
    DWORD size = sizeof text - 1, type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(text), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return "";
    text[sizeof text - 1] = 0;
    return text;
}

// True only for a REG_DWORD other than 0; a missing value or one of another type counts as not
// supported.
bool dword_set(HKEY key, const char *name) {
    DWORD value = 0, size = sizeof value, type = 0;
    return RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(&value), &size) == ERROR_SUCCESS &&
           type == REG_DWORD && value != 0;
}

std::vector<RegisteredDevice> read_devices() {
    std::vector<RegisteredDevice> devices;
    HKEY root;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, device_key, 0, KEY_READ, &root) != ERROR_SUCCESS) return devices;
    char sub[256];
    for (DWORD i = 0;; ++i) {
        // The call overwrites the size with the length of the name it found, so it must be set
        // anew for each key.
        DWORD size = sizeof sub;
        if (RegEnumKeyExA(root, i, sub, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY key;
        // A device key that cannot be opened is passed over, and the listing goes on with the next
        // one.
        if (RegOpenKeyExA(root, sub, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        RegisteredDevice d;
        d.name = string_value(key, "Name");
        if (d.name.empty()) d.name = sub;
        d.vendor = string_value(key, "Vendor");
        d.library = string_value(key, "FunctionLibrary");
        // The registry values are named after the protocols, so the names in protocols() serve as
        // the value names.
        for (const auto &p : protocols())
            if (dword_set(key, p.first.c_str())) d.protocols.push_back(p.first);
        d.source = std::string("HKLM\\") + device_key + "\\" + sub;
        RegCloseKey(key);
        devices.push_back(d);
    }
    RegCloseKey(root);
    return devices;
}
#else
// With HOME unset or empty the folder is looked for in the current directory.
fs::path device_dir() {
    const char *home = std::getenv("HOME");
    return fs::path(home && *home ? home : ".") / ".passthru";
}

// With HOME=/home/u, "~/lib/x.so" becomes "/home/u/lib/x.so". "~name/x.so" stays as it is, since
// only "~" alone or before a slash is replaced.
std::string expand_home(const std::string &path) {
    const char *home = std::getenv("HOME");
    if (home && (path == "~" || path.rfind("~/", 0) == 0)) return home + path.substr(1);
    return path;
}

std::vector<RegisteredDevice> read_devices() {
    std::vector<RegisteredDevice> devices;
    std::error_code ec;
    std::vector<fs::path> files;
    // With an error code given, a missing folder yields no entries instead of an exception: no
    // devices are registered then.
    for (const auto &entry : fs::directory_iterator(device_dir(), ec))
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    // A directory is read in no particular order; sorting gives the same device list on each run.
    std::sort(files.begin(), files.end());
    for (const fs::path &file : files) {
        std::ifstream in(file);
        // The last argument turns exceptions off: broken or unreadable JSON gives a discarded
        // value, which the is_object test below turns away.
        const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
        // Another vendor's file that this tool cannot read is left out, and
        // said so: applications may still read it their own way.
        const auto skip = [&](const std::string &why) {
            fprintf(stderr, "j2534: skipping %s: %s\n", file.string().c_str(), why.c_str());
        };
        if (!j.is_object()) {
            skip("not a JSON object");
            continue;
        }
        // Set by the lambda below when a key has the wrong type, and tested once all three texts
        // are read.
        std::string bad;
        const auto text = [&](const char *key, const std::string &fallback) {
            const auto value = j.find(key);
            if (value == j.end()) return fallback;
            if (!value->is_string()) {
                bad = std::string(key) + " is " + value->type_name() + ", not a string";
                return fallback;
            }
            return value->get<std::string>();
        };
        RegisteredDevice d;
        d.name = text("NAME", file.stem().string());
        d.vendor = text("VENDOR", "");
        d.library = expand_home(text("FUNCTION_LIB", ""));
        if (!bad.empty()) {
            skip(bad);
            continue;
        }
        for (const auto &p : protocols()) {
            const auto value = j.find(p.first);
            // Only the JSON value true counts; a number 1 or a text "true" does not mark a
            // protocol.
            if (value != j.end() && value->is_boolean() && value->get<bool>()) d.protocols.push_back(p.first);
        }
        d.source = file.string();
        devices.push_back(d);
    }
    return devices;
}
#endif

}  // namespace

std::vector<RegisteredDevice> registered_devices() { return read_devices(); }

namespace {

// A library of this project's: beside the tool, else where the packages
// install it, else by bare name for the loader's search path.
std::string project_library(const std::string &name) {
#ifdef _WIN32
    const std::string beside = tool_directory() + "\\" + name;
#else
    const std::string beside = tool_directory() + "/" + name;
#endif
    std::error_code ec;
    if (fs::exists(beside, ec)) return beside;
    const std::string installed = installed_file(name);
    return fs::exists(installed, ec) ? installed : name;
}

}  // namespace

#ifdef _WIN32
std::string own_library() { return project_library("j2534.dll"); }
std::string remote_library() { return project_library("j2534-remote.dll"); }
#else
std::string own_library() { return project_library(J2534_LIBRARY_SONAME); }
std::string remote_library() { return project_library(J2534_REMOTE_SONAME); }
#endif

// An explicit path wins without the registrations being read. With several devices and none named,
// it refuses and lists them rather than pick one.
std::string choose_library(const std::string &path, const std::string &device) {
    if (!path.empty()) return path;
    const std::vector<RegisteredDevice> devices = registered_devices();
    if (!device.empty()) {
        for (const RegisteredDevice &d : devices)
            if (d.name == device) {
                if (d.library.empty()) throw UsageError("device \"" + device + "\" names no library (" + d.source + ")");
                return d.library;
            }
        throw UsageError("no registered device named \"" + device + "\" (see: j2534 list)");
    }
    if (devices.size() > 1) {
        std::string names;
        for (const RegisteredDevice &d : devices) names += "\n  " + d.name + "  (" + d.source + ")";
        throw UsageError("several devices are registered; choose one with --device NAME:" + names);
    }
    // A sole device that names no library is no error here, as it is for a device asked for by
    // name; this project's library is taken.
    if (devices.size() == 1 && !devices.front().library.empty()) return devices.front().library;
    return own_library();
}

std::string register_device(const std::string &name, const std::string &vendor, const std::string &library,
                            const std::vector<std::string> &protocol_names, const RemoteEntry &remote) {
#ifdef _WIN32
    (void)name, (void)vendor, (void)library, (void)protocol_names, (void)remote;
    throw UsageError("register writes ~/.passthru/ and is for Linux; on Windows the installer registers the device");
#else
    const bool plain = !name.empty() && name[0] != '.' &&
                       std::all_of(name.begin(), name.end(), [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '-' || c == '_' ||
                                  c == '.';
                       });
    if (!plain) throw UsageError("device name \"" + name + "\": use letters, digits, blanks, '-', '_' and '.' only");
    nlohmann::json j;
    j["NAME"] = name;
    j["VENDOR"] = vendor;
    j["FUNCTION_LIB"] = library;
    for (const auto &p : protocols())
        j[p.first] = std::find(protocol_names.begin(), protocol_names.end(), p.first) != protocol_names.end();
    if (!remote.address.empty()) {
        j["REMOTE_ADDRESS"] = remote.address;
        if (!remote.token_file.empty()) j["REMOTE_TOKEN_FILE"] = remote.token_file;
        j["REMOTE_LISTEN"] = remote.listen;
    }
    const fs::path dir = device_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw UsageError("cannot create " + dir.string() + ": " + ec.message());
    const fs::path file = dir / (name + ".json");
    const fs::path temporary = dir / ("." + name + ".json.tmp");
    {
        std::ofstream out(temporary);
        out << j.dump(2) << "\n";
        if (!out) throw UsageError("cannot write " + temporary.string());
    }
    fs::rename(temporary, file, ec);
    if (ec) throw UsageError("cannot write " + file.string() + ": " + ec.message());
    return file.string();
#endif
}

}  // namespace tool
