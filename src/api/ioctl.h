// Branches of PassThruIoctl.
#ifndef J2534_IOCTL_H
#define J2534_IOCTL_H

#include <cstdint>

#include "j2534.h"

// What a branch hands back to the frame: its internal status, and whether
// the frame writes its end line.
struct IoctlOutcome {
    int32_t status;
    bool end_line;
};

IoctlOutcome fast_init(unsigned long ChannelID, const PASSTHRU_MSG *input, PASSTHRU_MSG *output);
void append_msg_data(PASSTHRU_MSG *msg, const uint8_t *bytes, uint32_t count);

#endif
