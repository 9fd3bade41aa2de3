// The adapter simulator as an adapter: its filters, its bit rates, its bus
// timeline and the vehicle behind it, driven by commands as the library
// sends them.
#include "sim/adapter_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using sim::Bytes;
using std::chrono::milliseconds;

// One item cut from the model's IN stream: a message frame, when is_frame is set, or a reply line
// without its CR LF. The tests write commands into the model, arrive() collects the bytes that
// come back and cuts them into these units, and frames() and ids() narrow them down to what the
// bus delivered.
struct Unit {
    bool is_frame = false;
    char digit = 0;
    uint8_t type = 0;
    uint32_t timestamp = 0;
    Bytes data;   // a frame's message bytes
    Bytes line;   // a reply line
};

// Takes the digits in pairs, so "000007E8" gives 4 bytes and a last odd digit is dropped. Blanks
// are not skipped and would shift the pairs, so callers strip them first.
Bytes hex(const std::string &text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoul(text.substr(i, 2), nullptr, 16));
    return out;
}

// Reads the first four bytes big-endian, so 00 00 07 E8 gives 0x7E8; fewer than four give 0.
// arrive() uses it for the timestamp too, which has the same layout.
uint32_t id_of(const Bytes &d) {
    return d.size() < 4 ? 0
                        : static_cast<uint32_t>(static_cast<uint8_t>(d[0]) << 24 | static_cast<uint8_t>(d[1]) << 16 |
                                                static_cast<uint8_t>(d[2]) << 8 | static_cast<uint8_t>(d[3]));
}

// Holds an environment variable for one scope. The model reads these at channel connect, so the
// object must exist before connect() is called. The destructor unsets the variable and does not
// bring back an earlier value.
class Env {
public:
    Env(const char *name, const std::string &value) : name_(name) { setenv(name, value.c_str(), 1); }
    ~Env() { unsetenv(name_); }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
    const char *name_;
};

class Adapter : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so scripts, filters and settings do not carry
    // over between tests, though they can between connects within one.
    sim::AdapterModel model;
    Bytes stream;  // what was read and not yet cut into units

    void command(const std::string &text, const Bytes &payload = {}) {
        const Bytes raw = text + "\r\n" + payload;
        model.receive_out(reinterpret_cast<const uint8_t *>(raw.data()), raw.size());
    }
    // The count in the command is the mask's length in bytes, half its hex digits. Mask "000007FF"
    // gives 4, followed by 4 mask and 4 pattern bytes, and 4 more when a flow-control ID is given.
    void filter(unsigned long type, const std::string &mask, const std::string &pattern, const std::string &flow = "") {
        command("atf" + std::to_string(channel) + " " + std::to_string(type) + " 0 " + std::to_string(mask.size() / 2),
                hex(mask + pattern + flow));
    }
    // The data starts with the four ID bytes: "000007E0300100" on channel 5 becomes "att5 7 0"
    // with a 7-byte payload.
    void send(const std::string &data) {
        const Bytes d = hex(data);
        command("att" + std::to_string(channel) + " " + std::to_string(d.size()) + " 0", d);
    }

    // What arrives until the IN side has been quiet for quiet_ms.
    std::vector<Unit> arrive(int quiet_ms = 60) {
        uint8_t buffer[4096];
        for (;;) {
            // Each read gets a fresh deadline, so collecting goes on as long as gaps between
            // chunks stay below quiet_ms. A caller expecting widely spaced frames has to pass a
            // larger value.
            const size_t n = model.read_in(buffer, sizeof buffer, sim::Clock::now() + milliseconds(quiet_ms));
            if (n == 0) break;
            stream.append(reinterpret_cast<const char *>(buffer), n);
        }
        std::vector<Unit> units;
        while (stream.size() >= 4 && stream.compare(0, 2, "ar") == 0) {
            Unit u;
            // The third byte tells the two kinds apart: a frame has its protocol digit there, a
            // reply a letter, as in "aro" or "are". Frames must be cut by length, since their
            // binary bytes may contain CR LF.
            if (stream[2] >= '3' && stream[2] <= '6') {
                const size_t length = static_cast<uint8_t>(stream[3]);
                // An incomplete frame stays in stream, and the next call completes it.
                if (stream.size() < 4 + length) break;
                u.is_frame = true;
                u.digit = stream[2];
                u.type = static_cast<uint8_t>(stream[4]);
                u.timestamp = id_of(stream.substr(5, 4));
                // The length byte counts the type, the four timestamp bytes and the data, so the
                // data is length - 5 bytes from offset 9 and the whole frame takes 4 + length.
                u.data = stream.substr(9, length - 5);
                stream.erase(0, 4 + length);
            } else {
                const size_t end = stream.find("\r\n");
                if (end == Bytes::npos) break;
                u.line = stream.substr(0, end);
                stream.erase(0, end + 2);
            }
            units.push_back(u);
        }
        return units;
    }
    // Reply lines read on the way are discarded, so a test that needs to check a reply must call
    // arrive() instead.
    std::vector<Unit> frames(int quiet_ms = 60) {
        std::vector<Unit> out;
        for (const Unit &u : arrive(quiet_ms))
            if (u.is_frame) out.push_back(u);
        return out;
    }
    std::vector<uint32_t> ids(int quiet_ms = 60) {
        std::vector<uint32_t> out;
        for (const Unit &u : frames(quiet_ms)) out.push_back(id_of(u.data));
        return out;
    }
    void connect(unsigned long protocol, unsigned long rate = 500000) {
        // Taken before the command goes out, so after() counts from slightly before the model's
        // own connect; the waits need some margin for that.
        connected_at = sim::Clock::now();
        channel = protocol;
        command("ato" + std::to_string(protocol) + " 0 " + std::to_string(rate) + " 0");
        // The 5 ms quiet time ends the read before bus traffic starts, so the reply is taken
        // without consuming frames. A failed ASSERT_EQ leaves only this helper, not the calling
        // test.
        ASSERT_EQ(arrive(5).at(0).line, "aro");
    }
    // Until `ms` after the last connect: with J2534_SIM_TRAFFIC_START_MS set
    // well beyond what the set-up takes, also on a loaded machine, the
    // frames are read only once they are due.
    void after(int ms) { std::this_thread::sleep_until(connected_at + milliseconds(ms)); }
    // The digit that filter() and send() put into their command names; connect() sets it.
    unsigned long channel = 5;
    sim::Clock::time_point connected_at;
};

// Where the bus's frames start in the tests that set something up first.
const char LATE_TRAFFIC_MS[] = "250";
// The four-frame lists start at 250 ms, 2 ms apart, so their last frame is due at 256 ms. Longer
// lists go on arriving while arrive() reads.
constexpr int ALL_DUE_MS = 270;

const std::string TRAFFIC = "5:00:000007E801 5:00:00000123AA 5:00:18DAF11002 5:00:000007E903";

TEST_F(Adapter, FiltersPassAndBlockByMaskAndPattern) {
    // A frame matches when its masked bytes equal the pattern. With mask 7F0 and pattern 7E0, both
    // 0x7E8 and 0x7E9 reduce to 0x7E0 and pass, while 0x18DAF110 reduces to 0x110 and does not. A
    // five-byte mask also takes in the first data byte.
    const struct {
        const char *name;
        std::vector<std::vector<std::string>> filters;  // type, mask, pattern
        std::vector<uint32_t> ids;
    } cases[] = {
        {"no filter yet: all", {}, {0x7E8, 0x123, 0x18DAF110, 0x7E9}},
        {"one ID", {{"1", "000007FF", "000007E8"}}, {0x7E8}},
        {"a range", {{"1", "000007F0", "000007E0"}}, {0x7E8, 0x7E9}},
        {"two", {{"1", "FFFFFFFF", "00000123"}, {"1", "FFFFFFFF", "18DAF110"}}, {0x123, 0x18DAF110}},
        {"all but a blocked one", {{"1", "00000000", "00000000"}, {"2", "FFFFFFFF", "000007E9"}},
         {0x7E8, 0x123, 0x18DAF110}},
        {"a block alone passes nothing", {{"2", "FFFFFFFF", "000007E9"}}, {}},
        {"the first data byte too", {{"1", "FFFFFFFFFF", "000007E901"}, {"1", "FFFFFFFFFF", "000007E803"}}, {}},
        {"flow control is for ISO 15765", {{"3", "FFFFFFFF", "000007E8", "000007E0"}}, {}},
    };
    // Set once for all cases, because every connect reads the variables again and starts the list
    // anew.
    const Env traffic("J2534_SIM_TRAFFIC", TRAFFIC);
    const Env start("J2534_SIM_TRAFFIC_START_MS", LATE_TRAFFIC_MS);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        connect(5);
        for (const auto &f : c.filters) {
            filter(std::stoul(f[0]), f[1], f[2], f.size() > 3 ? f[3] : "");
            ASSERT_EQ(arrive(5).at(0).line.substr(0, 4), "arf ");
        }
        // Filters apply when a frame falls due, so they must all be in place before 250 ms;
        // reading starts only afterwards.
        after(ALL_DUE_MS);
        EXPECT_EQ(ids(), c.ids);
        command("atc5");
        arrive(5);
    }
}

TEST_F(Adapter, FlowControlFiltersPassTheirIdOnIso15765AndStoppedFiltersPassNothing) {
    const Env traffic("J2534_SIM_TRAFFIC", "6:80:000007E8 6:00:000007E862F190 6:00:18DAF11001 6:10:000007E0");
    const Env start("J2534_SIM_TRAFFIC_START_MS", LATE_TRAFFIC_MS);
    connect(6);
    filter(3, "FFFFFFFF", "000007E8", "000007E0");
    const Unit reply = arrive(5).at(0);
    ASSERT_EQ(reply.line.substr(0, 4), "arf ");
    after(ALL_DUE_MS);
    // The start of message and the message from 0x7E8, and the transmit indication, which no filter holds back.
    EXPECT_EQ(ids(), (std::vector<uint32_t>{0x7E8, 0x7E8, 0x7E0}));
    // The text after "arf " is the filter's MsgID, which the stop command takes back.
    command("atk6 " + reply.line.substr(4));
    arrive(5);
    send("000007E00322F190");
    // The vehicle's answer from 0x7E8 is held back: stopping the last filter does not return the
    // channel to the state before any filter, in which every message passes.
    EXPECT_EQ(ids(), std::vector<uint32_t>{});
}

TEST_F(Adapter, TakesTenFiltersAChannelOrTheLimitSet) {
    for (const char *limit : {"", "3"}) {
        const Env set("J2534_SIM_FILTER_LIMIT", limit);
        // The second round connects again without closing the channel, and its count is expected
        // to start from zero although one filter was still running.
        connect(5);
        const int most = *limit ? 3 : 10;
        // Runs one step past the limit: with a limit of 3, steps 0 to 2 get a MsgID and step 3
        // gets the error.
        for (int i = 0; i <= most; ++i) {
            filter(1, "FFFFFFFF", "00000100");
            EXPECT_EQ(arrive(5).at(0).line.substr(0, i < most ? 4 : 6), i < most ? "arf " : "are 12") << i;
        }
        command("atk5 -1");
        arrive(5);
        filter(1, "FFFFFFFF", "00000100");
        EXPECT_EQ(arrive(5).at(0).line.substr(0, 4), "arf ");
    }
}

TEST_F(Adapter, RefusesBitRatesItCannotRunAndReportsTheRateSet) {
    // The steps share one model and depend on their order: after 125000 is set, the refused 33333
    // must leave 125000 to be read back. A rate of 0 reads back as the default 500000.
    const struct {
        std::string command;
        std::string reply;
    } steps[] = {
        {"ato5 0 1 0", "are 25"},       {"ato5 0 33333 0", "are 25"},   {"ato6 0 1000001 0", "are 25"},
        {"ato6 0 250000 0", "aro"},     {"atg6 1", "arg 1 250000"},     {"ats6 1 125000", "aro"},
        {"atg6 1", "arg 1 125000"},     {"ats6 1 33333", "are 25"},     {"atg6 1", "arg 1 125000"},
        {"ato5 0 0 0", "aro"},          {"atg5 1", "arg 1 500000"},     {"ato4 0 10400 0", "aro"},
        {"atg4 1", "arg 1 10400"},      {"ato3 0 300 0", "are 25"},
    };
    for (const auto &s : steps) {
        command(s.command);
        EXPECT_EQ(arrive(5).at(0).line, s.reply) << s.command;
    }
}

// The bus does not wait for commands, nor commands for the bus.
TEST_F(Adapter, TrafficRunsOnTheBussTimelineAheadOfNoReply) {
    std::string items;
    for (int i = 0; i < 200; ++i) items += "5:00:000007E8" + std::string(i % 2 ? "01" : "02") + " ";
    const Env traffic("J2534_SIM_TRAFFIC", items);
    const Env start("J2534_SIM_TRAFFIC_START_MS", LATE_TRAFFIC_MS);
    connect(5);
    command("ats5 3 1");
    uint8_t buffer[64];
    const size_t n = model.try_read_in(buffer, sizeof buffer);  // at once, not 20 + 2 * 200 ms later
    EXPECT_EQ(Bytes(reinterpret_cast<const char *>(buffer), n), "aro\r\n");
    after(ALL_DUE_MS);
    // The list runs from 250 to 648 ms, so most frames arrive during this call; their 2 ms spacing
    // keeps it well within the 60 ms quiet time.
    const auto got = frames();
    ASSERT_EQ(got.size(), 200u);
    // The steps are exact because frames are stamped with their due time, not the time they are
    // read.
    for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].timestamp - got[i - 1].timestamp, 2000u) << i;
}

TEST_F(Adapter, ReplaysACandumpLogWithItsTiming) {
    // mkstemp writes the chosen name into this array, so it cannot be a pointer to a literal.
    char path[] = "/tmp/replay-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The temporary stream closes at the end of this statement, so the log is complete on disk
    // before connect(). The remote frame and the junk line must be skipped without disturbing the
    // spacing, while "123#" counts as a frame without data.
    std::ofstream(path) << "(1700000000.100000) can0 7E8#0441\n"
                           "(1700000000.150000) can0 18DAF110#0102030405060708\n"
                           "(1700000000.160000) can0 123#R\n"
                           "junk line\n"
                           "(1700000000.250000) j2534 123#\n";
    const Env replay("J2534_SIM_REPLAY", path);
    const Env start("J2534_SIM_TRAFFIC_START_MS", LATE_TRAFFIC_MS);
    connect(5);
    after(ALL_DUE_MS);
    // The last two frames are 100 ms apart, which the default 60 ms quiet time would cut short.
    const auto got = frames(150);
    // Removed ahead of the assertions, since a failing ASSERT_EQ returns from the test at once.
    std::remove(path);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].data, hex("000007E80441"));
    EXPECT_EQ(got[1].data, hex("18DAF1100102030405060708"));
    EXPECT_EQ(got[2].data, hex("00000123"));
    EXPECT_EQ(got[1].timestamp - got[0].timestamp, 50000u);
    EXPECT_EQ(got[2].timestamp - got[1].timestamp, 100000u);
}

// On a CAN channel the control unit speaks ISO-TP: single frames, and long
// answers as consecutive frames once the tester's flow control allows.
TEST_F(Adapter, AnswersIsoTpOnCanWithFlowControl) {
    connect(5);
    // 0x14 is the total of 20 bytes: 6 travel in the first frame and 7 in each of the two
    // consecutive frames, numbered 21 and 22.
    const std::string first = "000007E8101462F1904A3235";  // 20 bytes: 62 F1 90 and the VIN
    const std::string second = "000007E82133345349" "4D5649", third = "000007E8224E303030303031";
    send("000007E00322F1900000000000");
    auto got = frames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, hex(first));
    send("000007E0300100");  // block size 1
    got = frames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, hex(second));
    send("000007E0300000");  // the rest
    got = frames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, hex(third));

    send("000007DF0209020000000000");  // the VIN by OBD, to the functional address
    ASSERT_EQ(frames().size(), 1u);
    // The flow control goes to the unit's own address 0x7E0, although the request went to 0x7DF.
    // The STmin byte 0x14 is 20 ms, seen below as 20000 microseconds between the stamps.
    send("000007E0300014");  // all at once, STmin 20 ms
    got = frames();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].timestamp - got[0].timestamp, 20000u);

    send("000007E0023E000000000000");  // TesterPresent
    got = frames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, hex("000007E8027E000000000000"));
    send("000007DF023E800000000000");  // with the suppress bit: silence
    EXPECT_TRUE(frames().empty());
    send("000007E00322F1900000000000");
    EXPECT_EQ(frames().size(), 1u);
    send("000007E0300000");  // the tester's flow control again, but from no answer in progress: nothing
    send("000007E0300000");
    // The first flow control releases the two consecutive frames still owed; the second finds
    // nothing left to send, so the total stays at two.
    EXPECT_EQ(frames().size(), 2u);
}

TEST_F(Adapter, AnswersUdsOnIso15765At11And29BitAddresses) {
    const struct {
        std::string request, answer;
    } cases[] = {
        {"000007E0 22F190", "000007E8 62F190" "4A32353334" "53494D56494E303030303031"},
        {"18DA10F1 1003", "18DAF110 50030032 01F4"},
        {"18DB33F1 3E00", "18DAF110 7E00"},
        {"18DB33F1 1003", "18DAF110 7F1011"},  // UDS sessions at the physical address only
        {"000007E0 2101", "000007E8 7F2111"},
    };
    // No filter is started, so every answer passes. On this channel requests and answers are whole
    // messages without ISO-TP length or sequence bytes, and even the 20-byte VIN answer arrives as
    // one frame.
    connect(6);
    for (const auto &c : cases) {
        std::string request = c.request, answer = c.answer;
        request.erase(std::remove(request.begin(), request.end(), ' '), request.end());
        answer.erase(std::remove(answer.begin(), answer.end(), ' '), answer.end());
        send(request);
        const auto got = frames();
        ASSERT_EQ(got.size(), 1u) << request;
        EXPECT_EQ(got[0].data, hex(answer)) << request;
    }
}

}  // namespace
