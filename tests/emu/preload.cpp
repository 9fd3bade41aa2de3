// Puts the emulated adapter on the USB bus of any program. Preloaded behind
// umockdev's own preload library (scripts/with-emulated-adapter), it makes the
// test bed before the program's main runs and removes it at exit.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "emu/emulated_adapter.h"

namespace {

// Programs this one starts keep umockdev's preload and its test bed, which
// they reach through this process, but make no test bed of their own.
void leave_preload_list() {
    const char *list = getenv("LD_PRELOAD");
    if (!list) return;
    std::string kept, entry;
    for (const char *c = list;; ++c) {
        if (*c == ':' || *c == ' ' || *c == 0) {
            if (!entry.empty() && entry.find("libemulated_adapter") == std::string::npos)
                kept += (kept.empty() ? "" : ":") + entry;
            entry.clear();
            if (*c == 0) break;
        } else {
            entry += *c;
        }
    }
    setenv("LD_PRELOAD", kept.c_str(), 1);
}

__attribute__((constructor)) void plug_in() {
    std::string error;
    if (!emu::attach(&error)) {
        fprintf(stderr, "emulated adapter: %s\n", error.c_str());
        exit(1);
    }
    leave_preload_list();
    fprintf(stderr, "Emulated adapter 0403:CC4D plugged in at bus 001 device 005 (umockdev).\n");
}

__attribute__((destructor)) void unplug_all() { emu::detach(); }

}  // namespace
