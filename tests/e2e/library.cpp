#include "e2e/library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

Library::Library(const char *path) {
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        ADD_FAILURE() << "dlopen " << path << ": " << dlerror();
        return;
    }
    Open = reinterpret_cast<PTOPEN>(symbol("PassThruOpen"));
    Close = reinterpret_cast<PTCLOSE>(symbol("PassThruClose"));
    Connect = reinterpret_cast<PTCONNECT>(symbol("PassThruConnect"));
    Disconnect = reinterpret_cast<PTDISCONNECT>(symbol("PassThruDisconnect"));
    ReadMsgs = reinterpret_cast<PTREADMSGS>(symbol("PassThruReadMsgs"));
    WriteMsgs = reinterpret_cast<PTWRITEMSGS>(symbol("PassThruWriteMsgs"));
    StartPeriodicMsg = reinterpret_cast<PTSTARTPERIODICMSG>(symbol("PassThruStartPeriodicMsg"));
    StopPeriodicMsg = reinterpret_cast<PTSTOPPERIODICMSG>(symbol("PassThruStopPeriodicMsg"));
    StartMsgFilter = reinterpret_cast<PTSTARTMSGFILTER>(symbol("PassThruStartMsgFilter"));
    StopMsgFilter = reinterpret_cast<PTSTOPMSGFILTER>(symbol("PassThruStopMsgFilter"));
    SetProgrammingVoltage = reinterpret_cast<PTSETPROGRAMMINGVOLTAGE>(symbol("PassThruSetProgrammingVoltage"));
    ReadVersion = reinterpret_cast<PTREADVERSION>(symbol("PassThruReadVersion"));
    GetLastError = reinterpret_cast<PTGETLASTERROR>(symbol("PassThruGetLastError"));
    Ioctl = reinterpret_cast<PTIOCTL>(symbol("PassThruIoctl"));
}

Library::~Library() {
    if (handle) dlclose(handle);
}

void *Library::symbol(const char *name) const { return handle ? dlsym(handle, name) : nullptr; }

std::string Library::last_error() const {
    char text[80] = {};
    if (!GetLastError || GetLastError(text) != STATUS_NOERROR) return "<GetLastError failed>";
    return text;
}
