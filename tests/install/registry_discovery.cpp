// Finds the library as a Windows J2534 application does: lists the devices
// under HKLM\SOFTWARE\PassThruSupport.04.04 in the process's own registry
// view, reads the entry of this project's adapter, loads its FunctionLibrary
// and calls it.
//   registry_discovery EXPECTED_FUNCTION_LIBRARY   the installed entry
//   registry_discovery --absent                    no entry of the adapter
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "j2534.h"

namespace {

// Relative to HKEY_LOCAL_MACHINE. The keys are opened without a WOW64 flag, so a 32-bit build on
// 64-bit Windows sees the 32-bit view and a 64-bit build the other.
const wchar_t kDevicesKey[] = L"SOFTWARE\\PassThruSupport.04.04";

// Failed checks so far; main turns a count above zero into exit status 1.
int failures = 0;

// Records a failure and carries on, so one run can report several. A caller that can't continue
// without the result has to test it itself.
void check(bool ok, const std::string &what) {
    printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
    if (!ok) ++failures;
}

// For printing and for comparing with narrow strings: each UTF-16 unit from 0x80 up becomes one
// '?'.
std::string narrow(const std::wstring &text) {
    std::string out;
    for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// Copies char by char with no code page conversion, so the text has to be ASCII.
std::wstring widen(const std::string &text) {
    return std::wstring(text.begin(), text.end());
}

// The names of the device entries, as an application lists them.
std::vector<std::wstring> device_names() {
    std::vector<std::wstring> names;
    HKEY devices = nullptr;
    // A missing key gives an empty list, which lets the --absent run pass on a machine where no
    // J2534 device was ever registered.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDevicesKey, 0, KEY_READ, &devices) != ERROR_SUCCESS) return names;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        // Set again in each round, because the call replaces the buffer size with the length of
        // the name, not counting its terminator. Key names have at most 255 characters, so 256 is
        // enough.
        DWORD length = 256;
        if (RegEnumKeyExW(devices, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, length);
    }
    RegCloseKey(devices);
    return names;
}

// Asks first for type and size, then for the data. Types other than REG_SZ are refused,
// REG_EXPAND_SZ included, and value stays unchanged on failure.
bool read_string(HKEY key, const wchar_t *name, std::wstring &value) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return false;
    // The size is in bytes, and the registry may hold a string without its terminator, so one
    // zeroed element is added. "CAN" stored with its terminator is 8 bytes and gets 5 elements.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(buffer.data()), &size) != ERROR_SUCCESS)
        return false;
    // Assigning from the pointer stops at the first NUL, so the stored terminator doesn't become
    // part of the string.
    value = buffer.data();
    return true;
}

// The type is checked after the data was copied, so value may have changed even when the result is
// false. Use it only on true.
bool read_dword(HKEY key, const wchar_t *name, DWORD &value) {
    DWORD type = 0, size = sizeof value;
    return RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(&value), &size) == ERROR_SUCCESS &&
           type == REG_DWORD;
}

// Gives null when the library doesn't export the name; T has to match the signature of the export.
template <typename T>
T function(HMODULE lib, const char *name) {
    return reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(lib, name)));
}

void call_library(const std::wstring &path) {
    HMODULE lib = LoadLibraryW(path.c_str());
    check(lib != nullptr, "LoadLibrary FunctionLibrary (error " + std::to_string(GetLastError()) + ")");
    if (!lib) return;
    auto open = function<PTOPEN>(lib, "PassThruOpen");
    auto last_error = function<PTGETLASTERROR>(lib, "PassThruGetLastError");
    auto read_version = function<PTREADVERSION>(lib, "PassThruReadVersion");
    check(open && last_error && read_version, "PassThruOpen, PassThruGetLastError and PassThruReadVersion exported");
    if (open && last_error && read_version) {
        unsigned long id = 0;
        const long status = open(nullptr, &id);
        char text[80] = {};
        // Fetched straight after the open, before another call into the library can replace the
        // text.
        last_error(text);
        check(status == ERR_DEVICE_NOT_CONNECTED,
              "PassThruOpen without adapter -> " + std::to_string(status) + " (" + text + ")");
        check(strstr(text, "LIBUSB_ERROR_") != nullptr, std::string("libusb's error name in '") + text + "'");
        char fw[80] = {}, version[80] = {}, api[80] = {};
        // Has to succeed although the open failed, so the versions can be checked on a machine
        // with no adapter.
        const long read = read_version(id, fw, version, api);
        check(read == STATUS_NOERROR && !strcmp(version, "3.0.0") && !strcmp(api, "04.04"),
              std::string("PassThruReadVersion -> ") + fw + " " + version + " " + api);
    }
    FreeLibrary(lib);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        printf("usage: registry_discovery EXPECTED_FUNCTION_LIBRARY | --absent\n");
        return 2;
    }
    const std::wstring device = widen(J2534_DEVICE_NAME);
    bool listed = false;
    // The comparison is exact, including upper and lower case, although the registry itself
    // ignores case in key names.
    for (const std::wstring &name : device_names()) listed = listed || name == device;

    if (!strcmp(argv[1], "--absent")) {
        check(!listed, "no entry '" J2534_DEVICE_NAME "' in this view");
        return failures == 0 ? 0 : 1;
    }
    check(listed, "entry '" J2534_DEVICE_NAME "' listed in this view");
    if (!listed) return 1;

    HKEY key = nullptr;
    const std::wstring path = std::wstring(kDevicesKey) + L"\\" + device;
    check(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS, "entry opens");
    // The key stays null when the open failed; that failure is already counted.
    if (!key) return 1;

    const struct {
        const wchar_t *name;
        std::string expected;
    } strings[] = {{L"Name", J2534_DEVICE_NAME},
                   {L"Vendor", J2534_DEVICE_VENDOR},
                   {L"FunctionLibrary", argv[1]},
                   {L"ConfigApplication", ""}};
    std::wstring library;
    for (const auto &s : strings) {
        std::wstring value;
        const bool found = read_string(key, s.name, value);
        check(found && narrow(value) == s.expected,
              narrow(s.name) + " is REG_SZ '" + (found ? narrow(value) : "<missing>") + "'");
        // The path to load comes from the registry and not from the command line, so the load
        // takes the same way as an application's.
        if (!wcscmp(s.name, L"FunctionLibrary")) library = value;
    }
    // Protocols that aren't supported need an entry too: a missing value fails the check just as a
    // wrong one does.
    const struct {
        const wchar_t *name;
        DWORD expected;
    } protocols[] = {{L"CAN", 1},          {L"ISO15765", 1},    {L"ISO9141", 1},      {L"ISO14230", 1},
                     {L"J1850VPW", 0},     {L"J1850PWM", 0},    {L"SCI_A_ENGINE", 0}, {L"SCI_A_TRANS", 0},
                     {L"SCI_B_ENGINE", 0}, {L"SCI_B_TRANS", 0}};
    for (const auto &p : protocols) {
        DWORD value = 0xFFFFFFFF;
        const bool found = read_dword(key, p.name, value);
        check(found && value == p.expected,
              narrow(p.name) + " is REG_DWORD " + (found ? std::to_string(value) : "<missing>"));
    }
    RegCloseKey(key);

    call_library(library);
    return failures == 0 ? 0 : 1;
}
