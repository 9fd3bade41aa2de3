// j2534 spy-view FILE: a j2534-spy log (JSON Lines) as a readable
// transcript, one line per call and one per message it carried; with
// --pcap, the CAN and ISO 15765 messages also as a Wireshark capture.
#ifndef J2534_TOOL_SPY_VIEW_H
#define J2534_TOOL_SPY_VIEW_H

#include <string>

#include <CLI/CLI.hpp>

namespace tool {

struct SpyView {
    CLI::App *command = nullptr;
    std::string file;
    std::string pcap;
    bool follow = false;
};

void add_spy_view(CLI::App &app, SpyView &view);
int run_spy_view(const SpyView &view);

class PcapWriter;
class LineReader;
class Output;

// The transcript of a log as it is read, and the frames of its messages to
// the capture when there is one; returns the number of lines that were no
// record.
size_t write_transcript(LineReader &log, Output &out, PcapWriter *capture);

}  // namespace tool

#endif
