// Load and unload of the spy, called by the platform layer's hooks.
#include "platform/platform.h"
#include "spy.h"

void on_library_load() {
    spy::target_init();
    spy::writer_init();
}

// The spy is pinned once its writer thread runs, so this runs at exit on
// Linux, where the writer thread still runs and is given a moment to write
// what is queued. On Windows an unload comes only before the writer started.
void on_library_unload() {
#ifndef _WIN32
    spy::writer_finish(2000);
#endif
}

// Windows, at process exit: the writer has been ended with every other
// thread, and what it left is written from here.
void on_process_exit() { spy::writer_drain_alone(); }

// A forked child records through the library it forwards to, as its parent does.
void on_process_forked() {}

void spy::after_close() {
#ifdef _WIN32
    writer_flush(200);
#endif
}
