#include <cstdarg>
#include <cstdlib>

#include "core/core.h"

// The log file is switched by PassThruOpen and closed by PassThruClose while
// other application threads may be writing to it, so every use and every
// change of log_file is made under log_lock; log_enabled is the cheap test
// made before the lock is taken.

PlatformLock *log_lock() { return g_state.log_lock_ready ? &g_state.log_lock : nullptr; }

namespace {
void set_log_file(FILE *file) {
    g_state.log_file = file;
    g_state.log_enabled.store(file ? 1 : 0);
}
}  // namespace

void configure_log() {
    DriverState &s = g_state;
    if (const char *path = getenv("LOG_ENABLE")) {
        LockHold hold(log_lock());
        if (path[0] == '0') {
            // No new file; a file that an earlier open left open goes on.
            set_log_file(s.log_file);
        } else {
            // A file left open by an earlier PassThruOpen without a
            // PassThruClose is closed first, so that it is not leaked.
            if (s.log_file) fclose(s.log_file);
            set_log_file(fopen(path, "a"));
        }
    }
    const char *trace = getenv("LOG_TRACE");
    if (trace && trace[0] != '\0' && trace[0] != '0') s.trace_enabled.exchange(1);
}

void close_log() {
    DriverState &s = g_state;
    if (!logging_on()) return;
    LockHold hold(log_lock());
    if (s.log_file) fclose(s.log_file);
    set_log_file(nullptr);
}

void log_text(const char *text) {
    if (!logging_on()) return;
    LockHold hold(log_lock());
    if (!g_state.log_file) return;
    fprintf(g_state.log_file, "%s", text);
    fflush(g_state.log_file);
}

void log_format(const char *format, ...) {
    if (!logging_on()) return;
    // log_line is shared by every application thread, so it is filled and
    // written within one hold of log_lock.
    LockHold hold(log_lock());
    if (!g_state.log_file) return;
    va_list args;
    va_start(args, format);
    vsnprintf(g_state.log_line, LOG_LINE_SIZE, format, args);
    va_end(args);
    fprintf(g_state.log_file, "%s", g_state.log_line);
    fflush(g_state.log_file);
}

void log_bytes(const uint8_t *bytes, size_t count) {
    if (!logging_on()) return;
    LockHold hold(log_lock());
    if (!g_state.log_file) return;
    for (size_t i = 0; i < count; ++i) fprintf(g_state.log_file, "%02X ", bytes[i]);
    fflush(g_state.log_file);
}

void log_trace(const char *format, ...) {
    if (!g_state.trace_enabled.load()) return;
    char line[LOG_LINE_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    log_text(line);
}
