// j2534-wine.dll: a winelib DLL that Windows J2534 applications under wine
// load like any J2534 DLL. Its fourteen stdcall exports forward each call to
// a J2534 library for Linux in the same process (this project's
// libj2534.so.3 unless J2534_WINE_LIBRARY names another), translating every
// record between the Windows ABI (32-bit unsigned long) and the Linux one.
#include <windows.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

// The constants only; the functions it declares are the Linux library's.
#pragma push_macro("_WIN32")
#undef _WIN32
#include "j2534.h"
#pragma pop_macro("_WIN32")

#include "records.h"

using bridge::Host;
using bridge::kDataSize;
using bridge::Win;

namespace {

constexpr char kSoname[] = "libj2534.so.3";
constexpr size_t kTextSize = 80;  // PassThruGetLastError's buffer

// The Linux library's functions, over the Linux records.
struct LinuxApi {
    long (*Open)(void *, unsigned long *);
    long (*Close)(unsigned long);
    long (*Connect)(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long *);
    long (*Disconnect)(unsigned long);
    long (*ReadMsgs)(unsigned long, Host::Msg *, unsigned long *, unsigned long);
    long (*WriteMsgs)(unsigned long, Host::Msg *, unsigned long *, unsigned long);
    long (*StartPeriodicMsg)(unsigned long, Host::Msg *, unsigned long *, unsigned long);
    long (*StopPeriodicMsg)(unsigned long, unsigned long);
    long (*StartMsgFilter)(unsigned long, unsigned long, Host::Msg *, Host::Msg *, Host::Msg *, unsigned long *);
    long (*StopMsgFilter)(unsigned long, unsigned long);
    long (*SetProgrammingVoltage)(unsigned long, unsigned long, unsigned long);
    long (*ReadVersion)(unsigned long, char *, char *, char *);
    long (*GetLastError)(char *);
    long (*Ioctl)(unsigned long, unsigned long, void *, void *);
};

// ---- The bridge's own last error -------------------------------------------

// A failure of the bridge itself (no library, a value too large) is what
// PassThruGetLastError reports until the next call reaches the library.
std::mutex error_lock;
char error_text[kTextSize];
bool error_pending = false;

void refuse_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
void refuse_text(const char *format, ...) {
    char text[kTextSize] = {};
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);  // cut to 79 characters
    va_end(args);
    std::lock_guard<std::mutex> hold(error_lock);
    memcpy(error_text, text, sizeof text);
    error_pending = true;
}

void reached_library() {
    std::lock_guard<std::mutex> hold(error_lock);
    error_pending = false;
}

// ---- Loading the Linux library -----------------------------------------------

std::mutex load_lock;
void *library_handle = nullptr;
void *standin_handle = nullptr;
LinuxApi api;
std::atomic<bool> loaded{false};

std::string own_directory() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&own_directory), &info) || !info.dli_fname) return ".";
    const std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// A Windows path (the program's view) as the Linux library opens it.
std::string unix_path(const std::string &path) {
    if (path.empty() || path[0] == '/') return path;
    const int wide_size = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    if (wide_size <= 0) return path;
    std::vector<WCHAR> wide(static_cast<size_t>(wide_size));
    MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), wide_size);
    char *unix_name = wine_get_unix_file_name(wide.data());
    if (!unix_name) return path;
    std::string out = unix_name;
    HeapFree(GetProcessHeap(), 0, unix_name);
    return out;
}

bool mirrored(const std::string &name) {
    return name == "LOG_ENABLE" || name == "LOG_TRACE" || name.compare(0, 6, "J2534_") == 0;
}

// The Linux library and simulator read their settings from the Linux
// environment, while a Windows program sets its own: before a load and an
// open, the settings the program sees are copied over (LOG_ENABLE's file as
// a Unix path).
void mirror_environment() {
    std::map<std::string, std::string> wanted;
    if (char *block = GetEnvironmentStringsA()) {
        for (const char *entry = block; *entry; entry += strlen(entry) + 1) {
            const char *equals = strchr(entry + 1, '=');  // "=C:=C:\..." entries start with '='
            if (!equals) continue;
            const std::string name(entry, static_cast<size_t>(equals - entry));
            if (mirrored(name)) wanted[name] = equals + 1;
        }
        FreeEnvironmentStringsA(block);
    }
    std::vector<std::string> stale;
    for (char **entry = environ; entry && *entry; ++entry) {
        const char *equals = strchr(*entry, '=');
        if (!equals) continue;
        const std::string name(*entry, static_cast<size_t>(equals - *entry));
        if (mirrored(name) && !wanted.count(name)) stale.push_back(name);
    }
    for (const std::string &name : stale) unsetenv(name.c_str());
    for (const auto &[name, value] : wanted) {
        const bool is_file = name == "LOG_ENABLE" && !value.empty() && value[0] != '0';
        setenv(name.c_str(), is_file ? unix_path(value).c_str() : value.c_str(), 1);
    }
}

bool env_on(const char *name) {
    const char *value = getenv(name);
    return value && *value && strcmp(value, "0") != 0;
}

void unload_library() {
    if (library_handle) dlclose(library_handle);
    if (standin_handle) dlclose(standin_handle);
    library_handle = standin_handle = nullptr;
    loaded = false;
}

template <typename F>
bool bind(F &function, const char *name, const std::string &library) {
    function = reinterpret_cast<F>(dlsym(library_handle, name));
    if (!function) refuse_text("cannot load %s: no %s in it", library.c_str(), name);
    return function != nullptr;
}

// The library as J2534_WINE_LIBRARY or J2534_WINE_SIMULATOR choose it;
// J2534_WINE_SIMULATOR=1 puts the adapter simulator in libusb's place, from
// beside the bridge in a build folder, else as the packages install it.
bool load_library() {
    mirror_environment();
    const char *named = getenv("J2534_WINE_LIBRARY");
    std::string library = named && *named ? named : kSoname;
    if (env_on("J2534_WINE_SIMULATOR")) {
        const std::string here = own_directory();
        std::string standin = here + "/libusb_standin.so";
        if (exists(standin)) {
            if (!(named && *named)) library = here + "/" + kSoname;
        } else {
            standin = here + "/../../j2534/libusb_standin.so";  // /usr/lib/<multiarch>/wine/<arch>-unix/..
        }
        standin_handle = dlopen(standin.c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (!standin_handle) {
            refuse_text("cannot load the adapter simulator: %s", dlerror());
            return false;
        }
    }
    library_handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library_handle) {
        std::string reason = dlerror();
        if (reason.compare(0, library.size() + 2, library + ": ") == 0) reason.erase(0, library.size() + 2);
        refuse_text("cannot load %s: %s", library.c_str(), reason.c_str());
        unload_library();
        return false;
    }
    const bool complete =
        bind(api.Open, "PassThruOpen", library) && bind(api.Close, "PassThruClose", library) &&
        bind(api.Connect, "PassThruConnect", library) && bind(api.Disconnect, "PassThruDisconnect", library) &&
        bind(api.ReadMsgs, "PassThruReadMsgs", library) && bind(api.WriteMsgs, "PassThruWriteMsgs", library) &&
        bind(api.StartPeriodicMsg, "PassThruStartPeriodicMsg", library) &&
        bind(api.StopPeriodicMsg, "PassThruStopPeriodicMsg", library) &&
        bind(api.StartMsgFilter, "PassThruStartMsgFilter", library) &&
        bind(api.StopMsgFilter, "PassThruStopMsgFilter", library) &&
        bind(api.SetProgrammingVoltage, "PassThruSetProgrammingVoltage", library) &&
        bind(api.ReadVersion, "PassThruReadVersion", library) &&
        bind(api.GetLastError, "PassThruGetLastError", library) && bind(api.Ioctl, "PassThruIoctl", library);
    if (!complete) {
        unload_library();
        return false;
    }
    loaded = true;
    return true;
}

// The library, loaded with the bridge, or at a later call while it could not
// be loaded; null after saying why.
const LinuxApi *library(bool opening = false) {
    std::lock_guard<std::mutex> hold(load_lock);
    if (!loaded && !load_library()) return nullptr;
    if (opening) mirror_environment();
    reached_library();
    return &api;
}

// ---- Values between the ABIs ---------------------------------------------------

bool fits(unsigned long value) { return value <= 0xFFFFFFFFul; }

bool narrow(unsigned long value, uint32_t &out, const char *call, const char *what) {
    if (!fits(value)) {
        refuse_text("%s: %s %lu does not fit in 32 bits", call, what, value);
        return false;
    }
    out = static_cast<uint32_t>(value);
    return true;
}

long status_of(long status, const char *call) {
    if (status < 0 || status > 0x7FFFFFFFl) {
        refuse_text("%s: status %ld does not fit in 32 bits", call, status);
        return ERR_FAILED;
    }
    return status;
}

#define J2534_MSG_HEADER(X) X(ProtocolID) X(RxStatus) X(TxFlags) X(Timestamp) X(DataSize) X(ExtraDataIndex)

void to_host(const Win::Msg &in, Host::Msg &out) {
#define J2534_WIDEN(field) out.field = in.field;
    J2534_MSG_HEADER(J2534_WIDEN)
#undef J2534_WIDEN
    // All of Data, as the caller's record holds it: the library judges a
    // DataSize beyond it.
    memcpy(out.Data, in.Data, kDataSize);
}

// Checks the whole message before writing any of it.
bool to_win(const Host::Msg &in, Win::Msg &out, const char *call) {
    uint32_t header[6];
    size_t i = 0;
#define J2534_NARROW(field) \
    if (!narrow(in.field, header[i++], call, #field)) return false;
    J2534_MSG_HEADER(J2534_NARROW)
#undef J2534_NARROW
    if (in.DataSize > kDataSize) {
        refuse_text("%s: DataSize %lu is beyond the %zu bytes of Data", call, in.DataSize, kDataSize);
        return false;
    }
    i = 0;
#define J2534_STORE(field) out.field = header[i++];
    J2534_MSG_HEADER(J2534_STORE)
#undef J2534_STORE
    memcpy(out.Data, in.Data, in.DataSize);
    memset(out.Data + in.DataSize, 0, kDataSize - in.DataSize);  // as a read delivers it
    return true;
}

// A Linux copy of a Windows message that may be null.
struct HostMsg {
    explicit HostMsg(const Win::Msg *in) : in_(in) {
        if (in) to_host(*in, msg_);
    }
    Host::Msg *get() { return in_ ? &msg_ : nullptr; }

private:
    const Win::Msg *in_;
    Host::Msg msg_;
};

// Room for count Linux messages, never null, so that the library sees the
// caller's pointer as given even for a count of 0.
std::unique_ptr<Host::Msg[]> message_room(unsigned long count) {
    return std::unique_ptr<Host::Msg[]>(new Host::Msg[count ? count : 1]);
}

// An ID or count the library returns: copied in, so that what the library
// leaves alone comes back as it was.
struct HostNumber {
    explicit HostNumber(uint32_t *out) : out_(out), value_(out ? *out : 0) {}
    unsigned long *get() { return out_ ? &value_ : nullptr; }
    unsigned long value() const { return value_; }
    bool give_back(const char *call, const char *what) {
        if (!out_) return true;
        uint32_t v = 0;
        if (!narrow(value_, v, call, what)) return false;
        *out_ = v;
        return true;
    }
    void give_back_if_fits() {
        if (out_ && fits(value_)) *out_ = static_cast<uint32_t>(value_);
    }

private:
    uint32_t *out_;
    unsigned long value_;
};

// An ID output: one that does not fit is undone (the channel, filter or
// periodic message released) and refused.
template <typename Undo>
long give_id(long status, HostNumber &id, const char *call, const char *what, Undo undo) {
    if (status != STATUS_NOERROR) {
        id.give_back_if_fits();  // the library's own text stands
        return status_of(status, call);
    }
    if (!id.give_back(call, what)) {
        if (id.get()) undo(id.value());
        return ERR_FAILED;
    }
    return STATUS_NOERROR;
}

template <typename F>
long guarded(const char *call, F body) {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        refuse_text("%s: out of memory", call);
    } catch (...) {
        refuse_text("%s: unexpected failure in the bridge", call);
    }
    return ERR_FAILED;
}

long not_loaded() { return ERR_DEVICE_NOT_CONNECTED; }

// ---- The calls -----------------------------------------------------------------------

long read_msgs(const LinuxApi &lib, uint32_t channel, Win::Msg *msgs, uint32_t *num, uint32_t timeout) {
    const char *call = "PassThruReadMsgs";
    const unsigned long requested = num ? *num : 0;
    std::unique_ptr<Host::Msg[]> room_owner = msgs ? message_room(requested) : nullptr;
    Host::Msg *room = room_owner.get();
    unsigned long count = requested;
    const long status = lib.ReadMsgs(channel, room, num ? &count : nullptr, timeout);
    if (!num) return status_of(status, call);
    if (count > requested) {
        refuse_text("%s: the library returned %lu messages for %lu", call, count, requested);
        *num = 0;
        return ERR_FAILED;
    }
    // Records come back with the statuses of a read that took messages; a
    // call refused before reading may leave the count as it was given.
    const bool delivered = status == STATUS_NOERROR || status == ERR_TIMEOUT || status == ERR_BUFFER_EMPTY ||
                           status == ERR_BUFFER_OVERFLOW;
    if (msgs && delivered) {
        for (unsigned long i = 0; i < count; ++i) {
            if (!to_win(room[i], msgs[i], call)) {
                *num = static_cast<uint32_t>(i);
                return ERR_FAILED;
            }
        }
    }
    *num = static_cast<uint32_t>(count);
    return status_of(status, call);
}

long write_msgs(const LinuxApi &lib, uint32_t channel, Win::Msg *msgs, uint32_t *num, uint32_t timeout) {
    const char *call = "PassThruWriteMsgs";
    const unsigned long requested = num ? *num : 0;
    std::unique_ptr<Host::Msg[]> room_owner = msgs ? message_room(requested) : nullptr;
    Host::Msg *room = room_owner.get();
    if (msgs)
        for (unsigned long i = 0; i < requested; ++i) to_host(msgs[i], room[i]);
    unsigned long count = requested;
    const long status = lib.WriteMsgs(channel, room, num ? &count : nullptr, timeout);
    if (!num) return status_of(status, call);
    if (count > requested) {
        refuse_text("%s: the library sent %lu messages of %lu", call, count, requested);
        *num = 0;
        return ERR_FAILED;
    }
    *num = static_cast<uint32_t>(count);
    return status_of(status, call);
}

long config(const LinuxApi &lib, uint32_t channel, uint32_t ioctl, Win::ConfigList *list) {
    const char *call = "PassThruIoctl";
    if (!list) return status_of(lib.Ioctl(channel, ioctl, nullptr, nullptr), call);
    const unsigned long n = list->NumOfParams;
    std::vector<Host::Config> items(list->ConfigPtr && n > 0 ? n : 1);
    if (list->ConfigPtr)
        for (unsigned long i = 0; i < n; ++i) items[i] = {list->ConfigPtr[i].Parameter, list->ConfigPtr[i].Value};
    Host::ConfigList host{n, list->ConfigPtr ? items.data() : nullptr};
    const long status = lib.Ioctl(channel, ioctl, &host, nullptr);
    if (ioctl == GET_CONFIG && list->ConfigPtr) {
        // Every item the library filled, the others unchanged.
        for (unsigned long i = 0; i < n; ++i) {
            Win::Config out{};
            if (!narrow(items[i].Parameter, out.Parameter, call, "SCONFIG Parameter") ||
                !narrow(items[i].Value, out.Value, call, "SCONFIG Value"))
                return ERR_FAILED;
            list->ConfigPtr[i] = out;
        }
    }
    return status_of(status, call);
}

// SBYTE_ARRAY: the bytes are the caller's own, only the count is translated.
struct HostBytes {
    explicit HostBytes(Win::ByteArray *in) : in_(in) {
        if (in) bytes_ = {in->NumOfBytes, in->BytePtr};
    }
    Host::ByteArray *get() { return in_ ? &bytes_ : nullptr; }
    bool give_back(const char *call) {
        return !in_ || narrow(bytes_.NumOfBytes, in_->NumOfBytes, call, "SBYTE_ARRAY NumOfBytes");
    }

private:
    Win::ByteArray *in_;
    Host::ByteArray bytes_{};
};

long ioctl(const LinuxApi &lib, uint32_t channel, uint32_t id, void *in, void *out) {
    const char *call = "PassThruIoctl";
    switch (id) {
    case GET_CONFIG:
    case SET_CONFIG:
        return config(lib, channel, id, static_cast<Win::ConfigList *>(in));
    case READ_VBATT:
    case READ_PROG_VOLTAGE: {
        HostNumber millivolts(static_cast<uint32_t *>(out));
        const long status = lib.Ioctl(channel, id, nullptr, millivolts.get());
        if (status == STATUS_NOERROR && !millivolts.give_back(call, "voltage")) return ERR_FAILED;
        return status_of(status, call);
    }
    case FAST_INIT: {
        HostMsg request(static_cast<const Win::Msg *>(in));
        auto *response = static_cast<Win::Msg *>(out);
        Host::Msg answer{};
        if (response) to_host(*response, answer);  // what the library does not fill stays the caller's
        const long status = lib.Ioctl(channel, id, request.get(), response ? &answer : nullptr);
        if (status == STATUS_NOERROR && response && !to_win(answer, *response, call)) return ERR_FAILED;
        return status_of(status, call);
    }
    case FIVE_BAUD_INIT: {
        HostBytes request(static_cast<Win::ByteArray *>(in));
        HostBytes response(static_cast<Win::ByteArray *>(out));
        const long status = lib.Ioctl(channel, id, request.get(), response.get());
        if (!response.give_back(call)) return ERR_FAILED;
        return status_of(status, call);
    }
    case ADD_TO_FUNCT_MSG_LOOKUP_TABLE:
    case DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE: {
        HostBytes addresses(static_cast<Win::ByteArray *>(in));
        return status_of(lib.Ioctl(channel, id, addresses.get(), nullptr), call);
    }
    default:
        // The clears take no records; for an IOCTL whose records the bridge
        // does not know, the library judges the ID without touching memory
        // laid out for another ABI.
        return status_of(lib.Ioctl(channel, id, nullptr, nullptr), call);
    }
}

}  // namespace

// ---- The exports (bound to their names by the list made from the DLL's own) ----

extern "C" {

long WINAPI bridge_PassThruOpen(void *name, uint32_t *device) {
    return guarded("PassThruOpen", [&]() -> long {
        const LinuxApi *lib = library(true);
        if (!lib) return not_loaded();
        HostNumber id(device);
        const long status = lib->Open(name, id.get());
        return give_id(status, id, "PassThruOpen", "DeviceID", [&](unsigned long v) { lib->Close(v); });
    });
}

long WINAPI bridge_PassThruClose(uint32_t device) {
    return guarded("PassThruClose", [&]() -> long {
        const LinuxApi *lib = library();
        return lib ? status_of(lib->Close(device), "PassThruClose") : not_loaded();
    });
}

long WINAPI bridge_PassThruConnect(uint32_t device, uint32_t protocol, uint32_t flags, uint32_t baud,
                                   uint32_t *channel) {
    return guarded("PassThruConnect", [&]() -> long {
        const LinuxApi *lib = library();
        if (!lib) return not_loaded();
        HostNumber id(channel);
        const long status = lib->Connect(device, protocol, flags, baud, id.get());
        return give_id(status, id, "PassThruConnect", "ChannelID", [&](unsigned long v) { lib->Disconnect(v); });
    });
}

long WINAPI bridge_PassThruDisconnect(uint32_t channel) {
    return guarded("PassThruDisconnect", [&]() -> long {
        const LinuxApi *lib = library();
        return lib ? status_of(lib->Disconnect(channel), "PassThruDisconnect") : not_loaded();
    });
}

long WINAPI bridge_PassThruReadMsgs(uint32_t channel, Win::Msg *msgs, uint32_t *num, uint32_t timeout) {
    return guarded("PassThruReadMsgs", [&]() -> long {
        const LinuxApi *lib = library();
        return lib ? read_msgs(*lib, channel, msgs, num, timeout) : not_loaded();
    });
}

long WINAPI bridge_PassThruWriteMsgs(uint32_t channel, Win::Msg *msgs, uint32_t *num, uint32_t timeout) {
    return guarded("PassThruWriteMsgs", [&]() -> long {
        const LinuxApi *lib = library();
        return lib ? write_msgs(*lib, channel, msgs, num, timeout) : not_loaded();
    });
}

long WINAPI bridge_PassThruStartPeriodicMsg(uint32_t channel, Win::Msg *msg, uint32_t *msg_id, uint32_t interval) {
    return guarded("PassThruStartPeriodicMsg", [&]() -> long {
        const LinuxApi *lib = library();
        if (!lib) return not_loaded();
        HostMsg host(msg);
        HostNumber id(msg_id);
        const long status = lib->StartPeriodicMsg(channel, host.get(), id.get(), interval);
        return give_id(status, id, "PassThruStartPeriodicMsg", "MsgID",
                       [&](unsigned long v) { lib->StopPeriodicMsg(channel, v); });
    });
}

long WINAPI bridge_PassThruStopPeriodicMsg(uint32_t channel, uint32_t msg_id) {
    return guarded("PassThruStopPeriodicMsg", [&]() -> long {
        const LinuxApi *lib = library();
        return lib ? status_of(lib->StopPeriodicMsg(channel, msg_id), "PassThruStopPeriodicMsg") : not_loaded();
    });
}

long WINAPI bridge_PassThruStartMsgFilter(uint32_t channel, uint32_t type, Win::Msg *mask, Win::Msg *pattern,
                                          Win::Msg *flow_control, uint32_t *filter_id) {
    return guarded("PassThruStartMsgFilter", [&]() -> long {
        const LinuxApi *lib = library();
        if (!lib) return not_loaded();
        HostMsg host_mask(mask), host_pattern(pattern), host_flow_control(flow_control);
        HostNumber id(filter_id);
        const long status =
            lib->StartMsgFilter(channel, type, host_mask.get(), host_pattern.get(), host_flow_control.get(), id.get());
        return give_id(status, id, "PassThruStartMsgFilter", "FilterID",
                       [&](unsigned long v) { lib->StopMsgFilter(channel, v); });
    });
}

long WINAPI bridge_PassThruStopMsgFilter(uint32_t channel, uint32_t filter_id) {
    return guarded("PassThruStopMsgFilter", [&]() -> long {
        const LinuxApi *lib = library();
        return lib ? status_of(lib->StopMsgFilter(channel, filter_id), "PassThruStopMsgFilter") : not_loaded();
    });
}

long WINAPI bridge_PassThruSetProgrammingVoltage(uint32_t device, uint32_t pin, uint32_t voltage) {
    return guarded("PassThruSetProgrammingVoltage", [&]() -> long {
        const LinuxApi *lib = library();
        return lib ? status_of(lib->SetProgrammingVoltage(device, pin, voltage), "PassThruSetProgrammingVoltage")
                   : not_loaded();
    });
}

long WINAPI bridge_PassThruReadVersion(uint32_t device, char *firmware, char *dll, char *api_version) {
    return guarded("PassThruReadVersion", [&]() -> long {
        const LinuxApi *lib = library();
        return lib ? status_of(lib->ReadVersion(device, firmware, dll, api_version), "PassThruReadVersion")
                   : not_loaded();
    });
}

long WINAPI bridge_PassThruGetLastError(char *text) {
    return guarded("PassThruGetLastError", [&]() -> long {
        {
            std::lock_guard<std::mutex> hold(error_lock);
            if (error_pending || !loaded) {
                if (!text) return ERR_NULL_PARAMETER;
                memcpy(text, error_text, strlen(error_text) + 1);
                return STATUS_NOERROR;
            }
        }
        return status_of(api.GetLastError(text), "PassThruGetLastError");
    });
}

long WINAPI bridge_PassThruIoctl(uint32_t channel, uint32_t id, void *in, void *out) {
    return guarded("PassThruIoctl", [&]() -> long {
        const LinuxApi *lib = library();
        return lib ? ioctl(*lib, channel, id, in, out) : not_loaded();
    });
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    // The library is loaded with the bridge, as a Windows DLL's settings are
    // read at its load; a failure is said at the first call.
    if (reason == DLL_PROCESS_ATTACH) {
        std::lock_guard<std::mutex> hold(load_lock);
        load_library();
    }
    // Unloaded by FreeLibrary, the bridge unloads the library too, so that a
    // later load starts afresh; at process exit both stay where they are.
    if (reason == DLL_PROCESS_DETACH && !reserved) {
        std::lock_guard<std::mutex> hold(load_lock);
        unload_library();
    }
    return TRUE;
}

}  // extern "C"
