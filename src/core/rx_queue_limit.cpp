#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "core/driver_state.h"

// A number of messages in decimal digits, nothing else. A setting that is
// not one, or is 0 (a queue that holds nothing would fail every read), keeps
// the default; one too large to hold means as many as memory allows, which
// the bound on bytes still keeps in check.
RxQueueLimit rx_queue_limit(const char *setting) {
    RxQueueLimit limit{RX_QUEUE_DEFAULT_MESSAGES, RX_QUEUE_MOST_BYTES};
    if (!setting || *setting < '0' || *setting > '9') return limit;  // strtoull would take blanks and signs
    const int saved_errno = errno;  // the application's, at library load
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = strtoull(setting, &end, 10);
    const bool too_large = errno == ERANGE || value > SIZE_MAX;
    errno = saved_errno;
    if (*end != '\0' || value == 0) return limit;
    limit.messages = too_large ? SIZE_MAX : static_cast<size_t>(value);
    return limit;
}
