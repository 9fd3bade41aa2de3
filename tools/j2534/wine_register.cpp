#include "wine_register.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "passthru.h"

extern char **environ;

namespace fs = std::filesystem;

namespace tool {

namespace {

const char kDll[] = "j2534-wine.dll";
const char kDll64[] = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/j2534-wine.dll";  // as the packages install them
const char kDll32[] = "/usr/lib/i386-linux-gnu/wine/i386-windows/j2534-wine.dll";
const char kDevices[] = "HKLM\\SOFTWARE\\PassThruSupport.04.04";
// The adapter's own entry, as the Windows installer writes it: under wine
// the bridge is the way to it.
const char kName[] = J2534_DEVICE_NAME;
const struct {
    const char *name;
    const char *supported;
} kProtocols[] = {{"CAN", "1"},          {"ISO15765", "1"},    {"ISO9141", "1"},     {"ISO14230", "1"},
                  {"J1850VPW", "0"},     {"J1850PWM", "0"},    {"SCI_A_ENGINE", "0"}, {"SCI_A_TRANS", "0"},
                  {"SCI_B_ENGINE", "0"}, {"SCI_B_TRANS", "0"}};

// One registry view of the prefix: where its programs find the DLL.
struct View {
    const char *flag;        // reg.exe's /reg:64 or /reg:32
    const char *bits;        // for the user
    std::string stub;        // the bridge's PE stub for programs of this view
    const char *folder;      // the system folder it goes to, under drive_c/windows
};

// Runs reg.exe commands in the prefix, as a script for wine's cmd (one wine
// start for them all), their output going nowhere; true when all succeeded.
bool run_in_prefix(const fs::path &prefix, const std::vector<std::string> &commands) {
    const fs::path script = prefix / "drive_c" / "windows" / "temp" / "j2534-wine-register.cmd";
    {
        fs::create_directories(script.parent_path());
        FILE *out = fopen(script.c_str(), "wb");
        if (!out) throw UsageError("cannot write " + script.string());
        fprintf(out, "@echo off\r\n");
        for (const std::string &command : commands) fprintf(out, "%s\r\nif errorlevel 1 exit /b 1\r\n", command.c_str());
        fprintf(out, "exit /b 0\r\n");
        if (fclose(out) != 0) throw UsageError("cannot write " + script.string());
    }
    std::vector<std::string> env = {"WINEPREFIX=" + prefix.string(), "WINEDEBUG=-all"};
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("WINEPREFIX=", 0) != 0 && entry.rfind("WINEDEBUG=", 0) != 0) env.push_back(entry);
    }
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string wine = "wine", cmd = "cmd", c = "/c", path = "C:\\windows\\temp\\j2534-wine-register.cmd";
    char *argv[] = {wine.data(), cmd.data(), c.data(), path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, "wine", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (!failed)
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    std::error_code ignored;
    fs::remove(script, ignored);
    if (failed) throw UsageError("cannot run wine (is it installed?)");
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string quoted(const std::string &text) { return "\"" + text + "\""; }

std::string reg_add(const std::string &key, const View &view, const char *name, const char *type,
                    const std::string &data) {
    return "reg add " + quoted(key) + " /v " + name + " /t " + type + " /d " + quoted(data) + " /f " + view.flag;
}

std::string default_prefix() {
    if (const char *p = std::getenv("WINEPREFIX"); p && *p) return p;
    const char *home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.wine";
}

}  // namespace

void add_wine_register(CLI::App &app, WineRegister &options) {
    options.command = app.add_subcommand(
        "wine-register", "Make the wine bridge (j2534-wine.dll) a J2534 device of a wine prefix, for Windows applications");
    options.command->add_option("--prefix", options.prefix, "The wine prefix (default: $WINEPREFIX, else ~/.wine)")
        ->type_name("DIR");
    options.command->add_flag("--remove", options.remove, "Take the device and the bridge's files out of the prefix");
    options.command
        ->add_option("--dll64", options.dll64, "The bridge's stub for 64-bit programs")
        ->type_name("PATH")
        ->default_str(kDll64);
    options.command
        ->add_option("--dll32", options.dll32, "The bridge's stub for 32-bit programs")
        ->type_name("PATH")
        ->default_str(kDll32);
}

int run_wine_register(const WineRegister &options) {
    const fs::path prefix = options.prefix.empty() ? default_prefix() : options.prefix;
    const fs::path windows = prefix / "drive_c" / "windows";
    if (!fs::is_directory(windows / "system32"))
        throw UsageError("no wine prefix at " + prefix.string() + " (WINEPREFIX=" + prefix.string() +
                         " wineboot -i makes one)");
    const std::string dll64 = options.dll64.empty() ? kDll64 : options.dll64;
    const std::string dll32 = options.dll32.empty() ? kDll32 : options.dll32;
    // A 64-bit prefix runs 64-bit programs from system32 and 32-bit ones
    // from syswow64, each seeing a registry view of its own.
    std::vector<View> views;
    if (fs::is_directory(windows / "syswow64"))
        views = {{"/reg:64", "64", dll64, "system32"}, {"/reg:32", "32", dll32, "syswow64"}};
    else
        views = {{"/reg:32", "32", dll32, "system32"}};

    const std::string key = std::string(kDevices) + "\\" + kName;
    if (options.remove) {
        bool removed = false;
        for (const View &view : views) {
            const fs::path placed = windows / view.folder / kDll;
            std::error_code ignored;
            if (fs::remove(placed, ignored)) {
                printf("removed %s\n", placed.c_str());
                removed = true;
            }
            if (run_in_prefix(prefix, {"reg delete " + quoted(key) + " /f " + view.flag})) {
                printf("removed %s from the %s-bit registry view\n", key.c_str(), view.bits);
                removed = true;
            }
        }
        if (!removed) printf("nothing of the bridge in %s\n", prefix.c_str());
        return 0;
    }

    int registered = 0;
    for (const View &view : views) {
        if (!fs::exists(view.stub)) {
            printf("no bridge for %s-bit programs (%s; the j2534-wine package of that architecture has it): "
                   "they will not find the device\n",
                   view.bits, view.stub.c_str());
            continue;
        }
        const fs::path placed = windows / view.folder / kDll;
        fs::copy_file(view.stub, placed, fs::copy_options::overwrite_existing);
        const std::string library = std::string("C:\\windows\\") + view.folder + "\\" + kDll;
        std::vector<std::string> commands = {reg_add(key, view, "Name", "REG_SZ", kName),
                                             reg_add(key, view, "Vendor", "REG_SZ", J2534_DEVICE_VENDOR),
                                             reg_add(key, view, "FunctionLibrary", "REG_SZ", library),
                                             reg_add(key, view, "ConfigApplication", "REG_SZ", "")};
        for (const auto &p : kProtocols) commands.push_back(reg_add(key, view, p.name, "REG_DWORD", p.supported));
        if (!run_in_prefix(prefix, commands))
            throw UsageError("wine's reg could not write " + key + " in the " + view.bits + "-bit view of " +
                             prefix.string());
        printf("%s-bit programs: %s, FunctionLibrary %s (copied from %s)\n", view.bits, key.c_str(), library.c_str(),
               view.stub.c_str());
        ++registered;
    }
    if (registered == 0) throw UsageError("no bridge to register: install the j2534-wine package");
    return 0;
}

}  // namespace tool
