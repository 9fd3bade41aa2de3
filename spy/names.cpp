// The names of the standard's numbers, as the records show them.
#include "spy.h"

namespace spy {

namespace {

// Maps numeric codes to their constant names by using each number as an index into a static table,
// so an entry's position is its value. The shared template takes the table's length from the array
// type, which keeps the bounds check right when a table grows. A number past the end and a hole in
// a table both give null, and the caller decides how to show a number without a name.
template <size_t N>
const char *lookup(const char *const (&names)[N], unsigned long id) {
    return id < N ? names[id] : nullptr;
}

}  // namespace

const char *function_name(Function f) {
    // The enum value itself is the index, so the order here has to match the order of Function; an
    // entry put in the middle renames every later call.
    static const char *const names[] = {
        "PassThruOpen",           "PassThruClose",          "PassThruConnect",
        "PassThruDisconnect",     "PassThruReadMsgs",       "PassThruWriteMsgs",
        "PassThruStartPeriodicMsg", "PassThruStopPeriodicMsg", "PassThruStartMsgFilter",
        "PassThruStopMsgFilter",  "PassThruSetProgrammingVoltage", "PassThruReadVersion",
        "PassThruGetLastError",   "PassThruIoctl"};
    return lookup(names, static_cast<unsigned long>(f));
}

const char *status_name(long status) {
    static const char *const names[] = {
        "STATUS_NOERROR",         "ERR_NOT_SUPPORTED",     "ERR_INVALID_CHANNEL_ID", "ERR_INVALID_PROTOCOL_ID",
        "ERR_NULL_PARAMETER",     "ERR_INVALID_IOCTL_VALUE", "ERR_INVALID_FLAGS",    "ERR_FAILED",
        "ERR_DEVICE_NOT_CONNECTED", "ERR_TIMEOUT",         "ERR_INVALID_MSG",        "ERR_INVALID_TIME_INTERVAL",
        "ERR_EXCEEDED_LIMIT",     "ERR_INVALID_MSG_ID",    "ERR_DEVICE_IN_USE",      "ERR_INVALID_IOCTL_ID",
        "ERR_BUFFER_EMPTY",       "ERR_BUFFER_FULL",       "ERR_BUFFER_OVERFLOW",    "ERR_PIN_INVALID",
        "ERR_CHANNEL_IN_USE",     "ERR_MSG_PROTOCOL_ID",   "ERR_INVALID_FILTER_ID",  "ERR_NO_FLOW_CONTROL",
        "ERR_NOT_UNIQUE",         "ERR_INVALID_BAUDRATE",  "ERR_INVALID_DEVICE_ID"};
    // Negative values are turned away before the cast to unsigned. Status 0 gives STATUS_NOERROR,
    // 26 gives ERR_INVALID_DEVICE_ID, and 27 is already past the table and gives null.
    return status < 0 ? nullptr : lookup(names, static_cast<unsigned long>(status));
}

const char *protocol_name(unsigned long id) {
    // Protocol numbers start at 1, so slot 0 is an empty placeholder; without it CAN would answer
    // to 4 instead of 5.
    static const char *const names[] = {nullptr,  "J1850VPW",     "J1850PWM",    "ISO9141",
                                        "ISO14230", "CAN",        "ISO15765",    "SCI_A_ENGINE",
                                        "SCI_A_TRANS", "SCI_B_ENGINE", "SCI_B_TRANS"};
    return lookup(names, id);
}

const char *ioctl_name(unsigned long id) {
    // The null entries hold the places of 0 and 6, which have no name. Removing the second would
    // shift CLEAR_TX_BUFFER from 7 to 6 and all later names with it.
    static const char *const names[] = {nullptr,
                                        "GET_CONFIG",
                                        "SET_CONFIG",
                                        "READ_VBATT",
                                        "FIVE_BAUD_INIT",
                                        "FAST_INIT",
                                        nullptr,
                                        "CLEAR_TX_BUFFER",
                                        "CLEAR_RX_BUFFER",
                                        "CLEAR_PERIODIC_MSGS",
                                        "CLEAR_MSG_FILTERS",
                                        "CLEAR_FUNCT_MSG_LOOKUP_TABLE",
                                        "ADD_TO_FUNCT_MSG_LOOKUP_TABLE",
                                        "DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE",
                                        "READ_PROG_VOLTAGE"};
    return lookup(names, id);
}

const char *parameter_name(unsigned long id) {
    // Slots 0 and 2 are held open. The order is that of the numbers, not of the families: W0 sits
    // at 25, well after W1 at 14, and T3_MAX at 36, after T5_MAX at 29. Sorting the names would
    // mislabel the parameters.
    static const char *const names[] = {
        nullptr,     "DATA_RATE", nullptr,     "LOOPBACK",  "NODE_ADDRESS", "NETWORK_LINE", "P1_MIN",
        "P1_MAX",    "P2_MIN",    "P2_MAX",    "P3_MIN",    "P3_MAX",       "P4_MIN",       "P4_MAX",
        "W1",        "W2",        "W3",        "W4",        "W5",           "TIDLE",        "TINIL",
        "TWUP",      "PARITY",    "BIT_SAMPLE_POINT", "SYNC_JUMP_WIDTH", "W0", "T1_MAX",   "T2_MAX",
        "T4_MAX",    "T5_MAX",    "ISO15765_BS", "ISO15765_STMIN", "DATA_BITS", "FIVE_BAUD_MOD", "BS_TX",
        "STMIN_TX",  "T3_MAX",    "ISO15765_WFT_MAX"};
    return lookup(names, id);
}

const char *filter_name(unsigned long type) {
    // Types 1 to 3 have names; 0 hits the placeholder and 4 fails the bounds check, and both come
    // back as null.
    static const char *const names[] = {nullptr, "PASS_FILTER", "BLOCK_FILTER", "FLOW_CONTROL_FILTER"};
    return lookup(names, type);
}

}  // namespace spy
