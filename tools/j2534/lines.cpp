#include "lines.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "passthru.h"
#include "signals.h"

namespace tool {

LineReader::LineReader(const std::string &path, size_t max_line) : max_(max_line), buffer_(64 * 1024) {
    if (path == "-") {
        file_ = stdin;
        return;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) throw UsageError(path + " is a directory, not a file");
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) throw UsageError("cannot read " + path + ": " + std::strerror(errno));
}

LineReader::~LineReader() {
    if (file_ != stdin) std::fclose(file_);
}

void LineReader::rewind() {
    std::rewind(file_);
    at_ = end_ = number_ = 0;
    skip_rest_ = false;
}

// More bytes into the buffer; false at the end (after waiting, when following).
bool LineReader::fill() {
    for (;;) {
        const size_t n = std::fread(buffer_.data(), 1, buffer_.size(), file_);
        at_ = 0;
        end_ = n;
        if (n > 0) return true;
        if (!follow_ || stopped() || std::ferror(file_)) return false;
        std::clearerr(file_);
        if (waiting_) waiting_();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

bool LineReader::next(std::string &line) {
    line.clear();
    // The rest of a line cut before: skipped, up to its end.
    while (skip_rest_) {
        if (at_ == end_ && !fill()) return false;
        const void *newline = std::memchr(buffer_.data() + at_, '\n', end_ - at_);
        if (!newline) {
            at_ = end_;
            continue;
        }
        at_ = static_cast<size_t>(static_cast<const char *>(newline) - buffer_.data()) + 1;
        skip_rest_ = false;
    }
    too_long_ = false;
    bool any = false;
    for (;;) {
        if (at_ == end_ && !fill()) {
            if (!any) return false;
            break;  // a last line without its line end
        }
        any = true;
        const char *start = buffer_.data() + at_;
        const void *newline = std::memchr(start, '\n', end_ - at_);
        const size_t size = newline ? static_cast<size_t>(static_cast<const char *>(newline) - start) : end_ - at_;
        const size_t room = max_ - line.size();
        if (size > room) {
            // Cut: handed out at once, for the rest may never end (/dev/zero).
            line.append(start, room);
            at_ += room;
            too_long_ = skip_rest_ = true;
            break;
        }
        line.append(start, size);
        at_ += size;
        if (newline) {
            ++at_;
            break;
        }
    }
    if (!too_long_ && !line.empty() && line.back() == '\r') line.pop_back();
    ++number_;
    return true;
}

std::string shown_line(const std::string &line, size_t max) {
    std::string shown;
    for (size_t i = 0; i < line.size() && shown.size() < max; ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            shown += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            shown += escaped;
        }
    }
    if (shown.size() >= max || line.size() > max) shown += "...";
    return shown;
}

}  // namespace tool
