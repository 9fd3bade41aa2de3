// The fourteen functions: each forwards its arguments untouched to the
// target and returns the target's status, recording the call on the way.
// A failure of the recording itself (no memory) only loses the record.
#include <cstring>
#include <new>

#include "spy.h"

using namespace spy;

namespace {

constexpr size_t max_config_params = 1024;  // more than any channel has; a garbage count is not followed further

// Packs which pointers were non-null into one mask. The position counts the pointers as passed
// here, not the function's parameters: a filter call with a null flow message gives the first,
// second and fourth bits.
unsigned bits(const void *a, const void *b = nullptr, const void *c = nullptr, const void *d = nullptr) {
    return (a ? first_pointer : 0) | (b ? second_pointer : 0) | (c ? third_pointer : 0) | (d ? fourth_pointer : 0);
}

// Null messages leave the list as it is. A count beyond what a vector can hold makes reserve throw
// before any message is read, and Spied::record turns that into a lost record.
void copy_messages(std::vector<Message> &to, const PASSTHRU_MSG *msgs, unsigned long count) {
    if (!msgs) return;
    to.reserve(count);
    for (unsigned long i = 0; i < count; ++i) to.push_back(copy_message(msgs[i]));
}

void copy_config(std::vector<SCONFIG> &to, const void *input) {
    const auto *list = static_cast<const SCONFIG_LIST *>(input);
    // Cleared before the null check, because GET_CONFIG copies the list twice, before and after
    // the call; the second copy replaces the first instead of adding to it.
    to.clear();
    if (!list || !list->ConfigPtr) return;
    // A count of 5000 is cut to 1024, one of 3 stays 3.
    const size_t n = list->NumOfParams < max_config_params ? list->NumOfParams : max_config_params;
    to.assign(list->ConfigPtr, list->ConfigPtr + n);
}

// The string is built from a length, so zero bytes inside the array are kept. A null array or a
// null pointer in it gives an empty string.
std::string copy_bytes(const void *array) {
    const auto *bytes = static_cast<const SBYTE_ARRAY *>(array);
    if (!bytes || !bytes->BytePtr) return "";
    const size_t n = bytes->NumOfBytes < PASSTHRU_MSG_DATA_SIZE ? bytes->NumOfBytes : PASSTHRU_MSG_DATA_SIZE;
    return std::string(reinterpret_cast<const char *>(bytes->BytePtr), n);
}

// One call on its way through: the record, and the target it goes to.
class Spied {
public:
    // The start time is taken before the target is looked up, so the recorded span includes that
    // lookup. If there is no target, error_ holds the reason for later use.
    explicit Spied(Function f, bool open = false) {
        call_.function = f;
        call_.before_us = now_us();
        call_.thread = thread_id();
        target_ = spy::target(open, &error_);
    }
    // Not copyable, since each copy could hand over a record of the same call.
    Spied(const Spied &) = delete;
    Spied &operator=(const Spied &) = delete;

    // Null when there is no target; the exported functions check this before they forward.
    const Target *target() const { return target_; }

    // Runs one recording step. Whatever it throws is caught here, so no exception reaches the
    // application through the C interface, and the call itself goes on.
    template <typename Copy>
    void record(Copy copy) {
        if (!recording_) return;
        try {
            copy(call_);
        } catch (...) {
            // Ends recording for this call for good: later steps are skipped and done submits
            // nothing, so a half-filled record is not handed over.
            recording_ = false;
        }
    }

    // The status the application gets, after the record is handed over.
    long done(long status) {
        // Taken before the error text is fetched, so that this extra work does not count towards
        // the call's time.
        call_.after_us = now_us();
        call_.status = status;
        record([&](Call &c) {
            // Success has no error text to fetch, and for GetLastError the description is already
            // in the record as the call's own result.
            if (status == STATUS_NOERROR || c.function == Function::GetLastError) return;
            if (!target_) {
                c.last_error = error_;
                return;
            }
            // Zeroed, so the text reads as empty if the target writes nothing.
            char text[256] = {};
            // Asked straight after the failing call, before control returns to the application,
            // whose next call on this thread could replace the text.
            target_->GetLastError(text);
            c.last_error = copy_text(text, sizeof text);
        });
        if (recording_) {
            try {
                // The record is moved away, so done must be the last use of it. An exception here
                // costs the record, and the status is returned all the same.
                submit(std::move(call_));
            } catch (...) {
            }
        }
        return status;
    }

    // No target: the call fails, as a missing device does.
    long refuse() { return done(call_.function == Function::Open ? ERR_DEVICE_NOT_CONNECTED : ERR_FAILED); }

    const std::string &error() const { return error_; }

private:
    Call call_;
    const Target *target_ = nullptr;
    std::string error_;
    // Starts true and is cleared by the first failed recording step; nothing sets it again.
    bool recording_ = true;
};

}  // namespace

long J2534_API PassThruOpen(void *pName, unsigned long *pDeviceID) {
    // The one function that passes true for open to the target lookup.
    Spied s(Function::Open, true);
    s.record([&](Call &c) {
        c.present = bits(pName, pDeviceID);
        if (pName) c.text[0] = copy_text(static_cast<const char *>(pName), 256);
        if (s.target()) c.text[1] = s.target()->path;
    });
    if (!s.target()) return s.refuse();
    const long status = s.target()->Open(pName, pDeviceID);
    // Recorded whatever the status is: after a failure the value is what the caller's variable
    // holds at that point.
    s.record([&](Call &c) {
        if (pDeviceID) c.value_out = *pDeviceID;
    });
    return s.done(status);
}

long J2534_API PassThruClose(unsigned long DeviceID) {
    Spied s(Function::Close);
    s.record([&](Call &c) { c.arg[0] = DeviceID; });
    if (!s.target()) return s.refuse();
    // The record is submitted before after_close runs. That order keeps the close itself ahead of
    // whatever after_close does, and the status is saved so it can still be returned.
    const long status = s.done(s.target()->Close(DeviceID));
    after_close();
    return status;
}

long J2534_API PassThruConnect(unsigned long DeviceID, unsigned long ProtocolID, unsigned long Flags,
                               unsigned long BaudRate, unsigned long *pChannelID) {
    Spied s(Function::Connect);
    // The arguments are recorded before the target is checked, so a refused call still shows what
    // was asked for.
    s.record([&](Call &c) {
        c.arg[0] = DeviceID, c.arg[1] = ProtocolID, c.arg[2] = Flags, c.arg[3] = BaudRate;
        c.present = bits(pChannelID);
    });
    if (!s.target()) return s.refuse();
    const long status = s.target()->Connect(DeviceID, ProtocolID, Flags, BaudRate, pChannelID);
    s.record([&](Call &c) {
        if (pChannelID) c.value_out = *pChannelID;
    });
    return s.done(status);
}

long J2534_API PassThruDisconnect(unsigned long ChannelID) {
    Spied s(Function::Disconnect);
    s.record([&](Call &c) { c.arg[0] = ChannelID; });
    if (!s.target()) return s.refuse();
    return s.done(s.target()->Disconnect(ChannelID));
}

long J2534_API PassThruReadMsgs(unsigned long ChannelID, PASSTHRU_MSG *pMsg, unsigned long *pNumMsgs,
                                unsigned long Timeout) {
    Spied s(Function::ReadMsgs);
    s.record([&](Call &c) {
        c.arg[0] = ChannelID, c.arg[1] = Timeout;
        c.present = bits(pMsg, pNumMsgs);
        // Must be read before the call, because the target overwrites the same variable with the
        // number of messages it delivered.
        if (pNumMsgs) c.count_in = *pNumMsgs;
    });
    if (!s.target()) return s.refuse();
    const long status = s.target()->ReadMsgs(ChannelID, pMsg, pNumMsgs, Timeout);
    s.record([&](Call &c) {
        if (!pNumMsgs) return;
        c.value_out = *pNumMsgs;
        // The smaller of the two counts bounds the copy: 8 asked and 3 delivered copies 3, and a
        // target that reports 10 for a request of 4 still has only 4 read from the caller's array.
        copy_messages(c.out, pMsg, c.value_out < c.count_in ? c.value_out : c.count_in);
    });
    return s.done(status);
}

long J2534_API PassThruWriteMsgs(unsigned long ChannelID, PASSTHRU_MSG *pMsg, unsigned long *pNumMsgs,
                                 unsigned long Timeout) {
    Spied s(Function::WriteMsgs);
    s.record([&](Call &c) {
        c.arg[0] = ChannelID, c.arg[1] = Timeout;
        c.present = bits(pMsg, pNumMsgs);
        if (pNumMsgs) c.count_in = *pNumMsgs;
    });
    if (!s.target()) return s.refuse();
    const long status = s.target()->WriteMsgs(ChannelID, pMsg, pNumMsgs, Timeout);
    // Only the records the target took: the array may be shorter than the
    // count the application claimed, and the target stops at the first bad one.
    s.record([&](Call &c) {
        if (!pNumMsgs) return;
        c.value_out = *pNumMsgs;
        copy_messages(c.in, pMsg, c.value_out < c.count_in ? c.value_out : c.count_in);
    });
    return s.done(status);
}

long J2534_API PassThruStartPeriodicMsg(unsigned long ChannelID, PASSTHRU_MSG *pMsg, unsigned long *pMsgID,
                                        unsigned long TimeInterval) {
    Spied s(Function::StartPeriodicMsg);
    s.record([&](Call &c) {
        c.arg[0] = ChannelID, c.arg[1] = TimeInterval;
        c.present = bits(pMsg, pMsgID);
        // The periodic call takes a single message, hence the fixed count; a null one leaves the
        // list empty.
        copy_messages(c.in, pMsg, 1);
    });
    if (!s.target()) return s.refuse();
    const long status = s.target()->StartPeriodicMsg(ChannelID, pMsg, pMsgID, TimeInterval);
    s.record([&](Call &c) {
        if (pMsgID) c.value_out = *pMsgID;
    });
    return s.done(status);
}

long J2534_API PassThruStopPeriodicMsg(unsigned long ChannelID, unsigned long MsgID) {
    Spied s(Function::StopPeriodicMsg);
    s.record([&](Call &c) { c.arg[0] = ChannelID, c.arg[1] = MsgID; });
    if (!s.target()) return s.refuse();
    return s.done(s.target()->StopPeriodicMsg(ChannelID, MsgID));
}

long J2534_API PassThruStartMsgFilter(unsigned long ChannelID, unsigned long FilterType, PASSTHRU_MSG *pMaskMsg,
                                      PASSTHRU_MSG *pPatternMsg, PASSTHRU_MSG *pFlowControlMsg,
                                      unsigned long *pMsgID) {
    Spied s(Function::StartMsgFilter);
    s.record([&](Call &c) {
        c.arg[0] = ChannelID, c.arg[1] = FilterType;
        c.present = bits(pMaskMsg, pPatternMsg, pFlowControlMsg, pMsgID);
        // Null messages are left out, so a position in the list does not tell which message it is:
        // with a null pattern the second entry is the flow message. The present mask tells them
        // apart.
        for (const PASSTHRU_MSG *m : {pMaskMsg, pPatternMsg, pFlowControlMsg})
            if (m) c.in.push_back(copy_message(*m));
    });
    if (!s.target()) return s.refuse();
    const long status = s.target()->StartMsgFilter(ChannelID, FilterType, pMaskMsg, pPatternMsg, pFlowControlMsg, pMsgID);
    s.record([&](Call &c) {
        if (pMsgID) c.value_out = *pMsgID;
    });
    return s.done(status);
}

long J2534_API PassThruStopMsgFilter(unsigned long ChannelID, unsigned long MsgID) {
    Spied s(Function::StopMsgFilter);
    s.record([&](Call &c) { c.arg[0] = ChannelID, c.arg[1] = MsgID; });
    if (!s.target()) return s.refuse();
    return s.done(s.target()->StopMsgFilter(ChannelID, MsgID));
}

long J2534_API PassThruSetProgrammingVoltage(unsigned long DeviceID, unsigned long PinNumber, unsigned long Voltage) {
    Spied s(Function::SetProgrammingVoltage);
    s.record([&](Call &c) { c.arg[0] = DeviceID, c.arg[1] = PinNumber, c.arg[2] = Voltage; });
    if (!s.target()) return s.refuse();
    return s.done(s.target()->SetProgrammingVoltage(DeviceID, PinNumber, Voltage));
}

long J2534_API PassThruReadVersion(unsigned long DeviceID, char *pFirmwareVersion, char *pDllVersion,
                                   char *pApiVersion) {
    Spied s(Function::ReadVersion);
    s.record([&](Call &c) {
        c.arg[0] = DeviceID;
        c.present = bits(pFirmwareVersion, pDllVersion, pApiVersion);
    });
    if (!s.target()) return s.refuse();
    const long status = s.target()->ReadVersion(DeviceID, pFirmwareVersion, pDllVersion, pApiVersion);
    s.record([&](Call &c) {
        // The buffers are read on success alone, since after a failure the target may not have
        // written a terminated string.
        if (status != STATUS_NOERROR) return;
        const char *texts[] = {pFirmwareVersion, pDllVersion, pApiVersion};
        // The slot number follows the parameter, not the count of texts found: with a null
        // firmware buffer the DLL version is still text 1.
        for (int i = 0; i < 3; ++i)
            if (texts[i]) c.text[i] = copy_text(texts[i], 80);
    });
    return s.done(status);
}

long J2534_API PassThruGetLastError(char *pErrorDescription) {
    Spied s(Function::GetLastError);
    s.record([&](Call &c) { c.present = bits(pErrorDescription); });
    long status;
    if (s.target()) {
        status = s.target()->GetLastError(pErrorDescription);
    } else if (!pErrorDescription) {
        status = ERR_NULL_PARAMETER;
    } else {
        // Why there is no target, in the 80 characters the caller's buffer
        // holds: a long text loses its middle (most of a path), not the reason at its end.
        std::string text = s.error();
        if (text.size() > 79) text = text.substr(0, 28) + "..." + text.substr(text.size() - 48);
        std::memcpy(pErrorDescription, text.data(), text.size());
        pErrorDescription[text.size()] = '\0';
        status = STATUS_NOERROR;
    }
    s.record([&](Call &c) {
        if (status == STATUS_NOERROR && pErrorDescription) c.text[0] = copy_text(pErrorDescription, 80);
    });
    return s.done(status);
}

// The pointers can be followed only where the ID tells their type. For other IDs the record keeps
// the numbers and which pointers were present.
long J2534_API PassThruIoctl(unsigned long ChannelID, unsigned long IoctlID, void *pInput, void *pOutput) {
    Spied s(Function::Ioctl);
    s.record([&](Call &c) {
        c.arg[0] = ChannelID, c.arg[1] = IoctlID;
        c.present = bits(pInput, pOutput);
        switch (IoctlID) {
        case GET_CONFIG:
        // For SET_CONFIG these are the values to be set. For GET_CONFIG they are what the caller
        // left there, and a successful call replaces them below.
        case SET_CONFIG: copy_config(c.config, pInput); break;
        case FIVE_BAUD_INIT:
        case ADD_TO_FUNCT_MSG_LOOKUP_TABLE:
        case DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE: c.text[0] = copy_bytes(pInput); break;
        case FAST_INIT: copy_messages(c.in, static_cast<const PASSTHRU_MSG *>(pInput), 1); break;
        default: break;
        }
    });
    if (!s.target()) return s.refuse();
    const long status = s.target()->Ioctl(ChannelID, IoctlID, pInput, pOutput);
    s.record([&](Call &c) {
        // After a failure the outputs are not read, and a GET_CONFIG record keeps the list as it
        // was on entry.
        if (status != STATUS_NOERROR) return;
        switch (IoctlID) {
        // Taken from pInput again, because the target writes the values into the caller's own
        // list.
        case GET_CONFIG: copy_config(c.config, pInput); break;
        case READ_VBATT:
        case READ_PROG_VOLTAGE:
            // Reads a whole unsigned long, the width the interface gives its numbers, so 8 bytes
            // on 64-bit Linux.
            if (pOutput) c.value_out = *static_cast<const unsigned long *>(pOutput);
            break;
        // The length is the NumOfBytes that stands in the output array after the call, cut to 4128
        // by copy_bytes.
        case FIVE_BAUD_INIT: c.text[1] = copy_bytes(pOutput); break;
        case FAST_INIT: copy_messages(c.out, static_cast<const PASSTHRU_MSG *>(pOutput), 1); break;
        default: break;
        }
    });
    return s.done(status);
}
