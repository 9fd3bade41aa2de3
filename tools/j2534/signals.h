// The signals that end a command: SIGINT, SIGTERM and SIGHUP alike. The
// first one is caught, so that the command ends its loop, disconnects,
// closes, ends its outputs at one message and prints its summary; the tool
// then exits with 128 + the signal. A second one ends the process at once,
// for a library that hangs.
#ifndef J2534_TOOL_SIGNALS_H
#define J2534_TOOL_SIGNALS_H

#include <chrono>

namespace tool {

using Clock = std::chrono::steady_clock;

void catch_stop_signals();
// The signal that arrived, or 0.
int stop_signal();
inline bool stopped() { return stop_signal() != 0; }

// Sleeps until the deadline on the steady clock, or until a stop signal,
// which it looks for at least every 50 ms.
void wait_until(Clock::time_point deadline);

}  // namespace tool

#endif
