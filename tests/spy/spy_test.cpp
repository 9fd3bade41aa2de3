// The spy between an application and this project's library over the
// adapter simulator: what the application sees is what it sees without the
// spy, and the log holds every call with its arguments, results and status.
// Each run is a process of its own, as the spy reads its settings once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <regex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A file that does not exist gives an empty string, which the flood test relies on while it waits
// for the client's output to appear.
std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The newline at the end of a text adds no empty line: "a\nb\n" gives two lines. A last line
// without a newline still counts.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Status is the command's exit code, or -1 when there was no normal exit.
struct Outcome {
    int status = -1;
    std::string out, err;
};

class SpyTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->name()) + "-" + std::to_string(getpid());
        for (char &c : name)
            if (c == '/') c = '-';
        dir_ = fs::temp_directory_path() / ("j2534-spy-test-" + name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        setenv("HOME", dir_.c_str(), 1);
        setenv("J2534_SPY_TARGET", J2534_LIBRARY_FILE, 1);
        setenv("J2534_SPY_LOG", log().c_str(), 1);
        unsetenv("J2534_SPY_QUEUE_KB");
        unsetenv("J2534_SIM_RECORD");
        unsetenv("J2534_SIM_TRAFFIC");
        unsetenv("SPY_CLIENT_WAIT_FOR");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path log() const { return dir_ / "spy.jsonl"; }

    // Blocks until the command ends. Both output files are overwritten by the next run, so their
    // contents are copied into the Outcome.
    Outcome run(const std::string &command) {
        Outcome r;
        const int raw = std::system((command + " >'" + (dir_ / "out").string() + "' 2>'" + (dir_ / "err").string() +
                                     "'").c_str());
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = read_file(dir_ / "out");
        r.err = read_file(dir_ / "err");
        return r;
    }
    // The scenario is left unquoted so that "flood 20000" reaches the client as two arguments.
    Outcome client(const std::string &library, const std::string &scenario) {
        return run(std::string("'") + J2534_CLIENT_PATH + "' '" + library + "' " + scenario);
    }

    // The records of the calls, each line checked to be one JSON object;
    // the first line names the spy.
    std::vector<json> records(const fs::path &file) {
        // The header is checked but not returned, so a log of a header and four calls gives four
        // records. Other lines, such as a count of dropped records, are returned like calls.
        // EXPECT is used because ASSERT cannot return from a function with a result.
        std::vector<json> calls;
        const std::vector<std::string> lines = lines_of(read_file(file));
        EXPECT_FALSE(lines.empty()) << file << " is empty";
        for (size_t i = 0; i < lines.size(); ++i) {
            // Parsing without exceptions turns a bad line into a discarded value, which is no
            // object, so the check below reports the line and its number.
            const json j = json::parse(lines[i], nullptr, false);
            EXPECT_TRUE(j.is_object()) << "line " << i + 1 << ": " << lines[i];
            if (i == 0)
                EXPECT_EQ(j.value("spy", ""), "j2534-spy") << lines[i];
            else
                calls.push_back(j);
        }
        return calls;
    }
    std::vector<json> records() { return records(log()); }

    fs::path dir_;
};

// "PassThruWriteMsgs 0" for each record, as the client prints its calls.
std::vector<std::string> calls_and_statuses(const std::vector<json> &records) {
    // Each record must have both fields: the constant operator[] has no fallback for a missing
    // key.
    std::vector<std::string> out;
    for (const json &r : records) out.push_back(r["call"].get<std::string>() + " " + std::to_string(r["status"].get<long>()));
    return out;
}

// The client's output without its reads, whose split is timing's.
std::string without_reads(const std::string &client_output) {
    // A search with rfind from position 0 matches only at the start of the line. The "received"
    // line stays in, so the messages themselves are still compared.
    std::string out;
    for (const std::string &line : lines_of(client_output))
        if (line.rfind("PassThruReadMsgs ", 0) != 0) out += line + "\n";
    return out;
}

// The calls the client made, with their statuses.
std::vector<std::string> first_words(const std::string &client_output) {
    // The line "PassThruConnect 0 5" gives "PassThruConnect 0", the same form calls_and_statuses
    // makes from a record.
    std::vector<std::string> out;
    for (const std::string &line : lines_of(client_output)) {
        if (line.rfind("PassThru", 0) != 0) continue;
        std::istringstream words(line);
        std::string call, status;
        words >> call >> status;
        out.push_back(call + " " + status);
    }
    return out;
}

// Counts from zero, and nth goes down only on records of the wanted call because && skips the
// decrement otherwise. Returns null when there are too few. The pointer leads into the caller's
// vector and lasts no longer than it.
const json *find_call(const std::vector<json> &records, const std::string &call, size_t nth = 0) {
    for (const json &r : records)
        if (r["call"] == call && nth-- == 0) return &r;
    return nullptr;
}

TEST_F(SpyTest, SessionSeesWhatTheBareLibraryGivesAndEveryCallIsRecorded) {
    const Outcome bare = client(J2534_LIBRARY_FILE, "session");
    ASSERT_EQ(bare.status, 0) << bare.out << bare.err;
    const Outcome spied = client(J2534_SPY_FILE, "session");
    ASSERT_EQ(spied.status, 0) << spied.out << spied.err;
    EXPECT_EQ(without_reads(spied.out), without_reads(bare.out));
    EXPECT_EQ(spied.err, "");

    const std::vector<json> calls = records();
    // Compares number, order and statuses at once, and stops the test on a difference, since the
    // lookups by position below would then point at the wrong calls.
    ASSERT_EQ(calls_and_statuses(calls), first_words(spied.out));

    uint64_t previous = 0;
    for (const json &r : calls) {
        // The session calls from one thread, one call after another, so start times may not go
        // back. Equal times are allowed: a short call can begin and end within one microsecond.
        EXPECT_LE(previous, r["before_us"].get<uint64_t>());
        EXPECT_LE(r["before_us"].get<uint64_t>(), r["after_us"].get<uint64_t>());
        EXPECT_EQ(r["thread"], calls.front()["thread"]);
        previous = r["before_us"];
        // The last_error field must be there exactly for failed calls, with GetLastError itself
        // exempt whatever its status.
        const bool failed = r["status"] != 0 && r["call"] != "PassThruGetLastError";
        EXPECT_EQ(r.contains("last_error"), failed) << r.dump();
    }

    // Only the top-level fields named in the expected text are compared, but each of them in full:
    // "args":{} demands that no argument was recorded, while thread and times may be anything.
    // ASSERT leaves just this lambda, so the later expectations still run.
    const auto expect_record = [&](const std::string &call, size_t nth, const char *expected) {
        const json *r = find_call(calls, call, nth);
        ASSERT_TRUE(r) << call << " #" << nth;
        const json e = json::parse(expected);
        for (const auto &item : e.items()) EXPECT_EQ((*r)[item.key()], item.value()) << call << ": " << r->dump();
    };
    // The raw string is closed around J2534_LIBRARY_FILE so that the macro's literal joins the
    // JSON text.
    expect_record("PassThruOpen", 0,
                  R"({"args":{"Name":null},"result":{"DeviceID":5},"status_name":"STATUS_NOERROR","target":")"
                  J2534_LIBRARY_FILE R"("})");
    expect_record("PassThruReadVersion", 0,
                  R"({"args":{"DeviceID":5},"result":{"FirmwareVersion":"2.4.1","DllVersion":"3.0.0","ApiVersion":"04.04"}})");
    // ChannelID is the device number here, as no channel exists yet; the record uses the same
    // field name for either kind of handle.
    expect_record("PassThruIoctl", 0,
                  R"({"args":{"ChannelID":5,"IoctlID":3,"Ioctl":"READ_VBATT","pInput":null},"result":{"Output":12600}})");
    expect_record("PassThruConnect", 0,
                  R"({"args":{"DeviceID":5,"ProtocolID":5,"Protocol":"CAN","Flags":0,"BaudRate":500000},"result":{"ChannelID":5}})");
    expect_record("PassThruIoctl", 1,
                  R"({"args":{"ChannelID":5,"IoctlID":2,"Ioctl":"SET_CONFIG","pOutput":null,
                      "Input":[{"Parameter":3,"Name":"LOOPBACK","Value":1}]},"result":{}})");
    // The input lists parameters without values, since those are what the call fills in; they
    // appear in the result.
    expect_record("PassThruIoctl", 2,
                  R"({"args":{"ChannelID":5,"IoctlID":1,"Ioctl":"GET_CONFIG","pOutput":null,
                      "Input":[{"Parameter":1,"Name":"DATA_RATE"},{"Parameter":3,"Name":"LOOPBACK"}]},
                      "result":{"Output":[{"Parameter":1,"Name":"DATA_RATE","Value":500000},{"Parameter":3,"Name":"LOOPBACK","Value":1}]}})");
    expect_record("PassThruStartMsgFilter", 0,
                  R"({"args":{"ChannelID":5,"FilterType":1,"Filter":"PASS_FILTER",
                      "Mask":{"ProtocolID":5,"RxStatus":0,"TxFlags":0,"Timestamp":0,"DataSize":4,"ExtraDataIndex":0,"Data":"00000000"},
                      "Pattern":{"ProtocolID":5,"RxStatus":0,"TxFlags":0,"Timestamp":0,"DataSize":4,"ExtraDataIndex":0,"Data":"00000000"},
                      "FlowControl":null},"result":{"MsgID":1}})");
    // DataSize 12 is the four identifier bytes plus the payload of eight.
    expect_record("PassThruWriteMsgs", 0,
                  R"({"args":{"ChannelID":5,"NumMsgs":2,"Timeout":100,"Msgs":[
                      {"ProtocolID":5,"RxStatus":0,"TxFlags":0,"Timestamp":0,"DataSize":12,"ExtraDataIndex":0,"Data":"000007DF02010C0000000000"},
                      {"ProtocolID":5,"RxStatus":0,"TxFlags":0,"Timestamp":0,"DataSize":12,"ExtraDataIndex":0,"Data":"000007DF02010D0000000000"}]},
                      "result":{"NumMsgs":2}})");
    expect_record("PassThruGetLastError", 0, R"({"args":{}})");
    // 30583 is the client's 0x7777. Because args is compared whole, this also checks that an
    // unknown ioctl gets no Ioctl name.
    expect_record("PassThruIoctl", 4,
                  R"({"args":{"ChannelID":5,"IoctlID":30583,"pInput":null,"pOutput":null},"status_name":"ERR_NOT_SUPPORTED"})");

    // The messages read are those the client printed, whole.
    std::string read_data;
    // Joining the data of all reads makes the comparison independent of how many messages each
    // read returned.
    for (const json &r : calls)
        if (r["call"] == "PassThruReadMsgs" && r["result"].contains("Msgs"))
            for (const json &m : r["result"]["Msgs"]) read_data += m["Data"].get<std::string>() + " ";
    EXPECT_EQ(read_data,
              "000007DF02010C0000000000 000007DF02010D0000000000 000007E804410C1AF8000000 000007E803410D3200000000 ");
    // The position calls.size() cannot be reached, so this starts as null; the loop then takes the
    // last read that recorded pMsg, the field written for a null record pointer.
    const json *null_read = find_call(calls, "PassThruReadMsgs", calls.size());
    for (const json &r : calls)
        if (r["call"] == "PassThruReadMsgs" && r["args"].contains("pMsg")) null_read = &r;
    ASSERT_TRUE(null_read);
    EXPECT_EQ((*null_read)["args"], json::parse(R"({"ChannelID":5,"pMsg":null,"NumMsgs":1,"Timeout":0})"));
    EXPECT_EQ((*null_read)["status_name"], "ERR_NULL_PARAMETER");
    EXPECT_NE((*null_read)["last_error"], "");

    // The text GetLastError gave the client is the one recorded with the failure before it.
    const json *voltage = find_call(calls, "PassThruSetProgrammingVoltage");
    const json *last = find_call(calls, "PassThruGetLastError");
    ASSERT_TRUE(voltage && last);
    EXPECT_EQ((*voltage)["args"], json::parse(R"({"DeviceID":5,"PinNumber":15,"Voltage":4294967295})"));
    // Only a failed call has a last_error to compare with.
    if ((*voltage)["status"] != 0) {
        EXPECT_EQ((*last)["result"]["ErrorDescription"], (*voltage)["last_error"]);
    }
}

// A count larger than the array, as applications pass by mistake: the spy
// reads no record the library did not take, and the application sees what
// it sees without the spy.
TEST_F(SpyTest, ShortArrayIsReadOnlyAsFarAsTheLibraryTookIt) {
    const Outcome bare = client(J2534_LIBRARY_FILE, "short-array");
    ASSERT_EQ(bare.status, 0) << bare.err;
    EXPECT_EQ(first_words(bare.out).front(), "PassThruWriteMsgs 10");  // ERR_INVALID_MSG after two
    const Outcome spied = client(J2534_SPY_FILE, "short-array");
    ASSERT_EQ(spied.status, 0) << spied.err;
    EXPECT_EQ(spied.out, bare.out);
    const std::vector<json> calls = records();
    const json *write = find_call(calls, "PassThruWriteMsgs");
    ASSERT_TRUE(write);
    EXPECT_EQ((*write)["args"]["NumMsgs"], 1000);
    EXPECT_EQ((*write)["result"]["NumMsgs"], 2);
    ASSERT_EQ((*write)["args"]["Msgs"].size(), 2u) << write->dump();
    EXPECT_EQ((*write)["args"]["Msgs"][1]["Data"], "000007DF02010D");
}

// The tool's transcript of a log: a line per call with its arguments,
// status and results, a line per message, and the lines that are no record.
TEST_F(SpyTest, ToolShowsTheLogAsATranscript) {
    ASSERT_EQ(client(J2534_SPY_FILE, "session").status, 0);
    std::ofstream(log(), std::ios::app) << "not json\n{\"dropped\":3}\n";
    const std::string tool = std::string("'") + J2534_TOOL_PATH + "' spy-view ";
    const Outcome r = run(tool + "'" + log().string() + "'");
    EXPECT_EQ(r.status, 1) << r.err;  // one line was no record
    const char *const expected[] = {
        "^j2534-spy log of process \\d+ \\(" J2534_SPY_FILE "\\)\n",
        "\n +0\\.000000  \\[\\d+\\]  PassThruOpen\\(Name=NULL\\) -> STATUS_NOERROR  DeviceID=5  \\([0-9.]+ ms\\)\n"
        " +target " J2534_LIBRARY_FILE "\n",
        "PassThruConnect\\(DeviceID=5, Protocol=CAN, Flags=0x0, BaudRate=500000\\) -> STATUS_NOERROR  ChannelID=5 ",
        "PassThruIoctl\\(ChannelID=5, Ioctl=GET_CONFIG, pOutput=NULL, Input=\\[DATA_RATE, LOOPBACK\\]\\) -> "
        "STATUS_NOERROR  Output=\\[DATA_RATE=500000, LOOPBACK=1\\] ",
        "PassThruWriteMsgs\\(ChannelID=5, NumMsgs=2, Timeout=100\\) -> STATUS_NOERROR  NumMsgs=2 .*\n"
        " +> +CAN \\[12\\]  00 00 07 DF 02 01 0C 00 00 00 00 00\n +> +CAN \\[12\\]  00 00 07 DF 02 01 0D",
        "\n +< +CAN ts=\\d+ \\[12\\]  00 00 07 E8 04 41 0C 1A F8 00 00 00\n",
        "PassThruSetProgrammingVoltage\\(DeviceID=5, PinNumber=15, Voltage=0xFFFFFFFF\\) -> ERR_NOT_SUPPORTED  "
        "\"SetProgrammingVoltage not supported\"",
        "\nline \\d+: not a record \\(not JSON\\)\n +\\(3 calls not recorded: the spy's queue was full\\)\n$",
    };
    for (const char *pattern : expected) EXPECT_TRUE(std::regex_search(r.out, std::regex(pattern))) << pattern << "\n" << r.out;
    EXPECT_EQ(run(tool + "/nonexistent.jsonl").status, 2);
}

// Records of the wrong shape are said with their number and skipped, the
// rest is transcribed and captured; a write that took nothing puts nothing
// in the capture.
TEST_F(SpyTest, ToolSkipsBadRecordsAndCapturesOnlyWhatWasTaken) {
    const std::string write = R"({"call":"PassThruWriteMsgs","thread":1,"before_us":10,"after_us":20,"args":{"ChannelID":5,)"
                              R"("NumMsgs":1,"Timeout":100,"Msgs":[{"ProtocolID":5,"RxStatus":0,"TxFlags":0,"Timestamp":0,)"
                              R"("DataSize":6,"ExtraDataIndex":0,"Data":"000007DF0102"}]},"result":{"NumMsgs":)";
    std::ofstream(log()) << R"({"spy":"j2534-spy","pid":1,"library":"x","started_us":0,"started_unix_us":1800000000000000})" "\n"
                         << write << R"(0},"status":10,"status_name":"ERR_INVALID_MSG","last_error":"bad"})" "\n"
                         << R"({"call":"PassThruClose","thread":"one","before_us":30,"after_us":"late"})" "\n"
                         << write << R"(1},"status":0,"status_name":"STATUS_NOERROR"})" "\n"
                         << R"({"call":"PassThruWriteMsgs","before_us":40,"after_us":41,"args":{"Msgs":[{"ProtocolID":5,"DataSize":6,"Data":"0000ZZ"}]},"result":{}})" "\n"
                         << write << R"(1},"status":0,"status_name":"STATUS_NOERROR"})" "\n";
    const fs::path capture = dir_ / "spy.pcap";
    const Outcome r = run(std::string("'") + J2534_TOOL_PATH + "' spy-view --pcap '" + capture.string() + "' '" + log().string() + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nline 3: not a record \\(.*type.*\\)\n[\\s\\S]*\nline 5: not a record \\(.+\\)\n")))
        << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1 + 3 * 2 + 2) << r.out;  // the header, three writes, two bad lines
    EXPECT_NE(r.err.find("2 lines were no record, skipped"), std::string::npos) << r.err;
    const std::string pcap = read_file(capture);
    EXPECT_EQ(pcap.size(), 24u + 2 * (16 + 8 + 2)) << "only the two writes that took their message";
}

// A transcript whose reader has gone ends the tool with status 4, not after
// the whole log.
TEST_F(SpyTest, ToolEndsWhenTheTranscriptsReaderHasGone) {
    {
        std::ofstream out(log());
        out << R"({"spy":"j2534-spy","pid":7,"library":"x"})" "\n";
        for (int i = 0; i < 200000; ++i)
            out << R"({"call":"PassThruClose","thread":7,"before_us":1,"after_us":2,"args":{"DeviceID":5},"result":{},"status":0,"status_name":"STATUS_NOERROR"})" "\n";
    }
    const Outcome r = run("trap '' PIPE; { '" + std::string(J2534_TOOL_PATH) + "' spy-view '" + log().string() +
                          "'; echo $? >'" + (dir_ / "status").string() + "'; } | head -c 1");
    EXPECT_EQ(read_file(dir_ / "status"), "4\n") << r.err;
    EXPECT_EQ(r.err.find("no record"), std::string::npos) << r.err;
}

// --follow reads a log as it grows, as tail -f, until a signal.
TEST_F(SpyTest, ToolFollowsAGrowingLog) {
    std::ofstream(log()) << R"({"spy":"j2534-spy","pid":7,"library":"x"})" "\n";
    const std::string out = (dir_ / "follow.out").string();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!freopen(out.c_str(), "w", stdout)) _exit(126);
        execl(J2534_TOOL_PATH, "j2534", "spy-view", "--follow", log().c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    const auto wait_for = [&](const std::string &text) {
        for (int i = 0; i < 400 && read_file(out).find(text) == std::string::npos; ++i) usleep(25000);
        return read_file(out).find(text) != std::string::npos;
    };
    EXPECT_TRUE(wait_for("log of process 7"));
    std::ofstream(log(), std::ios::app) << R"({"call":"PassThruClose","thread":7,"before_us":1,"after_us":2,"args":{"DeviceID":5},"result":{},"status":0,"status_name":"STATUS_NOERROR"})" "\n";
    EXPECT_TRUE(wait_for("PassThruClose(DeviceID=5) -> STATUS_NOERROR")) << read_file(out);
    kill(child, SIGINT);
    int raw = 0;
    ASSERT_EQ(waitpid(child, &raw, 0), child);
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 130);
}

// The capture of a UDS exchange over ISO 15765: the request's single frame
// and the answer's first and consecutive frames, dated on the wall clock.
TEST_F(SpyTest, CaptureHoldsTheFramesOfTheMessages) {
    const std::string tool = std::string("'") + J2534_TOOL_PATH + "' ";
    // This run only produces the log; the capture is made from it afterwards, without the library.
    ASSERT_EQ(run(tool + "--simulator --library '" J2534_SPY_FILE "' uds --tx 7E0 --rx 7E8 22F190").status, 0);
    const fs::path capture = dir_ / "spy.pcap";
    const Outcome r = run(tool + "spy-view --pcap '" + capture.string() + "' '" + log().string() + "'");
    ASSERT_EQ(r.status, 0) << r.err;

    const std::string pcap = read_file(capture);
    // A pcap file begins with a header of 24 bytes, which the fixed offsets below rely on.
    ASSERT_GE(pcap.size(), 24u);
    // Copies the bytes because the offset may not be aligned for a uint32_t, and reads them in the
    // machine's own order. The caller keeps at + 4 within the file.
    const auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, pcap.data() + at, 4);
        return v;
    };
    EXPECT_EQ(u32(0), 0xA1B2C3D4u);
    EXPECT_EQ(u32(20), 227u);  // SocketCAN frames
    std::vector<std::string> frames;
    const uint64_t now_s = static_cast<uint64_t>(std::time(nullptr));
    // Each packet has a header of 16 bytes with the stored length at offset 8. A frame of 16 bytes
    // at 24 thus puts the next header at 24 + 16 + 16 = 56.
    for (size_t at = 24; at + 16 <= pcap.size(); at += 16 + u32(at + 8)) {
        // The first word of the packet header is the time in seconds; ten minutes of slack leave
        // room for a slow machine.
        EXPECT_NEAR(static_cast<double>(u32(at)), static_cast<double>(now_s), 600.0);
        const unsigned char *frame = reinterpret_cast<const unsigned char *>(pcap.data() + at + 16);
        char text[64];
        // The identifier is stored high byte first, so its last two bytes are enough for 11-bit
        // identifiers: 0x7E0 gives "07E0#".
        snprintf(text, sizeof text, "%02X%02X#", frame[2], frame[3]);
        std::string f = text;
        // In a SocketCAN frame byte 4 is the data length and the data starts at byte 8.
        for (unsigned i = 0; i < frame[4]; ++i) {
            snprintf(text, sizeof text, "%02X", frame[8 + i]);
            f += text;
        }
        frames.push_back(f);
    }
    // Guards the three lookups below against running past the end.
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0], "07E0#0322F190");
    EXPECT_EQ(frames[1].substr(0, 9), "07E8#1014");  // a first frame of 20 bytes
    EXPECT_EQ(frames[2].substr(0, 7), "07E8#21");    // the first consecutive frame
    // The answer's 20 bytes take 6 in the first frame and 7 in each of two consecutive ones; with
    // the request that makes four, which leaves no place for a flow control frame.
    EXPECT_EQ(frames.size(), 4u);
}

// The j2534 tool, another application, through the spy: its output is the
// same, and the calls it made are in the log in order.
struct ToolCase {
    const char *name;
    // Pasted into the command line unquoted, so the shell splits it into arguments.
    const char *args;
    // Messages the simulator puts on the bus by itself; empty when the case needs none.
    const char *traffic;
    std::vector<std::string> calls;  // in order, repeated ReadMsgs as one
    std::vector<std::pair<std::string, std::string>> contains;  // a call and a text its record holds
};

// Lets a failure report show the case's name instead of the raw bytes of the struct.
void PrintTo(const ToolCase &c, std::ostream *os) { *os << c.name; }

class SpyToolTest : public SpyTest, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(SpyToolTest, OutputUnchangedAndCallsRecorded) {
    const ToolCase &c = GetParam();
    // Set before both runs, so the bare and the spied tool meet the same traffic.
    setenv("J2534_SIM_TRAFFIC", c.traffic, 1);
    const std::string tool = std::string("'") + J2534_TOOL_PATH + "' --simulator ";
    const Outcome bare = run(tool + c.args);
    const Outcome spied = run(tool + "--library '" + J2534_SPY_FILE + "' " + c.args);
    ASSERT_EQ(spied.status, bare.status) << spied.err;
    // Matches times such as (012.345678) and rates such as "in 1.5 s (20/s)", which differ between
    // runs; both outputs get a T in their place.
    const std::regex time("\\(\\d{3}\\.\\d{6}\\)|in [0-9.]+ s \\([0-9.]+/s\\)");
    EXPECT_EQ(std::regex_replace(spied.out, time, "T"), std::regex_replace(bare.out, time, "T"));

    const std::vector<json> calls = records();
    std::vector<std::string> names;
    // Only reads that follow each other are merged, since their number depends on timing. Other
    // repeats count: the config case expects two Ioctl calls in a row.
    for (const json &r : calls)
        if (names.empty() || names.back() != r["call"] || r["call"] != "PassThruReadMsgs") names.push_back(r["call"]);
    EXPECT_EQ(names, c.calls);
    // Looked for in the lines as written, where the fields keep their order.
    const std::vector<std::string> lines = lines_of(read_file(log()));
    // The call and the text must stand on the same line; a text found in another call's record
    // does not count.
    for (const auto &[call, text] : c.contains) {
        bool found = false;
        for (const std::string &line : lines)
            found = found || (line.find("\"call\":\"" + call + "\"") != std::string::npos && line.find(text) != std::string::npos);
        EXPECT_TRUE(found) << call << " with " << text;
    }
}

// The expected texts show conversions worth knowing: the uds answer of 20 bytes is logged as
// DataSize 24 with the identifier, and the config argument 0x1E comes back as parameter 30. In the
// refused case there is no Disconnect because no channel was opened, but the device is still
// closed.
const ToolCase tool_cases[] = {
    {"uds",
     "uds --tx 7E0 --rx 7E8 22F190",
     "",
     {"PassThruOpen", "PassThruConnect", "PassThruStartMsgFilter", "PassThruWriteMsgs", "PassThruReadMsgs",
      "PassThruDisconnect", "PassThruClose"},
     {{"PassThruConnect", R"("Protocol":"ISO15765")"},
      {"PassThruStartMsgFilter", R"("Filter":"FLOW_CONTROL_FILTER")"},
      {"PassThruWriteMsgs", R"("TxFlags":64,"Timestamp":0,"DataSize":7,"ExtraDataIndex":0,"Data":"000007E022F190")"},
      {"PassThruReadMsgs", R"("DataSize":24,"ExtraDataIndex":24,"Data":"000007E862F1904A3235333453494D56494E303030303031")"}}},
    {"monitor",
     "monitor CAN --count 2",
     "5:00:000007E80341 5:00:18DAF110AABB",
     {"PassThruOpen", "PassThruConnect", "PassThruStartMsgFilter", "PassThruReadMsgs", "PassThruDisconnect",
      "PassThruClose"},
     {{"PassThruReadMsgs", R"("Data":"000007E80341")"}, {"PassThruReadMsgs", R"("DataSize":6,"ExtraDataIndex":6,"Data":"18DAF110AABB")"}}},
    {"config",
     "config set ISO15765 loopback=1 0x1E=8",
     "",
     {"PassThruOpen", "PassThruConnect", "PassThruIoctl", "PassThruIoctl", "PassThruDisconnect", "PassThruClose"},
     {{"PassThruIoctl",
       R"("Ioctl":"SET_CONFIG","pOutput":null,"Input":[{"Parameter":3,"Name":"LOOPBACK","Value":1},)"
       R"({"Parameter":30,"Name":"ISO15765_BS","Value":8}]},"result":{},"status":0)"}}},
    {"refused",
     "monitor J1850VPW",
     "",
     {"PassThruOpen", "PassThruConnect", "PassThruGetLastError", "PassThruClose"},
     {{"PassThruConnect", R"("status":3,"status_name":"ERR_INVALID_PROTOCOL_ID","last_error")"}}},
};

// The generator makes test names from the case names, which must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Tool, SpyToolTest, ::testing::ValuesIn(tool_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A target the spy cannot use: the application's calls fail as with no
// device, and the last error says why.
struct Fault {
    const char *name;
    const char *target;  // J2534_SPY_TARGET; null for none
    // A part of the last error; it need not be the whole text.
    const char *says;
};

void PrintTo(const Fault &f, std::ostream *os) { *os << f.name; }

class SpyFaultTest : public SpyTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(SpyFaultTest, OpenFailsWithTheReason) {
    const Fault &f = GetParam();
    if (f.target)
        setenv("J2534_SPY_TARGET", f.target, 1);
    else
        unsetenv("J2534_SPY_TARGET");
    const Outcome r = client(J2534_SPY_FILE, "open");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0].rfind("PassThruOpen 8 j2534-spy: ", 0), 0u) << lines[0];  // ERR_DEVICE_NOT_CONNECTED
    EXPECT_EQ(lines[1], "PassThruReadVersion 7");                                 // ERR_FAILED
    const std::vector<json> calls = records();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0]["status_name"], "ERR_DEVICE_NOT_CONNECTED");
    const std::string why = calls[0]["last_error"];
    EXPECT_NE(why.find(f.says), std::string::npos) << why;
    // In the caller's 80 bytes, with the reason at its end kept.
    const std::string told = lines[0].substr(std::string("PassThruOpen 8 ").size());
    EXPECT_LE(told.size(), 79u);
    EXPECT_EQ(told.substr(told.size() - std::min<size_t>(told.size(), 40)), why.substr(why.size() - std::min<size_t>(why.size(), 40)));
    EXPECT_EQ(calls[2]["status_name"], "ERR_FAILED");
    EXPECT_EQ(calls[2]["last_error"], why);
}

const Fault faults[] = {
    {"missing", "/nonexistent/libj2534.so", "cannot load target /nonexistent/libj2534.so: "},
    {"missing_deep", "/nonexistent/a/rather/long/folder/name/that/an/installer/chose/libj2534.so",
     "cannot load target /nonexistent/a/rather/long/folder/name/that/an/installer/chose/libj2534.so: cannot open "
     "shared object file: No such file or directory"},
    {"not_j2534", J2534_STANDIN_FILE, "is no J2534 library: it lacks PassThruOpen"},
    {"itself", J2534_SPY_FILE, "is the spy itself"},
    {"unregistered_name", "No Such Device", "cannot load target No Such Device"},
    {"none", nullptr, "no target library: set J2534_SPY_TARGET or write "},
};

INSTANTIATE_TEST_SUITE_P(Target, SpyFaultTest, ::testing::ValuesIn(faults),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SpyTest, TargetFromARegisteredDeviceNameOrTheFileBesideTheSpy) {
    // HOME is the test's folder, so this is where the client's process looks for registered
    // devices.
    fs::create_directories(dir_ / ".passthru");
    std::ofstream(dir_ / ".passthru" / "sim.json")
        << json{{"NAME", "Simulated Adapter"}, {"FUNCTION_LIB", J2534_LIBRARY_FILE}, {"CAN", true}}.dump();
    setenv("J2534_SPY_TARGET", "Simulated Adapter", 1);
    Outcome r = client(J2534_SPY_FILE, "open");
    // The space at the end is what the client prints before an empty error text, so this checks
    // for both success and no message.
    EXPECT_EQ(lines_of(r.out).front(), "PassThruOpen 0 ");

    // A copy of the spy in a folder of its own, told by j2534-spy.json.
    unsetenv("J2534_SPY_TARGET");
    fs::create_directories(dir_ / "app");
    // The settings file is searched for beside the loaded library, so the spy is copied to keep
    // that file out of the build folder.
    fs::copy_file(J2534_SPY_FILE, dir_ / "app" / "libj2534-spy.so");
    std::ofstream(dir_ / "app" / "j2534-spy.json") << json{{"target", J2534_LIBRARY_FILE}}.dump();
    r = client((dir_ / "app" / "libj2534-spy.so").string(), "open");
    EXPECT_EQ(lines_of(r.out).front(), "PassThruOpen 0 ");

    const std::vector<std::string> lines = lines_of(read_file(log()));
    // Both runs write to the same log, so the second one must have appended to it.
    ASSERT_EQ(lines.size(), 10u) << read_file(log());  // two runs: a header and four calls each
    for (size_t at : {1u, 6u}) EXPECT_EQ(json::parse(lines[at])["target"], J2534_LIBRARY_FILE);
}

TEST_F(SpyTest, UnwritableLogFailsNoCall) {
    setenv("J2534_SPY_LOG", "/nonexistent/folder/spy.jsonl", 1);
    // Run under the same settings, as the baseline for calls made while the log cannot be written.
    const Outcome bare = client(J2534_LIBRARY_FILE, "session");
    const Outcome spied = client(J2534_SPY_FILE, "session");
    EXPECT_EQ(spied.status, 0);
    EXPECT_EQ(without_reads(spied.out), without_reads(bare.out));
    EXPECT_NE(spied.err.find("j2534-spy: cannot write the log /nonexistent/folder/spy.jsonl"), std::string::npos)
        << spied.err;
}

// The log's lines, each one whole record; the number of calls among them.
size_t whole_records(const std::string &text) {
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the log ends inside a record: ..." << text.substr(text.size() - 80);
    size_t calls = 0;
    for (const std::string &line : lines_of(text)) {
        const json j = json::parse(line, nullptr, false);
        EXPECT_TRUE(j.is_object()) << line;
        calls += j.contains("call");
    }
    return calls;
}

size_t said_unwritten(const std::string &err) {
    std::smatch m;
    const std::string text = err;
    if (!std::regex_search(text, m, std::regex("j2534-spy: (\\d+) records could not be written to the log"))) return 0;
    return std::stoul(m[1].str());
}

// A log that takes no more (a full device, a file at its size limit): the
// calls go on, the failure is said once with its reason, the log keeps whole
// records, and what was not written is counted at the exit.
TEST_F(SpyTest, LogThatCannotBeWrittenSaysWhatItLost) {
    const struct {
        const char *name, *log, *shell, *reason;
    } cases[] = {
        {"full device", "/dev/full", "", "No space left on device"},
        {"size limit", "", "ulimit -f 24; trap '' XFSZ; ", "File too large"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log());
        const std::string path = *c.log ? c.log : log().string();
        setenv("J2534_SPY_LOG", path.c_str(), 1);
        const int n = 5000;
        const Outcome r = run(std::string(c.shell) + "'" + J2534_CLIENT_PATH + "' '" + J2534_SPY_FILE + "' flood " +
                              std::to_string(n));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string warning = "j2534-spy: cannot write the log " + path + ": " + c.reason;
        EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(warning), r.err.rfind(warning)) << "said more than once:\n" << r.err;
        const size_t recorded = *c.log ? 0 : whole_records(read_file(log()));
        if (!*c.log) {
            EXPECT_GT(recorded, 0u);
        }
        EXPECT_EQ(recorded + said_unwritten(r.err), static_cast<size_t>(n)) << r.err;
    }
}

// A reader too slow for the log at the exit: the writer stops where a
// record ends and says how many it could not write.
TEST_F(SpyTest, SlowReaderAtTheExitGetsWholeRecords) {
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    setenv("J2534_SPY_LOG", fifo.c_str(), 1);
    std::string text;
    std::atomic<bool> done{false};
    std::thread drain([&] {
        char buffer[8192];
        // About 400 KB a second, until the client is gone and the pipe empty.
        for (;;) {
            const ssize_t n = read(reader, buffer, sizeof buffer);
            if (n > 0) text.append(buffer, static_cast<size_t>(n));
            if (n == 0 && done) break;
            usleep(20000);
        }
    });
    const int n = 20000;
    const Outcome r = client(J2534_SPY_FILE, "flood " + std::to_string(n));
    done = true;
    drain.join();
    close(reader);
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t recorded = whole_records(text);
    const size_t unwritten = said_unwritten(r.err);
    EXPECT_GT(unwritten, 0u) << r.err;
    EXPECT_EQ(recorded + unwritten, static_cast<size_t>(n)) << r.err;
}

TEST_F(SpyTest, DefaultLogIsOneFilePerProcessInTheTempFolder) {
    unsetenv("J2534_SPY_LOG");
    // Sends the default log into the test's folder, where it can be counted and is removed
    // afterwards.
    setenv("TMPDIR", dir_.c_str(), 1);
    for (int i = 0; i < 2; ++i) client(J2534_SPY_FILE, "open");
    // TearDown removes the folder, and temp_directory_path throws when TMPDIR names none, so a
    // variable left set would break the next SetUp.
    unsetenv("TMPDIR");
    std::vector<fs::path> logs;
    // The folder also holds the client's out and err files, so logs are picked by the start of
    // their name.
    for (const auto &e : fs::directory_iterator(dir_))
        if (e.path().filename().string().rfind("j2534-spy-", 0) == 0) logs.push_back(e.path());
    ASSERT_EQ(logs.size(), 2u);
    for (const fs::path &p : logs) {
        EXPECT_EQ(p.extension(), ".jsonl");
        EXPECT_EQ(records(p).size(), 4u);  // open, last error, version, close
    }
}

TEST_F(SpyTest, EightThreadsCallingAtOnceAreAllRecorded) {
    const Outcome r = client(J2534_SPY_FILE, "threads");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<json> calls = records();
    EXPECT_EQ("calls " + std::to_string(calls.size()) + " failures 0\n", r.out);
    std::map<uint64_t, int> per_thread;
    for (const json &c : calls) ++per_thread[c["thread"].get<uint64_t>()];
    ASSERT_EQ(per_thread.size(), 9u);  // the main thread's open, connect, disconnect and close, and eight workers
    for (const auto &[thread, n] : per_thread) EXPECT_TRUE(n == 400 || n == 4) << thread << ": " << n;
    // The file's order is the records' numbers; each thread's calls in the order it made them.
    std::map<uint64_t, uint64_t> last_before;
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i]["seq"], i + 1) << calls[i].dump();
        uint64_t &before = last_before[calls[i]["thread"].get<uint64_t>()];
        EXPECT_LE(before, calls[i]["before_us"].get<uint64_t>());
        before = calls[i]["before_us"];
    }
}

// The application unloads the spy while its writer runs, or ends without a
// close: nothing is lost and nothing crashes.
TEST_F(SpyTest, UnloadAndExitWithoutCloseKeepEveryRecord) {
    const struct {
        const char *scenario;
        std::vector<std::string> calls;
    } cases[] = {
        {"unload", {"PassThruOpen 0", "PassThruReadVersion 0", "PassThruReadVersion 0", "PassThruClose 0"}},
        {"no-close", {"PassThruOpen 0", "PassThruConnect 0"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scenario);
        // The spy appends to an existing log, so without this the second case would find the first
        // one's records too.
        fs::remove(log());
        const Outcome r = client(J2534_SPY_FILE, c.scenario);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(first_words(r.out), c.calls);
        // Only the first line is taken as a header, so the library loaded again in the unload case
        // may not add a second one.
        EXPECT_EQ(calls_and_statuses(records()), c.calls);
    }
}

// A log nobody reads yet (a FIFO with a reader that waits): the writer
// blocks, callers do not; what did not fit is counted in the log.
TEST_F(SpyTest, FullQueueDropsRecordsAndCountsThemWithoutBlockingCalls) {
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    setenv("J2534_SPY_LOG", fifo.c_str(), 1);
    setenv("J2534_SPY_QUEUE_KB", "64", 1);
    const fs::path reading = dir_ / "reading";
    setenv("SPY_CLIENT_WAIT_FOR", reading.c_str(), 1);

    // Read only once the client has made its calls; it exits once told that
    // the reads have begun, so that the spy's bounded wait at exit is spent
    // writing, however late this thread runs on a loaded machine.
    std::string text;
    std::atomic<bool> done{false};
    std::thread drain([&] {
        // A client that failed never says so; its closed end then ends the reads below.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (read_file(dir_ / "out").find("slowest_us") == std::string::npos &&
               std::chrono::steady_clock::now() < give_up)
            usleep(10000);
        std::ofstream(reading) << "reading\n";
        // Until the client is gone and the pipe empty: before the spy's
        // writer has opened the log, the pipe reads as ended too.
        char buffer[65536];
        for (;;) {
            const ssize_t n = read(reader, buffer, sizeof buffer);
            if (n > 0) text.append(buffer, static_cast<size_t>(n));
            else if (n == 0 && done) break;
            else usleep(1000);
        }
    });
    const int n = 20000;
    const Outcome r = client(J2534_SPY_FILE, "flood " + std::to_string(n));
    done = true;
    drain.join();
    close(reader);
    ASSERT_EQ(r.status, 0) << r.err;

    long long slowest = -1;
    ASSERT_EQ(sscanf(r.out.c_str(), "calls %*d slowest_us %lld", &slowest), 1) << r.out;
    EXPECT_LT(slowest, 500000) << "a call waited for the log";  // only a hang breaks this
    std::ofstream(log()) << text;
    size_t recorded = 0, dropped = 0;
    for (const json &j : records()) {
        if (j.contains("dropped"))
            dropped += j["dropped"].get<size_t>();
        else
            ++recorded;
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(recorded + dropped, static_cast<size_t>(n));
}

}  // namespace
