// A model of the adapter's firmware, independent of how it is attached.
//
// The attachment (the libusb stand-in, an emulated USB device, ...) hands it
// the bytes of every OUT transfer and asks it for the bytes of every IN read.
// A test scripts the answers: acknowledgements, error lines, data replies,
// delays and silence, and pushes message frames or arbitrary bytes to the IN
// side, split into reads as it chooses.
#ifndef J2534_SIM_ADAPTER_MODEL_H
#define J2534_SIM_ADAPTER_MODEL_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

using Bytes = std::string;  // raw bytes; may hold zeros
using Clock = std::chrono::steady_clock;

// One command as the adapter parsed it out of an OUT transfer.
struct ReceivedCommand {
    std::string name;                 // "ati", "ato", ...
    std::vector<std::string> fields;  // the text after the name, split at blanks
    Bytes payload;                    // bytes after the command's LF
    Bytes raw;                        // the whole transfer
};

// How the adapter answers one command.
struct Answer {
    Bytes bytes;                  // what goes to the IN side; empty: silence
    int delay_ms = 0;             // before the bytes are available
    std::vector<size_t> split;    // sizes of the reads the bytes arrive in

    static Answer text(const Bytes &line) {
        Answer a;
        a.bytes = line;
        return a;
    }
    static Answer ack() { return text("aro\r\n"); }
    static Answer error(unsigned long code) { return text("are " + std::to_string(code) + "\r\n"); }
    static Answer silence() { return Answer(); }
    Answer after(int ms) const {
        Answer a = *this;
        a.delay_ms = ms;
        return a;
    }
    Answer in_reads(std::vector<size_t> sizes) const {
        Answer a = *this;
        a.split = std::move(sizes);
        return a;
    }
};

// The firmware's own behaviour, when no script says otherwise: it
// identifies itself, acknowledges the open, close, channel, filter and
// configuration commands (remembering what was set), reports 12.6 V on pin
// 16, answers a fast initialisation as an ISO 14230 engine control unit does,
// and stands for a vehicle on the bus.
//
// Channels: ato refuses with ERR_INVALID_BAUDRATE a rate the adapter cannot
// run (CAN and ISO 15765: 10, 20, 50, 83.333, 100, 125, 250, 500, 800 and
// 1000 kbit/s; ISO 9141 and ISO 14230: 1200 to 500000 bit/s; 0 is the
// default, 500 kbit/s or 10400 bit/s); DATA_RATE reads back as connected or
// set.
//
// Filters: a channel takes up to 10 (J2534_SIM_FILTER_LIMIT=N sets another
// limit; beyond it atf gets ERR_EXCEEDED_LIMIT). Each compares the first
// bytes of a message with its mask and pattern. Once a filter was started on
// a channel, a received message reaches the host only when a pass filter or,
// on ISO 15765, a flow-control filter matches it and no block filter does;
// before any, every message passes (so tests of the library need none).
// Transmit indications and echoes are not filtered.
//
// The vehicle: an engine control unit answers requests to 0x7DF or 0x7E0
// from 0x7E8, and to 0x18DB33F1 or 0x18DA10F1 from 0x18DAF110: OBD-II
// service 01 and the VIN (service 09, PID 02); UDS (to its own address
// only) a session change (0x10), the VIN by identifier (0x22 F190, other
// identifiers requestOutOfRange), a routine start (0x31) that first reports
// "response pending" (0x7F 0x31 0x78), and TesterPresent (0x3E, silent
// with the suppress bit, from either address); everything else gets
// "service not supported". On ISO 15765 it answers whole messages; on CAN it
// answers ISO-TP single frames, and sends a longer answer as a first frame
// followed by consecutive frames once the tester's flow control came, with
// its block size and STmin.
//
// The bus runs on its own timeline: the vehicle's answers and the traffic
// below arrive when they are due, stamped then, ahead of or between the
// replies to commands as time has it, and filtered by the filters set by
// then.
//
// Environment variables serve tests that run the library in another
// process (or in a language that cannot reach the model): J2534_SIM_RECORD
// names a file to which every command received is appended as one line (its
// text, and " #" with the payload in hex when it has one); the others are
// read at every channel connect. J2534_SIM_TRAFFIC lists frames that the bus
// carries from 20 ms after the connect, 2 ms apart, as blank-separated
// DIGIT:TYPE:DATA items in hex (for instance "5:00:000007E80341" for a CAN
// frame from 0x7E8); J2534_SIM_REPLAY=FILE has the vehicle send the frames
// of a candump log on a CAN channel, from 20 ms after the connect with the
// log's spacing; J2534_SIM_FLOOD=N puts N CAN frames from 0x7E8 on the IN
// side at once 20 ms after the connect, unfiltered, each with its sequence number in its first four data bytes;
// J2534_SIM_CLOCK_START=US restarts the timestamp counter at US microseconds
// (it wraps at 32 bits, as the adapter's does).
//
// A message frame as the adapter sends it: "ar", protocol digit, length,
// type byte, big-endian timestamp, data.
Bytes frame(char digit, uint8_t type, uint32_t timestamp, const Bytes &data);

// What a test does to an adapter while the library talks to it: script its
// answers, put bytes on its IN side, read back the commands it received. The
// model does it in process; a test whose library runs in another process
// reaches that process's model through a stand-in of its own.
class ScriptedAdapter {
public:
    virtual ~ScriptedAdapter() = default;
    virtual void script(const std::string &name, Answer answer) = 0;
    virtual void send_in(const Bytes &bytes, std::vector<size_t> split = {}, int delay_ms = 0) = 0;
    virtual std::vector<ReceivedCommand> commands() const = 0;
    virtual void set_identification(const Bytes &line) = 0;  // the answer to ati
    std::vector<std::string> command_names() const;
};

class AdapterModel : public ScriptedAdapter {
public:
    AdapterModel();

    // ---- scripting (test side) ------------------------------------------
    // Answers the next command with this name (once), ahead of the firmware's
    // own behaviour; several scripted answers for a name are used in order.
    void script(const std::string &name, Answer answer) override;
    // Answers every command with this name so, until cleared.
    void script_always(const std::string &name, Answer answer);
    void clear_scripts();
    // Default identification text.
    void set_identification(const Bytes &line) override;

    // Bytes to the IN side, as one read each unless split says otherwise.
    void send_in(const Bytes &bytes, std::vector<size_t> split = {}, int delay_ms = 0) override;
    // Chunks to the IN side, one read each, the k-th ready at first + k *
    // interval: a bus that delivers one unit at a time at a steady rate.
    void send_in_paced(const std::vector<Bytes> &chunks, Clock::time_point first, Clock::duration interval);

    std::vector<ReceivedCommand> commands() const override;
    size_t pending_in() const;  // bytes not yet read
    // Waits until at most limit bytes are left for the IN side to read, so
    // that a thread feeding a long stream keeps only a little ahead of the
    // reader; false when the deadline passed first.
    bool wait_pending_in(size_t limit, Clock::time_point deadline);

    // ---- attachment side ------------------------------------------------
    void receive_out(const uint8_t *data, size_t length);
    // Copies up to max_length bytes of the next ready chunk; waits until one
    // is ready, the deadline passes or interrupt() is called. Returns the
    // number of bytes copied (0 on time-out or interrupt).
    size_t read_in(uint8_t *out, size_t max_length, Clock::time_point deadline);
    size_t try_read_in(uint8_t *out, size_t max_length);
    void interrupt();

    // A frame on the bus's timeline, due at a time; filtered and stamped then.
    void put_on_bus(Clock::time_point due, char digit, uint8_t type, const Bytes &data);

private:
    struct Chunk {
        Bytes bytes;
        Clock::time_point ready;
    };
    struct BusFrame {
        Clock::time_point due;
        char digit;
        uint8_t type;
        Bytes data;
        Bytes stream;  // instead: frames made already, handed over as they are in 4 KB reads
    };
    struct Filter {
        unsigned long id, type;
        Bytes mask, pattern;
    };
    // A long answer on a CAN channel, sent as consecutive frames as the tester's flow control allows.
    struct Segmented {
        uint32_t tester = 0, ecu = 0;  // the IDs of its flow control and of its frames
        Bytes rest;                    // what the consecutive frames still carry
        uint8_t sequence = 1;
    };
    struct Script {
        std::string name;
        Answer answer;
        bool always;
    };
    Answer firmware_answer(const ReceivedCommand &command);
    Answer vehicle_answer(const ReceivedCommand &command);
    Answer filter_answer(const ReceivedCommand &command);
    Answer connect_answer(const ReceivedCommand &command);
    void send_can_answer(uint32_t tester, uint32_t ecu, const Bytes &answer, Clock::time_point due);
    void flow_control(uint32_t tester, const Bytes &frame_data, Clock::time_point due);
    bool passes(char digit, uint8_t type, const Bytes &data) const;
    void schedule(BusFrame f);
    void release_due_locked(Clock::time_point now);
    void record(const ReceivedCommand &command) const;
    void connected();
    void replay(const std::string &path, Clock::time_point start);
    uint32_t timestamp_us() const;
    uint32_t timestamp_at(Clock::time_point t) const;
    void push_locked(const Bytes &bytes, const std::vector<size_t> &split, int delay_ms);
    size_t take_locked(uint8_t *out, size_t max_length);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Chunk> in_;
    bool front_started_ = false;      // in_.front() is partly read: nothing goes ahead of it
    std::deque<BusFrame> bus_;        // by due time
    std::vector<Filter> filters_;
    bool filtering_ = false;          // a filter was started on this channel
    Segmented segmented_;
    std::vector<Script> scripts_;
    std::vector<ReceivedCommand> received_;
    Bytes identification_;
    uint64_t interrupts_ = 0;
    unsigned long channel_ = 0;       // protocol of the open channel, 0: none
    unsigned long next_filter_ = 1;   // MsgID of the next filter
    unsigned long filter_limit_ = 10;  // most filters a channel takes
    std::vector<std::pair<unsigned long, unsigned long>> config_;  // parameter, value
    Clock::time_point started_ = Clock::now();
    uint32_t clock_start_ = 0;  // counter value at started_
    std::string record_path_;  // J2534_SIM_RECORD, empty: none
};

ReceivedCommand parse_command(const uint8_t *data, size_t length);

}  // namespace sim

#endif
