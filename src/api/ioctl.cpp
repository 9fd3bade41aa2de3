// PassThruIoctl: the frame and every branch but FAST_INIT.
#include <libusb.h>

#include <cstring>

#include "api/ioctl.h"
#include "core/core.h"
#include "link/command.h"
#include "link/frames.h"

namespace {

// Converts a token of a reply line; false when it was rejected.
bool convert(const char *token, unsigned long *field) {
    // reply_strtoul caps an overflowing number at 0xFFFFFFFF. The check comes before the store, so
    // a rejected token leaves *field as it was.
    const uint32_t value = reply_strtoul(token);
    if (!check_reply_number(value)) return false;
    *field = value;
    return true;
}

// Writes the branch's tag and checks that its list can be read; false, with
// the text set, when it cannot.
bool readable_list(const char *tag, const SCONFIG_LIST *list) {
    if (!list) {
        log_format("%s\n\tpInput: NULL\n", tag);
        set_last_error("Error: pInput must not be NULL");
        return false;
    }
    log_format("%s\n\tNumOfParams: %lu\n", tag, list->NumOfParams);
    // A null ConfigPtr is refused only when the count says there is something to read. An empty
    // list passes, since the callers' loops then never touch the pointer.
    if (list->NumOfParams > 0 && !list->ConfigPtr) {
        set_last_error("Error: ConfigPtr must not be NULL");
        return false;
    }
    return true;
}

IoctlOutcome get_config(unsigned long ChannelID, SCONFIG_LIST *list) {
    if (!readable_list("[Config GET]", list)) return {ERR_NULL_PARAMETER, true};
    const unsigned long count = list->NumOfParams;
    int32_t status = USB_ERROR_NOT_SUPPORTED;
    for (unsigned long i = 0; i < count; ++i) {
        SCONFIG &item = list->ConfigPtr[i];
        // The library, not the adapter, makes the loop-back records: the
        // setting is the library's own.
        if (item.Parameter == LOOPBACK) {
            item.Value = g_state.loopback_off ? 0 : 1;
            status = 0;
            log_format("\t\tConfigItem(p,v): %02lX, %02lX\n", item.Parameter, item.Value);
            continue;
        }
        uint8_t buffer[COMMAND_BUFFER_SIZE];
        uint32_t length = 0;
        if (!build_command(buffer, sizeof buffer, &length, Command::atg, ChannelID, item.Parameter))
            return {refuse_oversized_command(), true};
        status = exchange_command(Command::atg, buffer, length);
        if (status != 0 || memcmp(buffer, "arg", 3) != 0) {
            set_last_error("Invalid parameter response");
            return {ERR_INVALID_MSG, false};
        }
        char *cursor = reinterpret_cast<char *>(buffer);
        const char *word = next_token(&cursor);
        const char *parameter = word ? next_token(&cursor) : nullptr;
        if (parameter) convert(parameter, &item.Parameter);
        const char *value = parameter ? next_token(&cursor) : nullptr;
        if (!value) {
            set_last_error("Error: failed to parse reply");
            return {ERR_FAILED, true};
        }
        convert(value, &item.Value);
        log_format("\t\tConfigItem(p,v): %02lX, %02lX\n", item.Parameter, item.Value);
    }
    return {status, true};
}

// Sends one command per item, in list order. Items the adapter took before an oversized command
// ends the call stay set; nothing is rolled back.
IoctlOutcome set_config(unsigned long ChannelID, const SCONFIG_LIST *list) {
    if (!readable_list("[Config SET]", list)) return {ERR_NULL_PARAMETER, true};
    const unsigned long count = list->NumOfParams;
    int32_t status = USB_ERROR_NOT_SUPPORTED;
    for (unsigned long i = 0; i < count; ++i) {
        const SCONFIG &item = list->ConfigPtr[i];
        uint8_t buffer[COMMAND_BUFFER_SIZE];
        uint32_t length = 0;
        if (!build_command(buffer, sizeof buffer, &length, Command::ats, ChannelID, item.Parameter, item.Value))
            return {refuse_oversized_command(), true};
        // Logged before the exchange, so the log shows what was asked for even when the adapter
        // refuses it.
        log_format("\t\tConfigItem(p,v): %02lX, %02lX\n", item.Parameter, item.Value);
        status = exchange_command(Command::ats, buffer, length);
        // The library queues the loop-back records, so it follows what the
        // adapter accepted for the current channel.
        if (status == 0 && item.Parameter == LOOPBACK && ChannelID == current_protocol_id())
            g_state.loopback_off = item.Value == 0;
    }
    return {status, true};
}

// Serves both as the pin asked for and as the pin the reply must name. The log text in read_vbatt
// spells out 16 itself and has to change along with this.
constexpr unsigned int BATTERY_PIN = 16;

IoctlOutcome read_vbatt(unsigned long *millivolts) {
    log_text("[READ_VBATT]\n");
    if (!millivolts) {
        set_last_error("Error: pOutput must not be NULL");
        return {ERR_NULL_PARAMETER, true};
    }
    uint8_t buffer[COMMAND_BUFFER_SIZE];
    uint32_t length = 0;
    if (!build_command(buffer, sizeof buffer, &length, Command::atr, BATTERY_PIN))
        return {refuse_oversized_command(), true};
    const int32_t status = exchange_command(Command::atr, buffer, length);
    // A failed exchange leaves no reply to read a voltage from.
    if (status != 0) return {status, true};

    char *cursor = reinterpret_cast<char *>(buffer);
    const char *word = next_token(&cursor);
    const char *pin_token = word ? next_token(&cursor) : nullptr;
    if (!pin_token) {
        set_last_error("Error: failed to parse reply");
        return {ERR_FAILED, true};
    }
    unsigned long pin = 0;
    if (!convert(pin_token, &pin)) return {ERR_FAILED, true};
    // A voltage for another pin is not the battery's.
    const char *volts_token = pin == BATTERY_PIN ? next_token(&cursor) : nullptr;
    if (!volts_token) {
        set_last_error("Error: failed to parse reply");
        return {ERR_FAILED, true};
    }
    unsigned long volts = 0;
    if (!convert(volts_token, &volts)) return {ERR_FAILED, true};
    *millivolts = volts;
    log_format("\t\tPin 16 Voltage:\t%umV\n", static_cast<unsigned int>(*millivolts));
    return {0, true};
}

IoctlOutcome clear_msg_filters(unsigned long ChannelID) {
    log_text("[CLEAR_MSG_FILTERS]\n");
    uint8_t buffer[COMMAND_BUFFER_SIZE];
    uint32_t length = 0;
    if (!build_command(buffer, sizeof buffer, &length, Command::atk_all, ChannelID))
        return {refuse_oversized_command(), true};
    // The exchange's status alone decides the outcome; the reply text left in buffer is not looked
    // at.
    return {exchange_command(Command::atk_all, buffer, length), true};
}

}  // namespace

extern "C" long J2534_API PassThruIoctl(unsigned long ChannelID, unsigned long IoctlID, void *pInput,
                                        void *pOutput) {
    ExportCall call;
    log_trace(">>> PassThruIoctl(ChannelID=%lu, ioctlID=%lu, pInput=%p, pOutput=%p)\n", ChannelID, IoctlID, pInput,
              pOutput);
    if (refuse_foreign_session()) return export_status(ERR_DEVICE_NOT_CONNECTED);
    log_format("Ioctl\n\t|\n\tChannelID:\t%lu\n\tioctlID:\t%lu ", ChannelID, IoctlID);

    IoctlOutcome outcome{USB_ERROR_NOT_SUPPORTED, true};
    switch (IoctlID) {
    case GET_CONFIG:
        outcome = get_config(ChannelID, static_cast<SCONFIG_LIST *>(pInput));
        break;
    case SET_CONFIG:
        outcome = set_config(ChannelID, static_cast<const SCONFIG_LIST *>(pInput));
        break;
    case READ_VBATT:
        outcome = read_vbatt(static_cast<unsigned long *>(pOutput));
        break;
    case FAST_INIT:
        outcome = fast_init(ChannelID, static_cast<const PASSTHRU_MSG *>(pInput), static_cast<PASSTHRU_MSG *>(pOutput));
        break;
    case CLEAR_TX_BUFFER:
        log_text("[CLEAR_TX_BUFFER]\n");
        outcome.status = 0;
        break;
    case CLEAR_RX_BUFFER:
        log_text("[CLEAR_RX_BUFFER]\n");
        flush_rx_queue();
        outcome.status = 0;
        break;
    case CLEAR_PERIODIC_MSGS:
        log_text("[CLEAR PERIODIC MSGS]\n");
        outcome.status = 0;
        break;
    case CLEAR_MSG_FILTERS:
        outcome = clear_msg_filters(ChannelID);
        break;
    default:
        log_text("[Unsupported IOCTL]\n");
        log_text("EndIoCTL\n");
        set_last_error("IOCTL not supported");
        return export_status(ERR_NOT_SUPPORTED);
    }
    if (outcome.end_line) log_format("EndIoctl (%u)\n", static_cast<unsigned int>(outcome.status));
    return export_status(map_usb_status(outcome.status));
}
