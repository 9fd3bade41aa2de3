// Lines of a text file or of standard input, one at a time, each cut at a
// bound: a file of any size, or an endless one, takes no more memory than
// its longest line up to the bound.
#ifndef J2534_TOOL_LINES_H
#define J2534_TOOL_LINES_H

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace tool {

class LineReader {
public:
    // "-" is standard input. Throws UsageError for a file that cannot be
    // read or is a directory.
    LineReader(const std::string &path, size_t max_line);
    ~LineReader();
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    // The next line, without its line end (LF or CR LF); false at the end.
    // A line longer than the bound comes cut to it, with too_long() true,
    // and the rest of it is skipped.
    bool next(std::string &line);
    size_t number() const { return number_; }
    bool too_long() const { return too_long_; }
    bool is_standard_input() const { return file_ == stdin; }
    // Reads the file again from its start (not standard input).
    void rewind();
    // At the end, waits for more, as tail -f does, until a stop signal;
    // waiting() is called before each wait.
    void follow(std::function<void()> waiting) {
        follow_ = true;
        waiting_ = std::move(waiting);
    }

private:
    bool fill();
    std::FILE *file_;
    size_t max_;
    std::vector<char> buffer_;
    size_t at_ = 0, end_ = 0;
    size_t number_ = 0;
    bool too_long_ = false, skip_rest_ = false, follow_ = false;
    std::function<void()> waiting_;
};

// A line as it may be shown: cut to max bytes, bytes that are not printable
// ASCII as \xHH.
std::string shown_line(const std::string &line, size_t max = 80);

}  // namespace tool

#endif
