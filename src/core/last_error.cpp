#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "core/core.h"

// last_error is written by whichever thread fails and read by
// PassThruGetLastError on another, so the copy in and out is made under
// log_lock, which is only ever held for a short copy or one log write.
static void store_last_error(const char *text) {
    LockHold hold(log_lock());
    memcpy(g_state.last_error, text, TEXT_SIZE);
}

void set_last_error(const char *format, ...) {
    char text[TEXT_SIZE] = {};  // the bytes behind the text, copied out too, are zeros
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);  // longer texts are cut to 79 characters
    va_end(args);
    store_last_error(text);
}

void clear_last_error() {
    char text[TEXT_SIZE] = {};
    store_last_error(text);
}

void copy_last_error(char *out) {
    LockHold hold(log_lock());
    memcpy(out, g_state.last_error, TEXT_SIZE);
}

uint32_t reply_strtoul(const char *text) {
    const unsigned long value = strtoul(text, nullptr, 10);
    if (value > 0xFFFFFFFFul) {
        errno = ERANGE;
        return 0xFFFFFFFFu;
    }
    return static_cast<uint32_t>(value);
}

bool check_reply_number(uint32_t value) {
    // Callers do not clear errno before converting, so a 0 only counts as a
    // failed conversion when errno says so.
    if (value != 0) return true;
    if (errno != EINVAL && errno != ERANGE) return true;
    if (logging_on())
        log_format("\n! Error: failed to convert characters to value [ %s ]\n", strerror(errno));
    set_last_error("Error: failed to convert characters to value");
    errno = 0;
    return false;
}

char *next_token(char **cursor) {
    char *p = *cursor;
    while (*p == ' ' || *p == '\r' || *p == '\n') ++p;
    if (!*p) {
        *cursor = p;
        return nullptr;
    }
    char *token = p;
    while (*p && *p != ' ' && *p != '\r' && *p != '\n') ++p;
    if (*p) *p++ = 0;
    *cursor = p;
    return token;
}
