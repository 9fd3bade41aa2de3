// j2534 serve: the adapter as other CAN tools reach one, an slcan serial
// port (serve_slcan.cpp) or a socketcand server (serve_socketcand.cpp).
#ifndef J2534_TOOL_SERVE_H
#define J2534_TOOL_SERVE_H

#include <string>

#include <CLI/CLI.hpp>

#include "passthru.h"

namespace tool {

struct ServeOptions {
    CLI::App *command = nullptr;
    CLI::App *slcan = nullptr;
    CLI::App *socketcand = nullptr;
    // slcan
    std::string port;  // a serial device; empty: a pseudo-terminal
    std::string link;  // a symbolic link to the pseudo-terminal
    // socketcand
    std::string listen = "127.0.0.1:29536";
    unsigned long baud = 500000;
    bool beacon = false;
};

void add_serve(CLI::App &app, ServeOptions &options);
bool serve_parsed(const ServeOptions &options);
int run_serve(const PassThru &api, const ServeOptions &options);

int run_serve_slcan(const PassThru &api, const ServeOptions &options);
int run_serve_socketcand(const PassThru &api, const ServeOptions &options);

}  // namespace tool

#endif
