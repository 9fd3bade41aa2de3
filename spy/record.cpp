// A call as one JSON object: what went in, what came out, the status by
// name. Only pointers the application passed are followed; a null one shows
// as null under its own name.
#include <cstring>

#include <nlohmann/json.hpp>

#include "spy.h"

namespace spy {

using Json = nlohmann::ordered_json;

// Turns a recorded call into one line of JSON, working from a Call that holds copies, not the
// application's pointers. Bits in its present field tell which pointers were given, and they
// decide between a value and an explicit null. Inputs gather in args and outputs in result, with
// most outputs shown only on success, since a failed call may leave them unset. The copy helpers
// bound what is read from caller memory, and the formatting helpers add names beside known
// numbers.
Message copy_message(const PASSTHRU_MSG &msg) {
    // The stated size is limited to the array's capacity before any byte is read. DataSize itself
    // is kept as given, so a record can show a larger DataSize than its Data holds.
    const size_t n = msg.DataSize < PASSTHRU_MSG_DATA_SIZE ? msg.DataSize : PASSTHRU_MSG_DATA_SIZE;
    return {msg.ProtocolID, msg.RxStatus, msg.TxFlags, msg.Timestamp, msg.DataSize, msg.ExtraDataIndex,
            std::string(reinterpret_cast<const char *>(msg.Data), n)};
}

// Reads no further than the text's end, and at most max bytes of it.
std::string copy_text(const char *text, size_t max) { return std::string(text, strnlen(text, max)); }

namespace {

std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Going through unsigned char matters: a negative char would shift to a negative index. Byte
    // 0x3F gives 3 and 15, written as "3F".
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

Json message(const Message &m) {
    return Json{{"ProtocolID", m.ProtocolID}, {"RxStatus", m.RxStatus},   {"TxFlags", m.TxFlags},
                {"Timestamp", m.Timestamp},   {"DataSize", m.DataSize},   {"ExtraDataIndex", m.ExtraDataIndex},
                {"Data", hex(m.data)}};
}

Json messages(const std::vector<Message> &list) {
    // Started as an array so that an empty list shows as [] and not as null.
    Json out = Json::array();
    for (const Message &m : list) out.push_back(message(m));
    return out;
}

// A number with its name beside it, where it has one.
void named(Json &to, const char *key, unsigned long value, const char *name_key, const char *name) {
    to[key] = value;
    if (name) to[name_key] = name;
}

Json config(const std::vector<SCONFIG> &list, bool values) {
    Json out = Json::array();
    for (const SCONFIG &c : list) {
        Json item;
        named(item, "Parameter", c.Parameter, "Name", parameter_name(c.Parameter));
        // The values are left out where the application is only asking for them, because what they
        // hold before the call means nothing.
        if (values) item["Value"] = c.Value;
        out.push_back(item);
    }
    return out;
}

void ioctl(const Call &c, Json &args, Json &result) {
    // A set bit means the application passed a pointer that was not null.
    const bool input = c.present & first_pointer, output = c.present & second_pointer;
    const bool ok = c.status == STATUS_NOERROR;
    // Null pointers are shown for every request, including those that use neither.
    if (!input) args["pInput"] = nullptr;
    if (!output) args["pOutput"] = nullptr;
    switch (c.arg[1]) {
    case SET_CONFIG:
        if (input) args["Input"] = config(c.config, true);
        break;
    case GET_CONFIG:
        if (input) args["Input"] = config(c.config, false);
        // The same list serves both sides: the parameters asked for go under args, and their
        // values under result once the call has succeeded.
        if (input && ok) result["Output"] = config(c.config, true);
        break;
    case READ_VBATT:
    case READ_PROG_VOLTAGE:
        if (output && ok) result["Output"] = c.value_out;
        break;
    case FIVE_BAUD_INIT:
        // The bytes sent are in text[0] and the bytes received in text[1]; both are binary and
        // therefore shown as hex.
        if (input) args["Input"] = hex(c.text[0]);
        if (output && ok) result["Output"] = hex(c.text[1]);
        break;
    case ADD_TO_FUNCT_MSG_LOOKUP_TABLE:
    case DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE:
        if (input) args["Input"] = hex(c.text[0]);
        break;
    case FAST_INIT:
        // Here the recorded lists decide, not the pointer bits or the status: a message is shown
        // if one was captured.
        if (!c.in.empty()) args["Input"] = message(c.in.front());
        if (!c.out.empty()) result["Output"] = message(c.out.front());
        break;
    // Other requests, known or not, add nothing beyond the null pointers noted above.
    default: break;
    }
}

}  // namespace

std::string format_call(const Call &c) {
    Json args = Json::object(), result = Json::object();
    const unsigned p = c.present;
    const bool ok = c.status == STATUS_NOERROR;
    // An output the target filled, or the null pointer the application passed for it.
    const auto out_value = [&](const char *key, const char *pointer, unsigned bit, bool filled) {
        if (!(p & bit))
            args[pointer] = nullptr;
        else if (filled)
            result[key] = c.value_out;
    };
    switch (c.function) {
    case Function::Open:
        args["Name"] = p & first_pointer ? Json(c.text[0]) : Json(nullptr);
        out_value("DeviceID", "pDeviceID", second_pointer, ok);
        break;
    case Function::Close: args["DeviceID"] = c.arg[0]; break;
    case Function::Connect:
        args["DeviceID"] = c.arg[0];
        named(args, "ProtocolID", c.arg[1], "Protocol", protocol_name(c.arg[1]));
        args["Flags"] = c.arg[2];
        args["BaudRate"] = c.arg[3];
        out_value("ChannelID", "pChannelID", first_pointer, ok);
        break;
    case Function::Disconnect: args["ChannelID"] = c.arg[0]; break;
    case Function::ReadMsgs:
    case Function::WriteMsgs: {
        const bool read = c.function == Function::ReadMsgs;
        args["ChannelID"] = c.arg[0];
        if (!(p & first_pointer)) args["pMsg"] = nullptr;
        if (p & second_pointer)
            args["NumMsgs"] = c.count_in;
        else
            args["pNumMsgs"] = nullptr;
        args["Timeout"] = c.arg[1];
        if (!read && (p & first_pointer)) args["Msgs"] = messages(c.in);
        if (p & second_pointer) result["NumMsgs"] = c.value_out;
        if (read && (p & first_pointer) && (p & second_pointer)) result["Msgs"] = messages(c.out);
        break;
    }
    case Function::StartPeriodicMsg:
        args["ChannelID"] = c.arg[0];
        args["Msg"] = c.in.empty() ? Json(nullptr) : message(c.in.front());
        args["TimeInterval"] = c.arg[1];
        out_value("MsgID", "pMsgID", second_pointer, ok);
        break;
    case Function::StopPeriodicMsg:
    case Function::StopMsgFilter:
        args["ChannelID"] = c.arg[0];
        args["MsgID"] = c.arg[1];
        break;
    case Function::StartMsgFilter: {
        args["ChannelID"] = c.arg[0];
        named(args, "FilterType", c.arg[1], "Filter", filter_name(c.arg[1]));
        size_t next = 0;
        const char *keys[] = {"Mask", "Pattern", "FlowControl"};
        for (unsigned i = 0; i < 3; ++i)
            args[keys[i]] = (p & (1u << i)) && next < c.in.size() ? message(c.in[next++]) : Json(nullptr);
        out_value("MsgID", "pMsgID", fourth_pointer, ok);
        break;
    }
    case Function::SetProgrammingVoltage:
        args["DeviceID"] = c.arg[0];
        args["PinNumber"] = c.arg[1];
        args["Voltage"] = c.arg[2];
        break;
    case Function::ReadVersion: {
        args["DeviceID"] = c.arg[0];
        const char *keys[] = {"FirmwareVersion", "DllVersion", "ApiVersion"};
        for (unsigned i = 0; i < 3; ++i) {
            if (!(p & (1u << i)))
                args[std::string("p") + keys[i]] = nullptr;
            else if (ok)
                result[keys[i]] = c.text[i];
        }
        break;
    }
    case Function::GetLastError:
        if (!(p & first_pointer))
            args["pErrorDescription"] = nullptr;
        else if (ok)
            result["ErrorDescription"] = c.text[0];
        break;
    case Function::Ioctl:
        args["ChannelID"] = c.arg[0];
        named(args, "IoctlID", c.arg[1], "Ioctl", ioctl_name(c.arg[1]));
        ioctl(c, args, result);
        break;
    }

    Json j;
    j["call"] = function_name(c.function);
    j["thread"] = c.thread;
    j["seq"] = c.seq;
    j["before_us"] = c.before_us;
    j["after_us"] = c.after_us;
    j["args"] = std::move(args);
    j["result"] = std::move(result);
    j["status"] = c.status;
    const char *name = status_name(c.status);
    j["status_name"] = name ? name : "unknown";
    if (!ok && c.function != Function::GetLastError) j["last_error"] = c.last_error;
    if (c.function == Function::Open && !c.text[1].empty()) j["target"] = c.text[1];
    // Texts from the application or the target need not be UTF-8: such bytes are replaced, not refused.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace spy
