// The count of exported calls under way, and the rule for a forked child.
#include "core/core.h"

ExportCall::ExportCall() : late_(g_state.open_state.load() == OPEN_STATE_CLOSING) {
    ++(late_ ? g_state.late_calls : g_state.calls_in_flight);
}

ExportCall::~ExportCall() {
    DriverState &s = g_state;
    if (late_) {
        --s.late_calls;
        return;
    }
    // A close waiting for the other calls to leave looks at the count again.
    if (--s.calls_in_flight <= 1 && s.close_waits_for_calls.load() && s.call_left_event)
        event_set(s.call_left_event);
}

bool refuse_foreign_session() {
    if (!g_state.foreign_session.load()) return false;
    set_last_error("Error: device opened by another process");
    return true;
}
