// The library the spy forwards to: J2534_SPY_TARGET (a library's path or a
// registered device's name), else on Windows the SpyTarget value of the
// registry entry that names this spy, else "target" in j2534-spy.json
// beside the spy. Loaded on the first call, once; after a failure each
// PassThruOpen tries again.
#include <atomic>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "spy.h"

namespace spy {

namespace {

PlatformLock lock;
Target loaded;                 // under the lock until ready is set, read-only after
std::atomic<bool> ready{false};
bool tried = false;            // under the lock
std::string failure;           // under the lock

std::string config_dir() {
    const std::string self = own_path();
    const size_t slash = self.find_last_of("/\\");
    return slash == std::string::npos ? "." : self.substr(0, slash);
}

// The target's name as configured, and where that was said.
std::string configured(std::string *source) {
    std::string name = getenv_text("J2534_SPY_TARGET");
    if (!name.empty()) {
        *source = "J2534_SPY_TARGET";
        return name;
    }
    name = registered_spy_target();
    if (!name.empty()) {
        *source = "the spy's registry entry";
        return name;
    }
    const std::string file = config_dir() + "/j2534-spy.json";
    *source = file;
    std::ifstream in(file);
    if (!in) return "";
    const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_object() && j.contains("target") && j["target"].is_string()) return j["target"].get<std::string>();
    return "";
}

template <typename F>
bool resolve(void *library, const char *name, F &to, std::string *missing) {
    to = reinterpret_cast<F>(find_function(library, name));
    if (!to && missing->empty()) *missing = name;
    return to != nullptr;
}

bool load(std::string *error) {
    std::string source;
    const std::string name = configured(&source);
    if (name.empty()) {
        *error = "j2534-spy: no target library: set J2534_SPY_TARGET or write " + source;
        return false;
    }
    const std::string device = registered_library(name);
    const std::string path = device.empty() ? name : device;
    std::string why;
    void *library = load_library(path, &why);
    if (!library) {
        // dlerror() names the file again before its reason.
        if (why.compare(0, path.size() + 2, path + ": ") == 0) why.erase(0, path.size() + 2);
        *error = "j2534-spy: cannot load target " + path + ": " + why;
        return false;
    }
    Target t;
    t.path = path;
    std::string missing;
    resolve(library, "PassThruOpen", t.Open, &missing);
    resolve(library, "PassThruClose", t.Close, &missing);
    resolve(library, "PassThruConnect", t.Connect, &missing);
    resolve(library, "PassThruDisconnect", t.Disconnect, &missing);
    resolve(library, "PassThruReadMsgs", t.ReadMsgs, &missing);
    resolve(library, "PassThruWriteMsgs", t.WriteMsgs, &missing);
    resolve(library, "PassThruStartPeriodicMsg", t.StartPeriodicMsg, &missing);
    resolve(library, "PassThruStopPeriodicMsg", t.StopPeriodicMsg, &missing);
    resolve(library, "PassThruStartMsgFilter", t.StartMsgFilter, &missing);
    resolve(library, "PassThruStopMsgFilter", t.StopMsgFilter, &missing);
    resolve(library, "PassThruSetProgrammingVoltage", t.SetProgrammingVoltage, &missing);
    resolve(library, "PassThruReadVersion", t.ReadVersion, &missing);
    resolve(library, "PassThruGetLastError", t.GetLastError, &missing);
    resolve(library, "PassThruIoctl", t.Ioctl, &missing);
    // The library stays loaded: records and callers may still hold its functions.
    if (!missing.empty()) {
        *error = "j2534-spy: target " + path + " is no J2534 library: it lacks " + missing;
        return false;
    }
    if (t.Open == &PassThruOpen) {
        *error = "j2534-spy: target " + path + " is the spy itself";
        return false;
    }
    loaded = t;
    return true;
}

}  // namespace

void target_init() { lock_init(&lock); }

const Target *target(bool retry, std::string *error) {
    if (ready.load(std::memory_order_acquire)) return &loaded;
    LockHold hold(&lock);
    if (ready.load(std::memory_order_relaxed)) return &loaded;
    if (!tried || retry) {
        tried = true;
        try {
            failure.clear();
            if (load(&failure)) {
                ready.store(true, std::memory_order_release);
                return &loaded;
            }
        } catch (...) {
            failure = "j2534-spy: out of memory while loading the target";
        }
    }
    *error = failure;
    return nullptr;
}

}  // namespace spy
