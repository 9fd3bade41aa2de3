// j2534-demo: loads the pass-through library by path, as a diagnostic
// application does, and runs a short session against the adapter. With no
// adapter on the bus it runs against the adapter simulator, loaded ahead of
// libusb so that the library talks to it instead.
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "j2534.h"

namespace {

std::string exe_dir() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = 0;
    std::string p(path);
    return p.substr(0, p.rfind('/'));
}

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// True when a device with the adapter's vendor and product IDs is on the bus.
bool adapter_attached() {
    DIR *dir = opendir("/sys/bus/usb/devices");
    if (!dir) return false;
    bool found = false;
    while (dirent *entry = readdir(dir)) {
        const std::string base = std::string("/sys/bus/usb/devices/") + entry->d_name;
        if (read_text(base + "/idVendor") == "0403" && read_text(base + "/idProduct") == "cc4d") found = true;
    }
    closedir(dir);
    return found;
}

// The identification reply, as the log recorded it in hexadecimal.
std::string identification_from_log(const std::string &log) {
    const std::string marker = "61 74 69 0D 0A \n\tUSB stream Rcvd:\n\t\t";
    const size_t at = log.find(marker);
    if (at == std::string::npos) return "(none)";
    std::string text;
    std::istringstream hex(log.substr(at + marker.size(), log.find('\n', at + marker.size()) - at - marker.size()));
    std::string byte;
    while (hex >> byte) {
        const char c = static_cast<char>(strtoul(byte.c_str(), nullptr, 16));
        if (c != '\r' && c != '\n') text += c;
    }
    return text;
}

void usage() {
    fprintf(stderr,
            "usage: j2534-demo [--library PATH] [--simulator | --usb]\n"
            "  --library PATH  the pass-through library (default: libj2534.so beside this program)\n"
            "  --simulator     talk to the built-in adapter simulator\n"
            "  --usb           talk to the adapter on the USB bus\n"
            "  without either, the simulator is used when no adapter is attached\n");
}

}  // namespace

int main(int argc, char **argv) {
    const std::string dir = exe_dir();
    std::string library = dir + "/libj2534.so";
    enum { automatic, simulator, usb } target = automatic;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--library") && i + 1 < argc) library = argv[++i];
        else if (!strcmp(argv[i], "--simulator")) target = simulator;
        else if (!strcmp(argv[i], "--usb")) target = usb;
        else {
            usage();
            return 2;
        }
    }
    if (target == automatic) target = adapter_attached() ? usb : simulator;

    if (target == simulator) {
        const std::string sim = dir + "/libusb_standin.so";
        if (!dlopen(sim.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
            fprintf(stderr, "cannot load the adapter simulator: %s\n", dlerror());
            return 1;
        }
        printf("No adapter attached: using the adapter simulator.\n");
    } else {
        printf("Using the adapter on the USB bus.\n");
    }

    char log_path[] = "/tmp/j2534-demo-XXXXXX";
    const int fd = mkstemp(log_path);
    if (fd >= 0) close(fd);
    setenv("LOG_ENABLE", log_path, 1);
    setenv("LOG_TRACE", "1", 1);

    void *lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "cannot load %s: %s\n", library.c_str(), dlerror());
        return 1;
    }
    auto open = reinterpret_cast<PTOPEN>(dlsym(lib, "PassThruOpen"));
    auto close_device = reinterpret_cast<PTCLOSE>(dlsym(lib, "PassThruClose"));
    if (!open || !close_device) {
        fprintf(stderr, "%s does not export the PassThru functions\n", library.c_str());
        return 1;
    }

    printf("Library: %s\n", library.c_str());
    unsigned long device_id = 0;
    const long opened = open(nullptr, &device_id);
    printf("PassThruOpen  -> %ld, DeviceID %lu\n", opened, device_id);
    int rc = 0;
    if (opened == STATUS_NOERROR) {
        printf("Identification: %s\n", identification_from_log(read_text(log_path)).c_str());
        printf("PassThruClose -> %ld\n", close_device(device_id));
    } else {
        rc = 1;
    }
    printf("\n---- log written by the library (%s) ----\n%s\n", log_path, read_text(log_path).c_str());
    dlclose(lib);
    unlink(log_path);
    return rc;
}
