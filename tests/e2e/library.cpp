/*
 * Loads the library under test at run time and looks up its PassThru entry points by name, so
 * tests call it as an application would. The constructor loads and then fills the function
 * pointers; they are valid only while the object lives, since the destructor unloads the code
 * behind them. A failed load is reported as a test failure and leaves the pointers null.
 */
#include "e2e/library.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {
void *load(const char *path) {
#ifdef _WIN32
    void *handle = reinterpret_cast<void *>(LoadLibraryA(path));
    if (!handle) ADD_FAILURE() << "LoadLibrary " << path << ": error " << GetLastError();
#else
    // RTLD_NOW makes an unresolved symbol fail here rather than at a first call; RTLD_LOCAL keeps
    // the library's names out of later lookups.
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) ADD_FAILURE() << "dlopen " << path << ": " << dlerror();
#endif
    return handle;
}
}  // namespace

Library::Library(const char *path) {
    handle = load(path);
    if (!handle) return;
    // A name that is not found yields null, so a missing export shows up as a null member.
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
    if (!handle) return;
#ifdef _WIN32
    FreeLibrary(reinterpret_cast<HMODULE>(handle));
#else
    dlclose(handle);
#endif
}

void *Library::symbol(const char *name) const {
    if (!handle) return nullptr;
#ifdef _WIN32
    return reinterpret_cast<void *>(GetProcAddress(reinterpret_cast<HMODULE>(handle), name));
#else
    return dlsym(handle, name);
#endif
}

std::string Library::last_error() const {
    char text[80] = {};
    // Inside the class GetLastError is the pointer loaded from the library; in load() it is the
    // Windows function.
    if (!GetLastError || GetLastError(text) != STATUS_NOERROR) return "<GetLastError failed>";
    return text;
}
