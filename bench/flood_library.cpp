// A J2534 library for measuring the tool's output: every read returns as
// many CAN frames as it asks for, at once, so that the tool's formatting
// and writing are all that is timed. The frames come from 0x7E8 with 8 data
// bytes that count, and time-stamps 10 us apart.
#include <cstring>

#include "j2534.h"

namespace {

// Shared by all reads and not reset by open, connect or disconnect, so the numbering carries on
// from one channel to the next.
unsigned long sequence = 0;

// A null destination is skipped, so a caller may leave out strings it doesn't want. Otherwise the
// buffer must hold the text and its terminator, six bytes at most here.
void copy_text(char *to, const char *text) {
    if (to) std::strcpy(to, text);
}

}  // namespace

extern "C" {

// No device state is kept: the ID is a fixed 1, and the other calls ignore the IDs they are given.
long J2534_API PassThruOpen(void *, unsigned long *pDeviceID) {
    if (pDeviceID) *pDeviceID = 1;
    return STATUS_NOERROR;
}
long J2534_API PassThruClose(unsigned long) { return STATUS_NOERROR; }
long J2534_API PassThruConnect(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long *pChannelID) {
    if (pChannelID) *pChannelID = 1;
    return STATUS_NOERROR;
}
long J2534_API PassThruDisconnect(unsigned long) { return STATUS_NOERROR; }

// The time-out is ignored because a read never waits. *pNumMsgs stays as the caller set it: every
// requested slot is filled, so the count asked for is also the count returned.
long J2534_API PassThruReadMsgs(unsigned long, PASSTHRU_MSG *pMsg, unsigned long *pNumMsgs, unsigned long) {
    if (!pMsg || !pNumMsgs) return ERR_NULL_PARAMETER;
    for (unsigned long i = 0; i < *pNumMsgs; ++i, ++sequence) {
        PASSTHRU_MSG &m = pMsg[i];
        m.ProtocolID = CAN;
        m.RxStatus = 0;
        m.TxFlags = 0;
        m.Timestamp = sequence * 10;
        m.DataSize = 12;
        // Equal to DataSize, which marks the message as having no extra data after the 4 ID bytes
        // and 8 data bytes.
        m.ExtraDataIndex = 12;
        // The counter goes in big-endian after the ID and two fixed bytes: sequence 258 gives 00
        // 00 01 02 in frame[6] to frame[9], and a time-stamp of 2580.
        const unsigned char frame[12] = {0x00, 0x00, 0x07, 0xE8, 0x10, 0x14,
                                         static_cast<unsigned char>(sequence >> 24), static_cast<unsigned char>(sequence >> 16),
                                         static_cast<unsigned char>(sequence >> 8), static_cast<unsigned char>(sequence),
                                         0xAA, 0x55};
        std::memcpy(m.Data, frame, sizeof frame);
    }
    return STATUS_NOERROR;
}

// Messages are discarded and the count is left alone, so the caller sees them all as accepted.
long J2534_API PassThruWriteMsgs(unsigned long, PASSTHRU_MSG *, unsigned long *, unsigned long) { return STATUS_NOERROR; }
long J2534_API PassThruStartPeriodicMsg(unsigned long, PASSTHRU_MSG *, unsigned long *, unsigned long) {
    return ERR_NOT_SUPPORTED;
}
long J2534_API PassThruStopPeriodicMsg(unsigned long, unsigned long) { return ERR_NOT_SUPPORTED; }
// The filter is accepted but not stored; reads deliver the same frames with or without one.
long J2534_API PassThruStartMsgFilter(unsigned long, unsigned long, PASSTHRU_MSG *, PASSTHRU_MSG *, PASSTHRU_MSG *,
                                      unsigned long *pMsgID) {
    if (pMsgID) *pMsgID = 1;
    return STATUS_NOERROR;
}
long J2534_API PassThruStopMsgFilter(unsigned long, unsigned long) { return STATUS_NOERROR; }
long J2534_API PassThruSetProgrammingVoltage(unsigned long, unsigned long, unsigned long) { return ERR_NOT_SUPPORTED; }
long J2534_API PassThruReadVersion(unsigned long, char *pFirmwareVersion, char *pDllVersion, char *pApiVersion) {
    copy_text(pFirmwareVersion, "flood");
    copy_text(pDllVersion, "flood");
    copy_text(pApiVersion, "04.04");
    return STATUS_NOERROR;
}
long J2534_API PassThruGetLastError(char *pErrorDescription) {
    copy_text(pErrorDescription, "");
    return STATUS_NOERROR;
}
long J2534_API PassThruIoctl(unsigned long, unsigned long, void *, void *) { return STATUS_NOERROR; }

}  // extern "C"
