// j2534 wine-register [--prefix DIR] [--remove]: makes this project's wine
// bridge (j2534-wine.dll) a J2534 device of a wine prefix, where Windows
// applications look for one: its PE stubs in the prefix's system folders
// and its entry under HKLM\SOFTWARE\PassThruSupport.04.04 in each registry
// view; --remove takes both away again.
#ifndef J2534_TOOL_WINE_REGISTER_H
#define J2534_TOOL_WINE_REGISTER_H

#include <string>

#include <CLI/CLI.hpp>

namespace tool {

struct WineRegister {
    CLI::App *command = nullptr;
    std::string prefix;  // default: $WINEPREFIX, else ~/.wine
    bool remove = false;
    std::string dll64, dll32;  // the bridge's stubs, by default as the packages install them
};

void add_wine_register(CLI::App &app, WineRegister &options);
int run_wine_register(const WineRegister &options);

}  // namespace tool

#endif
