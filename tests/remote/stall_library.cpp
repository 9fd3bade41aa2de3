// A J2534 library for the daemon's fault tests: ReadMsgs, WriteMsgs and
// Ioctl wait out their time (up to 10 s) unless the device is closed or the
// channel disconnected, as a library waiting on a quiet bus does. Each call
// is appended to $STALL_RECORD, one name a line.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "j2534.h"

namespace {

// Guards open_ and connected. changed is notified where connected is cleared, and that is what
// ends a wait in stall() early.
std::mutex lock;
std::condition_variable changed;
bool open_ = false, connected = false;

// Runs before lock is taken and closes the file after each name, so the name of a call is on file
// before that call starts to wait. With STALL_RECORD unset nothing is written.
void record(const char *call) {
    const char *path = getenv("STALL_RECORD");
    if (!path) return;
    if (FILE *f = fopen(path, "a")) {
        fprintf(f, "%s\n", call);
        fclose(f);
    }
}

// Waits until timeout_ms pass or the channel goes; ERR_TIMEOUT or, once
// gone, ERR_DEVICE_NOT_CONNECTED.
long stall(unsigned long timeout_ms) {
    std::unique_lock<std::mutex> hold(lock);
    // A timeout of 250 stays 250 ms; 60000 is cut to 10000.
    const auto limit = std::chrono::milliseconds(timeout_ms < 10000 ? timeout_ms : 10000);
    // wait_for releases lock while it waits, so Close and Disconnect can get in. It returns the
    // predicate's value: true once connected is false, which is at once if no channel was
    // connected, and false if the limit passes first.
    const bool gone = changed.wait_for(hold, limit, [] { return !connected; });
    return gone ? ERR_DEVICE_NOT_CONNECTED : ERR_TIMEOUT;
}

}  // namespace

extern "C" {

long PassThruOpen(void *, unsigned long *pDeviceID) {
    record("Open");
    std::lock_guard<std::mutex> hold(lock);
    if (open_) return ERR_DEVICE_IN_USE;
    open_ = true;
    *pDeviceID = 1;
    return STATUS_NOERROR;
}
long PassThruClose(unsigned long) {
    record("Close");
    std::lock_guard<std::mutex> hold(lock);
    const bool was = open_;
    // Closing also drops the channel, so a call stalled in another thread wakes with
    // ERR_DEVICE_NOT_CONNECTED.
    open_ = connected = false;
    changed.notify_all();
    return was ? STATUS_NOERROR : ERR_DEVICE_NOT_CONNECTED;
}
// The channel ID handed out is the protocol number, so protocol 5 gives channel 5. The other calls
// ignore the IDs they are given and go by the one connected flag.
long PassThruConnect(unsigned long, unsigned long protocol, unsigned long, unsigned long, unsigned long *pChannelID) {
    record("Connect");
    std::lock_guard<std::mutex> hold(lock);
    if (!open_) return ERR_DEVICE_NOT_CONNECTED;
    connected = true;
    *pChannelID = protocol;
    return STATUS_NOERROR;
}
// Succeeds even when no channel is connected.
long PassThruDisconnect(unsigned long) {
    record("Disconnect");
    std::lock_guard<std::mutex> hold(lock);
    connected = false;
    changed.notify_all();
    return STATUS_NOERROR;
}
long PassThruReadMsgs(unsigned long, PASSTHRU_MSG *, unsigned long *pNumMsgs, unsigned long Timeout) {
    record("ReadMsgs");
    const long status = stall(Timeout);
    if (pNumMsgs) *pNumMsgs = 0;
    // A read that ran out of time reports an empty buffer; a write passes ERR_TIMEOUT on as it is.
    return status == ERR_TIMEOUT ? ERR_BUFFER_EMPTY : status;
}
long PassThruWriteMsgs(unsigned long, PASSTHRU_MSG *, unsigned long *pNumMsgs, unsigned long Timeout) {
    record("WriteMsgs");
    const long status = stall(Timeout);
    if (pNumMsgs) *pNumMsgs = 0;
    return status;
}
long PassThruStartPeriodicMsg(unsigned long, PASSTHRU_MSG *, unsigned long *, unsigned long) { return ERR_NOT_SUPPORTED; }
long PassThruStopPeriodicMsg(unsigned long, unsigned long) { return ERR_NOT_SUPPORTED; }
long PassThruStartMsgFilter(unsigned long, unsigned long, PASSTHRU_MSG *, PASSTHRU_MSG *, PASSTHRU_MSG *,
                            unsigned long *) {
    return ERR_NOT_SUPPORTED;
}
long PassThruStopMsgFilter(unsigned long, unsigned long) { return ERR_NOT_SUPPORTED; }
long PassThruSetProgrammingVoltage(unsigned long, unsigned long, unsigned long) { return ERR_NOT_SUPPORTED; }
long PassThruReadVersion(unsigned long, char *fw, char *dll, char *api) {
    if (!fw || !dll || !api) return ERR_NULL_PARAMETER;
    strcpy(fw, "stall");
    strcpy(dll, "stall");
    strcpy(api, "04.04");
    return STATUS_NOERROR;
}
long PassThruGetLastError(char *text) {
    if (!text) return ERR_NULL_PARAMETER;
    strcpy(text, "");
    return STATUS_NOERROR;
}
long PassThruIoctl(unsigned long, unsigned long, void *, void *) {
    record("Ioctl");
    // Ioctl has no timeout argument, so it waits for the full cap.
    return stall(10000);
}

}  // extern "C"
