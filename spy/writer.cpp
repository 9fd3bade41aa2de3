// The records' way to the disk: callers append to a bounded queue under a
// short lock and go on; one writer thread takes the whole queue at a time,
// writes it and flushes, so the file is readable while the application runs.
// When the queue is full a record is counted as dropped, and the count goes
// into the file with the next batch.
//
// The state is allocated once and never freed: the writer thread may still
// run when the library is told it unloads, and must not find it gone.
#include <chrono>
#include <cstring>
#include <ctime>
#include <cerrno>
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
    ThreadHandle thread = nullptr;
    std::vector<Call> pending;  // all below under the lock
    size_t bytes = 0;
    size_t capacity = 0;
    uint64_t dropped = 0;
    bool started = false;
    bool stopping = false;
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

void write_line(std::FILE *file, const std::string &line) {
    std::fwrite(line.data(), 1, line.size(), file);
    std::fputc('\n', file);
}

// The file opens on the first batch, on this thread, so that a slow or
// blocked open holds up no caller. Without a file, records are discarded.
uint32_t writer_body() {
    std::FILE *file = nullptr;
    bool opened = false;
    std::vector<Call> batch;
    for (;;) {
        uint64_t dropped;
        bool stopping;
        {
            LockHold hold(&queue->lock);
            batch.swap(queue->pending);
            queue->bytes = 0;
            dropped = std::exchange(queue->dropped, 0);
            stopping = queue->stopping;
        }
        if (batch.empty() && dropped == 0) {
            if (stopping) break;
            // Woken by the first record after a pause, the writer lets a
            // batch gather: callers then wake it a few hundred times a
            // second at most, not once a call.
            if (event_wait(queue->wake, WAIT_FOREVER) == WaitResult::signalled) sleep_ms(batch_gather_ms);
            continue;
        }
        try {
            if (!opened) {
                opened = true;
                const std::string path = log_path();
                file = open_log(path);
                if (!file)
                    std::fprintf(stderr, "j2534-spy: cannot write the log %s: %s; calls are not recorded\n",
                                 path.c_str(), std::strerror(errno));
                else
                    write_line(file, nlohmann::ordered_json{{"spy", "j2534-spy"}, {"pid", process_id()},
                                                            {"library", own_path()}}
                                         .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
            }
            if (file) {
                for (const Call &c : batch) write_line(file, format_call(c));
                if (dropped) write_line(file, nlohmann::ordered_json{{"dropped", dropped}}.dump());
                std::fflush(file);
            }
        } catch (...) {
            // No memory to format with: this batch is lost, the next one may fare better.
        }
        batch.clear();
    }
    if (file) std::fclose(file);
    return 0;
}

}  // namespace

uint64_t now_us() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void writer_init() {
    queue = new (std::nothrow) Queue;
    if (!queue) return;
    lock_init(&queue->lock);
    queue->wake = event_create();
}

void submit(Call &&call) {
    if (!queue || !queue->wake) return;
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
        if (!queue->thread || queue->bytes + size > queue->capacity) {
            ++queue->dropped;
            return;
        }
        was_empty = queue->pending.empty();
        queue->pending.push_back(std::move(call));
        queue->bytes += size;
    }
    // The writer waits only once it has found the queue empty.
    if (was_empty) event_set(queue->wake);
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
    thread_wait(thread, wait_ms);
}

}  // namespace spy
