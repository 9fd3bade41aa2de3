// Load and unload of the spy, called by the platform layer's hooks.
#include "platform/platform.h"
#include "spy.h"

void on_library_load() {
    spy::target_init();
    spy::writer_init();
}

// The spy is pinned once its writer thread runs, so this runs at exit. On
// Linux the writer thread still runs then and is given a moment to write
// what is queued. On Windows it has already been ended with every other
// thread, and what it left is written from here.
void on_library_unload() {
#ifdef _WIN32
    spy::writer_drain_alone();
#else
    spy::writer_finish(2000);
#endif
}

void spy::after_close() {
#ifdef _WIN32
    writer_flush(200);
#endif
}
