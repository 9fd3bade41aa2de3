// The exported calls whose replies the library parses (filters, GET_CONFIG,
// READ_VBATT, FAST_INIT) and the others that build commands from caller
// numbers, in any order, with 64-bit argument values and the adapter's bytes
// from the input, with and without the pump. Besides the sanitizers'
// checks, every command that leaves must be exactly its text form with the
// caller's numbers, followed by exactly its payload: a command cut short or
// overrun would be read by the adapter as something else.
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/core.h"
#include "harness.h"
#include "j2534.h"

namespace {

// Each method draws its arguments from in_, notes how many transfers stub::sent() holds, makes one
// library call and compares what was added with text built here independently. read_msgs is the
// exception: it checks the results instead of the commands.
class Calls {
public:
    Calls(Input &in, unsigned long device_id) : in_(in), device_id_(device_id) {}

    void run_one() {
        // Ten remainders for nine named cases: the remainder 9 falls to read_msgs.
        switch (in_.u8() % 10) {
        case 0: start_filter(); break;
        case 1: get_config(); break;
        case 2: set_config(); break;
        case 3: read_vbatt(); break;
        case 4: fast_init(); break;
        case 5: connect(); break;
        case 6: stop_filter(); break;
        case 7: write_msgs(); break;
        case 8: clear_filters(); break;
        default: read_msgs(); break;
        }
    }

private:
    Input &in_;
    unsigned long device_id_;

    // Mostly the current channel, so that the calls get past the ID check.
    unsigned long channel() { return in_.u8() & 1 ? in_.u64() : current_protocol_id(); }
    // Mostly a small number, sometimes any 64-bit one.
    unsigned long number(unsigned long small) { return in_.u8() & 1 ? in_.u64() : in_.u8() % small; }

    // All four numbers are passed whatever the form uses; snprintf ignores surplus arguments. The
    // longest form, atf with four numbers of 20 digits, comes to 88 characters and fits the
    // buffer.
    static std::string text(const char *form, unsigned long a, unsigned long b = 0, unsigned long c = 0,
                            unsigned long d = 0) {
        char buffer[128];
        snprintf(buffer, sizeof buffer, form, a, b, c, d);
        return buffer;
    }

    // Every OUT transfer since `before` is one of the commands wanted, in order.
    static void expect_sent(size_t before, const std::vector<std::string> &wanted) {
        // Sending fewer commands than wanted passes, because the library may refuse a call or stop
        // after a failed one. With three wanted and two sent, only the first two are compared. The
        // caller must take `before` right ahead of its call, or earlier commands are counted as
        // this one's.
        const std::vector<std::string> &sent = stub::sent();
        if (sent.size() - before > wanted.size()) fuzz_fail("replies: more commands sent than built");
        for (size_t i = before; i < sent.size(); ++i)
            if (sent[i] != wanted[i - before]) fuzz_fail("replies: a command left not as built");
    }

    // DataSize may be any 64-bit number, far beyond the array, but at most 16 bytes of Data come
    // from the input and the rest stay zero. A size of 5 copies up to 5 bytes, a size of 5000 up
    // to 16.
    std::unique_ptr<PASSTHRU_MSG> message(unsigned long size_limit) {
        std::unique_ptr<PASSTHRU_MSG> msg(new PASSTHRU_MSG());
        msg->ProtocolID = current_protocol_id();
        msg->TxFlags = number(4);
        msg->DataSize = number(size_limit);
        const std::vector<uint8_t> data = in_.bytes(msg->DataSize < 16 ? msg->DataSize : 16);
        std::copy(data.begin(), data.end(), msg->Data);
        return msg;
    }

    // The size is clipped to the array, so building the expected text never reads past the message
    // even when DataSize is huge.
    static std::string payload(const PASSTHRU_MSG &msg, unsigned long size) {
        return std::string(reinterpret_cast<const char *>(msg.Data),
                           size < PASSTHRU_MSG_DATA_SIZE ? size : PASSTHRU_MSG_DATA_SIZE);
    }

    void start_filter() {
        const unsigned long ch = channel();
        const unsigned long type = number(4);
        std::unique_ptr<PASSTHRU_MSG> mask = message(14);
        // The pattern starts as a copy of the mask, so protocol, flags and DataSize agree and only
        // data bytes differ. That is why the expected command can use the mask's size for both
        // payloads.
        std::unique_ptr<PASSTHRU_MSG> pattern(new PASSTHRU_MSG(*mask));
        const std::vector<uint8_t> bytes = in_.bytes(16);
        std::copy(bytes.begin(), bytes.end(), pattern->Data);
        std::unique_ptr<PASSTHRU_MSG> flow = in_.u8() & 1 ? message(80) : nullptr;
        unsigned long id = 0;
        const size_t before = stub::sent().size();
        PassThruStartMsgFilter(ch, type, mask.get(), pattern.get(), flow.get(), &id);
        // The header gives one size, which counts for mask and pattern alike. Channel 6, type 1,
        // flags 0 and size 2 make "atf6 1 0 2", CR LF, two mask bytes and two pattern bytes; a
        // flow message follows with its own length, which the header does not state.
        std::string want = text("atf%lu %lu %lu %lu\r\n", ch, type, mask->TxFlags, mask->DataSize) +
                           payload(*mask, mask->DataSize) + payload(*pattern, mask->DataSize);
        if (flow) want += payload(*flow, flow->DataSize);
        expect_sent(before, {want});
    }

    // Asks for zero to three parameters in one call and expects one atg command per parameter, in
    // list order. An empty list goes in with a null pointer.
    void get_config() {
        const unsigned long ch = channel();
        const size_t count = in_.u8() % 4;
        std::vector<SCONFIG> items(count);
        std::vector<std::string> want;
        for (SCONFIG &item : items) {
            item.Parameter = number(0x40);
            item.Value = in_.u64();
            // LOOPBACK is the library's own setting: the adapter is not asked.
            if (item.Parameter != LOOPBACK) want.push_back(text("atg%lu %lu\r\n", ch, item.Parameter));
        }
        SCONFIG_LIST list{count, count ? items.data() : nullptr};
        const size_t before = stub::sent().size();
        PassThruIoctl(ch, GET_CONFIG, &list, nullptr);
        expect_sent(before, want);
    }

    // Here no parameter is left out of the expected list, LOOPBACK included. The order matters
    // too: a command skipped in the middle would set the next one against the wrong text.
    void set_config() {
        const unsigned long ch = channel();
        const size_t count = in_.u8() % 3;
        std::vector<SCONFIG> items(count);
        std::vector<std::string> want;
        for (SCONFIG &item : items) {
            item.Parameter = number(0x40);
            item.Value = number(0x100);
            want.push_back(text("ats%lu %lu %lu\r\n", ch, item.Parameter, item.Value));
        }
        SCONFIG_LIST list{count, count ? items.data() : nullptr};
        const size_t before = stub::sent().size();
        PassThruIoctl(ch, SET_CONFIG, &list, nullptr);
        expect_sent(before, want);
    }

    // The channel is drawn like any other, yet the expected command does not contain it: the text
    // is the same whichever channel is passed.
    void read_vbatt() {
        unsigned long millivolts = 0;
        const size_t before = stub::sent().size();
        PassThruIoctl(channel(), READ_VBATT, nullptr, &millivolts);
        expect_sent(before, {"atr 16\r\n"});
    }

    void fast_init() {
        const unsigned long ch = channel();
        std::unique_ptr<PASSTHRU_MSG> input = message(90);
        std::unique_ptr<PASSTHRU_MSG> output(new PASSTHRU_MSG());
        const size_t before = stub::sent().size();
        const long status = PassThruIoctl(ch, FAST_INIT, input.get(), output.get());
        // The text is built after the call from the same input message, so it relies on the call
        // leaving that message unchanged.
        expect_sent(before, {text("aty%lu %lu 0\r\n", ch, input->DataSize) + payload(*input, input->DataSize)});
        // The raw run behind a count line takes at most 80 bytes.
        if (status == STATUS_NOERROR &&
            (output->DataSize == 0 || output->DataSize > 80 || output->ExtraDataIndex != output->DataSize))
            fuzz_fail("replies: FAST_INIT response empty or larger than a response holds");
    }

    void connect() {
        // Without the random bit the protocol is one of the four from ISO9141 to ISO15765, the
        // range for which an ato command is accepted below. Any other number must send nothing at
        // all, hence the empty list there.
        const unsigned long protocol = in_.u8() & 1 ? in_.u64() : ISO9141 + in_.u8() % 4;
        const unsigned long flags = number(0x1000);
        const unsigned long baud = number(1000000);
        unsigned long channel_id = 0;
        const size_t before = stub::sent().size();
        PassThruConnect(device_id_, protocol, flags, baud, &channel_id);
        if (protocol >= ISO9141 && protocol <= ISO15765)
            expect_sent(before, {text("ato%lu %lu %lu 0\r\n", protocol, flags, baud)});
        else
            expect_sent(before, {});
    }

    void stop_filter() {
        const unsigned long ch = channel();
        const unsigned long id = number(16);
        const size_t before = stub::sent().size();
        PassThruStopMsgFilter(ch, id);
        expect_sent(before, {text("atk%lu %lu\r\n", ch, id)});
    }

    void clear_filters() {
        const unsigned long ch = channel();
        const size_t before = stub::sent().size();
        PassThruIoctl(ch, CLEAR_MSG_FILTERS, nullptr, nullptr);
        // Clearing uses the same atk command as stop_filter, with -1 in place of a filter ID, so
        // one command is expected however many filters exist.
        expect_sent(before, {text("atk%lu -1\r\n", ch)});
    }

    void write_msgs() {
        const unsigned long ch = channel();
        std::unique_ptr<PASSTHRU_MSG> msg = message(PASSTHRU_MSG_DATA_SIZE + 2);
        unsigned long count = 1;
        const size_t before = stub::sent().size();
        PassThruWriteMsgs(ch, msg.get(), &count, number(100));
        // The size comes before the flags here, the reverse of their order in atf.
        expect_sent(before, {text("att%lu %lu %lu\r\n", ch, msg->DataSize, msg->TxFlags) +
                             payload(*msg, msg->DataSize)});
    }

    void read_msgs() {
        std::vector<PASSTHRU_MSG> msgs(4);
        unsigned long count = in_.u8() % 5;
        // The call overwrites count with the number it delivered, so the number asked for is kept
        // apart for the comparison. It is at most 4, the length of msgs.
        const unsigned long requested = count;
        if (PassThruReadMsgs(channel(), msgs.data(), &count, in_.u16()) != STATUS_NOERROR) return;
        if (count > requested) fuzz_fail("replies: more messages read than asked for");
        for (unsigned long i = 0; i < count; ++i)
            if (msgs[i].DataSize > PASSTHRU_MSG_DATA_SIZE) fuzz_fail("replies: record larger than its data");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    // One byte carries several choices: bits 0 and 1 go to the session, the bits from 2 up pick
    // one to four calls, and bit 7 sets errno. For 0x8C, 35 % 4 is 3, which makes 4 calls, and
    // errno starts as ERANGE.
    const uint8_t flags = in.u8();
    const uint8_t calls = 1 + (flags >> 2) % 4;
    // The calls' arguments first, the adapter's bytes behind them.
    const std::vector<uint8_t> head = in.bytes(in.u8());
    // This must come after the head is taken, since the adapter's bytes are whatever is left in
    // the input then.
    Session session(flags & 1, in.rest(), in.left(), flags & 2);
    // The strtoul family leaves errno alone on success, so a parser that tests it without clearing
    // it first would take this old ERANGE for its own. Set after the session is built, so that its
    // setup cannot overwrite the value.
    errno = flags & 0x80 ? ERANGE : 0;
    Input args(head.data(), head.size());
    Calls runner(args, session.device_id());
    for (uint8_t i = 0; i < calls; ++i) runner.run_one();
    return 0;
}
