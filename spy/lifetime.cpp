// Load and unload of the spy, called by the platform layer's hooks.
#include "platform/platform.h"
#include "spy.h"

void on_library_load() {
    spy::target_init();
    spy::writer_init();
}

// The spy is never unloaded before the process ends (it is pinned), so this
// runs at exit. On Linux the writer thread still runs then and is given a
// moment to write what is queued; on Windows it is already gone, and a
// thread must not be waited for here anyway.
void on_library_unload() {
#ifndef _WIN32
    spy::writer_finish(2000);
#endif
}
