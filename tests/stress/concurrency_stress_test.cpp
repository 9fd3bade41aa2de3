// Eight application threads on one CAN channel while the adapter streams a
// million numbered frames: readers, writers, configuration and battery
// queries and filter starts all run at once. Every frame must reach the
// readers exactly once and in order, every loop-back record likewise, every
// exchange must succeed, and the run must end (a watchdog aborts it if not).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "stress/bounded.h"

namespace {

constexpr uint32_t FRAMES = 1000000;
constexpr int READERS = 3;
constexpr int WRITERS = 2;
constexpr uint32_t WRITES_PER_WRITER = 5000;
constexpr uint32_t FRAMES_PER_CHUNK = 240;  // 17-byte frames: one chunk fits one pump read
constexpr size_t CHUNKS_AHEAD = 2;          // chunks left unread in the adapter before it sends more
constexpr size_t QUEUED_LIMIT = 4096;       // records in the library's queue that no reader has taken
constexpr unsigned long READ_BATCH = 16;
const Millis RUN_BOUND{10 * 60 * 1000};

constexpr uint8_t ADAPTER_ID = 0x23;  // last byte of the CAN ID of the adapter's frames
constexpr uint8_t WRITER_ID = 0x45;   // ... and of the messages the writers send

void put_be32(std::string &out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

uint32_t get_be32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// A received CAN frame: CAN ID 0x00000123, then the sequence number.
std::string adapter_frame(uint32_t seq) {
    std::string data("\x00\x00\x01", 3);
    data += static_cast<char>(ADAPTER_ID);
    put_be32(data, seq);
    return sim::frame('5', 0x00, seq, data);
}

// Counts the records queued in the library and not read yet, and holds
// senders back while there are too many, so that the queue's memory stays
// bounded however the threads happen to be scheduled.
class QueuedRecords {
public:
    void add(size_t n, const std::atomic<bool> &stop) {
        std::unique_lock<std::mutex> hold(mutex_);
        room_.wait(hold, [&] { return queued_ + n <= QUEUED_LIMIT || stop; });
        queued_ += n;
    }
    void remove(size_t n) {
        std::lock_guard<std::mutex> hold(mutex_);
        queued_ -= std::min(n, queued_);
        room_.notify_all();
    }
    void wake() {
        std::lock_guard<std::mutex> hold(mutex_);
        room_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable room_;
    size_t queued_ = 0;
};

struct Received {
    std::vector<uint32_t> frames;                 // sequence numbers, in the order read
    std::vector<std::vector<uint32_t>> loopbacks = std::vector<std::vector<uint32_t>>(WRITERS);
};

class Stress : public Session {
protected:
    void fail(const std::string &what) {
        std::lock_guard<std::mutex> hold(failures_mutex);
        if (failures.size() < 20) failures.push_back(what);
        ++failure_count;
    }
    bool finished() const {
        return frames_read == FRAMES && writers_done == WRITERS && loopbacks_read == loopbacks_sent;
    }
    void stop_all() {
        stop = true;
        queued.wake();
    }

    void feed_frames() {
        std::string chunk;
        for (uint32_t seq = 0; seq < FRAMES && !stop;) {
            const uint32_t n = std::min(FRAMES_PER_CHUNK, FRAMES - seq);
            queued.add(n, stop);
            chunk.clear();
            for (uint32_t i = 0; i < n; ++i) chunk += adapter_frame(seq + i);
            while (!stop && !standin::model()->wait_pending_in(CHUNKS_AHEAD * chunk.size(), sim::Clock::now() + Millis(100))) {
            }
            // Cut at a point that moves, so that frames straddle reads.
            model->send_in(chunk, {chunk.size() / 2 + seq % 16});
            seq += n;
            frames_sent = seq;
        }
    }

    void read_messages(Received &mine) {
        std::vector<PASSTHRU_MSG> batch(READ_BATCH);
        while (!stop && !finished()) {
            unsigned long n = READ_BATCH;
            const long status = lib->ReadMsgs(CAN, batch.data(), &n, 20);
            if (status != STATUS_NOERROR && status != ERR_BUFFER_EMPTY)
                fail("ReadMsgs returned " + std::to_string(status));
            if (n > READ_BATCH) {
                fail("ReadMsgs delivered more than asked for");
                n = READ_BATCH;
            }
            for (unsigned long i = 0; i < n; ++i) take(batch[i], mine);
            queued.remove(n);
        }
    }

    void take(const PASSTHRU_MSG &m, Received &mine) {
        const bool loopback = (m.RxStatus & TX_MSG_TYPE) != 0;
        const uint8_t expected_id = loopback ? WRITER_ID : ADAPTER_ID;
        const unsigned long size = loopback ? 9 : 8;
        if (m.DataSize != size || m.Data[3] != expected_id) {
            fail("unexpected record: RxStatus " + std::to_string(m.RxStatus) + ", DataSize " +
                 std::to_string(m.DataSize));
            return;
        }
        if (loopback) {
            const unsigned writer = m.Data[4];
            if (writer >= WRITERS) return fail("loop-back of an unknown writer");
            mine.loopbacks[writer].push_back(get_be32(m.Data + 5));
            ++loopbacks_read;
        } else {
            mine.frames.push_back(get_be32(m.Data + 4));
            ++frames_read;
        }
    }

    void write_messages(unsigned writer) {
        std::string data("\x00\x00\x04", 3);
        data += static_cast<char>(WRITER_ID);
        data += static_cast<char>(writer);
        for (uint32_t seq = 0; seq < WRITES_PER_WRITER && !stop; ++seq) {
            std::string numbered = data;
            put_be32(numbered, seq);
            PASSTHRU_MSG m = message(CAN, numbered);
            queued.add(1, stop);
            unsigned long n = 1;
            const long status = lib->WriteMsgs(CAN, &m, &n, 0);
            if (status != STATUS_NOERROR || n != 1) {
                fail("WriteMsgs returned " + std::to_string(status));
                queued.remove(1);
                break;
            }
            ++loopbacks_sent;
        }
        ++writers_done;
    }

    template <class Call>
    void repeat(const char *what, std::atomic<uint32_t> &count, Call call) {
        while (!stop && !finished()) {
            const long status = call();
            if (status != STATUS_NOERROR) fail(std::string(what) + " returned " + std::to_string(status));
            ++count;
        }
    }

    QueuedRecords queued;
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> frames_sent{0}, frames_read{0}, loopbacks_sent{0}, loopbacks_read{0};
    std::atomic<int> writers_done{0};
    std::atomic<uint32_t> configs{0}, voltages{0}, filters{0};
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    std::atomic<int> failure_count{0};
};

// Every value of 0..count-1 exactly once over the lists, and increasing
// within each list.
void expect_each_once_in_order(const std::vector<const std::vector<uint32_t> *> &lists, uint32_t count,
                               const char *what) {
    std::vector<bool> seen(count, false);
    size_t total = 0;
    for (size_t l = 0; l < lists.size(); ++l) {
        const std::vector<uint32_t> &list = *lists[l];
        total += list.size();
        for (size_t i = 0; i < list.size(); ++i) {
            ASSERT_LT(list[i], count) << what << ": reader " << l << " got an unknown number";
            ASSERT_FALSE(seen[list[i]]) << what << " " << list[i] << " delivered twice";
            seen[list[i]] = true;
            if (i > 0) {
                ASSERT_LT(list[i - 1], list[i]) << what << ": reader " << l << " got them out of order";
            }
        }
    }
    EXPECT_EQ(total, count) << what << ": some were lost";
}

TEST_F(Stress, EightThreadsAgainstAMillionFrames) {
    set_env("LOG_ENABLE", "0");  // a log of every message would be the bottleneck
    open_and_connect(CAN);

    const auto started = SteadyClock::now();
    std::vector<Received> received(READERS);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { feed_frames(); });
    for (int r = 0; r < READERS; ++r) threads.emplace_back([&, r] { read_messages(received[r]); });
    for (unsigned w = 0; w < WRITERS; ++w) threads.emplace_back([&, w] { write_messages(w); });
    threads.emplace_back([&] {
        repeat("GET_CONFIG", configs, [&] {
            SCONFIG item{DATA_RATE, 0};
            SCONFIG_LIST list{1, &item};
            const long status = lib->Ioctl(CAN, GET_CONFIG, &list, nullptr);
            if (status == STATUS_NOERROR && item.Value != 500000) fail("GET_CONFIG gave " + std::to_string(item.Value));
            return status;
        });
    });
    threads.emplace_back([&] {
        repeat("READ_VBATT", voltages, [&] {
            unsigned long millivolts = 0;
            const long status = lib->Ioctl(CAN, READ_VBATT, nullptr, &millivolts);
            if (status == STATUS_NOERROR && millivolts != 12600) fail("READ_VBATT gave " + std::to_string(millivolts));
            return status;
        });
    });
    threads.emplace_back([&] {
        repeat("StartMsgFilter", filters, [&] {
            PASSTHRU_MSG mask = message(CAN, std::string(4, '\xFF'));
            PASSTHRU_MSG pattern = message(CAN, std::string("\x00\x00\x01\x23", 4));
            unsigned long id = 0;
            const long status = lib->StartMsgFilter(CAN, PASS_FILTER, &mask, &pattern, nullptr, &id);
            return status == STATUS_NOERROR ? lib->StopMsgFilter(CAN, id) : status;
        });
    });

    // Stop everyone at the first failure, so that a fault shows at once.
    std::thread watcher([&] {
        while (!stop && !finished() && failure_count == 0) std::this_thread::sleep_for(Millis(10));
        stop_all();
    });
    within(RUN_BOUND, "the stress run", [&] {
        for (std::thread &t : threads) t.join();
        watcher.join();
        return 0;
    });
    const long long ms = millis_since(started);

    EXPECT_EQ(within(Millis(10000), "PassThruClose", [&] { return lib->Close(device_id); }), STATUS_NOERROR);
    opened = false;

    for (const std::string &f : failures) ADD_FAILURE() << f;
    ASSERT_EQ(failure_count, 0);
    std::vector<const std::vector<uint32_t> *> frames;
    for (const Received &r : received) frames.push_back(&r.frames);
    expect_each_once_in_order(frames, FRAMES, "frame");
    for (unsigned w = 0; w < WRITERS; ++w) {
        std::vector<const std::vector<uint32_t> *> loopbacks;
        for (const Received &r : received) loopbacks.push_back(&r.loopbacks[w]);
        expect_each_once_in_order(loopbacks, WRITES_PER_WRITER, "loop-back");
    }
    printf("%u frames and %u loop-back records read by %d readers, with %u GET_CONFIG, %u READ_VBATT and %u "
           "filter start/stop on the side, in %lld ms\n",
           static_cast<unsigned>(frames_read), static_cast<unsigned>(loopbacks_read), READERS,
           static_cast<unsigned>(configs), static_cast<unsigned>(voltages), static_cast<unsigned>(filters), ms);
}

}  // namespace
