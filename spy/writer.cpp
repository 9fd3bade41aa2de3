// The records' way to the disk: callers append to a bounded queue under a
// short lock and go on; one writer thread takes the whole queue at a time and
// writes it with one call, so the file is readable while the application
// runs. When the queue is full a record is counted as dropped, and the count
// goes into the file with the next batch.
//
// The state is allocated once and never freed: the writer thread may still
// run when the library is told it unloads, and must not find it gone.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "spy.h"

namespace spy {

namespace {

constexpr size_t default_queue_bytes = 32u << 20;
constexpr uint32_t batch_gather_ms = 5;

struct Queue {
    PlatformLock lock;
    EventHandle wake = nullptr;
    EventHandle written_event = nullptr;  // set after each batch
    ThreadHandle thread = nullptr;
    std::vector<Call> pending;  // this and the counts under the lock
    size_t bytes = 0;
    size_t capacity = 0;
    uint64_t dropped = 0;
    uint64_t submitted = 0, written = 0;  // records queued and records done with, since the start
    uint64_t numbered = 0;                // calls handed over, dropped or not
    bool started = false;
    bool stopping = false;
    // The writer's own: its thread's, or the exit drain's once that thread is
    // gone. The batch being written stays here until it is, so that a writer
    // ended in the middle of it leaves it to the drain.
    std::vector<Call> in_flight;
    uint64_t in_flight_dropped = 0;
    bool in_flight_done = false;
    LogFile *file = nullptr;
    bool opened = false;
    std::string path;
    // Records that could not be written: since the last note of them in the
    // log, and in all. A failure is said on stderr once.
    uint64_t unwritten = 0;
    std::string unwritten_why;
    bool warned = false;
    std::atomic<uint64_t> unwritten_total{0};
    std::atomic<bool> abandon{false};  // the process ends: stop where a record ends
};

Queue *queue = nullptr;

size_t size_of(const Call &c) {
    size_t n = sizeof c;
    for (const auto *list : {&c.in, &c.out})
        for (const Message &m : *list) n += sizeof m + m.data.size();
    return n + c.config.size() * sizeof(SCONFIG);
}

std::string log_path() {
    std::string path = getenv_text("J2534_SPY_LOG");
    if (!path.empty()) return path;
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
    return temp_dir() + "/j2534-spy-" + stamp + "-" + std::to_string(process_id()) + ".jsonl";
}

std::string json_line(const nlohmann::ordered_json &j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

bool abandoned() { return queue->abandon.load(); }

// One line a record, written whole or taken back: the log never ends inside
// a record. What could not be written is counted, said once on stderr, and
// noted in the log as soon as it takes a line again.
void write_lines(const std::vector<std::string> &lines, uint64_t records_in_lines, bool note_first) {
    std::string text;
    std::vector<size_t> ends;
    for (const std::string &line : lines) {
        text += line;
        ends.push_back(text.size());
    }
    size_t written = 0;
    std::string why;
    if (append_log(queue->file, text, ends, &written, &why, abandoned)) {
        queue->unwritten = 0;
        return;
    }
    size_t whole = 0, end = 0;
    while (whole < ends.size() && ends[whole] <= written) end = ends[whole++];
    take_back(queue->file, written - end);
    const bool noted = note_first && whole > 0;
    const size_t first_record = note_first ? 1 : 0;
    const uint64_t records_written = whole > first_record ? std::min<uint64_t>(whole - first_record, records_in_lines) : 0;
    const uint64_t lost = records_in_lines - records_written;
    queue->unwritten = (noted ? 0 : queue->unwritten) + lost;
    queue->unwritten_total += lost;
    queue->unwritten_why = why;
    if (!queue->warned) {
        queue->warned = true;
        std::fprintf(stderr, "j2534-spy: cannot write the log %s: %s; records that cannot be written are counted\n",
                     queue->path.c_str(), why.c_str());
    }
}

// The file opens with the first batch, so that a slow or blocked open holds
// up no caller. Without a file, records are counted as not written.
void write_batch(const std::vector<Call> &batch, uint64_t dropped) {
    try {
        if (!queue->opened) {
            queue->path = log_path();
            std::string why;
            queue->file = open_log(queue->path, &why);
            if (queue->file)
                // The wall clock beside the monotonic one, so that readers can date the calls.
                write_lines({json_line({{"spy", "j2534-spy"}, {"pid", process_id()}, {"library", own_path()},
                                        {"started_us", now_us()}, {"started_unix_us", unix_us()}})},
                            0, false);
            else
                std::fprintf(stderr, "j2534-spy: cannot write the log %s: %s; calls are not recorded\n",
                             queue->path.c_str(), why.c_str());
            queue->opened = true;
        }
        if (!queue->file) {
            queue->unwritten_total += batch.size();
            return;
        }
        std::vector<std::string> lines;
        lines.reserve(batch.size() + 2);
        const bool note = queue->unwritten != 0;
        if (note) lines.push_back(json_line({{"not_written", queue->unwritten}, {"reason", queue->unwritten_why}}));
        for (const Call &c : batch) lines.push_back(format_call(c) + "\n");
        if (dropped) lines.push_back(json_line({{"dropped", dropped}}));
        write_lines(lines, batch.size(), note);
    } catch (...) {
        // No memory to format with: this batch is lost, the next one may fare better.
        queue->unwritten_total += batch.size();
    }
}

// At the end, what never reached the log, with its number.
void report_unwritten(uint64_t still_queued) {
    const uint64_t n = queue->unwritten_total.load() + still_queued;
    if (n == 0 || !queue->file) return;
    std::fprintf(stderr, "j2534-spy: %llu records could not be written to the log %s%s%s\n",
                 static_cast<unsigned long long>(n), queue->path.c_str(), queue->unwritten_why.empty() ? "" : ": ",
                 queue->unwritten_why.c_str());
}

uint32_t writer_body() {
    for (;;) {
        bool stopping;
        {
            LockHold hold(&queue->lock);
            queue->in_flight.swap(queue->pending);
            queue->bytes = 0;
            queue->in_flight_dropped = std::exchange(queue->dropped, 0);
            stopping = queue->stopping;
        }
        if (queue->in_flight.empty() && queue->in_flight_dropped == 0) {
            if (stopping) break;
            // Woken by the first record after a pause, the writer lets a
            // batch gather: callers then wake it a few hundred times a
            // second at most, not once a call.
            if (event_wait(queue->wake, WAIT_FOREVER) == WaitResult::signalled) sleep_ms(batch_gather_ms);
            continue;
        }
        write_batch(queue->in_flight, queue->in_flight_dropped);
        queue->in_flight_done = true;
        {
            LockHold hold(&queue->lock);
            queue->written += queue->in_flight.size();
            queue->in_flight.clear();
            queue->in_flight_done = false;
        }
        event_set(queue->written_event);
    }
    return 0;
}

}  // namespace

uint64_t now_us() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

uint64_t unix_us() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

void writer_init() {
    queue = new (std::nothrow) Queue;
    if (!queue) return;
    lock_init(&queue->lock);
    queue->wake = event_create();
    queue->written_event = event_create();
}

void submit(Call &&call) {
    if (!queue || !queue->wake || !queue->written_event) return;
    const size_t size = size_of(call);
    bool was_empty;
    {
        LockHold hold(&queue->lock);
        if (queue->stopping) return;
        if (!queue->started) {
            queue->started = true;
            const std::string limit = getenv_text("J2534_SPY_QUEUE_KB");
            queue->capacity = limit.empty() ? default_queue_bytes : std::strtoull(limit.c_str(), nullptr, 10) << 10;
            pin_module();
            queue->thread = thread_create(writer_body);
        }
        // Numbered in the order of the file, dropped ones too: a gap is a record dropped.
        call.seq = ++queue->numbered;
        if (!queue->thread || queue->bytes + size > queue->capacity) {
            ++queue->dropped;
            return;
        }
        was_empty = queue->pending.empty();
        queue->pending.push_back(std::move(call));
        queue->bytes += size;
        ++queue->submitted;
    }
    // The writer waits only once it has found the queue empty.
    if (was_empty) event_set(queue->wake);
}

void writer_flush(uint32_t wait_ms) {
    if (!queue || !queue->written_event) return;
    uint64_t target;
    {
        LockHold hold(&queue->lock);
        if (!queue->thread) return;
        target = queue->submitted;
    }
    const uint64_t deadline = tick_ms() + wait_ms;
    for (;;) {
        {
            LockHold hold(&queue->lock);
            if (queue->written >= target) return;
        }
        const uint64_t now = tick_ms();
        if (now >= deadline ||
            event_wait(queue->written_event, static_cast<uint32_t>(deadline - now)) == WaitResult::failed)
            return;
    }
}

void writer_finish(uint32_t wait_ms) {
    if (!queue || !queue->wake) return;
    ThreadHandle thread;
    {
        LockHold hold(&queue->lock);
        queue->stopping = true;
        thread = queue->thread;
    }
    if (!thread) return;
    event_set(queue->wake);
    bool ended = thread_wait(thread, wait_ms) == WaitResult::signalled;
    if (!ended) {
        // The process ends: the writer stops where a record ends, and what
        // is left is said.
        queue->abandon = true;
        ended = thread_wait(thread, 1500) == WaitResult::signalled;
    }
    uint64_t still_queued;
    {
        LockHold hold(&queue->lock);
        still_queued = queue->submitted - queue->written;
    }
    if (!ended) {
        std::fprintf(stderr, "j2534-spy: %llu records could not be written to the log by the exit\n",
                     static_cast<unsigned long long>(queue->unwritten_total.load() + still_queued));
        return;
    }
    report_unwritten(still_queued);
}

// Every other thread has ended, the writer with them, wherever it was: no
// lock is taken (one may be held by a thread that is gone) and what is
// still queued is written from here.
void writer_drain_alone() {
    if (!queue || !queue->started) return;
    if (!queue->in_flight_done) write_batch(queue->in_flight, queue->in_flight_dropped);
    queue->in_flight.clear();
    write_batch(queue->pending, queue->dropped);
    queue->pending.clear();
    queue->dropped = 0;
    report_unwritten(0);
}

}  // namespace spy
