// The spy's OS services on Linux.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "spy.h"

namespace fs = std::filesystem;

namespace spy {

// Wraps process, library, environment, log file and device registration services in calls that the
// rest of the spy can use without Linux types. Failures come back as an empty string or a null
// pointer, with a reason in the error argument where there is one, so callers have to test the
// result. Devices are looked up in JSON files under the home directory, and the library path found
// there is in a form load_library can open.
uint64_t thread_id() {
    // The kernel is asked once per thread; later calls on that thread read the stored value.
    static thread_local const uint64_t id = static_cast<uint64_t>(syscall(SYS_gettid));
    return id;
}

unsigned long process_id() { return static_cast<unsigned long>(getpid()); }

std::string own_path() {
    Dl_info info;
    // The address of this very function identifies the library that contains it, so no file name
    // has to be known beforehand.
    if (dladdr(reinterpret_cast<void *>(&own_path), &info) && info.dli_fname) return info.dli_fname;
    return "";
}

std::string temp_dir() {
    const std::string dir = getenv_text("TMPDIR");
    return dir.empty() ? "/tmp" : dir;
}

std::string getenv_text(const char *name) {
    const char *value = std::getenv(name);
    // An unset variable and an empty one look the same to callers; temp_dir falls back to /tmp for
    // both.
    return value ? value : "";
}

void *load_library(const std::string &path, std::string *error) {
    // RTLD_NOW makes unresolved symbols fail here, where the error can be reported, instead of at
    // a later call. RTLD_LOCAL keeps the library's symbols out of the lookup for libraries loaded
    // afterwards.
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        // dlerror clears its message when read, so it is called once and kept.
        const char *why = dlerror();
        *error = why ? why : "dlopen failed";
    }
    return library;
}

void *find_function(void *library, const char *name) { return dlsym(library, name); }

struct LogFile {
    int fd;
    bool regular;
    off_t end = -1;  // where this writer's last write ended, in a regular file
};

LogFile *open_log(const std::string &path, std::string *error) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = std::strerror(errno);
        return nullptr;
    }
    struct stat info = {};
    const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    // Anything but a file is written without blocking, so that the writer can
    // stop between records when told to.
    if (!regular) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return new LogFile{fd, regular};
}

bool append_log(LogFile *file, const std::string &text, const std::vector<size_t> &ends, size_t *written,
                std::string *why, bool (*abandoned)()) {
    using Clock = std::chrono::steady_clock;
    *written = 0;
    Clock::time_point give_up = Clock::time_point::max();  // set once abandoned
    while (*written < text.size()) {
        const bool between = *written == 0 || std::binary_search(ends.begin(), ends.end(), *written);
        if (abandoned()) {
            if (give_up == Clock::time_point::max()) give_up = Clock::now() + std::chrono::seconds(1);
            // A record begun is finished, if the reader takes it within a second; none is begun.
            if (between || Clock::now() >= give_up) {
                *why = "the process ended before the reader took them";
                break;
            }
        }
        size_t until = text.size();
        if (give_up != Clock::time_point::max()) until = *std::upper_bound(ends.begin(), ends.end(), *written);
        const ssize_t n = write(file->fd, text.data() + *written, until - *written);
        if (n > 0) {
            *written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{file->fd, POLLOUT, 0};
            poll(&p, 1, 100);
            continue;
        }
        *why = n < 0 ? std::strerror(errno) : "nothing written";
        break;
    }
    if (file->regular) file->end = lseek(file->fd, 0, SEEK_CUR);
    return *written == text.size();
}

void take_back(LogFile *file, size_t size) {
    struct stat info = {};
    if (!file->regular || size == 0 || fstat(file->fd, &info) != 0 || info.st_size != file->end ||
        static_cast<off_t>(size) > info.st_size)
        return;
    if (ftruncate(file->fd, info.st_size - static_cast<off_t>(size)) == 0) file->end = info.st_size - static_cast<off_t>(size);
}

// One JSON file per device in ~/.passthru/, as Linux J2534 clients read them.
std::string registered_library(const std::string &device) {
    const std::string home = getenv_text("HOME");
    std::error_code ec;
    std::vector<fs::path> files;
    // With the error code, a missing directory gives an empty loop instead of an exception.
    for (const auto &entry : fs::directory_iterator(fs::path(home.empty() ? "." : home) / ".passthru", ec))
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    // Directory order is unspecified; sorting makes the same file win each time two describe one
    // device.
    std::sort(files.begin(), files.end());
    for (const fs::path &file : files) {
        try {
            std::ifstream in(file);
            // Broken JSON yields a discarded value instead of throwing, and the is_object test
            // below skips it.
            const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
            // A file without NAME goes by its file name, less the extension. A NAME that is not a
            // string throws and lands in the catch.
            if (!j.is_object() || j.value("NAME", file.stem().string()) != device) continue;
            std::string library = j.value("FUNCTION_LIB", "");
            // dlopen does not expand the tilde. With HOME as /home/u, "~/lib/a.so" becomes
            // "/home/u/lib/a.so", the slash coming from substr(1).
            if (!home.empty() && library.rfind("~/", 0) == 0) library = home + library.substr(1);
            return library;
        } catch (const nlohmann::json::exception &) {
            // Not a device description: ignored, as applications do.
        }
    }
    return "";
}

std::string registered_spy_target() { return ""; }

void pin_module() {}  // linked with -z nodelete

}  // namespace spy
