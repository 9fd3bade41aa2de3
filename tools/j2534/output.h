// Output the tool writes, buffered: to a pipe or file in large writes,
// flushed after each batch of reads and at least every 50 ms, to a terminal
// at once. A write that fails (a full disk, a closed pipe) throws
// OutputError, so that the command ends, disconnecting and closing on its
// way out.
#ifndef J2534_TOOL_OUTPUT_H
#define J2534_TOOL_OUTPUT_H

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace tool {

struct OutputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Output {
public:
    // Writes to an open stream; name is how messages call it.
    Output(std::FILE *file, std::string name);
    // "-" is standard output; anything else a file created (or emptied).
    static std::unique_ptr<Output> open(const std::string &path, bool binary);
    ~Output();
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    std::string &buffer() { return buffer_; }  // append here, then call line_done()
    void write(const void *data, size_t size) { buffer_.append(static_cast<const char *>(data), size); }
    void line(const std::string &text);
    void line_done();  // a terminal sees each line at once
    // The end of a batch of reads; drained: nothing more was waiting.
    void batch_done(bool drained);
    void flush();
    // Throws OutputError when the reader of a pipe has gone, so that a
    // command waiting on a quiet bus ends too.
    void check_reader();
    bool is_standard_output() const { return file_ == stdout; }

private:
    std::FILE *file_;
    std::string name_;
    bool owned_ = false;
    bool terminal_ = false;
    bool failed_ = false;
    std::string buffer_;
    std::chrono::steady_clock::time_point flushed_ = std::chrono::steady_clock::now();
};

// Standard output, for everything the commands print.
Output &out();

}  // namespace tool

#endif
