// Checks the production j2534.dll as a Windows application meets it: loaded
// by its full path from another folder, its version resource as Windows
// reads it, its fourteen functions, and an open through the real libusb that
// finds no adapter.
//   dll_check FULL_PATH_OF_j2534.dll
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "j2534.h"

namespace {

// Runs one pass of checks over a single DLL and turns the tally into the exit code: 0 when all
// passed, 1 after a failure, 2 for wrong arguments. The version strings are read from the file
// first, then the library is loaded and its exports are looked up by name and partly called.
// Results go through check, which updates both counters and prints only failures, so one failed
// check does not end the run. Only a failed load does, because everything after it needs the
// module handle.
int failures = 0;
int checks = 0;

void check(bool ok, const std::string &what) {
    ++checks;
    if (!ok) {
        ++failures;
        printf("FAILED: %s\n", what.c_str());
    }
}

// The cast through unsigned char keeps bytes from 0x80 up from being sign-extended: 0xE9 becomes
// 0x00E9, not 0xFFE9.
std::wstring widen(const char *text) {
    std::wstring out;
    for (const char *p = text; *p; ++p) out += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    return out;
}

// A failure comes back as text in angle brackets, which matches no expected value and so shows up
// in the caller's message.
std::string version_string(const std::wstring &dll, const wchar_t *name) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(dll.c_str(), &ignored);
    if (size == 0) return "<no version resource>";
    std::string block(size, '\0');
    if (!GetFileVersionInfoW(dll.c_str(), 0, size, &block[0])) return "<unreadable>";
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    wchar_t *value = nullptr;
    UINT length = 0;
    // value points into block, so the text is copied out before block goes away.
    if (!VerQueryValueW(&block[0], key.c_str(), reinterpret_cast<void **>(&value), &length) || !value)
        return "<missing>";
    std::string out;
    for (UINT i = 0; i < length && value[i]; ++i) out += static_cast<char>(value[i]);
    return out;
}

// The type T is taken on trust: it must match the export's signature and calling convention. A
// missing export gives null.
template <typename T>
T function(HMODULE lib, const char *name) {
    return reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(lib, name)));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        printf("usage: dll_check FULL_PATH_OF_j2534.dll\n");
        return 2;
    }
    const std::wstring dll = widen(argv[1]);

    const struct {
        const wchar_t *name;
        const char *expected;
    } strings[] = {{L"FileVersion", "3.0.0"},
                   {L"ProductVersion", "3.0.0"},
                   {L"InternalName", "j2534"},
                   {L"OriginalFilename", "j2534.dll"}};
    for (const auto &s : strings) {
        const std::string value = version_string(dll, s.name);
        check(value == s.expected, "version string " + std::string(s.name, s.name + wcslen(s.name)) + " is '" + value + "'");
    }

    HMODULE lib = LoadLibraryW(dll.c_str());
    check(lib != nullptr, "LoadLibrary by full path (error " + std::to_string(GetLastError()) + ")");
    if (!lib) {
        printf("%d passed, %d failed\n", checks - failures, failures);
        return 1;
    }
    const char *names[] = {"PassThruOpen", "PassThruClose", "PassThruConnect", "PassThruDisconnect",
                           "PassThruReadMsgs", "PassThruWriteMsgs", "PassThruStartPeriodicMsg",
                           "PassThruStopPeriodicMsg", "PassThruStartMsgFilter", "PassThruStopMsgFilter",
                           "PassThruSetProgrammingVoltage", "PassThruReadVersion", "PassThruGetLastError",
                           "PassThruIoctl"};
    for (const char *name : names) check(GetProcAddress(lib, name) != nullptr, std::string("export ") + name);

    auto open = function<PTOPEN>(lib, "PassThruOpen");
    auto last_error = function<PTGETLASTERROR>(lib, "PassThruGetLastError");
    auto read_version = function<PTREADVERSION>(lib, "PassThruReadVersion");
    // A missing export has already been counted by the loop above, so here it only skips the
    // calls.
    if (open && last_error && read_version) {
        unsigned long id = 0;
        const long status = open(nullptr, &id);
        char text[80] = {};
        last_error(text);
        printf("PassThruOpen -> %ld: %s\n", status, text);
        check(status == ERR_DEVICE_NOT_CONNECTED, "no adapter gives ERR_DEVICE_NOT_CONNECTED");
        check(strstr(text, "LIBUSB_ERROR_") != nullptr, std::string("libusb's error name in '") + text + "'");
        char fw[80], version[80], api[80];
        // This runs after an open that is expected to fail, so it also requires the version call
        // to succeed without an open device.
        check(read_version(id, fw, version, api) == STATUS_NOERROR, "PassThruReadVersion");
        printf("PassThruReadVersion: %s %s %s\n", fw, version, api);
        check(!strcmp(fw, "unavailable") && !strcmp(version, "3.0.0") && !strcmp(api, "04.04"), "version texts");
    }
    FreeLibrary(lib);
    printf("%d passed, %d failed\n", checks - failures, failures);
    return failures == 0 ? 0 : 1;
}
