/*
 * Loads a J2534 library at run time and turns its status codes into exceptions. load_library fills
 * a PassThru with function pointers; Device and Channel keep a reference to it, so it must outlive
 * them, and a Channel should end before the Device it was connected on. Their calls report failure
 * through check as a CallError, while the destructors ignore the status because they must not
 * throw. For the simulator, load_simulator runs first and returns the path to give to
 * load_library. Files that cannot be found or used end in UsageError instead.
 */
#include "passthru.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace tool {

namespace {

// Gives "ERR_FAILED from PassThruOpen: text", or the same without the colon when the library has
// no text to add.
std::string describe(const std::string &call, long status, const std::string &text) {
    std::string message = std::string(status_name(status)) + " from " + call;
    if (!text.empty()) message += ": " + text;
    return message;
}

#ifdef _WIN32
// The machine a file was built for, from its PE header; 0 for a file that
// has none.
unsigned pe_machine(const std::string &path) {
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) return 0;
    // Four signature bytes and the two machine bytes after them.
    unsigned char dos[64] = {}, pe[6] = {};
    unsigned machine = 0;
    if (std::fread(dos, 1, sizeof dos, file) == sizeof dos && dos[0] == 'M' && dos[1] == 'Z') {
        // The header's offset is little-endian: bytes 80 00 00 00 give 128. A top byte of 0x80 or
        // more makes a 32-bit long negative, which the test for at > 0 turns away.
        const long at = dos[0x3C] | dos[0x3D] << 8 | dos[0x3E] << 16 | static_cast<long>(dos[0x3F]) << 24;
        if (at > 0 && std::fseek(file, at, SEEK_SET) == 0 && std::fread(pe, 1, sizeof pe, file) == sizeof pe &&
            pe[0] == 'P' && pe[1] == 'E' && pe[2] == 0 && pe[3] == 0)
            machine = pe[4] | pe[5] << 8;
    }
    std::fclose(file);
    return machine;
}

// The errors a user meets, in words.
std::string load_error(DWORD code, const std::string &path) {
    // The pointer size tells the bitness of the tool itself, which a DLL has to share to load into
    // its process.
    const bool wide = sizeof(void *) == 8;
    constexpr unsigned i386 = 0x14C, amd64 = 0x8664;
    switch (code) {
    case ERROR_MOD_NOT_FOUND:
        return "not found (neither the file nor a DLL it needs)";
    case ERROR_BAD_EXE_FORMAT: {
        // Only the header tells another bitness from a file that is no DLL at all.
        const unsigned machine = pe_machine(path);
        // 0 also covers a file that could not be opened or read, since pe_machine reports no
        // errors of its own.
        if (machine == 0) return "not a DLL: the file has no Windows executable header";
        if (wide && machine == i386)
            return "a 32-bit DLL, which cannot load into this 64-bit tool; use the 32-bit j2534.exe (in Program "
                   "Files (x86)\\j2534)";
        if (!wide && machine == amd64)
            return "a 64-bit DLL, which cannot load into this 32-bit tool; use the 64-bit j2534.exe (in Program "
                   "Files\\j2534)";
        char text[96];
        std::snprintf(text, sizeof text, "not a DLL this tool can load (machine 0x%04X, Windows error 193)", machine);
        return text;
    }
    case ERROR_ACCESS_DENIED:
        return "access denied";
    default:
        return "Windows error " + std::to_string(code);
    }
}

void *open_library(const std::string &path, std::string &error) {
    // By a path, the DLL's own folder is searched for the DLLs it needs, as
    // it is for a DLL beside the tool.
    HMODULE module = nullptr;
    char full[MAX_PATH];
    // A bare name gets n = 0 and so goes to the system's usual DLL search. On success n is the
    // length without the terminator; for a path that does not fit it is the size needed, so n <
    // sizeof full accepts complete paths only.
    const DWORD n = path.find_first_of("\\/:") != std::string::npos
                        ? GetFullPathNameA(path.c_str(), sizeof full, full, nullptr)
                        : 0;
    if (n > 0 && n < sizeof full)
        module = LoadLibraryExA(full, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    else
        module = LoadLibraryA(path.c_str());
    if (!module) error = load_error(GetLastError(), path);
    return reinterpret_cast<void *>(module);
}
void *find_symbol(void *library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}
#else
void *open_library(const std::string &path, std::string &error) {
    // RTLD_NOW makes unresolved functions fail here, with a message, rather than at a later call.
    // RTLD_LOCAL keeps the library's symbols from serving libraries loaded after it.
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) error = dlerror();
    return library;
}
void *find_symbol(void *library, const char *name) { return dlsym(library, name); }
#endif

// True for a directory too: only the presence of the name is tested, not whether it can be loaded.
bool exists(const std::string &path) {
#ifdef _WIN32
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    return access(path.c_str(), F_OK) == 0;
#endif
}

}  // namespace

CallError::CallError(const std::string &call, long status, const std::string &text)
    : std::runtime_error(describe(call, status, text)), status(status) {}

const char *status_name(long status) {
    // The position is the status code, so the order must follow the J2534 numbering without gaps:
    // 16 (0x10) is ERR_BUFFER_EMPTY and 18 (0x12) ERR_BUFFER_OVERFLOW. Negative codes and those
    // past the end get the fallback text.
    static const char *const names[] = {
        "STATUS_NOERROR",         "ERR_NOT_SUPPORTED",       "ERR_INVALID_CHANNEL_ID",
        "ERR_INVALID_PROTOCOL_ID", "ERR_NULL_PARAMETER",     "ERR_INVALID_IOCTL_VALUE",
        "ERR_INVALID_FLAGS",      "ERR_FAILED",              "ERR_DEVICE_NOT_CONNECTED",
        "ERR_TIMEOUT",            "ERR_INVALID_MSG",         "ERR_INVALID_TIME_INTERVAL",
        "ERR_EXCEEDED_LIMIT",     "ERR_INVALID_MSG_ID",      "ERR_DEVICE_IN_USE",
        "ERR_INVALID_IOCTL_ID",   "ERR_BUFFER_EMPTY",        "ERR_BUFFER_FULL",
        "ERR_BUFFER_OVERFLOW",    "ERR_PIN_INVALID",         "ERR_CHANNEL_IN_USE",
        "ERR_MSG_PROTOCOL_ID",    "ERR_INVALID_FILTER_ID",   "ERR_NO_FLOW_CONTROL",
        "ERR_NOT_UNIQUE",         "ERR_INVALID_BAUDRATE",    "ERR_INVALID_DEVICE_ID",
    };
    if (status >= 0 && static_cast<size_t>(status) < sizeof names / sizeof names[0]) return names[status];
    return "unknown J2534 status";
}

std::string PassThru::last_error() const {
    // Room beyond the 80 bytes the standard asks for, and a terminator of
    // our own, in case a library writes a longer or unterminated text.
    char text[256] = {};
    // This is the library's function pointer, a member, and not the Windows function of the same
    // name. If it fails there is simply no text, so that the status being reported is not replaced
    // by a second error.
    if (GetLastError(text) != STATUS_NOERROR) return "";
    text[sizeof text - 1] = 0;
    return text;
}

void PassThru::check(const char *call, long status) const {
    // The library keeps the text of its latest error only, so it is fetched here, before another
    // call can replace it.
    if (status != STATUS_NOERROR) throw CallError(call, status, last_error());
}

PassThru load_library(const std::string &path) {
    std::string error;
    void *library = open_library(path, error);
    if (!library) throw UsageError("cannot load " + path + ": " + error);
    PassThru api;
    api.path = path;
    // Takes the pointer type from the member it fills, so each name must be paired with the member
    // of the matching signature: the cast hides a mix-up from the compiler. The first missing
    // export ends the loading, so a PassThru returned from here has no null function.
    const auto resolve = [&](auto &function, const char *name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(find_symbol(library, name));
        if (!function) throw UsageError(path + " is no J2534 library: it does not export " + name);
    };
    resolve(api.Open, "PassThruOpen");
    resolve(api.Close, "PassThruClose");
    resolve(api.Connect, "PassThruConnect");
    resolve(api.Disconnect, "PassThruDisconnect");
    resolve(api.ReadMsgs, "PassThruReadMsgs");
    resolve(api.WriteMsgs, "PassThruWriteMsgs");
    resolve(api.StartPeriodicMsg, "PassThruStartPeriodicMsg");
    resolve(api.StopPeriodicMsg, "PassThruStopPeriodicMsg");
    resolve(api.StartMsgFilter, "PassThruStartMsgFilter");
    resolve(api.StopMsgFilter, "PassThruStopMsgFilter");
    resolve(api.SetProgrammingVoltage, "PassThruSetProgrammingVoltage");
    resolve(api.ReadVersion, "PassThruReadVersion");
    resolve(api.GetLastError, "PassThruGetLastError");
    resolve(api.Ioctl, "PassThruIoctl");
    return api;
}

namespace {
std::string invoked_as;  // argv[0]
}

// Call this before tool_directory is needed; a null argv[0] counts as empty.
void set_invoked_as(const char *argv0) { invoked_as = argv0 ? argv0 : ""; }

std::string tool_directory() {
#ifdef _WIN32
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // A path that was cut off fills the whole buffer (n equals its size). It is dropped rather
    // than used, and the result is then ".".
    std::string p(path, n < sizeof path ? n : 0);
    const size_t slash = p.find_last_of("\\/");
    return slash == std::string::npos ? "." : p.substr(0, slash);
#else
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) {
        // readlink writes no terminator, so the length it returns bounds the string.
        const std::string p(path, static_cast<size_t>(n));
        return p.substr(0, p.rfind('/'));
    }
    // Without /proc (a chroot, a container): where the shell found the tool,
    // else where the packages install it.
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path found;
    // A name with a slash was run by path, so PATH played no part in finding it.
    if (invoked_as.find('/') != std::string::npos) {
        found = invoked_as;
    } else if (const char *search = getenv("PATH")) {
        const std::string dirs = search;
        // The <= lets an empty last entry count, which like any empty entry means the current
        // directory. With "/a:/b" (5 characters) the entries end at 2 and 5, and at = 6 stops the
        // loop.
        for (size_t at = 0; at <= dirs.size() && found.empty();) {
            const size_t colon = std::min(dirs.find(':', at), dirs.size());
            const fs::path candidate = fs::path(dirs.substr(at, colon - at)) / invoked_as;
            if (!invoked_as.empty() && access(candidate.c_str(), X_OK) == 0) found = candidate;
            at = colon + 1;
        }
    }
    if (found.empty()) return J2534_INSTALL_FULL_BINDIR;
    // A relative path is resolved against the current directory at this moment, so the result is
    // right only while the process has not changed directory since its start.
    const fs::path absolute = fs::absolute(found, ec);
    return (ec ? found : absolute).lexically_normal().parent_path().string();
#endif
}

std::string installed_file(const std::string &name) {
#ifdef _WIN32
    return tool_directory() + "\\" + name;  // the installer puts everything beside the tool
#else
    const std::filesystem::path path = tool_directory() + "/../" J2534_INSTALL_LIBDIR "/" + name;
    // Resolves ".." in the text alone: from /usr/bin with a libdir of lib, NAME becomes
    // /usr/lib/NAME. Whether the file exists is left to the caller.
    return path.lexically_normal().string();
#endif
}

std::string load_simulator() {
#ifdef _WIN32
    // On Windows the simulator is a build of the library of its own.
    const std::string sim = tool_directory() + "\\j2534_sim.dll";
    if (!exists(sim)) throw UsageError("no adapter simulator beside the tool (" + sim + ")");
    return sim;
#else
    // The simulator takes libusb's place for this project's library only:
    // both from the build folder the tool is in, else both as installed.
    std::string sim = tool_directory() + "/libusb_standin.so";
    std::string library = tool_directory() + "/" J2534_LIBRARY_SONAME;
    if (!exists(sim)) {
        sim = installed_file("j2534/libusb_standin.so");
        library = installed_file(J2534_LIBRARY_SONAME);
    }
    if (!exists(sim)) throw UsageError("no adapter simulator beside the tool or in " + sim);
    if (!exists(library)) throw UsageError("the adapter simulator is there, but not the library (" + library + ")");
    if (!dlopen(sim.c_str(), RTLD_NOW | RTLD_GLOBAL))
        throw UsageError("cannot load the adapter simulator: " + std::string(dlerror()));
    return library;
#endif
}

Device::Device(const PassThru &api) : api_(api) {
    api_.check("PassThruOpen", api_.Open(nullptr, &id_));
    // Reached only if the open succeeded; when check throws, the destructor does not run.
    open_ = true;
}

Device::~Device() {
    if (open_) api_.Close(id_);
}

void Device::close() {
    // Cleared before the call, so that when check throws, the destructor does not close the same
    // ID a second time.
    open_ = false;
    api_.check("PassThruClose", api_.Close(id_));
}

Channel::Channel(const PassThru &api, const Device &device, unsigned long protocol, unsigned long flags,
                 unsigned long baud)
    : api_(api), protocol_(protocol) {
    api_.check("PassThruConnect", api_.Connect(device.id(), protocol, flags, baud, &id_));
    connected_ = true;
}

Channel::~Channel() {
    if (connected_) api_.Disconnect(id_);
}

void Channel::disconnect() {
    // As in Device::close, cleared first so that a failed disconnect is not repeated by the
    // destructor.
    connected_ = false;
    api_.check("PassThruDisconnect", api_.Disconnect(id_));
}

void Channel::write(PASSTHRU_MSG &msg, unsigned long timeout_ms) const {
    unsigned long count = 1;
    api_.check("PassThruWriteMsgs", api_.WriteMsgs(id_, &msg, &count, timeout_ms));
}

std::vector<PASSTHRU_MSG> Channel::read(unsigned long max, unsigned long timeout_ms, std::string *overflow) const {
    // A read returns early only once it has all it asked for: wait for one
    // message, then take whatever else is already there.
    std::vector<PASSTHRU_MSG> msgs(max);
    unsigned long got = 0;
    // With max 10 and a timeout of 100, the first pass asks for 1 message and waits up to 100 ms;
    // the second asks for 9 without waiting and is the last. A timeout of 0 goes straight to a
    // single pass for all 10, and max 0 reads nothing.
    for (unsigned long wait = timeout_ms; got < max; wait = 0) {
        unsigned long count = wait ? 1 : max - got;
        const long status = api_.ReadMsgs(id_, msgs.data() + got, &count, wait);
        const bool lost = status == ERR_BUFFER_OVERFLOW && overflow;
        // Fetched at once, before another call to the library can replace the text.
        if (lost) *overflow = api_.last_error();
        // Libraries differ in how they report a read that found nothing.
        if (status != ERR_BUFFER_EMPTY && status != ERR_TIMEOUT && !lost) api_.check("PassThruReadMsgs", status);
        // Capped at what was asked for, so got cannot pass max whatever count the library reports.
        got += count < max - got ? count : max - got;
        if (count == 0 || !wait || lost) break;
    }
    msgs.resize(got);
    return msgs;
}

unsigned long Channel::start_filter(unsigned long type, PASSTHRU_MSG &mask, PASSTHRU_MSG &pattern,
                                    PASSTHRU_MSG *flow_control) const {
    unsigned long filter = 0;
    // flow_control is handed on as it is, null included. The ID returned is what
    // PassThruStopMsgFilter takes.
    api_.check("PassThruStartMsgFilter", api_.StartMsgFilter(id_, type, &mask, &pattern, flow_control, &filter));
    return filter;
}

void Channel::ioctl(const char *name, unsigned long id, void *input, void *output) const {
    // name serves the error message only; id selects the operation and with it what input and
    // output must point to.
    api_.check(name, api_.Ioctl(id_, id, input, output));
}

}  // namespace tool
