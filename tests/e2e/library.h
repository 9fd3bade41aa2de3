// The production library, loaded by path as an application loads it. Each
// Library is a fresh load: its state starts as at process start.
#ifndef J2534_TEST_LIBRARY_H
#define J2534_TEST_LIBRARY_H

#include <string>

#include "j2534.h"

struct Library {
    explicit Library(const char *path = J2534_LIBRARY_PATH);
    ~Library();
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    void *symbol(const char *name) const;

    void *handle = nullptr;
    PTOPEN Open = nullptr;
    PTCLOSE Close = nullptr;
    PTCONNECT Connect = nullptr;
    PTDISCONNECT Disconnect = nullptr;
    PTREADMSGS ReadMsgs = nullptr;
    PTWRITEMSGS WriteMsgs = nullptr;
    PTSTARTPERIODICMSG StartPeriodicMsg = nullptr;
    PTSTOPPERIODICMSG StopPeriodicMsg = nullptr;
    PTSTARTMSGFILTER StartMsgFilter = nullptr;
    PTSTOPMSGFILTER StopMsgFilter = nullptr;
    PTSETPROGRAMMINGVOLTAGE SetProgrammingVoltage = nullptr;
    PTREADVERSION ReadVersion = nullptr;
    PTGETLASTERROR GetLastError = nullptr;
    PTIOCTL Ioctl = nullptr;

    std::string last_error() const;
};

#endif
