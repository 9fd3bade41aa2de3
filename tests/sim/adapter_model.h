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
// and stands for a vehicle on the bus: an OBD-II
// request (ID 0x7DF or 0x7E0, service 01) sent with att gets the engine
// control unit's answer from ID 0x7E8 as a message frame. On ISO 15765 the
// same unit also gives its VIN (service 09, PID 02) and answers a few UDS
// requests sent to 0x7E0: a session change (0x10), the VIN by identifier
// (0x22 F190), and a routine start (0x31) that first reports "response
// pending" (0x7F 0x31 0x78); everything else gets "service not supported".
//
// Environment variables serve tests that run the library in another
// process (or in a language that cannot reach the model): J2534_SIM_RECORD
// names a file to which every command received is appended as one line (its
// text, and " #" with the payload in hex when it has one); the others are
// read at every channel connect. J2534_SIM_TRAFFIC lists frames that the bus
// carries after the connect, as blank-separated DIGIT:TYPE:DATA items in hex
// (for instance "5:00:000007E80341" for a CAN frame from 0x7E8);
// J2534_SIM_FLOOD=N puts N CAN frames from 0x7E8 on the IN side at once,
// each with its sequence number in its first four data bytes;
// J2534_SIM_CLOCK_START=US restarts the timestamp counter at US microseconds
// (it wraps at 32 bits, as the adapter's does); J2534_SIM_FILTER_LIMIT=N
// refuses filters beyond N on the channel with ERR_EXCEEDED_LIMIT.
//
// A message frame as the adapter sends it: "ar", protocol digit, length,
// type byte, big-endian timestamp, data.
Bytes frame(char digit, uint8_t type, uint32_t timestamp, const Bytes &data);

class AdapterModel {
public:
    AdapterModel();

    // ---- scripting (test side) ------------------------------------------
    // Answers the next command with this name (once), ahead of the firmware's
    // own behaviour; several scripted answers for a name are used in order.
    void script(const std::string &name, Answer answer);
    // Answers every command with this name so, until cleared.
    void script_always(const std::string &name, Answer answer);
    void clear_scripts();
    // Default identification text.
    void set_identification(const Bytes &line);

    // Bytes to the IN side, as one read each unless split says otherwise.
    void send_in(const Bytes &bytes, std::vector<size_t> split = {}, int delay_ms = 0);
    // Chunks to the IN side, one read each, the k-th ready at first + k *
    // interval: a bus that delivers one unit at a time at a steady rate.
    void send_in_paced(const std::vector<Bytes> &chunks, Clock::time_point first, Clock::duration interval);

    std::vector<ReceivedCommand> commands() const;
    std::vector<std::string> command_names() const;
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

private:
    struct Chunk {
        Bytes bytes;
        Clock::time_point ready;
    };
    struct Script {
        std::string name;
        Answer answer;
        bool always;
    };
    Answer firmware_answer(const ReceivedCommand &command);
    Answer vehicle_answer(const ReceivedCommand &command);
    void record(const ReceivedCommand &command) const;
    void connected();
    uint32_t timestamp_us() const;
    void push_locked(const Bytes &bytes, const std::vector<size_t> &split, int delay_ms);
    size_t take_locked(uint8_t *out, size_t max_length);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Chunk> in_;
    std::vector<Script> scripts_;
    std::vector<ReceivedCommand> received_;
    Bytes identification_;
    uint64_t interrupts_ = 0;
    unsigned long channel_ = 0;       // protocol of the open channel, 0: none
    unsigned long next_filter_ = 1;   // MsgID of the next filter
    unsigned long filter_limit_ = 0;  // most filters a channel takes, 0: no limit
    unsigned long filters_started_ = 0;
    std::vector<std::pair<unsigned long, unsigned long>> config_;  // parameter, value
    Clock::time_point started_ = Clock::now();
    uint32_t clock_start_ = 0;  // counter value at started_
    std::string record_path_;  // J2534_SIM_RECORD, empty: none
};

ReceivedCommand parse_command(const uint8_t *data, size_t length);

}  // namespace sim

#endif
