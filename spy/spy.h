// The spy's parts: the record of one call, the queue that carries records to
// the writer thread, the target library, and the few OS services the
// platform layer does not have.
#ifndef J2534_SPY_H
#define J2534_SPY_H

#include <cstdint>
#include <string>
#include <vector>

#include "j2534.h"

namespace spy {

enum class Function : uint8_t {
    Open, Close, Connect, Disconnect, ReadMsgs, WriteMsgs, StartPeriodicMsg, StopPeriodicMsg,
    StartMsgFilter, StopMsgFilter, SetProgrammingVoltage, ReadVersion, GetLastError, Ioctl
};

// A PASSTHRU_MSG as it passed: its fields and its DataSize bytes only.
struct Message {
    unsigned long ProtocolID, RxStatus, TxFlags, Timestamp, DataSize, ExtraDataIndex;
    std::string data;
};

// What one call carried. The calling thread copies the arguments in and
// out as they are; all naming and formatting happens on the writer thread.
struct Call {
    Function function;
    long status = 0;
    uint64_t before_us = 0, after_us = 0, thread = 0;
    uint64_t seq = 0;  // the call's number in the process, from 1, given as it is handed to the writer
    unsigned long arg[4] = {};  // the numeric arguments, in the function's order
    unsigned long count_in = 0;  // *pNumMsgs before the call
    unsigned long value_out = 0; // *pDeviceID, *pChannelID, *pMsgID, *pNumMsgs or an Ioctl's value after it
    unsigned present = 0;        // one bit per pointer argument that was not null
    std::vector<Message> in, out;
    std::vector<SCONFIG> config;  // an Ioctl's parameter list
    std::string text[3];          // Open's name, ReadVersion's and GetLastError's texts, Ioctl's bytes in/out
    std::string last_error;       // the target's text after a failure
};

// Bits of Call::present.
constexpr unsigned first_pointer = 1, second_pointer = 2, third_pointer = 4, fourth_pointer = 8;

Message copy_message(const PASSTHRU_MSG &msg);
std::string copy_text(const char *text, size_t max);

// ---- Names (names.cpp) ----------------------------------------------------
const char *function_name(Function f);
const char *status_name(long status);  // null for a number with no name
const char *protocol_name(unsigned long id);
const char *ioctl_name(unsigned long id);
const char *parameter_name(unsigned long id);
const char *filter_name(unsigned long type);

// ---- Records (record.cpp) -------------------------------------------------
// One JSON Lines record, without its line end.
std::string format_call(const Call &call);

// ---- Queue and writer thread (writer.cpp) ---------------------------------
void writer_init();                // at load: the lock and the wake-up event
void submit(Call &&call);          // never blocks on the disk; counts a record it has no room for
void writer_finish(uint32_t wait_ms);  // at unload: drain what is queued, for at most wait_ms
void writer_drain_alone();             // at process exit once every other thread has ended
// Waits at most wait_ms until every record submitted so far is written.
void writer_flush(uint32_t wait_ms);
// After PassThruClose, often an application's last call: on Windows, where
// the writer thread is ended without warning when the process exits, the
// records so far are given a moment to reach the file.
void after_close();
uint64_t now_us();   // monotonic
uint64_t unix_us();  // the wall clock

// ---- Target (target.cpp) --------------------------------------------------
struct Target {
    std::string path;
    PTOPEN Open;
    PTCLOSE Close;
    PTCONNECT Connect;
    PTDISCONNECT Disconnect;
    PTREADMSGS ReadMsgs;
    PTWRITEMSGS WriteMsgs;
    PTSTARTPERIODICMSG StartPeriodicMsg;
    PTSTOPPERIODICMSG StopPeriodicMsg;
    PTSTARTMSGFILTER StartMsgFilter;
    PTSTOPMSGFILTER StopMsgFilter;
    PTSETPROGRAMMINGVOLTAGE SetProgrammingVoltage;
    PTREADVERSION ReadVersion;
    PTGETLASTERROR GetLastError;
    PTIOCTL Ioctl;
};

void target_init();  // at load
// The loaded target, or null with why in *error. A PassThruOpen tries again
// after a failure (retry true); other calls take the first answer.
const Target *target(bool retry, std::string *error);

// ---- OS services (os_posix.cpp, os_win32.cpp) -----------------------------
uint64_t thread_id();
unsigned long process_id();
std::string own_path();  // the spy library's own file
std::string temp_dir();
std::string getenv_text(const char *name);
// Loads a library and finds a function in it; the text says what went wrong.
void *load_library(const std::string &path, std::string *error);
void *find_function(void *library, const char *name);
// The log, appended to with one write per batch and readable by others meanwhile.
struct LogFile;
LogFile *open_log(const std::string &path, std::string *error);
// Writes all of text, or says why not; *written counts the bytes that went
// out. A pipe's slow reader is waited for until abandoned() says to stop,
// which it obeys where a record ends (ends: the offset after each record),
// and within a record after a second more.
bool append_log(LogFile *file, const std::string &text, const std::vector<size_t> &ends, size_t *written,
                std::string *why, bool (*abandoned)());
// Takes the last size bytes written back off a file's end, where it can
// (a file no other writer appended to since); a pipe keeps them.
void take_back(LogFile *file, size_t size);
// The registered devices' libraries by name (~/.passthru/*.json, or the
// PassThruSupport.04.04 registry key of this process's view).
std::string registered_library(const std::string &device);
// The target named by the registry entry whose FunctionLibrary is this spy
// (Windows; empty elsewhere).
std::string registered_spy_target();
// Keeps the spy loaded for the life of the process, before its writer
// thread starts (Windows; Linux links it so).
void pin_module();

}  // namespace spy

#endif
