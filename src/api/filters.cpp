// PassThruStartMsgFilter and PassThruStopMsgFilter. The adapter keeps the
// filters and hands out their IDs; the library keeps none.
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "j2534.h"
#include "link/command.h"
#include "link/frames.h"

namespace {

constexpr unsigned long FILTER_DATA_MAX = 12;

void log_filter_msg(const PASSTHRU_MSG *msg) {
    if (msg)
        log_msg(msg);
    else
        log_text("\tNULL");
}

// Splits a reply line at blanks, CR and LF and converts its second token:
// false when there is none or the number is rejected.
bool second_number(uint8_t *reply, uint32_t *value) {
    char *cursor = reinterpret_cast<char *>(reply);
    if (!next_token(&cursor)) return false;
    const char *token = next_token(&cursor);
    if (!token) return false;
    *value = reply_strtoul(token);
    return check_reply_number(*value);
}

}  // namespace

extern "C" long J2534_API PassThruStartMsgFilter(unsigned long ChannelID, unsigned long FilterType,
                                                 PASSTHRU_MSG *pMaskMsg, PASSTHRU_MSG *pPatternMsg,
                                                 PASSTHRU_MSG *pFlowControlMsg, unsigned long *pMsgID) {
    ExportCall call;
    log_trace(">>> PassThruStartMsgFilter(ChannelID=%lu, FilterType=%lu, pMaskMsg=%p, pPatternMsg=%p, "
              "pFlowControlMsg=%p, pMsgID=%p)\n",
              ChannelID, FilterType, static_cast<void *>(pMaskMsg), static_cast<void *>(pPatternMsg),
              static_cast<void *>(pFlowControlMsg), static_cast<void *>(pMsgID));
    if (refuse_foreign_session()) return export_status(ERR_DEVICE_NOT_CONNECTED);
    if (logging_on()) {
        log_format("StartMsgFilter\n\t|\n\tChannelID:\t%lu\n\tFilterType:\t%lu\n\tpMaskMsg:\n", ChannelID, FilterType);
        log_filter_msg(pMaskMsg);
        log_text("\n\tpPatternMsg:\n");
        log_filter_msg(pPatternMsg);
        log_text("\n\tpFlowControlMsg:\n");
        log_filter_msg(pFlowControlMsg);
        log_text("\n");
    }

    if (!pMaskMsg || !pPatternMsg) {
        set_last_error("Error: PASSTHRU_MSG* must not be NULL");
        return export_status(ERR_NULL_PARAMETER);
    }
    if (pMaskMsg->DataSize > FILTER_DATA_MAX || pPatternMsg->DataSize > FILTER_DATA_MAX) {
        set_last_error("Error: PASSTHRU_MSG invalid data length");
        return export_status(ERR_INVALID_MSG);
    }
    if (pMaskMsg->DataSize != pPatternMsg->DataSize) {
        set_last_error("Error: Mask and Pattern have differnt data lenghts");
        return export_status(ERR_INVALID_MSG);
    }
    if (pMaskMsg->TxFlags != pPatternMsg->TxFlags) {
        set_last_error("Error: Mask and Pattern have differnt TX flags");
        return export_status(ERR_INVALID_MSG);
    }
    if ((FilterType == PASS_FILTER || FilterType == BLOCK_FILTER) && pFlowControlMsg) {
        set_last_error("Error: FilterType, FlowControlMsg mismatch");
        return export_status(ERR_INVALID_MSG);
    }
    // The ID can only be handed out through pMsgID: without it the adapter
    // would hold a filter nobody can stop.
    if (!pMsgID) {
        set_last_error("Error: pMsgID must not be NULL");
        return export_status(ERR_NULL_PARAMETER);
    }

    // With 64-bit ChannelID, FilterType and TxFlags the text alone takes up
    // to 70 of the 80 bytes, so every part is checked as it goes in.
    uint8_t buffer[COMMAND_BUFFER_SIZE];
    const unsigned long size = pMaskMsg->DataSize;
    uint32_t length = 0;
    if (!build_command(buffer, sizeof buffer, &length, Command::atf, ChannelID, FilterType,
                       pMaskMsg->TxFlags, size) ||
        !append_command_data(buffer, sizeof buffer, &length, pMaskMsg->Data, size) ||
        !append_command_data(buffer, sizeof buffer, &length, pPatternMsg->Data, size))
        return export_status(refuse_oversized_command());
    if (pFlowControlMsg && !append_command_data(buffer, sizeof buffer, &length, pFlowControlMsg->Data,
                                                pFlowControlMsg->DataSize)) {
        set_last_error("Error: FlowControlMsg does not fit the filter command");
        return export_status(ERR_INVALID_MSG);
    }

    int32_t status = exchange_command(Command::atf, buffer, length);
    // A failed exchange leaves no reply to read an ID from.
    if (status == 0) {
        uint32_t id = 0;
        if (second_number(buffer, &id)) {
            *pMsgID = id;
        } else {
            set_last_error("Error: failed to parse reply");
            status = ERR_FAILED;
        }
    }
    log_text("EndStartMsgFilter\n");
    return export_status(map_usb_status(status));
}

extern "C" long J2534_API PassThruStopMsgFilter(unsigned long ChannelID, unsigned long MsgID) {
    ExportCall call;
    log_trace(">>> PassThruStopMsgFilter(ChannelID=%lu, msgID=%lu)\n", ChannelID, MsgID);
    if (refuse_foreign_session()) return export_status(ERR_DEVICE_NOT_CONNECTED);
    log_format("StopMsgFilter\n\t|\n\tChannelID:\t%lu\n\tmsgID:\t\t%lu\n", ChannelID, MsgID);
    int32_t status;
    if (!check_channel_id(ChannelID)) {
        status = ERR_INVALID_CHANNEL_ID;
    } else {
        uint8_t buffer[COMMAND_BUFFER_SIZE];
        uint32_t length = 0;
        if (build_command(buffer, sizeof buffer, &length, Command::atk, ChannelID, MsgID))
            status = exchange_command(Command::atk, buffer, length);
        else
            status = refuse_oversized_command();
    }
    log_text("EndStopMsgFilter\n");
    return export_status(map_usb_status(status));
}
