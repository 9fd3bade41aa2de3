// PassThruReadVersion, PassThruGetLastError and the calls the adapter does
// not support. None of them talks to the adapter.
#include <libusb.h>

#include <cstring>

#include "core/core.h"
#include "j2534.h"

namespace {
const char LIBRARY_VERSION[] = "3.0.0";
const char API_VERSION[] = "04.04";

// The word after the last colon of the identification reply, or nothing.
void firmware_version(char *out) {
    char info[TEXT_SIZE];
    {
        // A PassThruOpen on another thread writes it under the same lock,
        // which no exchange holds while it waits.
        LockHold hold(&g_state.reply_lock);
        memcpy(info, g_state.adapter_info, TEXT_SIZE);
    }
    info[TEXT_SIZE - 1] = 0;
    const char *colon = strrchr(info, ':');
    if (!colon) return;
    const char *p = colon + 1;
    while (*p == ' ' || *p == '\t') ++p;
    size_t n = 0;
    while (n < TEXT_SIZE - 1 && p[n] && p[n] != '\r' && p[n] != '\n' && p[n] != ' ' && p[n] != '\t') {
        out[n] = p[n];
        ++n;
    }
    out[n] = 0;
}
}  // namespace

extern "C" long J2534_API PassThruReadVersion(unsigned long DeviceID, char *pFirmwareVersion,
                                              char *pDllVersion, char *pApiVersion) {
    ExportCall call;
    log_trace(">>> PassThruReadVersion(DeviceID=%lu, pFw=%p, pDll=%p, pApi=%p)\n", DeviceID,
              static_cast<void *>(pFirmwareVersion), static_cast<void *>(pDllVersion),
              static_cast<void *>(pApiVersion));
    if (!pFirmwareVersion || !pDllVersion || !pApiVersion) {
        set_last_error("Error: Version* must not be NULL");
        return export_status(ERR_NULL_PARAMETER);
    }
    pFirmwareVersion[0] = pDllVersion[0] = pApiVersion[0] = 0;
    snprintf(pDllVersion, TEXT_SIZE, "%s", LIBRARY_VERSION);
    snprintf(pApiVersion, TEXT_SIZE, "%s", API_VERSION);
    firmware_version(pFirmwareVersion);
    if (!pFirmwareVersion[0]) snprintf(pFirmwareVersion, TEXT_SIZE, "unavailable");
    if (logging_on()) {
        const libusb_version *v = libusb_get_version();
        log_format("ReadVersion: fw=%s dll=%s api=%s (libusb %u.%u.%u.%u%s)\n", pFirmwareVersion, pDllVersion,
                   pApiVersion, v->major, v->minor, v->micro, v->nano, v->rc);
    }
    return export_status(STATUS_NOERROR);
}

extern "C" long J2534_API PassThruGetLastError(char *pErrorDescription) {
    ExportCall call;
    log_trace(">>> PassThruGetLastError(pErrorDescription=%p)\n", static_cast<void *>(pErrorDescription));
    log_text("GetLastError\n\t|\n\tErrorDescription:\t");
    if (!pErrorDescription) {
        log_text("NULL");
        return export_status(ERR_NULL_PARAMETER);
    }
    copy_last_error(pErrorDescription);
    char text[TEXT_SIZE];
    memcpy(text, pErrorDescription, TEXT_SIZE);
    text[TEXT_SIZE - 1] = 0;
    log_text(text);
    log_text("\nEndGetLastError\n");
    return export_status(STATUS_NOERROR);
}

extern "C" long J2534_API PassThruStartPeriodicMsg(unsigned long ChannelID, PASSTHRU_MSG *pMsg,
                                                   unsigned long *pMsgID, unsigned long TimeInterval) {
    ExportCall call;
    log_trace(">>> PassThruStartPeriodicMsg(ChannelID=%lu, pMsg=%p, pMsgID=%p, timeInterval=%lu)\n", ChannelID,
              static_cast<void *>(pMsg), static_cast<void *>(pMsgID), TimeInterval);
    log_text("StartPeriodic, not supported\n");
    set_last_error("StartPeriodicMsg not supported");
    return export_status(ERR_NOT_SUPPORTED);
}

extern "C" long J2534_API PassThruStopPeriodicMsg(unsigned long ChannelID, unsigned long MsgID) {
    ExportCall call;
    log_trace(">>> PassThruStopPeriodicMsg(ChannelID=%lu, msgID=%lu)\n", ChannelID, MsgID);
    log_text("StopPeriodic, not supported\n");
    set_last_error("StopPeriodicMsg not supported");
    return export_status(ERR_NOT_SUPPORTED);
}

extern "C" long J2534_API PassThruSetProgrammingVoltage(unsigned long DeviceID, unsigned long PinNumber,
                                                        unsigned long Voltage) {
    ExportCall call;
    log_trace(">>> PassThruSetProgrammingVoltage(DeviceID=%lu, pin=%lu, voltage=%lu)\n", DeviceID, PinNumber,
              Voltage);
    log_text("SetProgrammingVoltage, not supported\n");
    set_last_error("SetProgrammingVoltage not supported");
    return export_status(ERR_NOT_SUPPORTED);
}
