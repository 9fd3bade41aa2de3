/*
 * Defines the serve command line and hands a parsed command to the slcan or the socketcand server.
 * add_serve registers the options, parsing fills the ServeOptions, serve_parsed tells whether the
 * command was given, and run_serve starts the chosen server. The parser keeps references into that
 * ServeOptions, so the same object must stay in place from add_serve until parsing is over.
 */
#include "serve.h"

#include "devices.h"

namespace tool {

namespace {

// The registered devices, for the buses' names in the help.
std::string device_list() {
    // Names are joined as "a, b" in the order of registered_devices, which the help gives as the
    // order of the buses from can1 on.
    std::string names;
    for (const RegisteredDevice &d : registered_devices()) names += (names.empty() ? "" : ", ") + d.name;
    return names.empty() ? "none" : names;
}

}  // namespace

void add_serve(CLI::App &app, ServeOptions &o) {
    o.command = app.add_subcommand("serve", "Be the adapter for other CAN tools: an slcan serial port or a socketcand server");
    // Exactly one of slcan and socketcand must follow; run_serve relies on this when it tests for
    // slcan only.
    o.command->require_subcommand(1);

    o.slcan = o.command->add_subcommand(
        "slcan", "Speak slcan (Lawicel) on a pseudo-terminal, for slcand, SavvyCAN, cangaroo, python-can");
    o.slcan->add_option("--port", o.port, "Speak on this serial device instead (a null-modem pair's end); its speed as stty set it")
        ->type_name("DEV");
    CLI::Option *link = o.slcan->add_option("--link", o.link, "Keep a symbolic link to the pseudo-terminal at PATH while serving")
                            ->type_name("PATH");
    // Giving both is a parse error, since with --port there is no pseudo-terminal to link to.
    // --port has to be added before this line, because get_option throws for a name it does not
    // know.
    link->excludes(o.slcan->get_option("--port"));
    o.slcan->footer(
        "Prints the pseudo-terminal's path, then answers as a CAN adapter: O open, L open listening only\n"
        "(frames are received, t and T refused; the adapter itself still acknowledges frames on the bus),\n"
        "C close, S0-S8 (10k, 20k, 50k, 100k, 125k, 250k, 500k, 750k, 1M) or sBTR0BTR1 (an SJA1000's\n"
        "timing at 16 MHz) the bit rate, which the J2534 channel takes or refuses at O, t/T send an\n"
        "11/29-bit frame (answer z/Z), r/R remote frames (refused: J2534 sends none), V and v versions,\n"
        "N serial number, F status (bit 3: frames lost since the last F), Z0/Z1 time-stamps (ms within\n"
        "the minute), M/m acceptance code and mask (SJA1000 single filter: mask bits 1 pass, the ID bits\n"
        "become the J2534 pass filters of 11- and 29-bit frames; the data bytes are not filtered).\n"
        "Anything else is answered with BEL. Ctrl-C, SIGTERM or the other side closing the port ends it.");

    o.socketcand = o.command->add_subcommand(
        "socketcand", "Serve the registered devices' CAN buses over TCP in the socketcand protocol");
    // capture_default_str copies the present value into the help, so the defaults of listen and
    // baud must be set in o before add_serve is called.
    o.socketcand
        ->add_option("--listen", o.listen,
                     "Address and port to listen on. socketcand has no authentication: any other address "
                     "than 127.0.0.1 lets everyone who reaches it send on the bus")
        ->capture_default_str()
        ->type_name("ADDR:PORT");
    o.socketcand->add_option("--baud", o.baud, "Bit rate of every bus")
        ->capture_default_str()
        ->type_name("N")
        ->check(CLI::Range(1ul, 1000000ul));
    o.socketcand->add_flag("--beacon", o.beacon, "Announce the server by socketcand's UDP discovery beacon (port 42000)");
    // Read when the help is asked for: a device file that cannot be read is
    // said once, by the command that uses the devices.
    o.socketcand->footer([] {
        // The limits in this text, such as 64 clients and 256 characters, are plain words; a
        // change in the server has to be repeated here by hand.
        return "Buses: can0 the device the tool would use (--library, --device, --simulator), then can1, can2,\n"
               "... the other registered devices in this order: " + device_list() + ".\n"
               "A bus connects when its first client opens it and disconnects when its last client leaves.\n"
               "Commands: open, rawmode, bcmmode, send, echo, and in bcm mode add, update and delete (cyclic\n"
               "sends, timed by this computer). Each client sees the frames the others send. At most 64\n"
               "clients; an element longer than 256 characters closes its connection; frames a client does\n"
               "not read in time are dropped for it and counted.";
    });
}

// command is null until add_serve has run, which counts as not given.
bool serve_parsed(const ServeOptions &o) { return o.command && o.command->parsed(); }

int run_serve(const PassThru &api, const ServeOptions &o) {
    // Call only when serve_parsed is true: slcan is dereferenced without a test. The chosen
    // server's result is returned unchanged.
    if (o.slcan->parsed()) return run_serve_slcan(api, o);
    return run_serve_socketcand(api, o);
}

}  // namespace tool
